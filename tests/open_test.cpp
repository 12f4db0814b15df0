// KestOpen and SGiveFullHandler: file names, the new header, the private copy of the open
// parameters, the read-open checks and swap decision, and failures that leave nothing behind.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::entriesOf;
using kest::test::Handle;
using kest::test::headerFor;
using kest::test::openDescriptors;
using kest::test::record;
using kest::test::stderrOf;
using kest::test::TempDirTest;
using kest::test::writeFileSet;

// The doubled apostrophe belongs to the expected text: C++ keeps both characters, and the tests
// compare the whole error stream, final newline included.
constexpr char kUnknownMode[] = "KestOpen: mode d''ouverture inconnu\n";
// One message serves both ends of the range, so a negative count is expected to print the same
// line as one above 32767.
constexpr char kTooLarge[] =
    "SGiveFullHandler: dimension de l'image hors des limites de l'en-tete (0 a 32767)\n";

// Copies an object's raw bytes so that whole structures can be compared with one EXPECT_EQ, fields
// that no test names included. Padding is compared too, so both sides must agree there as well.
std::vector<unsigned char> bytesOf(const void* data, std::size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  return {begin, begin + size};
}

// Names relative to the test's own directory, the empty one included.
class InTempDirTest : public TempDirTest {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before the move.
  // The tests can then pass bare names such as "scan", or the empty name, and still write inside
  // dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // Undoes SetUp in reverse order: the process leaves the test's directory before the base class
  // does its own teardown.
  void TearDown() override {
    std::filesystem::current_path(previous_);
    TempDirTest::TearDown();
  }
  std::filesystem::path previous_;
};

struct NameCase {
  const char* label;
  const char* name;
  // The complete directory listing expected after the open, so a stray extra file fails the case
  // just as a missing one does.
  std::set<std::string> files;
};
class FileNames : public InTempDirTest, public testing::WithParamInterface<NameCase> {};

TEST_P(FileNames, DeriveTheThreeNamesFromTheImageName) {
  KEST_CONS cons = record("w", 2, 2, 1, 1);
  const Handle kp(KestOpen(GetParam().name, &cons));
  ASSERT_TRUE(kp);
  EXPECT_EQ(entriesOf(dir_), GetParam().files);
}

// The expected names follow one pattern. A last component without .kimg gets the three extensions
// appended. One that contains it is used as the image name, and its last four characters give way
// to khdr or kinfo: scan.kimg loses "kimg" and gives scan.khdr, while scan.kimg.old loses ".old"
// and gives scan.kimgkhdr. The match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    open, FileNames,
    testing::Values(NameCase{"Bare", "scan", {"scan.kimg", "scan.khdr", "scan.kinfo"}},
                    NameCase{
                        "WithExtension", "scan.kimg", {"scan.kimg", "scan.khdr", "scan.kinfo"}},
                    NameCase{"ExtensionInside",
                             "scan.kimg.old",
                             {"scan.kimg.old", "scan.kimgkhdr", "scan.kimgkinfo"}},
                    NameCase{"UpperCaseIsNoExtension",
                             "scan.KIMG",
                             {"scan.KIMG.kimg", "scan.KIMG.khdr", "scan.KIMG.kinfo"}},
                    NameCase{"Empty", "", {".kimg", ".khdr", ".kinfo"}}),
    kest::test::caseName);

// Only the last path component is looked at: two sets in a directory named *.kimg.d keep their
// own header and info files.
TEST_F(InTempDirTest, AKimgDirectoryDoesNotNameTheSet) {
  // If the whole path were searched for .kimg, both names would count as having the extension.
  // Replacing their last four characters, 0001 and 0002, would give study.kimg.d/scankhdr twice,
  // and the second image would overwrite the first one's header.
  std::filesystem::create_directory("study.kimg.d");
  for (const char* name : {"study.kimg.d/scan0001", "study.kimg.d/scan0002"}) {
    KEST_CONS cons = record("w", 2, 2, 1, 1);
    const Handle kp(KestOpen(name, &cons));
    ASSERT_TRUE(kp);
  }
  EXPECT_EQ(entriesOf("study.kimg.d"),
            (std::set<std::string>{"scan0001.kimg", "scan0001.khdr", "scan0001.kinfo",
                                   "scan0002.kimg", "scan0002.khdr", "scan0002.kinfo"}));
  // The converse: in a plain directory, a .kimg inside the last component still counts, with the
  // same result as for the bare name.
  std::filesystem::create_directory("d");
  KEST_CONS cons = record("w", 2, 2, 1, 1);
  ASSERT_TRUE(Handle(KestOpen("d/scan.kimg.old", &cons)));
  EXPECT_EQ(entriesOf("d"),
            (std::set<std::string>{"scan.kimg.old", "scan.kimgkhdr", "scan.kimgkinfo"}));
}

class WriteOpen : public TempDirTest {
 protected:
  std::string base() const { return path("scan"); }
};

TEST_F(WriteOpen, FillsTheNewHeaderAndLeavesEveryOtherByteZero) {
  KEST_CONS cons = record("w", 128, 64, 47, 3);
  cons.vox_x = 2.0F;
  cons.vox_y = 2.5F;
  cons.vox_z = 3.375F;
  cons.vox_t = 0.5F;
  // The unit has no place in the expected header below; it is looked for in S_DATA instead.
  cons.calib_unit = 3;
  const Handle kp(KestOpen(base().c_str(), &cons));
  ASSERT_TRUE(kp);

  // Starts from all zeros and sets just the fields the open should fill, so that any other byte
  // written to the header makes the comparison fail.
  dsr expected{};
  expected.hk.sizeof_hdr = 348;
  expected.hk.db_name[0] = ' ';
  expected.hk.extents = 65384;
  expected.hk.regular = 'r';
  // dim[0] is the number of dimensions, 4; then come x, y, planes and frames. The later dim
  // entries stay zero.
  const short dims[] = {4, 128, 64, 47, 3};
  std::memcpy(expected.dime.dim, dims, sizeof dims);
  expected.dime.bitpix = 16;
  expected.dime.pixdim[1] = 2.0F;
  expected.dime.pixdim[2] = 2.5F;
  expected.dime.pixdim[3] = 3.375F;
  expected.dime.pixdim[4] = 0.5F;
  // The byte-order code of the writing host, kept as a float. ReadOpenSwap checks how a read-open
  // turns it back into a swap decision.
  expected.dime.verified = static_cast<float>(machine());
  EXPECT_EQ(bytesOf(kp->ana_db, sizeof(dsr)), bytesOf(&expected, sizeof(dsr)));

  ASSERT_NE(kp->sdata, nullptr);
  EXPECT_EQ(GetPlane(kp->sdata), 47);
  EXPECT_EQ(GetFrame(kp->sdata), 3);
  EXPECT_EQ(kp->sdata->calib_unit, 3);
  EXPECT_NE(kp->img_fp, nullptr);  // all three stay open, the files empty until close
  EXPECT_NE(kp->hdr_fp, nullptr);
  EXPECT_NE(kp->info_fp, nullptr);
  for (const char* ext : {".kimg", ".khdr", ".kinfo"}) {
    EXPECT_EQ(std::filesystem::file_size(base() + ext), 0U) << ext;
  }
}

TEST_F(WriteOpen, BitpixIs16ForThe16BitTypesAnd8ForAnyOther) {
  // The type describes the caller's values, not the file's: KESTim_FLOAT32 expects 16 too, and the
  // read tests store 16-bit integers behind it. Types outside the known set are not refused here;
  // they open with 8, which KestRead then rejects.
  const struct {
    int type;
    short bitpix;
  } cases[] = {{KESTim_INT32_SCALED, 16},
               {KESTim_INT32_SHIFTED, 16},
               {KESTim_INT16_COMMON, 16},
               {KESTim_INT16_STORED, 16},
               {0x40001, 16},
               {KESTim_FLOAT32, 16},
               {0, 8},
               {0x20003, 8},
               {-1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    KEST_CONS cons = record("w", 2, 2, 1, 1, c.type);
    // Each pass opens the same three names again; mode "w" truncates what the previous pass left,
    // so no cleanup is needed between types.
    const Handle kp(KestOpen(base().c_str(), &cons));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->ana_db->dime.bitpix, c.bitpix);
  }
}

TEST_F(WriteOpen, FramesBelowTwoBecomeOneInTheCallersRecordOnly) {
  // 1 is the boundary and stays 1, 0 and -3 are raised to 1, and 5 passes through unchanged.
  for (const int frames : {1, 0, -3, 5}) {
    SCOPED_TRACE(frames);
    const int stored = frames < 2 ? 1 : frames;
    KEST_CONS cons = record("w", 2, 2, 3, frames);
    const Handle kp(KestOpen(base().c_str(), &cons));
    ASSERT_TRUE(kp);
    EXPECT_EQ(cons.frames, stored);
    // The raw count survives here, so code that needs the real number of frames must take it from
    // dim[4] or GetFrame. With -3 given, consign->frames is -3 while both of those say 1.
    EXPECT_EQ(kp->consign->frames, frames);  // the copy was taken before
    EXPECT_EQ(kp->ana_db->dime.dim[4], stored);
    EXPECT_EQ(GetFrame(kp->sdata), stored);
    EXPECT_EQ(GetPlane(kp->sdata), 3);
  }
}

TEST_F(WriteOpen, KeepsAPrivateCopyOfAllFourteenWords) {
  // KestConsigne reads a variable list of tag and value pairs up to KEST_CONS_END, so the compiler
  // can't convert the values: the voxel sizes have to be written as doubles and the counts as
  // ints.
  KEST_CONS* cons =
      KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT32_SHIFTED, KEST_CONS_DIMX, 16,
                   KEST_CONS_DIMY, 8, KEST_CONS_PLANE, 4, KEST_CONS_FRAME, 2, KEST_CONS_SHIFT, 3,
                   KEST_CONS_VOXX, 1.5, KEST_CONS_VOXT, 4.0, KEST_CONS_CALIB, 2, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  cons->common_scale = 0.25F;  // carried through the copy like every other word
  // Taken by value, because cons points to the record that the next KestConsigne call rewrites.
  const KEST_CONS given = *cons;
  const Handle first(KestOpen(base().c_str(), cons));
  ASSERT_TRUE(first);
  // A different address shows that the handle does not merely alias the caller's record; the byte
  // comparison then shows that nothing was lost in the copy.
  ASSERT_NE(first->consign, cons);
  EXPECT_EQ(bytesOf(first->consign, sizeof(KEST_CONS)), bytesOf(&given, sizeof(KEST_CONS)));

  // The shared record is rewritten for a second image; the first handle's copy stays as it was.
  cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, 3,
                      KEST_CONS_DIMY, 3, KEST_CONS_PLANE, 1, KEST_CONS_FRAME, 1, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  const Handle second(KestOpen(path("other").c_str(), cons));
  ASSERT_TRUE(second);
  // Had the first handle kept a pointer to the shared record, its dim_x would now be 3 instead of
  // 16.
  EXPECT_EQ(bytesOf(first->consign, sizeof(KEST_CONS)), bytesOf(&given, sizeof(KEST_CONS)));
  EXPECT_EQ(second->consign->dim_x, 3);
  EXPECT_EQ(second->consign->type, KESTim_FLOAT32);
}

TEST_F(WriteOpen, AcceptsTheLargestCountsTheHeaderHolds) {
  // 32767 is the largest value of the header's 16-bit dim fields. Columns and planes are both put
  // at the limit, while rows and frames stay at 1.
  KEST_CONS cons = record("w", 32767, 1, 32767, 1);
  const Handle kp(KestOpen(base().c_str(), &cons));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->ana_db->dime.dim[1], 32767);
  EXPECT_EQ(kp->ana_db->dime.dim[3], 32767);
}

struct RefusalCase {
  const char* label;
  int dimX, dimY, planes, frames;
};
class WriteOpenRefusal : public TempDirTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WriteOpenRefusal, CreatesNoFileAndLeavesTheRecordAlone) {
  const RefusalCase& c = GetParam();
  KEST_CONS cons = record("w", c.dimX, c.dimY, c.planes, c.frames);
  // Kept to show that a refused call changes no byte of the caller's record, although a successful
  // write-open may rewrite its frame count.
  const KEST_CONS given = cons;
  const int descriptors = openDescriptors();
  KEST* kp = nullptr;
  EXPECT_EQ(stderrOf([&] { kp = KestOpen(path("scan").c_str(), &cons); }), kTooLarge);
  EXPECT_EQ(kp, nullptr);
  // An empty directory means that the dimensions were checked before the first fopen, since mode
  // "w" would have created a file.
  EXPECT_TRUE(entriesOf(dir_).empty());
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(bytesOf(&cons, sizeof cons), bytesOf(&given, sizeof given));
}

// 32768 is one past the limit and would typically wrap to -32768 in a 16-bit field. There is no
// case for negative frames, because a write-open turns any count below two into one.
INSTANTIATE_TEST_SUITE_P(open, WriteOpenRefusal,
                         testing::Values(RefusalCase{"DimXAbove16Bits", 32768, 2, 2, 1},
                                         RefusalCase{"DimYAbove16Bits", 2, 32768, 2, 1},
                                         RefusalCase{"PlanesAbove16Bits", 2, 2, 32768, 1},
                                         RefusalCase{"FramesAbove16Bits", 2, 2, 2, 32768},
                                         RefusalCase{"NegativeDimX", -1, 2, 2, 1},
                                         RefusalCase{"NegativeDimY", 2, -2, 2, 1},
                                         RefusalCase{"NegativePlanes", 2, 2, -1, 1}),
                         kest::test::caseName);

// A file that can't be opened fails the call silently and closes the ones opened before it.
struct BlockedCase {
  const char* label;
  const char* blocked;  // made a directory, so that fopen refuses it
};
class WriteOpenBlocked : public TempDirTest, public testing::WithParamInterface<BlockedCase> {};

TEST_P(WriteOpenBlocked, FailsSilentlyWithNoStreamLeftOpen) {
  // Opening a directory for writing fails whatever the user's permissions, so the case also works
  // when the tests run as root.
  std::filesystem::create_directory(path(GetParam().blocked));
  KEST_CONS cons = record("w", 2, 2, 1, 1);
  const int descriptors = openDescriptors();
  KEST* kp = nullptr;
  EXPECT_EQ(stderrOf([&] { kp = KestOpen(path("scan").c_str(), &cons); }), "");
  EXPECT_EQ(kp, nullptr);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(cons.frames, 1);
}

// Each name is blocked in turn. Whatever order the open follows, one of the cases fails with two
// streams already open, and the descriptor count shows whether both were closed.
INSTANTIATE_TEST_SUITE_P(open, WriteOpenBlocked,
                         testing::Values(BlockedCase{"Image", "scan.kimg"},
                                         BlockedCase{"Info", "scan.kinfo"},
                                         BlockedCase{"Header", "scan.khdr"}),
                         kest::test::caseName);

TEST_F(WriteOpen, NullRecordIsRefusedBeforeAnyFile) {
  KEST* kp = nullptr;
  // The record is tested before its mode is needed for fopen, hence the empty directory below.
  EXPECT_EQ(stderrOf([&] { kp = KestOpen(path("scan").c_str(), nullptr); }),
            "KestOpen: consigne vide\n");
  EXPECT_EQ(kp, nullptr);
  EXPECT_TRUE(entriesOf(dir_).empty());
}

TEST_F(WriteOpen, UnknownModeOpensTheFilesThenRefuses) {
  const struct {
    const char* mode;
    std::set<std::string> files;
  } cases[] = {{"a", {"scan.kimg", "scan.khdr", "scan.kinfo"}},  // append creates them
               {"", {}}};                                        // fopen refuses an empty mode
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The "a" case leaves its three files behind. They must go before the empty mode is tried, or
    // its listing would not be empty.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove(entry.path());
    }
    // The frame count is 0 because a write-open would change it to 1; finding 0 afterwards proves
    // that the write path was not taken.
    KEST_CONS cons = record(c.mode, 2, 2, 1, 0);
    const int descriptors = openDescriptors();
    KEST* kp = nullptr;
    // The same message is expected in both cases, even where fopen itself has refused the mode,
    // unlike the silent failure of a blocked file.
    EXPECT_EQ(stderrOf([&] { kp = KestOpen(path("scan").c_str(), &cons); }), kUnknownMode);
    EXPECT_EQ(kp, nullptr);
    EXPECT_EQ(entriesOf(dir_), c.files);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(cons.frames, 0);  // only the write path touches the count
  }
}

class ReadOpen : public TempDirTest {
 protected:
  std::string base() const { return path("scan"); }
  // Asks for no dimensions, since a read-open takes them from the header file. The record dies
  // when this returns; the handle can outlive it because KestOpen keeps its own copy.
  Handle open(int type = KESTim_FLOAT32) const {
    KEST_CONS cons = record("r", 0, 0, 0, 0, type);
    return Handle(KestOpen(base().c_str(), &cons));
  }
};

TEST_F(ReadOpen, LoadsHeaderAndInfoAndKeepsOnlyTheImageOpen) {
  dsr header = headerFor(8, 4, 3, 2);
  header.dime.glmax = 900;
  // The last two arguments are the planes and frames of the info file. They are separate from the
  // header's counts, so that the refusal cases below can make the two disagree.
  writeFileSet(base(), header, 3, 2);
  const int descriptors = openDescriptors();
  const Handle kp = open();
  ASSERT_TRUE(kp);
  // One descriptor more, not three: the header and info files are closed again once they have been
  // loaded into memory.
  EXPECT_EQ(openDescriptors(), descriptors + 1);
  EXPECT_NE(kp->img_fp, nullptr);
  EXPECT_EQ(kp->hdr_fp, nullptr);
  EXPECT_EQ(kp->info_fp, nullptr);
  EXPECT_EQ(kp->ana_db->dime.dim[1], 8);
  EXPECT_EQ(kp->ana_db->dime.dim[2], 4);
  EXPECT_EQ(kp->ana_db->dime.glmax, 900);
  EXPECT_EQ(GetPlane(kp->sdata), 3);
  EXPECT_EQ(GetFrame(kp->sdata), 2);
  EXPECT_STREQ(kp->consign->mode, "r");
}

struct SwapCase {
  const char* label;
  float verified;
  int writer;  // the byte-order code the value stands for
};
class ReadOpenSwap : public ReadOpen, public testing::WithParamInterface<SwapCase> {};

TEST_P(ReadOpenSwap, SwapsWhenTheWritersOrderIsNotTheHosts) {
  dsr header = headerFor(2, 2, 1, 1);
  header.dime.verified = GetParam().verified;
  header.hk.hkey_un0 = 5;  // whatever the file holds there is replaced
  writeFileSet(base(), header, 1, 1);
  const Handle kp = open();
  ASSERT_TRUE(kp);
  // hkey_un0 carries the decision in memory: 0 for no swap, 1 for swap. It is derived from
  // machine() so that the test holds on either kind of host: where machine() is 2, a file with 1.0
  // expects 1 and a file with 2.7 expects 0.
  EXPECT_EQ(kp->ana_db->hk.hkey_un0, GetParam().writer == machine() ? 0 : 1);
}

// The value is truncated toward zero, and just a result of 2 means little-endian; all the rest
// count as big-endian. NaN, infinity and 3e9, which is beyond a 32-bit int, have no defined
// conversion to int in C++, so they need a range check before the cast.
INSTANTIATE_TEST_SUITE_P(
    open, ReadOpenSwap,
    testing::Values(SwapCase{"BigEndianWriter", 1.0F, 1}, SwapCase{"LittleEndianWriter", 2.0F, 2},
                    SwapCase{"ZeroCountsAsBigEndian", 0.0F, 1}, SwapCase{"TruncatedToTwo", 2.7F, 2},
                    SwapCase{"TruncatedToOne", 1.9F, 1},
                    SwapCase{"NegativeCountsAsBigEndian", -2.5F, 1},
                    SwapCase{"NaNCountsAsBigEndian", std::numeric_limits<float>::quiet_NaN(), 1},
                    SwapCase{"OutOfRangeCountsAsBigEndian", 3e9F, 1},
                    SwapCase{"InfinityCountsAsBigEndian", std::numeric_limits<float>::infinity(),
                             1}),
    kest::test::caseName);

struct BadSetCase {
  const char* label;
  void (*prepare)(const std::string& base);
  // The exact error output expected; an empty string means that the refusal has to be silent.
  const char* message;
};
class ReadOpenRefusal : public ReadOpen, public testing::WithParamInterface<BadSetCase> {};

TEST_P(ReadOpenRefusal, ReturnsNullWithNothingLeftOpen) {
  // The set is prepared before the descriptors are counted, so the count covers the open alone.
  GetParam().prepare(base());
  const int descriptors = openDescriptors();
  Handle kp;
  EXPECT_EQ(stderrOf([&] { kp = open(); }), GetParam().message);
  EXPECT_FALSE(kp);
  EXPECT_EQ(openDescriptors(), descriptors);
}

// A consistent set of 4 x 4 pixels, 2 planes and 2 frames. The cases start from it and spoil one
// thing, so a refusal can be put down to that change.
void validSet(const std::string& base) { writeFileSet(base, headerFor(4, 4, 2, 2), 2, 2); }
void without(const std::string& base, const char* ext) {
  validSet(base);
  std::filesystem::remove(base + ext);
}
// The index follows the header's dim array: 1 for x, 2 for y, 3 for planes, 4 for frames. The info
// file keeps its valid counts.
void withDim(const std::string& base, int index) {
  dsr header = headerFor(4, 4, 2, 2);
  header.dime.dim[index] = -1;
  writeFileSet(base, header, 2, 2);
}

INSTANTIATE_TEST_SUITE_P(
    open, ReadOpenRefusal,
    testing::Values(
        BadSetCase{"MissingImage", [](const std::string& b) { without(b, ".kimg"); }, ""},
        BadSetCase{"MissingInfo", [](const std::string& b) { without(b, ".kinfo"); }, ""},
        BadSetCase{"MissingHeader", [](const std::string& b) { without(b, ".khdr"); }, ""},
        BadSetCase{"HeaderCutShort",
                   [](const std::string& b) {
                     validSet(b);
                     // 100 bytes are fewer than the 348 of a full header, so the read comes up
                     // short.
                     std::filesystem::resize_file(b + ".khdr", 100);
                   },
                   ""},
        BadSetCase{"InfoNotAnInfoFile",
                   [](const std::string& b) {
                     validSet(b);
                     std::filesystem::resize_file(b + ".kinfo", 0);
                   },
                   "FillStructSData : fichier .kinfo invalide\n"},
        BadSetCase{"InfoHasMorePlanes",
                   [](const std::string& b) { writeFileSet(b, headerFor(4, 4, 2, 2), 3, 2); }, ""},
        BadSetCase{"InfoHasFewerPlanes",
                   [](const std::string& b) { writeFileSet(b, headerFor(4, 4, 2, 2), 1, 2); }, ""},
        BadSetCase{"InfoHasMoreFrames",
                   [](const std::string& b) { writeFileSet(b, headerFor(4, 4, 2, 2), 2, 3); }, ""},
        BadSetCase{"InfoHasFewerFrames",
                   [](const std::string& b) { writeFileSet(b, headerFor(4, 4, 2, 2), 2, 1); }, ""},
        // Refused before anything is sized from them: no message of SDataMalloc either.
        BadSetCase{"NegativeDimX", [](const std::string& b) { withDim(b, 1); }, ""},
        BadSetCase{"NegativeDimY", [](const std::string& b) { withDim(b, 2); }, ""},
        BadSetCase{"NegativePlanes", [](const std::string& b) { withDim(b, 3); }, ""},
        BadSetCase{"NegativeFrames", [](const std::string& b) { withDim(b, 4); }, ""}),
    kest::test::caseName);

// Called on its own, a failure hands back nothing; a read-open hands back the image stream only.
TEST_F(ReadOpen, SGiveFullHandlerClearsItsOutParameters) {
  KEST_CONS cons = record("r", 0, 0, 0, 0);
  // A non-null pointer that is never followed. If the call left an out parameter alone, the null
  // checks below would catch it.
  FILE* dangling = reinterpret_cast<FILE*>(this);
  FILE* img = dangling;
  FILE* hdr = dangling;
  FILE* info = dangling;
  auto* sd = reinterpret_cast<S_DATA*>(this);
  dsr header{};
  // No file exists yet, so the image can't be opened and the call returns 1, its failure code.
  EXPECT_EQ(SGiveFullHandler(base().c_str(), &img, &hdr, &info, &sd, &header, &cons), 1);
  EXPECT_EQ(img, nullptr);
  EXPECT_EQ(hdr, nullptr);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(sd, nullptr);

  validSet(base());
  ASSERT_EQ(SGiveFullHandler(base().c_str(), &img, &hdr, &info, &sd, &header, &cons), 0);
  EXPECT_NE(img, nullptr);
  EXPECT_EQ(hdr, nullptr);
  EXPECT_EQ(info, nullptr);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(GetPlane(sd), 2);
  EXPECT_EQ(header.dime.dim[3], 2);
  (void)std::fclose(img);
  // No Handle owns the results of a direct call: the caller closes the image stream and releases
  // the S_DATA with a single free.
  std::free(sd);
}

// The info file must be able to hold the planes the header declares before the record for
// them is allocated: a 51-byte info file beside a header of 32767 x 4095 planes costs nothing.
TEST_F(ReadOpen, CountsTheInfoFileCannotHoldAreRefusedBeforeAllocating) {
  // The header declares 32767 x 4095 = 134180865 planes, each count within the 16-bit limit, so
  // the range check alone would let them through.
  writeFileSet(base(), headerFor(1, 1, 32767, 4095), 1, 1);
  // Replaces the info file with one whose counts agree with the header. With differing counts the
  // open would fail silently, as in the mismatch cases above, and the length check would not be
  // reached.
  writeFile("scan.kinfo", "##KestInfo\n#Frames Planes\n4095 32767\n##EndKestInfo\n");
  Handle kp;
  EXPECT_EQ(stderrOf([&] { kp = open(KESTim_INT16_COMMON); }),
            "SGiveFullHandler: fichier .kinfo trop court pour les dimensions de l'en-tete\n");
  EXPECT_FALSE(kp);
  // 300000 planes with a real info file: read.
  writeFileSet(base(), headerFor(1, 1, 1000, 300), 1000, 300);
  kp = open();
  ASSERT_TRUE(kp);
  // 1000 planes times 300 frames: the length check must not turn away a large image whose info
  // file really has its entries.
  EXPECT_EQ(GetPlane(kp->sdata) * GetFrame(kp->sdata), 300000);
}

}  // namespace
