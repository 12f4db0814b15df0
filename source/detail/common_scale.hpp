// The common scale of a KESTim_INT16_COMMON image: a plane's calibration re-expressed on it,
// shared by the preparation at read-open and the plane reader so that both use the same a and b.
#pragma once

#include <cmath>

namespace kest::detail {

// A scale one can divide by: 0 (an image whose real values are all 0) and non-finite scales
// give 1, so that no value is divided by 0.
inline float usableScale(float scale) noexcept {
  return scale != 0.0F && std::isfinite(scale) ? scale : 1.0F;
}

// A stored value s of the plane is s × a + b on the common scale.
struct Rescale {
  float a;
  float b;
};

inline Rescale rescaleOnto(float calib, float offset, float commonScale,
                           float commonOffset) noexcept {
  const double scale = usableScale(commonScale);
  return {static_cast<float>(calib / scale),
          static_cast<float>((static_cast<double>(offset) - commonOffset) / scale)};
}

// The first float at or above a bound, and the last at or below it: for a float x, x >= bound
// exactly when x >= atOrAbove(bound), so that a loop over floats compares floats with floats.
inline float atOrAbove(double bound) noexcept {
  const auto f = static_cast<float>(bound);
  return static_cast<double>(f) >= bound ? f : std::nextafter(f, INFINITY);
}
inline float atOrBelow(double bound) noexcept {
  const auto f = static_cast<float>(bound);
  return static_cast<double>(f) <= bound ? f : std::nextafter(f, -INFINITY);
}

}  // namespace kest::detail
