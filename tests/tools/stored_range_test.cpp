// check's min/max loop against std::minmax_element: lanes, the tail and the extreme values.
#include "kestio/stored_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(StoredRange, AgreesWithMinmaxElementWhereverTheExtremesLie) {
  std::mt19937 random(19);
  std::uniform_int_distribution<int> middling(-1000, 1000);
  for (std::size_t n = 1; n <= 70; ++n) {
    for (std::size_t at = 0; at < n; ++at) {  // every lane, every accumulator, the tail
      for (const auto& [low, high] : {std::pair{-32768, 32767}, std::pair{-1001, 1001}}) {
        std::vector<std::int16_t> v(n);
        for (auto& x : v) x = static_cast<std::int16_t>(middling(random));
        v[at] = static_cast<std::int16_t>(low);
        v[n - 1 - at] = static_cast<std::int16_t>(high);
        const auto [min, max] = kestio::storedRangeInLanes(v.data(), n);
        const auto [wantMin, wantMax] = std::minmax_element(v.begin(), v.end());
        ASSERT_EQ(min, *wantMin) << n << " values, extremes at " << at;
        ASSERT_EQ(max, *wantMax) << n << " values, extremes at " << at;
      }
    }
  }
}

TEST(StoredRange, OfAPlaneOfOneValueAndOfNone) {
  const std::vector<std::int16_t> same(1000, -7);
  EXPECT_EQ(kestio::storedRangeInLanes(same.data(), same.size()), std::pair(short{-7}, short{-7}));
  EXPECT_EQ(kestio::storedRangeInLanes(nullptr, 0), std::pair(short{32767}, short{-32768}));
}

}  // namespace
