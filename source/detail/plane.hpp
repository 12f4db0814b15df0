// Where a plane lies in the image file, for the plane writer and reader. Positions are 64-bit:
// an image file may grow past 2 GiB, and a plane there must not land over an earlier one.
#pragma once

#include "kestIO.h"

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>

#include "detail/checked.hpp"

namespace kest::detail {

static_assert(sizeof(off_t) == 8, "image file positions need 64 bits");

// A handle whose records and image stream are all there.
inline bool usable(const KEST* kp) noexcept {
  return kp != nullptr && kp->img_fp != nullptr && kp->ana_db != nullptr && kp->sdata != nullptr &&
         kp->consign != nullptr;
}

struct PlaneSpan {
  std::size_t count;  // values in the plane, dim[1] x dim[2]
  off_t place;        // byte position of its first value
  off_t imageEnd;     // bytes of the whole image, every plane of every frame
};

// Plane p of frame f of a usable handle; nullopt when the image holds no such plane. The
// counts are those of S_DATA, whose arrays the plane's entries go into.
inline std::optional<PlaneSpan> planeSpan(const KEST& kp, int p, int f) noexcept {
  const image_dimension& dime = kp.ana_db->dime;
  const S_DATA& sd = *kp.sdata;
  if (dime.dim[1] <= 0 || dime.dim[2] <= 0 || dime.bitpix < 0) return std::nullopt;
  if (p < 0 || p >= sd.planes || f < 0 || f >= sd.frames) return std::nullopt;
  const long long count = static_cast<long long>(dime.dim[1]) * dime.dim[2];
  const long long planeBytes = count * dime.bitpix / 8;
  const long long index = p + static_cast<long long>(f) * sd.planes;
  const auto place = checkedProduct(static_cast<std::size_t>(planeBytes), {index});
  if (!place || *place > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
    return std::nullopt;
  }
  const auto end = checkedProduct(static_cast<std::size_t>(planeBytes), {sd.planes, sd.frames});
  const auto largest = static_cast<std::size_t>(std::numeric_limits<off_t>::max());
  return PlaneSpan{static_cast<std::size_t>(count), static_cast<off_t>(*place),
                   static_cast<off_t>(end && *end < largest ? *end : largest)};
}

}  // namespace kest::detail
