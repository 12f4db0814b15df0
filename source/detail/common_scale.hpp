// The common scale of a KESTim_INT16_COMMON image: a plane's calibration re-expressed on it,
// shared by the preparation at read-open and the plane reader so that both use the same a and b.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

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

// Truncation toward zero held within Int's range; NaN gives 0. The selects compile without
// branches, so a loop over it stays vectorisable.
template <typename Int, typename Real>
constexpr Int saturated(Real value) noexcept {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Real>);
  static_assert(std::numeric_limits<Int>::digits < std::numeric_limits<Real>::digits);
  constexpr auto kMax = static_cast<Real>(std::numeric_limits<Int>::max());
  constexpr auto kMin = static_cast<Real>(std::numeric_limits<Int>::min());
  // Beyond kMax but below kMax + 1 still truncates to kMax; past that, and NaN, is held.
  const Real held = value >= kMax + 1 ? kMax : (value <= kMin - 1 ? kMin : value);
  return std::isnan(held) ? Int{0} : static_cast<Int>(held);
}

}  // namespace kest::detail
