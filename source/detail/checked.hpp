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
