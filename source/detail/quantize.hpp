// The stored 16-bit values the plane writer makes of the caller's values.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kest::detail {

inline constexpr int kStoredMax = 32767;
inline constexpr int kStoredMin = -32768;

// The float writer's range tests, on a value's quotient t = value / factor, are
// floorf(t) > 32767 and ceilf(t) < -32768. For a whole number n, floorf(t) >= n exactly when
// t >= n and ceilf(t) <= n exactly when t <= n, the infinities included and NaN failing both:
// plain comparisons give the same answers and keep the conversion loop free of library calls.
constexpr bool aboveStored(float t) noexcept { return t >= 32768.0F; }
constexpr bool belowStored(float t) noexcept { return t <= -32769.0F; }

// t truncated toward zero; 32767 or -32768 beyond the range, 0 for NaN.
constexpr std::int16_t storedFromQuotient(float t) noexcept {
  float x = t == t ? t : 0.0F;  // NaN has no stored value
  x = aboveStored(t) ? 32767.0F : x;
  x = belowStored(t) ? -32768.0F : x;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(x));  // x lies in (-32769, 32768)
}

// (v - offset) / scale truncated toward zero. Rounding leaves the quotient within a step of
// the range; the clamp only makes the truncation defined, it changes no value.
constexpr std::int16_t storedFromScaled(std::int32_t v, double scale, double offset) noexcept {
  const double q = std::clamp((static_cast<double>(v) - offset) / scale, -32768.0, 32767.0);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(q));
}

// v >> k (rounding toward minus infinity), saturated to the 16-bit range.
constexpr std::int16_t storedFromShifted(std::int32_t v, int k) noexcept {
  return static_cast<std::int16_t>(std::clamp(v >> k, kStoredMin, kStoredMax));
}

}  // namespace kest::detail
