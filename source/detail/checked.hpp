// Conversions and sizes that must never overflow or be undefined.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <type_traits>

namespace kest::detail {

// Truncation toward zero; nullopt for NaN and for values with no Int form.
template <typename Int>
constexpr std::optional<Int> truncated(double value) noexcept {
  static_assert(std::is_integral_v<Int>);
  // 2^digits, and the first value below the range, both exact in double for 8- to 32-bit Int.
  constexpr double kAbove = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  constexpr double kBelow = std::is_signed_v<Int> ? -kAbove - 1.0 : -1.0;
  if (!(value > kBelow && value < kAbove)) return std::nullopt;  // NaN fails both tests
  return static_cast<Int>(value);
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

// Product of non-negative factors as a size; nullopt when one is negative or it overflows.
inline std::optional<std::size_t> checkedProduct(std::size_t first,
                                                 std::initializer_list<long long> rest) noexcept {
  std::size_t total = first;
  for (const long long factor : rest) {
    if (factor < 0) return std::nullopt;
    const auto f = static_cast<std::size_t>(factor);
    if (f != 0 && total > std::numeric_limits<std::size_t>::max() / f) return std::nullopt;
    total *= f;
  }
  return total;
}

}  // namespace kest::detail
