// The header record over XDR: stream lengths, exact bytes, round trips and damaged streams.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using Bytes = std::vector<unsigned char>;

// The header as the library writes it for a 128 x 128 x 47 x 1 image on this host.
dsr libraryHeader() {
  // Value-initialising leaves every field not set below at zero, and the byte comparisons and the
  // zero units of libraryStream() rely on that.
  dsr hdr{};
  hdr.hk.sizeof_hdr = 348;
  std::strcpy(hdr.hk.db_name, " ");
  hdr.hk.extents = 65384;
  hdr.hk.regular = 'r';
  // Only dim[0] to dim[4] are filled: 4, then the four image sizes. The remaining entries stay
  // zero and still travel, as the run is written at its full count.
  const short dims[] = {4, 128, 128, 47, 1};
  std::memcpy(hdr.dime.dim, dims, sizeof dims);
  hdr.dime.bitpix = 16;
  hdr.dime.pixdim[1] = 2.0F;
  hdr.dime.pixdim[2] = 2.0F;
  hdr.dime.pixdim[3] = 3.375F;
  // This value depends on the host's byte order, which is why libraryStream() takes it from here
  // instead of fixing a number.
  hdr.dime.verified = std::endian::native == std::endian::little ? 2.0F : 1.0F;
  return hdr;
}

// Every string at its full width, so that no field holds a NUL.
dsr fullHeader() {
  dsr hdr = libraryHeader();
  // The letters cycle after 26 and start from a different one in each field, so a string decoded
  // into the wrong place shows up. None of the starting letters can reach zero within 25 steps.
  const auto fill = [](char* field, std::size_t width, char first) {
    for (std::size_t i = 0; i < width; ++i) field[i] = static_cast<char>(first + i % 26);
  };
  fill(hdr.hk.data_type, sizeof hdr.hk.data_type, 'A');
  fill(hdr.hk.db_name, sizeof hdr.hk.db_name, 'a');
  fill(hdr.dime.vox_units, sizeof hdr.dime.vox_units, 'm');
  fill(hdr.dime.cal_units, sizeof hdr.dime.cal_units, 'B');
  data_history& h = hdr.hist;
  fill(h.descrip, sizeof h.descrip, 'C');
  fill(h.aux_file, sizeof h.aux_file, 'D');
  fill(h.originator, sizeof h.originator, 'E');
  fill(h.generated, sizeof h.generated, 'F');
  fill(h.scannum, sizeof h.scannum, 'G');
  fill(h.patient_id, sizeof h.patient_id, 'H');
  fill(h.exp_date, sizeof h.exp_date, 'I');
  fill(h.exp_time, sizeof h.exp_time, 'J');
  fill(h.hist_un0, sizeof h.hist_un0, 'K');
  return hdr;
}

// A hand-made XDR stream, unit by unit.
class Stream {
 public:
  // Most significant byte first, as XDR demands on any host: 348 goes out as 00 00 01 5C.
  Stream& unit(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back((value >> shift) & 0xFF);
    return *this;
  }
  // A length unit, the characters, then zeros up to the next multiple of four. A single blank thus
  // takes eight bytes: 0 0 0 1, 20 0 0 0. Padding by the total size works because every earlier
  // call also ended on a multiple of four.
  Stream& text(const std::string& chars) {
    unit(static_cast<std::uint32_t>(chars.size()));
    bytes_.insert(bytes_.end(), chars.begin(), chars.end());
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    return *this;
  }
  Stream& units(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) unit(value);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The stream of libraryHeader(), with the data_type and the item-8 count to be damaged.
Bytes libraryStream(const std::string& dataType = "", std::uint32_t dimCount = 16) {
  // With the default data_type these units fix the offsets used by the tables below: session_error
  // at 20, regular at 24, hkey_un0 at 28, the count at 32 and dim[0] at 36.
  Stream s;
  s.unit(348).text(dataType).text(" ").unit(65384).unit(0).unit('r').unit(0);
  // The count also decides how many units follow, so a damaged count still comes with a stream of
  // matching length. A refusal of 17 is then due to the count itself and not to missing bytes.
  s.unit(dimCount);
  const std::uint32_t dims[] = {4, 128, 128, 47, 1};
  for (std::uint32_t i = 0; i < dimCount; ++i) s.unit(i < 5 ? dims[i] : 0);
  s.unit(16).unit(0);
  const float verified = libraryHeader().dime.verified;
  s.unit(16)
      .unit(0)
      .unit(std::bit_cast<std::uint32_t>(2.0F))
      .unit(std::bit_cast<std::uint32_t>(2.0F));
  // The eleven zeros are pixdim[4] to pixdim[7] and the seven floats before verified. With the
  // four units ahead of them and verified behind, they make up the announced 16.
  s.unit(std::bit_cast<std::uint32_t>(3.375F))
      .units(0, 11)
      .unit(std::bit_cast<std::uint32_t>(verified));
  s.unit(0).unit(0);                        // glmax, glmin
  s.text("").text("").unit(0).units(0, 7);  // descrip, aux_file, orient, originator..hist_un0
  return s.units(0, 8).bytes();             // views..smin
}

// Both directions go through real files in the test's directory, under different names, so one
// test can encode and decode without one file overwriting the other.
class XdrTest : public kest::test::TempDirTest {
 protected:
  // The record is taken by value: XdrWrite wants a pointer to a modifiable record, while callers
  // pass constants and temporaries.
  Bytes encode(dsr hdr) {
    kest::test::File fp(std::fopen(path("out.khdr").c_str(), "wb"));
    EXPECT_NE(fp, nullptr);
    EXPECT_EQ(XdrWrite(&hdr, fp.get()), 1);
    // The file is closed before it is read back, so that no byte can still be waiting in the
    // stream's buffer.
    fp.reset();
    const std::string text = readFile("out.khdr");
    return {text.begin(), text.end()};
  }
  // The result of XdrRead is handed back unchecked because many tests expect 0. The record is not
  // cleared first: tests fill it beforehand to see which bytes decoding leaves alone.
  int decode(const Bytes& bytes, dsr* into) {
    kest::test::File fp = writeTemp(bytes, "in.khdr");
    EXPECT_NE(fp, nullptr);
    return XdrRead(into, fp.get());
  }
};

// Bytes are compared rather than values: a NaN equals itself here, and -0.0 differs from 0.0.
// Bytes behind a string's terminator count too.
bool sameBytes(const dsr& a, const dsr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(XdrTest, StreamLengthFollowsTheStrings) {
  EXPECT_EQ(encode(libraryHeader()).size(), 256U);
  // An empty db_name saves only the unit that held the blank and its padding, 256 - 4 = 252; the
  // length unit remains.
  dsr empty = libraryHeader();
  empty.hk.db_name[0] = '\0';
  EXPECT_EQ(encode(empty).size(), 252U);
  // Full strings add 208 bytes to the 256: 12 for data_type, 16 more for db_name, 80 and 24 for
  // descrip and aux_file, six times 12 for the ten-character fields and 4 for hist_un0. vox_units
  // and cal_units add nothing, since they travel inside the run of shorts.
  EXPECT_EQ(encode(fullHeader()).size(), 464U);
}

TEST_F(XdrTest, LibraryHeaderIsTheHandMadeStream) {
  EXPECT_EQ(encode(libraryHeader()), libraryStream());
}

// One change to libraryHeader() and the bytes expected from a given offset on. The offset counts
// from the start of the whole stream, so a change to a string moves everything behind it.
struct GoldenCase {
  const char* name;
  void (*set)(dsr&);
  std::size_t offset;
  Bytes expected;
  // Set for vox_units and cal_units, which are sent as pairs of characters read as shorts: "cm"
  // gives 0x6D63 on a little-endian host, and the two bytes would change places on a big-endian
  // one.
  bool littleEndianOnly;
};

class XdrGolden : public XdrTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(XdrGolden, EncodesTheseBytes) {
  const GoldenCase& c = GetParam();
  if (c.littleEndianOnly && std::endian::native != std::endian::little) {
    GTEST_SKIP() << "character pairs travel in host order";
  }
  dsr hdr = libraryHeader();
  c.set(hdr);
  const Bytes out = encode(hdr);
  // This must stop the test when the stream is too short, or the iterators below would run past
  // its end.
  ASSERT_GE(out.size(), c.offset + c.expected.size());
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(c.offset),
                  out.begin() + static_cast<long>(c.offset + c.expected.size())),
            c.expected);
}

// Shorts and chars each fill a whole unit with their sign extended: -1 becomes FF FF FF FF, and
// the char 200, which is -56 when signed, becomes FF FF FF C8.
INSTANTIATE_TEST_SUITE_P(
    lowIoKhdr, XdrGolden,
    testing::Values(
        GoldenCase{"SizeofHdr", [](dsr&) {}, 0, {0x00, 0x00, 0x01, 0x5C}, false},
        GoldenCase{"DbNameBlank", [](dsr&) {}, 8, {0, 0, 0, 1, 0x20, 0, 0, 0}, false},
        GoldenCase{"RegularR", [](dsr&) {}, 24, {0, 0, 0, 0x72}, false},
        GoldenCase{"DimCount", [](dsr&) {}, 32, {0, 0, 0, 0x10}, false},
        GoldenCase{"Dim1", [](dsr&) {}, 40, {0, 0, 0, 0x80}, false},
        GoldenCase{"PixdimCount", [](dsr&) {}, 108, {0, 0, 0, 0x10}, false},
        GoldenCase{"Pixdim1Two", [](dsr&) {}, 116, {0x40, 0, 0, 0}, false},
        GoldenCase{"ShortMinusOne",
                   [](dsr& h) { h.hk.session_error = -1; },
                   20,
                   {0xFF, 0xFF, 0xFF, 0xFF},
                   false},
        GoldenCase{"Char200",
                   [](dsr& h) { h.hk.hkey_un0 = static_cast<char>(200); },
                   28,
                   {0xFF, 0xFF, 0xFF, 0xC8},
                   false},
        GoldenCase{"Glmax", [](dsr& h) { h.dime.glmax = 32767; }, 176, {0, 0, 0x7F, 0xFF}, false},
        GoldenCase{
            "Glmin", [](dsr& h) { h.dime.glmin = -32768; }, 180, {0xFF, 0xFF, 0x80, 0}, false},
        GoldenCase{"Smin", [](dsr& h) { h.hist.smin = INT_MIN; }, 252, {0x80, 0, 0, 0}, false},
        // A field without a NUL is cut at its width: the next field is not read.
        GoldenCase{"DataTypeFullWidth",
                   [](dsr& h) {
                     // Ten characters fill data_type and leave no room for a NUL, and db_name
                     // follows directly in the record. A length found by searching for the NUL
                     // alone would be 11 and take in the "x"; the expected length is 10.
                     std::memcpy(h.hk.data_type, "0123456789", 10);
                     std::strcpy(h.hk.db_name, "x");
                   },
                   4,
                   {0,   0,   0, 10, '0', '1', '2', '3', '4', '5', '6', '7',
                    '8', '9', 0, 0,  0,   0,   0,   1,   'x', 0,   0,   0},
                   false},
        GoldenCase{"VoxUnitsMm",
                   [](dsr& h) { std::strcpy(h.dime.vox_units, "mm"); },
                   68,
                   {0, 0, 0x6D, 0x6D, 0, 0, 0, 0},
                   true},
        GoldenCase{"VoxUnitsCm",
                   [](dsr& h) { std::strcpy(h.dime.vox_units, "cm"); },
                   68,
                   {0, 0, 0x6D, 0x63, 0, 0, 0, 0},
                   true},
        GoldenCase{"CalUnitsHighByte",
                   [](dsr& h) { h.dime.cal_units[1] = static_cast<char>(0x80); },
                   76,
                   {0xFF, 0xFF, 0x80, 0},
                   true}),
    kest::test::caseName);

// Numeric extremes, odd floats and strings of every length come back bit for bit.
TEST_F(XdrTest, RoundTripGivesBackEveryByte) {
  // The strings set below stay shorter than their fields, and the bytes behind them are zero from
  // libraryHeader(), just as they are in the cleared record they are decoded into.
  dsr partial = libraryHeader();
  partial.hk.sizeof_hdr = INT_MIN;
  partial.hk.extents = INT_MAX;
  partial.hk.session_error = SHRT_MIN;
  partial.hk.regular = static_cast<char>(-128);
  partial.hk.hkey_un0 = 127;
  std::strcpy(partial.hk.data_type, "dsr");
  partial.dime.dim[7] = SHRT_MAX;
  std::strcpy(partial.dime.cal_units, "Bq/cc");
  partial.dime.unused1 = -2;
  partial.dime.datatype = 4;
  partial.dime.dim_un0 = -3;
  // The floats from here on would pass unnoticed or fail wrongly in a comparison by value:
  // negative zero, a NaN, infinity and the smallest denormal must keep their exact bit patterns.
  partial.dime.pixdim[0] = -0.0F;
  partial.dime.vox_offset = std::numeric_limits<float>::quiet_NaN();
  partial.dime.funused1 = std::numeric_limits<float>::infinity();
  partial.dime.funused2 = std::numeric_limits<float>::denorm_min();
  partial.dime.cal_max = 1.0e30F;
  partial.dime.cal_min = -1.5F;
  partial.dime.glmax = 32767;
  partial.dime.glmin = -32768;
  std::strcpy(partial.hist.descrip, "plane by plane");
  std::strcpy(partial.hist.patient_id, "P-0042");
  std::strcpy(partial.hist.hist_un0, "ab");
  partial.hist.orient = 3;
  data_history& h = partial.hist;
  h.views = 1;
  h.vols_added = -1;
  h.start_field = 2;
  h.field_skip = -2;
  h.omax = 3;
  h.omin = -3;
  h.smax = INT_MAX;
  h.smin = INT_MIN;

  // fullHeader() also tests the order of decoding: the terminator of a full-width string falls on
  // the first byte of the next field, and is undone only because that field is decoded afterwards.
  for (const dsr& original : {libraryHeader(), partial, fullHeader()}) {
    dsr back{};
    ASSERT_EQ(decode(encode(original), &back), 1);
    EXPECT_TRUE(sameBytes(back, original));
  }
}

TEST_F(XdrTest, ShortCountDecodesTheStartOfTheRun) {
  dsr hdr{};
  // The 0x5A pattern marks the bytes that decoding leaves untouched; zeros could not be told from
  // decoded zeros.
  std::memset(&hdr.dime, 0x5A, sizeof hdr.dime);
  dsr kept = hdr;
  // Eight units fill exactly dim. The other eight shorts of the run, 16 bytes in all, are
  // vox_units (4), cal_units (8), unused1 and datatype (2 each).
  ASSERT_EQ(decode(libraryStream("", 8), &hdr), 1);
  const short dims[8] = {4, 128, 128, 47, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(hdr.dime.dim, dims, sizeof dims), 0);
  // vox_units through datatype keep what they held; item 9 is read next.
  EXPECT_EQ(std::memcmp(hdr.dime.vox_units, kept.dime.vox_units, 16), 0);
  EXPECT_EQ(hdr.dime.bitpix, 16);
  EXPECT_EQ(hdr.dime.pixdim[3], 3.375F);
}

// Both limits are passed by exactly one: 17 units for a run of 16, and 11 characters for the 10 of
// data_type.
TEST_F(XdrTest, RefusesACountOrAStringAboveItsMaximum) {
  dsr hdr{};
  EXPECT_EQ(decode(libraryStream("", 17), &hdr), 0);
  EXPECT_EQ(decode(libraryStream("ABCDEFGHIJK"), &hdr), 0);
}

TEST_F(XdrTest, FullWidthStringEndsOnTheNextField) {
  dsr hdr{};
  std::memset(&hdr, 'x', sizeof hdr);
  // After a complete decode the spilled terminator is gone, since db_name has been written over
  // it.
  ASSERT_EQ(decode(libraryStream("ABCDEFGHIJ"), &hdr), 1);
  EXPECT_EQ(std::memcmp(hdr.hk.data_type, "ABCDEFGHIJ", 10), 0);
  EXPECT_STREQ(hdr.hk.db_name, " ");

  // Cut right after data_type: its terminator stays on db_name's first byte.
  std::memset(&hdr, 'x', sizeof hdr);
  const Bytes full = libraryStream("ABCDEFGHIJ");
  // Twenty bytes are sizeof_hdr (4), the string's length (4), its ten characters and two of
  // padding. Decoding fails at db_name's length, so nothing covers the terminator any more.
  ASSERT_EQ(decode(Bytes(full.begin(), full.begin() + 20), &hdr), 0);
  EXPECT_EQ(std::memcmp(hdr.hk.data_type, "ABCDEFGHIJ", 10), 0);
  EXPECT_EQ(hdr.hk.db_name[0], '\0');
  EXPECT_EQ(hdr.hk.db_name[1], 'x');
}

TEST_F(XdrTest, DecodingAStringKeepsTheBytesBehindItsTerminator) {
  dsr hdr{};
  std::memset(&hdr, 'x', sizeof hdr);
  ASSERT_EQ(decode(libraryStream("ab"), &hdr), 1);
  EXPECT_EQ(std::memcmp(hdr.hk.data_type, "ab\0xxxxxxx", 10), 0);
  // NULs among the characters travel as characters: the terminator goes after all of them.
  std::memset(&hdr, 'x', sizeof hdr);
  // The explicit length 3 is needed: built from the literal alone, the string would end at its
  // first NUL.
  ASSERT_EQ(decode(libraryStream(std::string("a\0b", 3)), &hdr), 1);
  EXPECT_EQ(std::memcmp(hdr.hk.data_type, "a\0b\0xxxxxx", 10), 0);
}

// Every proper prefix is tried, including those that lack only padding or end exactly between two
// items. The full-width stream adds cuts inside strings and their padding.
TEST_F(XdrTest, StreamCutAnywhereFails) {
  for (const Bytes& whole : {libraryStream(), encode(fullHeader())}) {
    for (std::size_t size = 0; size < whole.size(); ++size) {
      dsr hdr{};
      EXPECT_EQ(decode(Bytes(whole.begin(), whole.begin() + static_cast<long>(size)), &hdr), 0)
          << size << " of " << whole.size() << " bytes";
    }
  }
}

TEST_F(XdrTest, BytesAfterTheLastItemAreNotRead) {
  Bytes longer = libraryStream();
  longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
  kest::test::File fp = writeTemp(longer);
  dsr hdr{};
  ASSERT_EQ(XdrRead(&hdr, fp.get()), 1);
  // Exactly the 256 bytes of the record are consumed, so a caller can go on reading from the same
  // stream right behind it.
  EXPECT_EQ(std::ftell(fp.get()), 256);
  EXPECT_TRUE(sameBytes(hdr, libraryHeader()));
}

// The offsets hold for the default libraryStream() only, where data_type is empty. Each accessor
// widens its field to int, so shorts and chars share one table.
struct RangeCase {
  const char* name;
  std::size_t offset;  // of the unit in libraryStream()
  std::uint32_t unit;
  int (*field)(const dsr&);
  int expected;
};

class XdrOutOfRange : public XdrTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(XdrOutOfRange, KeepsTheLowBitsOnly) {
  Bytes bytes = libraryStream();
  const RangeCase& c = GetParam();
  // The replaced unit is written most significant byte first, so 0x00012345 becomes 00 01 23 45.
  for (int i = 0; i < 4; ++i) bytes[c.offset + i] = (c.unit >> (24 - 8 * i)) & 0xFF;
  dsr hdr{};
  ASSERT_EQ(decode(bytes, &hdr), 1);
  EXPECT_EQ(c.field(hdr), c.expected);
}

// A short keeps 16 bits and a char 8, read again as signed: 0x00012345 gives 0x2345, 0x0000FFFE
// gives -2, 0x80000001 loses its sign and gives 1, and 0xC8 gives 200 - 256 = -56.
INSTANTIATE_TEST_SUITE_P(
    lowIoKhdr, XdrOutOfRange,
    testing::Values(RangeCase{"ShortAbove", 20, 0x00012345,
                              [](const dsr& h) -> int { return h.hk.session_error; }, 0x2345},
                    RangeCase{"ShortToNegative", 20, 0x0000FFFE,
                              [](const dsr& h) -> int { return h.hk.session_error; }, -2},
                    RangeCase{"ShortBelow", 20, 0x80000001,
                              [](const dsr& h) -> int { return h.hk.session_error; }, 1},
                    RangeCase{"ShortInRun", 40, 0x00010080,
                              [](const dsr& h) -> int { return h.dime.dim[1]; }, 128},
                    RangeCase{"Bitpix", 100, 0xFFFF0010,
                              [](const dsr& h) -> int { return h.dime.bitpix; }, 16},
                    RangeCase{"CharAbove", 24, 0x00000141,
                              [](const dsr& h) -> int { return h.hk.regular; }, 'A'},
                    RangeCase{"CharToNegative", 192, 0x000000C8,
                              [](const dsr& h) -> int { return h.hist.orient; }, -56}),
    kest::test::caseName);

TEST_F(XdrTest, WriteFailureGivesZero) {
  // The file has to exist first, because opening with "rb" does not create it.
  writeFile("ro.khdr", "");
  kest::test::File readOnly(std::fopen(path("ro.khdr").c_str(), "rb"));
  ASSERT_NE(readOnly, nullptr);
  dsr hdr = libraryHeader();
  EXPECT_EQ(XdrWrite(&hdr, readOnly.get()), 0);
}

// The stream is buffered: a full disk shows only when the bytes leave the buffer.
TEST_F(XdrTest, FullDiskGivesZero) {
  KEST_SKIP_WITHOUT_DEV_FULL();
  kest::test::File full(std::fopen("/dev/full", "wb"));
  ASSERT_NE(full, nullptr);
  dsr hdr = libraryHeader();
  // The 256 bytes fit in an ordinary stream buffer, so 0 can only come back if XdrWrite pushes
  // them out before it returns.
  EXPECT_EQ(XdrWrite(&hdr, full.get()), 0);
}

TEST_F(XdrTest, EncodesAtTheCurrentPositionAndLeavesTheStreamOpen) {
  kest::test::File fp(std::fopen(path("at.khdr").c_str(), "wb+"));
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(std::fputs("head", fp.get()), 1);
  dsr hdr = libraryHeader();
  ASSERT_EQ(XdrWrite(&hdr, fp.get()), 1);
  // The position has advanced by the record's 256 bytes from the 4 already there, which also shows
  // that the stream is still usable.
  EXPECT_EQ(std::ftell(fp.get()), 4 + 256);
  // A stream opened for update needs a repositioning between writing and reading; this one also
  // goes back to the start, so that the four bytes ahead of the record can be checked.
  std::rewind(fp.get());
  char head[4];
  ASSERT_EQ(std::fread(head, 1, 4, fp.get()), 4U);
  dsr back{};
  ASSERT_EQ(XdrRead(&back, fp.get()), 1);
  EXPECT_TRUE(sameBytes(back, hdr));
}

// A freeing pass over the record has nothing to release and must not touch it.
TEST(XdrAnalyzeDb, FreeDirectionLeavesTheRecord) {
  XDR xdrs;
  char unused[4];
  // The buffer has size 0, so any attempt to move a byte through it would fail. The strings are
  // arrays inside the record, not separate allocations, and freeing them would be an error.
  xdrmem_create(&xdrs, unused, 0, XDR_FREE);
  dsr hdr = fullHeader();
  const dsr before = hdr;
  EXPECT_EQ(XdrAnalyzeDb(&xdrs, &hdr), 1);
  EXPECT_TRUE(sameBytes(hdr, before));
}

// One call succeeds and one is refused for its count of 17; neither may write to the error stream,
// so the return value is the only report.
TEST_F(XdrTest, NothingIsPrinted) {
  dsr hdr = libraryHeader();
  const std::string printed = kest::test::stderrOf([&] {
    (void)encode(hdr);
    (void)decode(libraryStream("", 17), &hdr);
  });
  EXPECT_EQ(printed, "");
}

}  // namespace
