// Opening under the one lock.
#include "handle.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

namespace kestio {
namespace {

// Opens file sets through the library and tells whether two open handles stand on the same files.
// Both openers hold one process-wide mutex from building the parameter record until KestOpen
// returns, so no other opener here can rewrite it in between; a failed step yields an empty
// Handle.
std::mutex& openLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Handle openForReading(const std::string& image, int type) {
  const std::lock_guard lock(openLock());
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END);
  return Handle(cons != nullptr ? KestOpen(image.c_str(), cons) : nullptr);
}

bool sameFiles(const KEST& a, const KEST& b) {
  // Device and inode together identify a file whatever its name. With a stream missing on either
  // side, only the image stream counts as a mismatch.
  const auto same = [](std::FILE* x, std::FILE* y, bool needed) {
    if (x == nullptr || y == nullptr) return !needed;
    struct stat sx {};
    struct stat sy {};
    return fstat(fileno(x), &sx) == 0 && fstat(fileno(y), &sy) == 0 && sx.st_dev == sy.st_dev &&
           sx.st_ino == sy.st_ino;
  };
  return same(a.img_fp, b.img_fp, true) && same(a.hdr_fp, b.hdr_fp, false) &&
         same(a.info_fp, b.info_fp, false);
}

Handle openForWriting(const std::string& image, const NewSet& set) {
  const std::lock_guard lock(openLock());
  KEST_CONS* cons = KestConsigne(
      KEST_CONS_MODE, "w", KEST_CONS_TYPE, set.type, KEST_CONS_DIMX, set.dimX, KEST_CONS_DIMY,
      set.dimY, KEST_CONS_PLANE, set.planes, KEST_CONS_FRAME, set.frames, KEST_CONS_VOXX,
      set.voxel[0], KEST_CONS_VOXY, set.voxel[1], KEST_CONS_VOXZ, set.voxel[2], KEST_CONS_VOXT,
      set.voxel[3], KEST_CONS_CALIB, set.calibUnit, KEST_CONS_END);
  return Handle(cons != nullptr ? KestOpen(image.c_str(), cons) : nullptr);
}

}  // namespace kestio
