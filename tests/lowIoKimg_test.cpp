// PuWrite and PuRead: raw transfer, the byte exchange, and the counts they give back.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::File;
using kest::test::TempDirTest;

// One row of the exchange table: a header flag and a bit depth for PuRead, and whether each byte
// pair should come back reversed. In the rows below only flag 1 with 16 or 32 bits exchanges; flag
// 2 leaves the bytes alone.
struct SwapCase {
  const char* name;
  char hkeyUn0;
  short bitpix;
  bool swapped;
};

class PuReadSwap : public TempDirTest, public testing::WithParamInterface<SwapCase> {};

TEST_P(PuReadSwap, SwapsOnlyForeignNonByteData) {
  dsr hdr{};
  hdr.hk.hkey_un0 = GetParam().hkeyUn0;
  hdr.dime.bitpix = GetParam().bitpix;
  unsigned char out[4] = {};
  // The temporary File lives until the full expression ends, so the stream is still open while
  // PuRead uses it. The result counts elements, here 2 of 2 bytes, not the 4 bytes.
  ASSERT_EQ(PuRead(out, 2, 2, writeTemp({0x12, 0x34, 0x56, 0x78}).get(), &hdr), 2);
  const std::vector<unsigned char> expected =
      GetParam().swapped ? std::vector<unsigned char>{0x34, 0x12, 0x78, 0x56}
                         : std::vector<unsigned char>{0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4), expected);
}

// Foreign32 expects 34 12 78 56, the same as Foreign16: the exchange works on pairs of bytes and
// does not reverse the four bytes of a 32-bit value.
INSTANTIATE_TEST_SUITE_P(lowIoKimg, PuReadSwap,
                         testing::Values(SwapCase{"Native16", 0, 16, false},
                                         SwapCase{"Foreign16", 1, 16, true},
                                         SwapCase{"Foreign8", 1, 8, false},
                                         SwapCase{"Foreign32", 1, 32, true},
                                         SwapCase{"FlagTwo", 2, 16, false}),
                         kest::test::caseName);

TEST_F(TempDirTest, PuReadSwapsTheWholeExtentPastAShortRead) {
  dsr hdr{};
  hdr.hk.hkey_un0 = 1;
  hdr.dime.bitpix = 16;
  // The last four bytes are set beforehand because the file holds only the first element. Seeing
  // AA BB become BB AA shows that the exchange covers size times count bytes, not just those that
  // were read.
  unsigned char out[6] = {0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(PuRead(out, 2, 3, writeTemp({0x01, 0x02}).get(), &hdr), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 6),
            (std::vector<unsigned char>{0x02, 0x01, 0xBB, 0xAA, 0xDD, 0xCC}));
}

TEST_F(TempDirTest, PuReadSwapsPairsWhateverTheElementSize) {
  dsr hdr{};
  hdr.hk.hkey_un0 = 1;
  hdr.dime.bitpix = 16;
  unsigned char four[4] = {};
  // One element of 4 bytes gives a count of 1, yet 1 2 3 4 becomes 2 1 4 3.
  EXPECT_EQ(PuRead(four, 4, 1, writeTemp({1, 2, 3, 4}).get(), &hdr), 1);
  EXPECT_EQ(std::vector<unsigned char>(four, four + 4), (std::vector<unsigned char>{2, 1, 4, 3}));
  // An odd extent: the last byte has no partner and stays.
  unsigned char three[3] = {};
  EXPECT_EQ(PuRead(three, 1, 3, writeTemp({1, 2, 3}).get(), &hdr), 3);
  EXPECT_EQ(std::vector<unsigned char>(three, three + 3), (std::vector<unsigned char>{2, 1, 3}));
}

TEST_F(TempDirTest, PuWriteWritesTheBytesAsTheyAre) {
  const unsigned char in[4] = {0x12, 0x34, 0x56, 0x78};
  {
    // The inner block closes the stream, which flushes it, before the file is read back.
    File out(std::fopen(path("plane").c_str(), "wb"));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PuWrite(in, 2, 2, out.get()), 2);
  }
  EXPECT_EQ(readFile("plane"), std::string("\x12\x34\x56\x78"));
}

TEST_F(TempDirTest, PuWriteOnAFullDiskGivesTheShortCount) {
  KEST_SKIP_WITHOUT_DEV_FULL();
  std::filesystem::create_symlink("/dev/full", path("full"));
  File out(std::fopen(path("full").c_str(), "wb"));
  ASSERT_NE(out, nullptr);
  // Without a buffer the write reaches the device inside PuWrite. With one, these 64 bytes could
  // be accepted and the failure would show only at a later flush. setvbuf has to come before any
  // other operation on the stream.
  ASSERT_EQ(std::setvbuf(out.get(), nullptr, _IONBF, 0), 0);
  const std::vector<unsigned char> plane(64, 1);
  EXPECT_EQ(PuWrite(plane.data(), 2, 32, out.get()), 0);
}

// Nothing to transfer, or nothing to transfer with: 0 and no access.
TEST_F(TempDirTest, TransfersRefuseWhatCannotBeMoved) {
  // The refused reads share this stream with the successful one at the end, which must still find
  // bytes 1 to 4. A refusal that moved the position would therefore show there.
  File in = writeTemp({1, 2, 3, 4});
  dsr hdr{};
  unsigned char buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(PuRead(nullptr, 2, 2, in.get(), &hdr), 0);
  EXPECT_EQ(PuRead(buf, 2, 2, nullptr, &hdr), 0);
  EXPECT_EQ(PuRead(buf, -2, 2, in.get(), &hdr), 0);
  EXPECT_EQ(PuRead(buf, 2, -1, in.get(), &hdr), 0);
  EXPECT_EQ(PuRead(buf, 2, 0, in.get(), &hdr), 0);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{9, 9, 9, 9}));
  EXPECT_EQ(PuRead(buf, 2, 2, in.get(), nullptr), 2);  // no header: nothing to exchange by
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{1, 2, 3, 4}));

  File out(std::fopen(path("out").c_str(), "wb"));
  EXPECT_EQ(PuWrite(nullptr, 2, 2, out.get()), 0);
  EXPECT_EQ(PuWrite(buf, 2, 2, nullptr), 0);
  EXPECT_EQ(PuWrite(buf, 0, 2, out.get()), 0);
  EXPECT_EQ(PuWrite(buf, 2, -3, out.get()), 0);
  // Closing first flushes anything a refused write might have left in the buffer, so the empty
  // file proves that nothing was written.
  out.reset();
  EXPECT_EQ(readFile("out"), "");
}

}  // namespace
