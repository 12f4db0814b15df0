// The stored 16-bit value of a float plane's quotient t = value / factor.
#pragma once

#include <cstdint>

namespace kest::detail {

// The float writer's range tests are floorf(t) > 32767 and ceilf(t) < -32768. For a whole
// number n, floorf(t) >= n exactly when t >= n and ceilf(t) <= n exactly when t <= n, the
// infinities included and NaN failing both: plain comparisons give the same answers and keep
// the conversion loop free of library calls.
constexpr bool aboveStored(float t) noexcept { return t >= 32768.0F; }
constexpr bool belowStored(float t) noexcept { return t <= -32769.0F; }

// t truncated toward zero; 32767 or -32768 beyond the range, 0 for NaN.
constexpr std::int16_t storedFromQuotient(float t) noexcept {
  float x = t == t ? t : 0.0F;  // NaN has no stored value
  x = aboveStored(t) ? 32767.0F : x;
  x = belowStored(t) ? -32768.0F : x;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(x));  // x lies in (-32769, 32768)
}

}  // namespace kest::detail
