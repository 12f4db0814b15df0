// Blocks of the image file reserved ahead of the plane writer, and given back at close where
// the writer stopped short of them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kest::detail {

// A file system that gives a file its blocks as their pages are written back (ext4's delayed
// allocation) does work for every new block inside each write(2); blocks reserved beforehand,
// in long runs, take that work out of the writes (a 210 MB image on ext4: the writes alone
// 0.72-0.76 x as long). A run is reserved when the writer reaches its start, so that no more
// than one run lies reserved past what was written: an image declared large and written in part
// holds little more disk than before, and nothing more once closed. The reservation leaves the
// file's size alone (FALLOC_FL_KEEP_SIZE): the file's bytes and its size stay what the writes
// make them, and a write that fails fails as before.
inline constexpr off_t kReservedRun = off_t{64} << 20;

// tmpfs and ramfs are left out: their pages reserved ahead make the writes slower, not faster
// (1.14-1.16 x as long).
inline bool reservable(int fd) noexcept {
  constexpr long kTmpfs = 0x01021994;
  constexpr long kRamfs = 0x858458f6;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type != kTmpfs && fs.f_type != kRamfs;
}

// Reserves the runs that start within [place, end) of an image file of `total` bytes; where the
// file system cannot (or has no room), the writes find their blocks as they always did.
inline void reserveAhead(std::FILE* fp, off_t place, off_t end, off_t total) noexcept {
  off_t run = (place + kReservedRun - 1) / kReservedRun * kReservedRun;
  if (run >= end || run >= total) return;
  const int fd = fileno(fp);
  if (!reservable(fd)) return;
  for (; run < end && run < total; run += kReservedRun) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, run, std::min(kReservedRun, total - run)) != 0) return;
  }
}

// What is reserved past the image's end once its last bytes are out: a truncation to its own
// size gives it back. Nothing is reported: the image is complete either way.
inline void releaseReserved(std::FILE* fp) noexcept {
  if (fp == nullptr || std::fflush(fp) != 0) return;  // closing reports the failed flush
  const int fd = fileno(fp);
  struct stat st {};
  if (!reservable(fd) || fstat(fd, &st) != 0) return;
  (void)ftruncate(fd, st.st_size);
}

}  // namespace kest::detail
