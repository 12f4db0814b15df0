// KestClose: the image range, the header and info files of a written set, read handles, and
// files that could not be completed.
#include "kestIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::File;
using kest::test::openDescriptors;
using kest::test::record;
using kest::test::stderrOf;
using kest::test::TempDirTest;

// The info file of a new record of 2 planes and 1 frame with nothing set.
constexpr char kNewInfo[] =
    "##KestInfo\n#Frames Planes\n1 2\n#Device\n\n#Calibration (pas)\n#Fr.1\n"
    "1(1.00000e+00*0.00000e+00)   2(1.00000e+00*0.00000e+00)   \n##EndKestInfo\n";
constexpr std::uintmax_t kHeaderBytes = 256;  // the library's header: db_name " ", no other text

TEST(KestClose, NullHandleGivesMinusOne) { EXPECT_EQ(KestClose(nullptr), -1); }

// calloc leaves every pointer in the record null, so the close has no stream to flush and nothing
// attached to free. The test doesn't free kp itself: KestClose takes the record over.
TEST(KestClose, HandleHoldingNothingIsReleased) {
  auto* kp = static_cast<KEST*>(std::calloc(1, sizeof(KEST)));
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(KestClose(kp), 0);
}

class CloseTest : public TempDirTest {
 protected:
  std::string base() const { return path("scan"); }

  // The defaults give 4 x 4 planes of 16-bit values, 32 bytes each. The result may be null, so
  // callers check it first, and they hand it to KestClose to release it.
  KEST* openForWriting(int planes = 2, int frames = 1) const {
    KEST_CONS cons = record("w", 4, 4, planes, frames);
    return KestOpen(base().c_str(), &cons);
  }

  // Runs KestClose, giving what it wrote on the error stream.
  static std::string closeOf(KEST* kp, int& result) {
    // stderrOf returns the captured text, so the close's own result has to come back through the
    // reference.
    return stderrOf([&] { result = KestClose(kp); });
  }

  // Decodes the header from disk, so call it only after the close. The checks are EXPECT because
  // ASSERT can't be used in a function that returns a value; if the file doesn't open, the caller
  // gets an all-zero header.
  dsr writtenHeader() const {
    dsr header{};
    const File hdr(std::fopen((base() + ".khdr").c_str(), "rb"));
    EXPECT_TRUE(hdr);
    if (hdr) {
      EXPECT_EQ(XdrRead(&header, hdr.get()), 1);
    }
    return header;
  }
};

// Disk blocks held by a file, whatever its size says.
long long heldBytes(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

// Whether the writer reserves blocks ahead in this directory: a file system that takes a
// reservation past a file's end, tmpfs left out as the writer leaves it out.
bool reservesAhead(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0 || fs.f_type == 0x01021994) return false;
  const std::string probe = dir + "/probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool reserved = fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  if (fd >= 0) (void)::close(fd);
  (void)std::remove(probe.c_str());
  return reserved;
}

// A set declared at 300 planes of 512 x 512 (150 MiB) of which two are written: the writer may
// reserve blocks ahead of the planes, but the closed file holds the two planes, is as long as
// they are, and keeps no more disk than they need.
TEST_F(CloseTest, AnImageWrittenInPartKeepsItsSizeAndGivesBackWhatWasReserved) {
  KEST_CONS cons = record("w", 512, 512, 300, 1);
  cons.type = KESTim_INT16_STORED;
  KEST* kp = KestOpen(base().c_str(), &cons);
  ASSERT_NE(kp, nullptr);
  std::vector<std::int16_t> plane(512 * 512);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<std::int16_t>(i * 7);
  ASSERT_EQ(KestWrite(plane.data(), 0, 0, kp), 512 * 512);
  ASSERT_EQ(KestWrite(plane.data(), 1, 0, kp), 512 * 512);
  ASSERT_EQ(std::fflush(kp->img_fp), 0);
  const std::string image = base() + ".kimg";
  constexpr std::uintmax_t kWritten = 2 * 512 * 512 * 2;
  EXPECT_EQ(std::filesystem::file_size(image), kWritten);  // the reservation sizes nothing
  const bool reserving = reservesAhead(path(""));
  if (reserving) {
    EXPECT_GT(heldBytes(image), 32LL << 20);
  }
  int result = -2;
  EXPECT_EQ(closeOf(kp, result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::filesystem::file_size(image), kWritten);
  EXPECT_LE(heldBytes(image), static_cast<long long>(kWritten) + (64 << 10));
  const std::string bytes = readFile("scan.kimg");
  ASSERT_EQ(bytes.size(), kWritten);
  EXPECT_EQ(std::memcmp(bytes.data(), plane.data(), kWritten / 2), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + kWritten / 2, plane.data(), kWritten / 2), 0);
}

// A write handle whose header or info stream is missing, as when another thread changed the
// shared open record between KestConsigne and KestOpen, or whose record was freed: reported,
// nothing dereferenced. Without the record neither the header nor the info file is written.
TEST_F(CloseTest, AWriteHandleWithoutItsStreamsOrItsRecordReportsThem) {
  struct MissingCase {
    bool header, info, record;
    const char* messages;
  };
  for (const MissingCase& c :
       {MissingCase{true, false, false, "KestClose: ecriture du fichier .khdr incomplete\n"},
        MissingCase{false, true, false, "KestClose: ecriture du fichier .kinfo incomplete\n"},
        MissingCase{true, true, false,
                    "KestClose: ecriture du fichier .khdr incomplete\n"
                    "KestClose: ecriture du fichier .kinfo incomplete\n"},
        MissingCase{false, false, true,
                    "KestClose: ecriture du fichier .khdr incomplete\n"
                    "KestClose: ecriture du fichier .kinfo incomplete\n"}}) {
    const int descriptors = openDescriptors();
    KEST* kp = openForWriting();
    ASSERT_NE(kp, nullptr);
    if (c.header) {
      (void)std::fclose(kp->hdr_fp);
      kp->hdr_fp = nullptr;
    }
    if (c.info) {
      (void)std::fclose(kp->info_fp);
      kp->info_fp = nullptr;
    }
    if (c.record) {
      std::free(kp->sdata);
      kp->sdata = nullptr;
    }
    int result = 0;
    EXPECT_EQ(closeOf(kp, result), c.messages);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(openDescriptors(), descriptors);
    if (c.record) {
      EXPECT_EQ(readFile("scan.kinfo"), "");
    }
  }
}

TEST_F(CloseTest, WriteOpenThenCloseWithNoPlaneCompletesTheFileSet) {
  const int descriptors = openDescriptors();
  KEST* kp = openForWriting();
  ASSERT_NE(kp, nullptr);
  // Neither success, 1 nor -1, so a 0 afterwards was set by the close.
  int result = -2;
  EXPECT_EQ(closeOf(kp, result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(openDescriptors(), descriptors);

  EXPECT_EQ(std::filesystem::file_size(base() + ".khdr"), kHeaderBytes);
  EXPECT_EQ(readFile("scan.kinfo"), kNewInfo);
  const dsr header = writtenHeader();
  EXPECT_EQ(header.dime.glmin, 0);  // the planes of a new record hold 0
  EXPECT_EQ(header.dime.glmax, 0);
  EXPECT_EQ(header.hk.hkey_un0, 0);
  EXPECT_EQ(header.dime.dim[3], 2);
  // The field is a float, so the int from machine() is cast for an exact comparison.
  EXPECT_EQ(header.dime.verified, static_cast<float>(machine()));
}

TEST_F(CloseTest, AWrittenSetReopensAndClosingTheReadHandleWritesNothing) {
  // A failed open is caught here too: KestClose gives -1 for a null handle.
  ASSERT_EQ(KestClose(openForWriting()), 0);
  const std::vector<std::string> before = {readFile("scan.kimg"), readFile("scan.khdr"),
                                           readFile("scan.kinfo")};
  // All sizes are 0 here, so the 2 planes and 1 frame checked below must come from the files.
  KEST_CONS cons = record("r", 0, 0, 0, 0);
  const int descriptors = openDescriptors();
  KEST* kp = KestOpen(base().c_str(), &cons);
  ASSERT_NE(kp, nullptr);
  // A read handle keeps only the image stream open; with no header or info stream, the close has
  // nothing to write them to.
  EXPECT_NE(kp->img_fp, nullptr);
  EXPECT_EQ(kp->hdr_fp, nullptr);
  EXPECT_EQ(kp->info_fp, nullptr);
  EXPECT_EQ(kp->ana_db->hk.hkey_un0, 0);  // written on this host
  EXPECT_EQ(kp->ana_db->dime.dim[3], 2);
  EXPECT_EQ(kp->ana_db->dime.dim[4], 1);
  EXPECT_EQ(GetPlane(kp->sdata), 2);
  EXPECT_EQ(GetFrame(kp->sdata), 1);

  int result = -2;
  EXPECT_EQ(closeOf(kp, result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(openDescriptors(), descriptors);
  const std::vector<std::string> after = {readFile("scan.kimg"), readFile("scan.khdr"),
                                          readFile("scan.kinfo")};
  EXPECT_EQ(after, before);
}

TEST_F(CloseTest, StoresTheSmallestAndLargestStoredValueOfAllPlanes) {
  KEST* kp = openForWriting(2, 2);
  ASSERT_NE(kp, nullptr);
  // The two extremes sit in different planes of the second frame. Looking at the first frame alone
  // would give -5 and 10 instead of -20 and 300.
  const struct {
    int p, f, min, max;
  } planes[] = {{0, 0, -5, 10}, {1, 0, 3, 7}, {0, 1, -20, 0}, {1, 1, 4, 300}};
  for (const auto& pl : planes) {
    SetMinPl(kp->sdata, pl.p, pl.f, pl.min);
    SetMaxPl(kp->sdata, pl.p, pl.f, pl.max);
  }
  ASSERT_EQ(KestClose(kp), 0);
  const dsr header = writtenHeader();
  EXPECT_EQ(header.dime.glmin, -20);
  EXPECT_EQ(header.dime.glmax, 300);
}

// The range search starts from INT_MAX for the minimum and INT_MIN for the maximum, and with no
// plane to compare, those starting values reach the header.
TEST_F(CloseTest, WithoutPlanesOrFramesTheRangeStaysAtTheEndsOfInt) {
  KEST* noPlanes = openForWriting(0, 1);
  ASSERT_NE(noPlanes, nullptr);
  ASSERT_EQ(KestClose(noPlanes), 0);
  EXPECT_EQ(writtenHeader().dime.glmin, INT_MAX);
  EXPECT_EQ(writtenHeader().dime.glmax, INT_MIN);

  KEST* noFrames = openForWriting(2, 1);
  ASSERT_NE(noFrames, nullptr);
  SetMinPl(noFrames->sdata, 0, 0, -7);
  // The frame count is cleared after plane 0 was given -7, so a -7 in the header would mean the
  // close visited a plane outside the counts.
  SetFrame(noFrames->sdata, 0);
  ASSERT_EQ(KestClose(noFrames), 0);
  EXPECT_EQ(writtenHeader().dime.glmin, INT_MAX);
  EXPECT_EQ(writtenHeader().dime.glmax, INT_MIN);
}

// A file that runs out of room is still closed and freed, but the close says which one.
struct FullCase {
  const char* label;
  std::vector<std::string> full;  // extensions pointed at /dev/full
  const char* messages;
};
class CloseOnFullDisk : public CloseTest, public testing::WithParamInterface<FullCase> {};

TEST_P(CloseOnFullDisk, ReportsTheFileThatCouldNotBeCompleted) {
  KEST_SKIP_WITHOUT_DEV_FULL();
  const auto isFull = [&](const std::string& ext) {
    for (const auto& f : GetParam().full) {
      if (f == ext) return true;
    }
    return false;
  };
  // The links must exist before the open, which then follows them. Writes to /dev/full fail for
  // lack of space, but only once buffered data is flushed.
  for (const auto& ext : GetParam().full) {
    std::filesystem::create_symlink("/dev/full", base() + ext);
  }
  const int descriptors = openDescriptors();
  KEST* kp = openForWriting();
  ASSERT_NE(kp, nullptr);
  const unsigned char plane[32] = {1, 2, 3};  // one 4 x 4 plane of 16-bit values, left buffered
  // The 32 bytes fit in the stream's buffer, so fwrite succeeds even on the full device and the
  // error appears only when the close flushes it.
  ASSERT_EQ(std::fwrite(plane, 1, sizeof plane, kp->img_fp), sizeof plane);

  int result = 0;
  EXPECT_EQ(closeOf(kp, result), GetParam().messages);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(openDescriptors(), descriptors);
  // One file's failure must not spoil the others, so each file that isn't a link is checked for
  // its complete contents. The image holds 32 bytes: one of its two planes was written.
  if (!isFull(".kimg")) {
    EXPECT_EQ(std::filesystem::file_size(base() + ".kimg"), sizeof plane);
  }
  if (!isFull(".khdr")) {
    EXPECT_EQ(std::filesystem::file_size(base() + ".khdr"), kHeaderBytes);
  }
  if (!isFull(".kinfo")) {
    EXPECT_EQ(readFile("scan.kinfo"), kNewInfo);
  }
}

// The last case fills two files at once: the close goes on after the first failure and reports the
// header before the info file, while the result stays 1.
INSTANTIATE_TEST_SUITE_P(
    close, CloseOnFullDisk,
    testing::Values(
        FullCase{"Image", {".kimg"}, "KestClose: ecriture du fichier .kimg incomplete\n"},
        FullCase{"Header", {".khdr"}, "KestClose: ecriture du fichier .khdr incomplete\n"},
        FullCase{"Info", {".kinfo"}, "KestClose: ecriture du fichier .kinfo incomplete\n"},
        FullCase{"HeaderAndInfo",
                 {".khdr", ".kinfo"},
                 "KestClose: ecriture du fichier .khdr incomplete\n"
                 "KestClose: ecriture du fichier .kinfo incomplete\n"}),
    kest::test::caseName);

}  // namespace
