// The smallest and largest of a plane's stored values, many at a time: check reads every plane
// of a set, and this loop is what it does per value (storedRange). Built for any x86-64
// processor and for AVX2, chosen at run time; both give what std::minmax_element gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestio {

using StoredRange = std::pair<std::int16_t, std::int16_t>;  // the smallest, then the largest

// Four accumulators of the vector type's lanes, then the tail one value at a time; 32767 and
// -32768 for no value at all.
template <typename Shorts>
[[gnu::always_inline]] inline StoredRange storedRangeOf(const std::int16_t* values, std::size_t n) {
  constexpr std::size_t kLanes = sizeof(Shorts) / sizeof(std::int16_t);
  constexpr std::size_t kStep = 4 * kLanes;
  Shorts low[4];
  Shorts high[4];
  for (int k = 0; k < 4; ++k) {
    low[k] = Shorts{} + std::int16_t{32767};
    high[k] = Shorts{} + std::int16_t{-32768};
  }
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (std::size_t k = 0; k < 4; ++k) {
      Shorts x;
      std::memcpy(&x, values + i + k * kLanes, sizeof x);
      low[k] = x < low[k] ? x : low[k];
      high[k] = x > high[k] ? x : high[k];
    }
  }
  StoredRange range{32767, -32768};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      range.first = low[k][lane] < range.first ? low[k][lane] : range.first;
      range.second = high[k][lane] > range.second ? high[k][lane] : range.second;
    }
  }
  for (; i < n; ++i) {
    range.first = values[i] < range.first ? values[i] : range.first;
    range.second = values[i] > range.second ? values[i] : range.second;
  }
  return range;
}

// Eight lanes: any x86-64 processor.
inline StoredRange storedRangePortable(const std::int16_t* values, std::size_t n) {
  using Shorts = std::int16_t __attribute__((vector_size(16)));
  return storedRangeOf<Shorts>(values, n);
}

#if defined(__x86_64__)
// Sixteen lanes, for a processor with AVX2 only.
[[gnu::target("avx2")]] inline StoredRange storedRangeAvx2(const std::int16_t* values,
                                                           std::size_t n) {
  using Shorts = std::int16_t __attribute__((vector_size(32)));
  return storedRangeOf<Shorts>(values, n);
}
#endif

inline bool hasAvx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

inline StoredRange storedRangeInLanes(const std::int16_t* values, std::size_t n) {
#if defined(__x86_64__)
  if (hasAvx2()) return storedRangeAvx2(values, n);
#endif
  return storedRangePortable(values, n);
}

}  // namespace kestio
