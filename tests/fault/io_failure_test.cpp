// Writes that fail at every byte of the files KestClose completes, and file sets cut short at
// every byte of their header and info files: each is reported or refused, never a crash, never
// a silent success.
#include "kestIO.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::openDescriptors;
using kest::test::record;
using kest::test::TempDirTest;

constexpr char kImageIncomplete[] = "KestClose: ecriture du fichier .kimg incomplete\n";
constexpr char kHeaderIncomplete[] = "KestClose: ecriture du fichier .khdr incomplete\n";
constexpr char kInfoIncomplete[] = "KestClose: ecriture du fichier .kinfo incomplete\n";
constexpr char kInvalid[] = "FillStructSData : fichier .kinfo invalide\n";
constexpr char kTruncated[] = "FillStructSData : fichier .kinfo tronque\n";
constexpr char kBadLine[] = "FillStructSData : ligne illisible dans le fichier .kinfo\n";
constexpr char kShortWrite[] = "KestWrite: nombre de valeurs ecrites erronees\n";
constexpr char kNoSeek[] = "KestWrite: positionnement impossible dans le fichier image\n";

constexpr int kPlanes = 3;
constexpr int kFrames = 2;

// The stored values of plane j of an image, all different.
std::vector<std::int16_t> planeValues(int j, int count) {
  std::vector<std::int16_t> values(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values[i] = static_cast<std::int16_t>(1000 * j - 7 * i);
  return values;
}

// The error stream through a pipe while the body runs: a size limit on files would also cut
// short a capture into a file.
template <typename Body>
std::string stderrThroughPipe(Body&& body) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  (void)std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  (void)dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  body();
  (void)std::fflush(stderr);
  (void)dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  return text;
}

// Files of the process may grow to `bytes` while it lives; a write beyond fails with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    (void)setrlimit(RLIMIT_FSIZE, &previous_);
    (void)std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

class IoFailure : public TempDirTest {
 protected:
  std::string base() const { return path("scan"); }

  KEST* openForWriting(int dimX = 4, int dimY = 4, int type = KESTim_FLOAT32) const {
    KEST_CONS cons = record("w", dimX, dimY, kPlanes, kFrames, type);
    return KestOpen(base().c_str(), &cons);
  }

  KEST* openForReading(int type) const {
    KEST_CONS cons = record("r", 0, 0, 0, 0, type);
    return KestOpen(base().c_str(), &cons);
  }

  // A file set as the library completes it, read back as the bytes of its three files.
  void writeCleanSet() {
    KEST* kp = openForWriting();
    ASSERT_NE(kp, nullptr);
    ASSERT_EQ(KestClose(kp), 0);
    header_ = readFile("scan.khdr");
    info_ = readFile("scan.kinfo");
  }

  // Read-open of the set as it stands on disk; the handle is closed again.
  bool readOpens(std::string& messages) const {
    KEST* kp = nullptr;
    messages = stderrThroughPipe([&] { kp = openForReading(KESTim_FLOAT32); });
    if (kp == nullptr) return false;
    EXPECT_EQ(KestClose(kp), 0);
    return true;
  }

  std::string header_;
  std::string info_;
};

// Every size limit below the header's and the info file's sizes, during KestClose only.
TEST_F(IoFailure, CloseReportsEachFileItCouldNotComplete) {
  writeCleanSet();
  const std::size_t largest = std::max(header_.size(), info_.size());
  for (std::size_t limit = 0; limit <= largest; ++limit) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const int descriptors = openDescriptors();
    KEST* kp = openForWriting();
    ASSERT_NE(kp, nullptr);
    int result = -2;
    const std::string messages = stderrThroughPipe([&] {
      const FileSizeLimit cap(limit);
      result = KestClose(kp);
    });
    std::string expected;
    if (limit < header_.size()) expected += kHeaderIncomplete;
    if (limit < info_.size()) expected += kInfoIncomplete;
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(result, expected.empty() ? 0 : 1);
    EXPECT_EQ(openDescriptors(), descriptors);
  }
}

TEST_F(IoFailure, HeaderCutAtAnyByteIsRefusedSilently) {
  writeCleanSet();
  for (std::size_t cut = 0; cut < header_.size(); ++cut) {
    SCOPED_TRACE("header cut to " + std::to_string(cut) + " bytes");
    writeFile("scan.khdr", header_.substr(0, cut));
    const int descriptors = openDescriptors();
    std::string messages;
    EXPECT_FALSE(readOpens(messages));
    EXPECT_EQ(messages, "");
    EXPECT_EQ(openDescriptors(), descriptors);
  }
  writeFile("scan.khdr", header_);
  std::string messages;
  EXPECT_TRUE(readOpens(messages)) << messages;
}

// Only the end line's own line feed may go missing: everything shorter is refused with one of
// the reader's lines, a cut at the end of a line with the truncation line.
TEST_F(IoFailure, InfoFileCutAtAnyByteIsRefused) {
  writeCleanSet();
  constexpr std::size_t kFirstLine = sizeof "##KestInfo" - 1;
  for (std::size_t cut = 0; cut + 1 < info_.size(); ++cut) {
    SCOPED_TRACE("info file cut to " + std::to_string(cut) + " bytes");
    writeFile("scan.kinfo", info_.substr(0, cut));
    const int descriptors = openDescriptors();
    std::string messages;
    EXPECT_FALSE(readOpens(messages));
    EXPECT_EQ(openDescriptors(), descriptors);
    if (cut < kFirstLine) {
      EXPECT_EQ(messages, kInvalid);
    } else if (info_[cut - 1] == '\n') {
      EXPECT_EQ(messages, kTruncated);
    } else {
      EXPECT_TRUE(messages == kTruncated || messages == kBadLine) << messages;
    }
  }
  for (const std::size_t size : {info_.size() - 1, info_.size()}) {
    writeFile("scan.kinfo", info_.substr(0, size));
    std::string messages;
    EXPECT_TRUE(readOpens(messages)) << messages;
    EXPECT_EQ(messages, "");
  }
}

struct PlaneWriteCase {
  const char* label;
  int dimX;
  int dimY;
  bool unbuffered;  // each plane straight to the file, so that its own write fails
};
class PlaneWriteFailure : public IoFailure, public testing::WithParamInterface<PlaneWriteCase> {};

// A size limit at every plane boundary and inside every plane, from the first KestWrite to
// KestClose: planes that fit are written, and the set is never reported complete when it is
// not. Small planes sit in the stream's buffer until close, large ones go out at once.
TEST_P(PlaneWriteFailure, EveryPlaneThatDoesNotFitIsReported) {
  const PlaneWriteCase& c = GetParam();
  const int count = c.dimX * c.dimY;
  const std::size_t planeBytes = 2 * static_cast<std::size_t>(count);
  const std::size_t imageBytes = planeBytes * kPlanes * kFrames;
  writeCleanSet();  // the sizes of the header and info files, which don't depend on the planes
  std::vector<std::size_t> limits;
  for (std::size_t at = 0; at <= imageBytes; at += planeBytes) {
    limits.push_back(at);
    if (at < imageBytes) limits.push_back(at + planeBytes / 2);
  }
  for (const std::size_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const int descriptors = openDescriptors();
    KEST* kp = openForWriting(c.dimX, c.dimY, KESTim_INT16_STORED);
    ASSERT_NE(kp, nullptr);
    if (c.unbuffered) {
      ASSERT_EQ(std::setvbuf(kp->img_fp, nullptr, _IONBF, 0), 0);
    }
    std::vector<int> written;
    int closed = -2;
    const std::string messages = stderrThroughPipe([&] {
      const FileSizeLimit cap(limit);
      for (int j = 0; j < kPlanes * kFrames; ++j) {
        const std::vector<std::int16_t> values = planeValues(j, count);
        written.push_back(KestWrite(values.data(), j % kPlanes, j / kPlanes, kp));
      }
      closed = KestClose(kp);
    });
    std::string expected;
    for (int j = 0; j < kPlanes * kFrames; ++j) {
      const bool fits = (j + 1) * planeBytes <= limit;
      if (fits || (!c.unbuffered && written[j] == count)) {
        EXPECT_EQ(written[j], count) << "plane " << j;
        continue;
      }
      EXPECT_EQ(written[j], 0) << "plane " << j;
      // Buffered, the failure may surface as the flush of the seek to the plane.
      const std::size_t at = expected.size();
      const bool seek = !c.unbuffered && messages.compare(at, sizeof kNoSeek - 1, kNoSeek) == 0;
      expected += seek ? kNoSeek : kShortWrite;
    }
    std::string closing;
    if (limit < imageBytes) closing += kImageIncomplete;
    if (limit < header_.size()) closing += kHeaderIncomplete;
    if (limit < info_.size()) closing += kInfoIncomplete;
    EXPECT_EQ(messages, expected + closing);
    EXPECT_EQ(closed, closing.empty() ? 0 : 1);
    EXPECT_EQ(openDescriptors(), descriptors);
  }
}

INSTANTIATE_TEST_SUITE_P(fault, PlaneWriteFailure,
                         testing::Values(PlaneWriteCase{"SmallPlanes", 4, 4, false},
                                         PlaneWriteCase{"LargePlanes", 64, 64, false},
                                         PlaneWriteCase{"SmallPlanesUnbuffered", 4, 4, true}),
                         kest::test::caseName);

// An image file cut at any byte: planes that lie wholly within it read as written, every other
// plane gives 0 and the count line with the values it did find, whatever the type.
TEST_F(IoFailure, ImageFileCutAtAnyByte) {
  constexpr int kCount = 16;
  KEST* kp = openForWriting(4, 4, KESTim_INT16_STORED);
  ASSERT_NE(kp, nullptr);
  for (int j = 0; j < kPlanes * kFrames; ++j) {
    ASSERT_EQ(KestWrite(planeValues(j, kCount).data(), j % kPlanes, j / kPlanes, kp), kCount);
  }
  ASSERT_EQ(KestClose(kp), 0);
  const std::string image = readFile("scan.kimg");
  ASSERT_EQ(image.size(), 2U * kCount * kPlanes * kFrames);

  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    SCOPED_TRACE("image cut to " + std::to_string(cut) + " bytes");
    writeFile("scan.kimg", image.substr(0, cut));
    for (const int type : {KESTim_INT16_STORED, KESTim_INT16_COMMON, KESTim_FLOAT32}) {
      KEST* rp = openForReading(type);
      ASSERT_NE(rp, nullptr);
      for (int j = 0; j < kPlanes * kFrames; ++j) {
        std::vector<std::uint32_t> plane(kCount);  // room for floats
        int read = -1;
        const std::string messages =
            stderrThroughPipe([&] { read = KestRead(plane.data(), j % kPlanes, j / kPlanes, rp); });
        const std::size_t from = 2U * kCount * static_cast<std::size_t>(j);
        if (from + 2 * kCount <= cut) {
          EXPECT_EQ(read, kCount) << "type " << type << " plane " << j;
          EXPECT_EQ(messages, "");
          continue;
        }
        const std::size_t found = cut > from ? (cut - from) / 2 : 0;
        EXPECT_EQ(read, 0) << "type " << type << " plane " << j;
        EXPECT_EQ(messages,
                  "KestRead: nombre de valeurs lues erronees 16 " + std::to_string(found) + " \n");
      }
      EXPECT_EQ(KestClose(rp), 0);
    }
  }
}

}  // namespace
