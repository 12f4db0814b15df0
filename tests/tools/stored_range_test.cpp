// check's min/max loops against std::minmax_element: lanes, the tail and the extreme values,
// for each processor target this machine runs.
#include "kestio/stored_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/case_name.hpp"

namespace {

using kest::test::PrintTo;

struct Target {
  const char* name;
  kestio::Target target;
};

const Target kTargets[] = {{"Portable", kestio::Target::portable},
                           {"Avx2", kestio::Target::avx2},
                           {"Avx512", kestio::Target::avx512}};

class StoredRange : public testing::TestWithParam<Target> {
 protected:
  // A skip in SetUp keeps the test body from running, which would otherwise execute instructions
  // this processor lacks.
  void SetUp() override {
    if (!kestio::runs(GetParam().target))
      GTEST_SKIP() << "this processor runs no " << GetParam().name;
  }
  // Calls the parameter's target directly, so the narrower loops are tested on a machine that
  // would choose a wider one.
  kestio::StoredRange range(const std::int16_t* values, std::size_t n) const {
    return kestio::storedRange(GetParam().target, values, n);
  }
};

TEST_P(StoredRange, AgreesWithMinmaxElementWhereverTheExtremesLie) {
  std::mt19937 random(19);
  std::uniform_int_distribution<int> middling(-1000, 1000);
  // 270 is two steps of 128 and 14 more, so after the first full step each tail length from 0 to
  // 127 occurs.
  for (std::size_t n = 1; n <= 270; ++n) {  // past one step of 4 x 32 lanes, and its tail
    for (std::size_t at = 0; at < n; ++at) {
      // The first pair is the whole int16 range, where a comparison by subtraction would wrap; the
      // second lies just 1 beyond the filler.
      for (const auto& [low, high] : {std::pair{-32768, 32767}, std::pair{-1001, 1001}}) {
        std::vector<std::int16_t> v(n);
        for (auto& x : v) x = static_cast<std::int16_t>(middling(random));
        v[at] = static_cast<std::int16_t>(low);
        // The high value mirrors the low one. In the middle of an odd n both fall on the same
        // element and the high one overwrites the low, as for n = 3, at = 1; hence the expected
        // values come from minmax_element, not from the pair.
        v[n - 1 - at] = static_cast<std::int16_t>(high);
        const auto [min, max] = range(v.data(), n);
        const auto [wantMin, wantMax] = std::minmax_element(v.begin(), v.end());
        ASSERT_EQ(min, *wantMin) << n << " values, extremes at " << at;
        ASSERT_EQ(max, *wantMax) << n << " values, extremes at " << at;
      }
    }
  }
}

TEST_P(StoredRange, OfAPlaneOfOneValueAndOfNone) {
  const std::vector<std::int16_t> same(1000, -7);
  EXPECT_EQ(range(same.data(), same.size()), kestio::StoredRange(-7, -7));
  // With no values the result is the start of a search, min above max, which any value would
  // replace; the null pointer must not be read.
  EXPECT_EQ(range(nullptr, 0), kestio::StoredRange(32767, -32768));
}

TEST(StoredRangeChoice, TheWidestTargetThatRuns) {
  EXPECT_TRUE(kestio::runs(kestio::fastestTarget()));
  // AVX-512 is expected wherever it runs, and AVX2 only where AVX-512 does not. With neither, both
  // comparisons below must be false, which leaves the portable loop.
  const bool avx512 = kestio::runs(kestio::Target::avx512);
  EXPECT_EQ(kestio::fastestTarget() == kestio::Target::avx512, avx512);
  EXPECT_EQ(kestio::fastestTarget() == kestio::Target::avx2,
            !avx512 && kestio::runs(kestio::Target::avx2));
}

INSTANTIATE_TEST_SUITE_P(check, StoredRange, testing::ValuesIn(kTargets), kest::test::caseName);

}  // namespace
