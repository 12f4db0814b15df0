// read: KestRead, one plane of stored values delivered in the caller's type.
#include "kestIO.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "detail/common_scale.hpp"
#include "detail/file.hpp"
#include "detail/memory.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kNoHandle[] = "KestRead: structure kest vide\n";
constexpr char kNoBuffer[] = "KestRead: buffer vide\n";
constexpr char kOutside[] = "KestRead: plan ou trame hors de l'image\n";
constexpr char kBadBitpix[] = "KestRead: bitpix %d non supporte\n";
constexpr char kBadSize[] = "KestRead: dimensions de plan negatives\n";
constexpr char kNoTemporary[] = "KestRead: Erreur d'allocation du buffer intermediaire\n";
constexpr char kUnknownType[] = "KestRead: mode de lecture non repertorie\n";
constexpr char kShortRead[] = "KestRead: nombre de valeurs lues erronees %d %d \n";
constexpr char kOutOfRange[] = "%s %s\n";
constexpr char kOutOfRangeWho[] = "libkestio : kestread :";
constexpr char kOutOfRangeWhat[] = " Normalizing out of rounding error range.";

// The plane being read and what the handle says about it.
struct Plane {
  KEST* kp;
  int p;
  int f;
  int count;  // values of one plane
};

bool isWriteHandle(const KEST* kp) noexcept { return kp->consign->mode[0] == 'w'; }

// Seeks to the plane and reads its stored values; 0 when its place can't be reached.
int readStored(std::int16_t* dest, const Plane& plane) noexcept {
  const long long planes = GetPlane(plane.kp->sdata);
  const long long position = 2LL * plane.count * (plane.p + plane.f * planes);
  if (position > std::numeric_limits<long>::max() ||
      std::fseek(plane.kp->img_fp, static_cast<long>(position), SEEK_SET) != 0) {
    return 0;
  }
  return PuRead(dest, 2, plane.count, plane.kp->img_fp, plane.kp->ana_db);
}

// offset + factor × s, exact in double before the one rounding to float.
void calibrate(const std::int16_t* stored, float* out, int count, double factor,
               double offset) noexcept {
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>(offset + factor * stored[i]);
}

int readFloat(float* out, const Plane& plane) noexcept {
  // At least one value, so that an empty plane is not taken for an exhausted heap.
  const auto values = static_cast<std::size_t>(plane.count > 0 ? plane.count : 1);
  const detail::Block<std::int16_t> stored(
      static_cast<std::int16_t*>(detail::allocateZeroed(values, sizeof(std::int16_t))));
  if (!stored) return detail::fail<int>(kNoTemporary, -1);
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

// Every refusal that leaves the buffer and the handle untouched, with its message.
bool usable(const void* buf, int p, int f, const KEST* kp) noexcept {
  if (kp == nullptr || kp->img_fp == nullptr || kp->ana_db == nullptr || kp->sdata == nullptr ||
      kp->consign == nullptr) {
    return detail::fail<bool>(kNoHandle, false);
  }
  if (buf == nullptr) return detail::fail<bool>(kNoBuffer, false);
  if (p < 0 || p >= kp->sdata->planes || f < 0 || f >= kp->sdata->frames) {
    return detail::fail<bool>(kOutside, false);
  }
  const auto& dime = kp->ana_db->dime;
  // Every transfer moves 16-bit values: a plane of any other width was not written here.
  if (dime.bitpix != 16) {
    (void)std::fprintf(stderr, kBadBitpix, dime.bitpix);
    return false;
  }
  if (dime.dim[1] < 0 || dime.dim[2] < 0) return detail::fail<bool>(kBadSize, false);
  return true;
}

}  // namespace
}  // namespace kest

extern "C" int KestRead(void* buf, int p, int f, KEST* kp) {
  using kest::Plane;
  if (!kest::usable(buf, p, f, kp)) return 0;
  const auto& dim = kp->ana_db->dime.dim;
  const Plane plane{kp, p, f, dim[1] * dim[2]};
  int n = 0;
  switch (kp->consign->type) {
    case KESTim_INT16_STORED: n = kest::readStored(static_cast<std::int16_t*>(buf), plane); break;
    case KESTim_FLOAT32: n = kest::readFloat(static_cast<float*>(buf), plane); break;
    case KESTim_INT16_COMMON: n = kest::readCommon(static_cast<std::int16_t*>(buf), plane); break;
    default: (void)std::fputs(kest::kUnknownType, stderr);
  }
  if (n < 0) return 0;  // the temporary buffer was refused: nothing read, nothing touched
  if (n == plane.count) return plane.count;
  (void)std::fprintf(stderr, kest::kShortRead, plane.count, n);
  return 0;
}
