// read: KestRead, one plane of stored values delivered in the caller's type.
#include "kestIO.h"

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "detail/common_scale.hpp"
#include "detail/file.hpp"
#include "detail/memory.hpp"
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
constexpr char kOutOfRange[] = "%s %s\n";
constexpr char kOutOfRangeWho[] = "libkestio : kestread :";
constexpr char kOutOfRangeWhat[] = " Normalizing out of rounding error range.";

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

// offset + factor × s, exact in double before the one rounding to float.
void calibrate(const std::int16_t* stored, float* out, int count, double factor,
               double offset) noexcept {
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>(offset + factor * stored[i]);
}

int readFloat(float* out, const Plane& plane) noexcept {
  const detail::Block<std::int16_t> stored(static_cast<std::int16_t*>(
      detail::allocateZeroed(static_cast<std::size_t>(plane.count), sizeof(std::int16_t))));
  if (!stored) return detail::fail<int>(kNoTemporary, kRefused);
  if (!seekTo(plane)) return kRefused;
  S_DATA* sd = plane.kp->sdata;
  const int n = readStored(stored.get(), plane);
  calibrate(stored.get(), out, plane.count, GetCalib(sd, plane.p, plane.f),
            GetOffset(sd, plane.p, plane.f));
  if (!isWriteHandle(plane.kp)) {  // the entries now describe the floats delivered
    SetCalib(sd, plane.p, plane.f, 1.0F);
    SetOffset(sd, plane.p, plane.f, 0.0F);
  }
  return n;
}

// The values of the plane on the common scale, in place: s × a + b in double, rounded to
// float, then truncated. A value past glmin..glmax is delivered as that bound; the result
// counts them. floorf(x) > glmax is x >= glmax + 1 and ceilf(x) < glmin is x <= glmin - 1,
// so the loop needs no call and stays vectorisable.
int rescaleInPlace(std::int16_t* values, int count, detail::Rescale r, int glmin,
                   int glmax) noexcept {
  const double above = static_cast<double>(glmax) + 1.0;
  const double below = static_cast<double>(glmin) - 1.0;
  const auto top = detail::saturated<std::int16_t>(static_cast<double>(glmax));
  const auto bottom = detail::saturated<std::int16_t>(static_cast<double>(glmin));
  int outside = 0;
  for (int i = 0; i < count; ++i) {
    const auto x = static_cast<float>(static_cast<double>(values[i]) * r.a + r.b);
    const bool high = x >= above;
    const bool low = x <= below;
    const bool none = std::isnan(x);  // from a plane whose calibration is not a number
    values[i] = high ? top : (low ? bottom : detail::saturated<std::int16_t>(x));
    outside += static_cast<int>(high || low || none);
  }
  return outside;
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
  for (int k = rescaleInPlace(values, plane.count, r, dime.glmin, dime.glmax); k > 0; --k) {
    (void)std::fprintf(stderr, kOutOfRange, kOutOfRangeWho, kOutOfRangeWhat);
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
    (void)std::fprintf(stderr, kest::kBadBitpix, kp->ana_db->dime.bitpix);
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
    default: (void)std::fputs(kest::kUnknownType, stderr);  // nothing read: the count line follows
  }
  if (n == kest::kRefused) return 0;
  if (n == plane.count) return plane.count;
  (void)std::fprintf(stderr, kest::kShortRead, plane.count, n);
  return 0;
}
