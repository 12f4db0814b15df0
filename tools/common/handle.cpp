// Opening under the one lock.
#include "handle.hpp"

#include <mutex>

namespace kestio {
namespace {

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
