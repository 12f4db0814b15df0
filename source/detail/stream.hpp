// Closing the library's stdio streams, and an owner that closes one on a failure path.
#pragma once

#include <cstdio>
#include <memory>

namespace kest::detail {

// Closes a stream that may be null; false only for a written stream that lost data. The error
// flag is looked at as well: a flush that failed inside an earlier call (the XDR stream's
// destroy ignores its own) may have dropped the buffered bytes, after which fclose can still
// succeed.
inline bool closeStream(std::FILE* fp, bool written) noexcept {
  if (fp == nullptr) return true;
  if (!written) {
    (void)std::fclose(fp);  // nothing of a read stream can be lost
    return true;
  }
  const bool flushed = std::fflush(fp) == 0;
  const bool clean = std::ferror(fp) == 0;
  return std::fclose(fp) == 0 && flushed && clean;
}

// For streams given up: what they were handed is of no further use.
struct FileCloser {
  void operator()(std::FILE* fp) const noexcept { (void)closeStream(fp, false); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace kest::detail
