// The smallest and largest of a plane's stored values, sixteen at a time: check reads every
// plane of a set, and this loop is what it does per value (storedRange).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestio {

// The smallest, then the largest; 32767 and -32768 for no value at all.
inline std::pair<std::int16_t, std::int16_t> storedRangeInLanes(const std::int16_t* values,
                                                                std::size_t n) {
  using Shorts = std::int16_t __attribute__((vector_size(16)));  // eight lanes on any x86-64
  constexpr std::size_t kLanes = sizeof(Shorts) / sizeof(std::int16_t);
  Shorts low[2];
  Shorts high[2];
  for (int k = 0; k < 2; ++k) {
    low[k] = Shorts{} + std::int16_t{32767};
    high[k] = Shorts{} + std::int16_t{-32768};
  }
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    for (std::size_t k = 0; k < 2; ++k) {
      Shorts x;
      std::memcpy(&x, values + i + k * kLanes, sizeof x);
      low[k] = x < low[k] ? x : low[k];
      high[k] = x > high[k] ? x : high[k];
    }
  }
  std::pair<std::int16_t, std::int16_t> range{32767, -32768};
  for (std::size_t k = 0; k < 2; ++k) {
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

}  // namespace kestio
