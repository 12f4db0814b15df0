// read: KestRead, one plane of stored values delivered in the caller's type.
#include "kestIO.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "detail/common_scale.hpp"
#include "detail/file.hpp"
#include "detail/memory.hpp"
#include "detail/pixels.hpp"
#include "detail/plane.hpp"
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
  if (fseeko(plane.kp->img_fp, plane.place, SEEK_SET) == 0) return true;
  return detail::fail<bool>(kNoSeek, false);
}

int readStored(std::int16_t* dest, const Plane& plane) noexcept {
  return PuRead(dest, 2, plane.count, plane.kp->img_fp, plane.kp->ana_db);
}

// The loops, written once: each target's copy below inlines them, and the compiler
// vectorises them for it.

// offset + factor × s, exact in double before the one rounding to float.
[[gnu::always_inline]] inline void calibrateLoop(const std::int16_t* stored, float* out,
                                                 std::size_t n, double factor,
                                                 double offset) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(offset + factor * stored[i]);
}

// The first float at or above a bound, and the last at or below it: for a float x, x >= bound
// exactly when x >= atOrAbove(bound), so the loop compares floats with floats.
float atOrAbove(double bound) noexcept {
  const auto f = static_cast<float>(bound);
  return static_cast<double>(f) >= bound ? f : std::nextafter(f, INFINITY);
}
float atOrBelow(double bound) noexcept {
  const auto f = static_cast<float>(bound);
  return static_cast<double>(f) <= bound ? f : std::nextafter(f, -INFINITY);
}

// The values of the plane on the common scale, in place: s × a + b in double, rounded to
// float, then truncated. A value past glmin..glmax is delivered as that bound; the result
// counts them. floorf(x) > glmax is x >= glmax + 1 and ceilf(x) < glmin is x <= glmin - 1,
// so the loop needs no call and stays vectorisable; every select is on 32-bit lanes, as wide
// as the floats they test.
[[gnu::always_inline]] inline std::size_t rescaleLoop(std::int16_t* values, std::size_t n, float a,
                                                      float b, int glmin, int glmax) noexcept {
  const float above = atOrAbove(static_cast<double>(glmax) + 1.0);
  const float below = atOrBelow(static_cast<double>(glmin) - 1.0);
  const std::int32_t top = detail::saturated<std::int16_t>(static_cast<double>(glmax));
  const std::int32_t bottom = detail::saturated<std::int16_t>(static_cast<double>(glmin));
  const auto topValue = static_cast<float>(top);
  const auto bottomValue = static_cast<float>(bottom);
  const double wideA = a;
  const double wideB = b;
  std::uint32_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<float>(static_cast<double>(values[i]) * wideA + wideB);
    const bool high = x >= above;
    const bool low = x <= below;
    const bool none = std::isnan(x);  // from a plane whose calibration is not a number
    // The bound for a value past it, 0 for NaN, else x: truncated within the 16-bit range,
    // as detail::saturated does it.
    float held = none ? 0.0F : x;
    held = high ? topValue : held;
    held = low ? bottomValue : held;
    held = held < -32768.0F ? -32768.0F : held;
    held = held > 32767.0F ? 32767.0F : held;
    const auto kept = static_cast<std::int32_t>(held);
    values[i] = static_cast<std::int16_t>(kept);
    outside += static_cast<std::uint32_t>(high || low || none);
  }
  return outside;
}

namespace portable {
void calibrate(const std::int16_t* stored, float* out, std::size_t n, double factor,
               double offset) noexcept {
  calibrateLoop(stored, out, n, factor, offset);
}
std::size_t rescale(std::int16_t* values, std::size_t n, float a, float b, int glmin,
                    int glmax) noexcept {
  return rescaleLoop(values, n, a, b, glmin, glmax);
}
}  // namespace portable

#if KEST_AVX2_LOOPS
namespace avx2 {
[[gnu::target("avx2")]] void calibrate(const std::int16_t* stored, float* out, std::size_t n,
                                       double factor, double offset) noexcept {
  calibrateLoop(stored, out, n, factor, offset);
}
[[gnu::target("avx2")]] std::size_t rescale(std::int16_t* values, std::size_t n, float a, float b,
                                            int glmin, int glmax) noexcept {
  return rescaleLoop(values, n, a, b, glmin, glmax);
}
}  // namespace avx2
#endif

constexpr detail::ReadLoops kPortableLoops{portable::calibrate, portable::rescale};
#if KEST_AVX2_LOOPS
constexpr detail::ReadLoops kAvx2Loops{avx2::calibrate, avx2::rescale};
#else
constexpr detail::ReadLoops kAvx2Loops = kPortableLoops;  // never chosen: runs() says no
#endif

const detail::ReadLoops& loops() noexcept {
  static const detail::ReadLoops& chosen = detail::readLoops(detail::fastestTarget());
  return chosen;
}

// Values read and calibrated a slice at a time, so that the slice stays in the processor's
// cache however large the plane.
constexpr std::size_t kSlice = 16384;

int readFloat(float* out, const Plane& plane) noexcept {
  const auto count = static_cast<std::size_t>(plane.count);
  // At least one value, so that an empty plane is not taken for an exhausted heap. Every
  // slice is read or cleared in full before it is calibrated: no need to clear it here.
  const std::size_t step = std::max<std::size_t>(std::min(count, kSlice), 1);
  const detail::Block<std::int16_t> stored(
      static_cast<std::int16_t*>(detail::allocate(step * sizeof(std::int16_t))));
  if (!stored) return detail::fail<int>(kNoTemporary, kRefused);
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
      got = detail::readValues(stored.get(), m, plane.kp->img_fp, plane.kp->ana_db);
    } else {
      std::fill(stored.get(), stored.get() + m, std::int16_t{0});
    }
    more = got == m;
    n += got;
    loops().calibrate(stored.get(), out + first, m, factor, offset);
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
  const std::size_t outside = loops().rescale(values, static_cast<std::size_t>(plane.count), r.a,
                                              r.b, dime.glmin, dime.glmax);
  for (std::size_t k = 0; k < outside; ++k) {
    detail::report(KEST_MSG_WARNING, kOutOfRange);
  }
  return n;
}

}  // namespace
}  // namespace kest

const kest::detail::ReadLoops& kest::detail::readLoops(Target target) noexcept {
  return target == Target::avx2 ? kAvx2Loops : kPortableLoops;
}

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
  if (n == plane.count) return plane.count;
  detail::reportf(KEST_MSG_ERROR, kest::kShortRead, plane.count, n);
  return 0;
}
