// read: KestRead, one plane of stored values delivered in the caller's type.
#include "kestIO.h"

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "detail/common_scale.hpp"
#include "detail/loops.hpp"
#include "detail/memory.hpp"
#include "detail/plane.hpp"
#include "detail/position.hpp"
#include "detail/raw_transfer.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kNoHandle[] = "KestRead: structure kest vide\n";
constexpr char kNoBuffer[] = "KestRead: buffer de donnees vide\n";
constexpr char kOutside[] = "KestRead: plan ou trame hors de l'image\n";
constexpr char kBadBitpix[] = "KestRead: bitpix %d non supporte\n";
constexpr char kNoSeek[] = "KestRead: positionnement impossible dans le fichier image\n";
constexpr char kNoTemporary[] = "KestRead: Erreur d'allocation du buffer intermediaire\n";
constexpr char kUnknownType[] = "KestRead: mode de lecture non repertorie\n";
constexpr char kShortRead[] = "KestRead: nombre de valeurs lues erronees %d %d \n";
constexpr char kOutOfRange[] = "libkestio : kestread :  Normalizing out of rounding error range.\n";

constexpr int kRefused = -1;  // nothing read and nothing touched: no count line either

// The plane being read and what the handle says about it.
struct Plane {
  KEST* kp;
  int p;
  int f;
  int count;  // values of one plane, at most 32767 x 32767
  off_t place;
};

bool isWriteHandle(const KEST* kp) noexcept { return kp->consign->mode[0] == 'w'; }

// Before anything changes: a place that can't be reached leaves the handle as it was.
bool seekTo(const Plane& plane) noexcept {
  if (detail::positionAt(plane.kp->img_fp, plane.place)) return true;
  return detail::fail<bool>(kNoSeek, false);
}

int readStored(std::int16_t* dest, const Plane& plane) noexcept {
  return PuRead(dest, 2, plane.count, plane.kp->img_fp, plane.kp->ana_db);
}

// A small plane's stored values are read into the stack: a heap block for each of many small
// planes cost more than their transfer.
constexpr std::size_t kOnStack = 2048;

int readFloat(float* out, const Plane& plane) noexcept {
  const auto count = static_cast<std::size_t>(plane.count);
  // At least one value, so that an empty plane is not taken for an exhausted heap. Every
  // slice is read or cleared in full before it is calibrated: no need to clear it here.
  const std::size_t step = std::max<std::size_t>(detail::sliceOf(count), 1);
  std::int16_t local[kOnStack];
  detail::Block<std::int16_t> heap;
  if (step > kOnStack) {
    heap.reset(static_cast<std::int16_t*>(detail::allocate(step * sizeof(std::int16_t))));
    if (!heap) return detail::fail<int>(kNoTemporary, kRefused);
  }
  std::int16_t* const stored = heap ? heap.get() : local;
  if (!seekTo(plane)) return kRefused;
  S_DATA* sd = plane.kp->sdata;
  const double factor = GetCalib(sd, plane.p, plane.f);
  const double offset = GetOffset(sd, plane.p, plane.f);
  // What is not read stays 0, and is delivered as the offset: reading stops at the first
  // slice that falls short, as one read of the whole plane would.
  bool more = true;
  std::size_t n = 0;
  for (std::size_t first = 0; first < count; first += step) {
    const std::size_t m = std::min(step, count - first);
    std::size_t got = 0;
    if (more) {
      got = detail::readValues(stored, m, plane.kp->img_fp, plane.kp->ana_db);
    } else {
      std::fill(stored, stored + m, std::int16_t{0});
    }
    more = got == m;
    n += got;
    detail::readLoops().calibrate(stored, out + first, m, factor, offset);
  }
  if (!isWriteHandle(plane.kp)) {  // the entries now describe the floats delivered
    SetCalib(sd, plane.p, plane.f, 1.0F);
    SetOffset(sd, plane.p, plane.f, 0.0F);
  }
  return static_cast<int>(n);
}

int readCommon(std::int16_t* values, const Plane& plane) noexcept {
  if (!seekTo(plane)) return kRefused;
  S_DATA* sd = plane.kp->sdata;
  const KEST_CONS* cons = plane.kp->consign;
  const detail::Rescale r =
      detail::rescaleOnto(GetCalib(sd, plane.p, plane.f), GetOffset(sd, plane.p, plane.f),
                          cons->common_scale, cons->common_offset);
  if (!isWriteHandle(plane.kp)) {  // in line with the minimum and maximum set at open
    SetCalib(sd, plane.p, plane.f, cons->common_scale);
    SetOffset(sd, plane.p, plane.f, cons->common_offset);
  }
  const int n = readStored(values, plane);
  const auto& dime = plane.kp->ana_db->dime;
  const std::size_t outside = detail::readLoops().rescale(
      values, static_cast<std::size_t>(plane.count), r.a, r.b, dime.glmin, dime.glmax);
  for (std::size_t k = 0; k < outside; ++k) {
    detail::report(KEST_MSG_WARNING, kOutOfRange);
  }
  return n;
}

}  // namespace
}  // namespace kest

extern "C" int KestRead(void* buf, int p, int f, KEST* kp) {
  namespace detail = kest::detail;
  if (!detail::usable(kp)) return detail::fail<int>(kest::kNoHandle);
  if (buf == nullptr) return detail::fail<int>(kest::kNoBuffer);
  // Every transfer moves 16-bit values: a plane of another width was not written here.
  if (kp->ana_db->dime.bitpix != 16) {
    detail::reportf(KEST_MSG_ERROR, kest::kBadBitpix, kp->ana_db->dime.bitpix);
    return 0;
  }
  const std::optional<detail::PlaneSpan> span = detail::planeSpan(*kp, p, f);
  if (!span) return detail::fail<int>(kest::kOutside);
  const kest::Plane plane{kp, p, f, static_cast<int>(span->count), span->place};
  int n = 0;
  switch (kp->consign->type) {
    case KESTim_INT16_STORED:
      n = kest::seekTo(plane) ? kest::readStored(static_cast<std::int16_t*>(buf), plane)
                              : kest::kRefused;
      break;
    case KESTim_FLOAT32: n = kest::readFloat(static_cast<float*>(buf), plane); break;
    case KESTim_INT16_COMMON: n = kest::readCommon(static_cast<std::int16_t*>(buf), plane); break;
    default:
      detail::report(KEST_MSG_ERROR, kest::kUnknownType);  // nothing read: the count line follows
  }
  if (n == kest::kRefused) return 0;
  if (n == plane.count) {
    detail::transferred(kp->img_fp, plane.place + 2 * static_cast<off_t>(plane.count));
    return plane.count;
  }
  detail::reportf(KEST_MSG_ERROR, kest::kShortRead, plane.count, n);
  return 0;
}
