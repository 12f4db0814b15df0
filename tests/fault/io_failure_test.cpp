// Writes that fail at every byte of the files KestClose completes, and file sets cut short at
// every byte of their header and info files: each is reported or refused, never a crash, never
// a silent success.
#include "kestIO.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::openDescriptors;
using kest::test::record;
using kest::test::TempDirTest;

constexpr char kHeaderIncomplete[] = "KestClose: ecriture du fichier .khdr incomplete\n";
constexpr char kInfoIncomplete[] = "KestClose: ecriture du fichier .kinfo incomplete\n";
constexpr char kInvalid[] = "FillStructSData : fichier .kinfo invalide\n";
constexpr char kTruncated[] = "FillStructSData : fichier .kinfo tronque\n";
constexpr char kBadLine[] = "FillStructSData : ligne illisible dans le fichier .kinfo\n";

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

  KEST* openForWriting() const {
    KEST_CONS cons = record("w", 4, 4, 2, 2);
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
    messages = stderrThroughPipe([&] {
      KEST_CONS cons = record("r", 0, 0, 0, 0);
      kp = KestOpen(base().c_str(), &cons);
    });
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

}  // namespace
