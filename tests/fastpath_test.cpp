// The fast paths against the rules as plain scalar code, bit for bit: every per-value loop on
// every target this processor runs, and whole planes through KestWrite and KestRead, across
// slices and past the end of the image file.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "detail/loops.hpp"

#include "support/handle.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::detail::Target;
using kest::test::HandleShape;
using kest::test::HandleTest;
using kest::test::stderrOf;

// These values feed the edge cases below, together with kSubnormal, which at 2^-140 lies under
// FLT_MIN (2^-126) and so never raises a maximum that starts at FLT_MIN.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSubnormal = 0x1p-140F;
constexpr char kWriteLine[] = "libiokest : KestWrite :  Normalizing out of rounding error range.\n";
constexpr char kReadLine[] = "libkestio : kestread :  Normalizing out of rounding error range.\n";

// The expected error output is one line for each value held at a bound. With n = 0 the text is
// empty, so a plane without such values must print nothing.
std::string lines(std::size_t n, const char* line) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) all += line;
  return all;
}

// ---- The rules, one value at a time, with the library calls the loops do without.

std::int16_t storedFromQuotient(float t, std::size_t& outside) {
  // Testing the floor lets a fraction past the bound through: 32767.5 has floor 32767, is
  // truncated to 32767 and isn't counted, while 32768 is held and counted. The ceiling does the
  // same below, where -32768.5 passes and -32769 doesn't.
  if (std::floor(t) > 32767.0F) return ++outside, 32767;
  if (std::ceil(t) < -32768.0F) return ++outside, -32768;
  // NaN fails both comparisons above and arrives here uncounted. It must be caught before the
  // cast, which is undefined for NaN.
  if (std::isnan(t)) return 0;
  return static_cast<std::int16_t>(std::trunc(t));
}

// The result a write must leave: the calibration, the stored values, their extremes and the number
// of values held at a bound. The defaults describe a plane stored as it is, with factor 1 and
// offset 0.
struct Written {
  float factor = 1.0F;
  float offset = 0.0F;
  std::vector<std::int16_t> stored;
  std::size_t outside = 0;
  int max = -32768;
  int min = 32767;
};

// Extremes come from the stored values, after scaling and holding, not from the caller's values.
// Any 16-bit value meets the starting bounds, so a plane of nothing but -32768 still gets -32768
// for both.
void keepExtremes(Written& w) {
  for (const std::int16_t s : w.stored) {
    if (s > w.max) w.max = s;
    if (s < w.min) w.min = s;
  }
}

Written floatRule(const std::vector<float>& v) {
  // FLT_MIN is the smallest positive normal float, not the lowest one. A plane without a larger
  // value keeps it as its maximum, so the factor below can't become 0.
  float max = FLT_MIN;
  float min = FLT_MAX;
  bool anyFinite = false;
  for (const float x : v) {
    if (!std::isfinite(x)) continue;
    anyFinite = true;
    if (x > max) max = x;
    if (x < min) min = x;
  }
  Written w;
  // The larger side of the range decides. A negative minimum at least as large in size as the
  // maximum is divided by 32768 and lands on -32768; otherwise the maximum is divided by 32767.
  // For -8 to 8 the factor is 8 / 32768 = 2^-12, so 8 gives t = 32768 and is held at 32767.
  w.factor =
      static_cast<float>(min < 0.0F && max <= -min ? min * -3.0517578125e-05 : max / 32767.0);
  for (const float x : v) {
    // With no finite value in the plane all stored values are 0 and nothing is counted. With at
    // least one, an infinity is held at a bound and counted.
    w.stored.push_back(anyFinite ? storedFromQuotient(x / w.factor, w.outside) : 0);
  }
  keepExtremes(w);
  return w;
}

std::int16_t storedFromScaled(std::int32_t v, double scale, double offset) {
  // Equal values give scale 0, which can't be divided by. A plane of 7s gets factor 0 and offset
  // 7, so the stored -32768 still calibrates back to 7.
  if (scale == 0.0) return -32768;
  const double q = (v - offset) / scale;
  return static_cast<std::int16_t>(std::trunc(std::min(std::max(q, -32768.0), 32767.0)));
}

Written scaledRule(const std::vector<std::int32_t>& v) {
  std::int32_t max = INT32_MIN;
  std::int32_t min = INT32_MAX;
  for (const std::int32_t x : v) {
    if (x > max) max = x;
    if (x < min) min = x;
  }
  // The difference is taken in double because INT32_MAX - INT32_MIN overflows 32 bits.
  const double scale = (static_cast<double>(max) - min) / 65535.0;
  // The half step of scale centres the range on -32768..32767. For 0 to 65535 the scale is 1 and
  // the offset (0 + 65535 + 1) / 2 = 32768, so 0 is stored as -32768 and 65535 as 32767.
  const double offset = (static_cast<double>(min) + max + scale) * 0.5;
  Written w;
  w.factor = static_cast<float>(scale);
  w.offset = static_cast<float>(offset);
  // The quotients use the double scale and offset; the floats kept in the record are rounded
  // copies. Computing from those copies could change stored values.
  for (const std::int32_t x : v) w.stored.push_back(storedFromScaled(x, scale, offset));
  keepExtremes(w);
  return w;
}

std::int16_t storedFromShifted(std::int32_t v, int k, std::size_t& outside) {
  // The shift rounds toward minus infinity, unlike a division: -1 >> 4 is -1, where -1 / 16 is 0.
  const std::int32_t s = v >> k;
  if (s > 32767) return ++outside, 32767;
  if (s < -32768) return ++outside, -32768;
  return static_cast<std::int16_t>(s);
}

Written shiftedRule(const std::vector<std::int32_t>& v, int k) {
  Written w;
  // The factor undoes the shift, 16 for k = 4, and the offset stays 0. k has to stay below 31 for
  // 1 << k to fit an int.
  w.factor = static_cast<float>(1 << k);
  for (const std::int32_t x : v) w.stored.push_back(storedFromShifted(x, k, w.outside));
  keepExtremes(w);
  return w;
}

float calibrated(std::int16_t s, float factor, float offset) {
  // A 24-bit factor times a 16-bit value is exact in double, so the product adds no rounding of
  // its own. Working in float would round it before the offset is added.
  return static_cast<float>(static_cast<double>(offset) + static_cast<double>(factor) * s);
}

// Callers must keep NaN out, as it passes through both comparisons and reaches the cast. The
// bounds glmin and glmax go through here too, since they may lie outside 16 bits: 40000 becomes
// 32767.
std::int16_t held(double value) {
  return static_cast<std::int16_t>(std::trunc(std::min(std::max(value, -32768.0), 32767.0)));
}

// On the common scale; a value past glmin..glmax is that bound, NaN is 0, each with a line.
std::int16_t rescaled(std::int16_t s, float a, float b, int glmin, int glmax,
                      std::size_t& outside) {
  // The sum is rounded to float before the range tests, so they judge the rounded value.
  const auto x = static_cast<float>(s * static_cast<double>(a) + b);
  // The comparison is made in double, which holds any int exactly; a float can't hold 2^24 + 1.
  // With a = 0.5, b = 0 and glmax = 50, s = 101 gives 50.5 and passes as 50, while s = 102 gives
  // 51 and is counted.
  if (static_cast<double>(std::floor(x)) > glmax) return ++outside, held(glmax);
  if (static_cast<double>(std::ceil(x)) < glmin) return ++outside, held(glmin);
  // NaN is counted here, whereas storedFromQuotient lets it become 0 without a count.
  if (std::isnan(x)) return ++outside, 0;
  return held(x);
}

// ---- Planes: random ones and the values that sit on the edges of the rules.

std::mt19937& random() {
  // The seed is fixed, so a run can be repeated. The generator is shared by the tests, so the
  // values one test draws depend on which tests ran before it in the process.
  static std::mt19937 gen(20240612U);
  return gen;
}

float anyFloat() { return std::bit_cast<float>(static_cast<std::uint32_t>(random()())); }

// Whole numbers of the quotient t and the floats next to them, for a plane scaled by factor.
std::vector<float> edgesFor(float factor) {
  std::vector<float> v;
  for (const float t : {0.0F, 1.0F, 2.0F, 100.0F, 16383.5F, 32766.0F, 32767.0F, 32767.5F, 32768.0F,
                        32768.5F, 32769.0F, 65536.0F}) {
    for (const float sign : {1.0F, -1.0F}) {
      // For the factor near FLT_MAX / 32767, products with t above 32767 overflow to infinity, and
      // their neighbour toward 0 is then FLT_MAX.
      const float x = sign * t * factor;
      v.insert(v.end(), {x, std::nextafter(x, 0.0F), std::nextafter(x, sign * kInf)});
    }
  }
  return v;
}

std::vector<float> specials() {
  return {0.0F,     -0.0F, kSubnormal, -kSubnormal, FLT_MIN, -FLT_MIN, FLT_MAX,
          -FLT_MAX, kNaN,  -kNaN,      kInf,        -kInf,   1.0F,     -1.0F};
}

std::vector<float> randomFloats(std::size_t n, float scale) {
  std::normal_distribution<float> normal(0.0F, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(random());
  return v;
}

// Float planes of every kind, each of n values, n crossing vector blocks and slices.
std::vector<std::vector<float>> floatPlanes(std::size_t n) {
  // The order of the planes matters: PlanesPastOnePieceMatchTheirRules picks them by position (0,
  // 6 and the last). n should be large enough for n / 4, n / 3 and n / 2 to differ.
  std::vector<std::vector<float>> planes;
  planes.push_back(randomFloats(n, 1000.0F));  // an activity distribution, some negatives
  std::vector<float> positive = randomFloats(n, 1.0F);
  for (float& x : positive) x = std::fabs(x);
  positive[n / 2] = 1.0F;  // factor 1/32767: quotients a hair off whole numbers
  planes.push_back(positive);
  std::vector<float> gaps = positive;  // NaN stored as 0 below every positive value
  gaps[n / 3] = kNaN;
  planes.push_back(gaps);
  gaps[n / 4] = -kInf;  // an infinity outside an otherwise positive range
  planes.push_back(gaps);
  std::vector<float> negative = positive;
  for (float& x : negative) x = -x;  // no positive value: the maximum stays FLT_MIN
  planes.push_back(negative);
  std::vector<float> tie = randomFloats(n, 3.0F);
  tie[0] = 8.0F;  // maximum = -minimum: t reaches 32768 at the maximum
  tie[n - 1] = -8.0F;
  for (float& x : tie) x = std::min(std::max(x, -8.0F), 8.0F);
  planes.push_back(tie);
  std::vector<float> wide(n);
  for (float& x : wide) x = anyFloat();  // NaNs, infinities, subnormals, every magnitude
  planes.push_back(wide);
  // Zeros leave the maximum at FLT_MIN, so the factor is FLT_MIN / 32767, about 2^-141, and 0 /
  // factor is plainly 0.
  planes.push_back(std::vector<float>(n, 0.0F));
  // Here too the maximum stays FLT_MIN. The factor rounds to 2^-141, so each 2^-140 gives t = 2
  // and is stored as 2, provided subnormals aren't flushed to zero.
  planes.push_back(std::vector<float>(n, kSubnormal));
  std::vector<float> notFinite(n, kNaN);
  notFinite[n / 3] = kInf;
  notFinite[n - 1] = -kInf;
  planes.push_back(notFinite);
  // The edges of each rule's factor, and the specials, spread over a plane of noise.
  for (const float factor : {0x1p-15F, static_cast<float>(1.0 / 32767.0), 0x1p-141F,
                             static_cast<float>(FLT_MAX / 32767.0)}) {
    std::vector<float> edged = randomFloats(n, 32767.0F * factor / 4.0F);
    std::vector<float> extra = edgesFor(factor);
    const std::vector<float> odd = specials();
    extra.insert(extra.end(), odd.begin(), odd.end());
    // The step 7919 is prime, so the positions differ while there are fewer extras than values and
    // n isn't a multiple of it. The 72 edges and 14 specials fit in 200 values; in a plane of 41
    // the later ones overwrite earlier ones.
    for (std::size_t i = 0; i < extra.size(); ++i) edged[(i * 7919) % n] = extra[i];
    planes.push_back(edged);
  }
  return planes;
}

std::vector<std::int32_t> randomInts(std::size_t n, std::int32_t low, std::int32_t high) {
  std::uniform_int_distribution<std::int32_t> pick(low, high);
  std::vector<std::int32_t> v(n);
  for (std::int32_t& x : v) x = pick(random());
  return v;
}

std::vector<std::vector<std::int32_t>> intPlanes(std::size_t n) {
  std::vector<std::vector<std::int32_t>> planes = {
      randomInts(n, -500, 400000), randomInts(n, INT32_MIN, INT32_MAX), randomInts(n, 0, 65535),
      std::vector<std::int32_t>(n, 7), randomInts(n, -1 << 20, 1 << 20)};
  // This plane spans all of int32: the scale is (2^32 - 1) / 65535 = 65537 and the offset 32768,
  // so its ends map exactly to -32768 and 32767. With n = 1 the second assignment replaces the
  // first.
  planes[1][0] = INT32_MIN;
  planes[1][n - 1] = INT32_MAX;
  return planes;
}

// Lengths that leave every kind of remainder after the vector blocks.
constexpr std::size_t kLengths[] = {1, 3, 15, 16, 17, 31, 33, 64, 257, 1000};

template <typename T>
void expectSameBits(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Comparing bytes tells -0 from 0 and lets equal NaNs match, neither of which == would do.
    if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
      ADD_FAILURE() << what << " differs at " << i << ": " << +got[i] << " for " << +want[i];
      // Stopping at the first difference keeps one wrong plane from printing thousands of
      // failures.
      return;
    }
  }
}

// ---- Every loop, on every target the processor runs.

class Loops : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running instructions the processor lacks.
    if (!kest::detail::runs(GetParam())) GTEST_SKIP() << "this processor can't run the target";
  }
  const kest::detail::WriteLoops& write() const { return kest::detail::writeLoops(GetParam()); }
  const kest::detail::ReadLoops& read() const { return kest::detail::readLoops(GetParam()); }

  void expectStoredFloats(const std::vector<float>& v, float factor) const {
    std::vector<std::int16_t> want;
    std::size_t outside = 0;
    for (const float x : v) want.push_back(storedFromQuotient(x / factor, outside));
    // The filler makes an element the loop failed to write stand out, unless the expected value
    // happens to be 0x5555. The count of held values isn't compared here; the whole-plane tests
    // check it through the warning lines.
    std::vector<std::int16_t> got(v.size(), 0x5555);
    write().storeFloats(v.data(), got.data(), v.size(), factor);
    expectSameBits(got, want, "stored value");
  }
};

TEST_P(Loops, FloatSpanLeavesNaNOut) {
  for (const std::size_t n : kLengths) {
    // Planes are built with at least 200 values, so that their special positions are distinct, and
    // then cut to the first n.
    for (const std::vector<float>& plane : floatPlanes(std::max<std::size_t>(n, 200))) {
      const std::vector<float> v(plane.begin(), plane.begin() + static_cast<long>(n));
      // Infinities count in this span, unlike in floatRule, which passes over them. NaN fails both
      // comparisons, so a span of NaNs alone keeps -infinity as maximum and infinity as minimum.
      float max = -kInf;
      float min = kInf;
      bool nan = false;
      for (const float x : v) {
        nan = nan || std::isnan(x);
        if (x > max) max = x;
        if (x < min) min = x;
      }
      const kest::detail::FloatSpan span = write().floatSpan(v.data(), v.size());
      // By value: which of two zeros ends a lane is not kept, and no result depends on it.
      EXPECT_EQ(span.max, max) << n;
      EXPECT_EQ(span.min, min) << n;
      EXPECT_EQ(span.nan, nan) << n;
    }
  }
}

TEST_P(Loops, StoreFloatsMatchesTheRangeTests) {
  for (const std::size_t n : kLengths) {
    for (const std::vector<float>& plane : floatPlanes(std::max<std::size_t>(n, 200))) {
      const std::vector<float> v(plane.begin(), plane.begin() + static_cast<long>(n));
      // A plane holding FLT_MAX among its specials gets a factor near 2^113 from floatRule.
      // Passing 2^-15 and 2^-141 directly is what brings the quotients onto the edges planted for
      // those factors.
      for (const float factor : {floatRule(v).factor, 0x1p-15F, 0x1p-141F, 3.0e30F}) {
        expectStoredFloats(v, factor);
      }
    }
  }
}

// The vector division and hold against the rule on values of every bit pattern, for factors
// of every magnitude: a million quotients a target, most of them beyond the stored range or
// within a few steps of a whole number.
TEST_P(Loops, StoreFloatsMatchesTheRuleOnRandomBits) {
  constexpr std::size_t kValues = 1 << 16;
  for (int round = 0; round < 16; ++round) {
    std::vector<float> v(kValues);
    for (float& x : v) x = anyFloat();
    const float factor = std::fabs(anyFloat());
    // A plane can't have such a factor, so the round is dropped.
    if (!std::isfinite(factor) || factor == 0.0F) continue;
    // Even positions in the first half take neighbours of the even whole numbers from -35000 to
    // -2234, across the bound at -32768. Bit 1 of i alternates the side: i = 0 steps below -35000,
    // i = 2 above -34998. The other positions keep their random bits.
    for (std::size_t i = 0; i < kValues / 2; i += 2) {  // quotients near whole numbers
      v[i] = std::nextafter(static_cast<float>(static_cast<int>(i % 70000) - 35000) * factor,
                            (i & 2) != 0 ? kInf : -kInf);
    }
    expectStoredFloats(v, factor);
  }
}

TEST_P(Loops, IntegerLoopsMatchTheirRules) {
  for (const std::size_t n : kLengths) {
    for (const std::vector<std::int32_t>& v : intPlanes(n)) {
      const kest::detail::IntSpan span = write().intSpan(v.data(), v.size());
      EXPECT_EQ(span.max, *std::max_element(v.begin(), v.end()));
      EXPECT_EQ(span.min, *std::min_element(v.begin(), v.end()));

      const double scale = (static_cast<double>(span.max) - span.min) / 65535.0;
      const double offset = (static_cast<double>(span.min) + span.max + scale) * 0.5;
      if (scale != 0.0) {  // the writer fills a plane of equal values itself
        std::vector<std::int16_t> want;
        for (const std::int32_t x : v) want.push_back(storedFromScaled(x, scale, offset));
        std::vector<std::int16_t> got(v.size());
        write().storeScaled(v.data(), got.data(), v.size(), scale, offset);
        expectSameBits(got, want, "scaled value");
      }
      // A shift of 16 brings any int32 exactly into 16 bits, smaller ones leave values to hold,
      // and 30 leaves only -2 to 1.
      for (const int k : {1, 4, 16, 30}) {
        std::vector<std::int16_t> want;
        std::size_t outside = 0;
        for (const std::int32_t x : v) want.push_back(storedFromShifted(x, k, outside));
        std::vector<std::int16_t> got(v.size());
        write().storeShifted(v.data(), got.data(), v.size(), k);
        expectSameBits(got, want, "shifted value");
      }
      std::vector<std::int16_t> narrow;
      // The cast keeps the low 16 bits, so 400000 becomes 6784; only a varied 16-bit input is
      // wanted here.
      for (const std::int32_t x : v) narrow.push_back(static_cast<std::int16_t>(x));
      const kest::detail::Extremes e = write().extremes(narrow.data(), narrow.size());
      EXPECT_EQ(e.max, *std::max_element(narrow.begin(), narrow.end()));
      EXPECT_EQ(e.min, *std::min_element(narrow.begin(), narrow.end()));
    }
  }
}

std::vector<std::int16_t> randomStored(std::size_t n) {
  std::vector<std::int16_t> s;
  for (const std::int32_t x : randomInts(n, -32768, 32767)) s.push_back(static_cast<int16_t>(x));
  // Both ends of the stored range are always present, which needs n of at least 2; with n = 1 the
  // second assignment would replace the first.
  s[0] = -32768;
  s[n - 1] = 32767;
  return s;
}

TEST_P(Loops, CalibrateRoundsOnceFromDouble) {
  for (const std::size_t n : kLengths) {
    const std::vector<std::int16_t> s = randomStored(std::max<std::size_t>(n, 2));
    for (const auto& [factor, offset] :
         std::vector<std::pair<float, float>>{{1.0F, 0.0F},
                                              {0x1.0002p-15F, 0.0F},
                                              {0.1F, 10.3F},
                                              {anyFloat(), anyFloat()},
                                              {FLT_MAX, -FLT_MAX},
                                              {kSubnormal, -0.0F},
                                              {kInf, 1.0F},
                                              {kNaN, 0.0F}}) {
      // FLT_MAX times a stored value still fits a double and overflows only in the conversion to
      // float. NaN results must match in their bits as well.
      std::vector<float> want;
      for (const std::int16_t x : s) want.push_back(calibrated(x, factor, offset));
      std::vector<float> got(s.size());
      read().calibrate(s.data(), got.data(), s.size(), factor, offset);
      expectSameBits(got, want, "calibrated value");
    }
  }
}

TEST_P(Loops, RescaleMatchesTheFloorCeilForm) {
  struct Scale {
    float a;
    float b;
    int glmin;
    int glmax;
  };
  for (const std::size_t n : kLengths) {
    // The floor test shows with a = 1, b = -0.5 and glmax = -1: s = 0 gives -0.5, whose floor -1
    // isn't past the bound, so it is truncated to 0 and not counted.
    const std::vector<std::int16_t> s = randomStored(std::max<std::size_t>(n, 2));
    for (const Scale& c :
         {Scale{1.0F, 0.0F, -32768, 32767}, Scale{0.5F, 0.0F, -50, 50},
          Scale{0.999F, 0.49F, -32735, 32734}, Scale{1.0F, -0.5F, -5, -1},
          Scale{3.0F, 7.0F, -(1 << 24) - 3, (1 << 24) + 1},
          Scale{anyFloat(), anyFloat(), -40000, 40000}, Scale{kInf, 0.0F, -100, 100},
          Scale{kNaN, 0.0F, -100, 100}, Scale{1e-30F, kSubnormal, 0, 0}}) {
      std::vector<std::int16_t> want;
      std::size_t outside = 0;
      for (const std::int16_t x : s)
        want.push_back(rescaled(x, c.a, c.b, c.glmin, c.glmax, outside));
      // rescale works in place, so it gets a copy and s stays intact for the next case. It returns
      // the number of values replaced.
      std::vector<std::int16_t> got = s;
      EXPECT_EQ(read().rescale(got.data(), got.size(), c.a, c.b, c.glmin, c.glmax), outside);
      expectSameBits(got, want, "value on the common scale");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(fastpath, Loops, testing::ValuesIn(kest::detail::kTargets),
                         [](const auto& info) {
                           // Every target but avx2 is called Portable. gtest refuses duplicate
                           // names, so a further target needs a name of its own here.
                           return info.param == Target::avx2 ? "Avx2" : "Portable";
                         });

// ---- Whole planes: the entries, the warning lines and the image file, across slices.

// 1 value, a vector block and a bit, one slice and a bit, three slices.
constexpr int kWidths[] = {1, 37, 16385, 40000};

// A plane of n values, in rows of at most 32767.
// A plane of n values, in rows of at most 32767; past two such rows, n is whole thousands, in
// rows of a thousand.
void shape(HandleShape& layout, std::size_t n) {
  layout.dimY = n > 65534 ? static_cast<int>(n / 1000) : n > 32767 ? 2 : 1;
  // The product of the two must be n again: 40000 gives 2 rows of 20000 and 1100000 gives 1100
  // rows of 1000. An odd n between 32767 and 65534 would lose a value.
  layout.dimX = static_cast<int>(n) / layout.dimY;
}

class Planes : public HandleTest {
 protected:
  template <typename T>
  void expectWritten(int type, const std::vector<T>& values, const Written& want, int k = 0) {
    HandleShape layout;
    layout.type = type;
    shape(layout, values.size());
    layout.decalage = k;
    // The counter gives each handle its own image file within a test. It has moved on by the time
    // the file is read back, hence count_ - 1 below.
    KEST* kp = makeHandle(layout, "plane" + std::to_string(count_++) + ".kimg");
    int result = -1;
    const std::string err = stderrOf([&] { result = KestWrite(values.data(), 0, 0, kp); });
    EXPECT_EQ(result, static_cast<int>(values.size()));
    EXPECT_EQ(err, lines(want.outside, kWriteLine));
    // The calibration is compared by bits, so a factor or offset one rounding step away fails.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(GetCalib(kp->sdata, 0, 0)),
              std::bit_cast<std::uint32_t>(want.factor));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(GetOffset(kp->sdata, 0, 0)),
              std::bit_cast<std::uint32_t>(want.offset));
    EXPECT_EQ(GetMaxPl(kp->sdata, 0, 0), want.max);
    EXPECT_EQ(GetMinPl(kp->sdata, 0, 0), want.min);
    expectSameBits(storedAt(kp, 0, values.size(), "plane" + std::to_string(count_ - 1) + ".kimg"),
                   want.stored, "stored value in the file");
  }
  int count_ = 0;
};

TEST_F(Planes, FloatPlanesMatchTheRule) {
  for (const int width : kWidths) {
    // The 40 extra values keep the special positions distinct even for width 1, where only the
    // first value of each plane is then used.
    for (const std::vector<float>& plane : floatPlanes(static_cast<std::size_t>(width) + 40)) {
      const std::vector<float> v(plane.begin(), plane.begin() + width);
      SCOPED_TRACE(width);
      expectWritten(KESTim_FLOAT32, v, floatRule(v));
    }
  }
}

// A plane larger than the writer's buffer goes out in pieces: 1.1 M values, one piece and a
// tenth.
TEST_F(Planes, PlanesPastOnePieceMatchTheirRules) {
  constexpr std::size_t kValues = 1100 * 1000;
  static_assert(kValues > kest::detail::kPiece);
  const std::vector<std::vector<float>> planes = floatPlanes(kValues);
  // Position 0 is normal noise, 6 holds every kind of bit pattern, and the last has the edges for
  // FLT_MAX / 32767.
  for (const std::size_t k : {std::size_t{0}, std::size_t{6}, planes.size() - 1}) {
    SCOPED_TRACE(k);
    expectWritten(KESTim_FLOAT32, planes[k], floatRule(planes[k]));
  }
  const std::vector<std::int32_t> v = intPlanes(kValues)[0];
  expectWritten(KESTim_INT32_SCALED, v, scaledRule(v));
  expectWritten(KESTim_INT32_SHIFTED, v, shiftedRule(v, 4), 4);
}

TEST_F(Planes, IntegerPlanesMatchTheirRules) {
  for (const int width : kWidths) {
    for (const std::vector<std::int32_t>& v : intPlanes(static_cast<std::size_t>(width))) {
      SCOPED_TRACE(width);
      expectWritten(KESTim_INT32_SCALED, v, scaledRule(v));
      // The shift is given twice, once to the rule and once to the handle as decalage; the two
      // must agree.
      expectWritten(KESTim_INT32_SHIFTED, v, shiftedRule(v, 4), 4);
      std::vector<std::int16_t> narrow;
      for (const std::int32_t x : v) narrow.push_back(static_cast<std::int16_t>(x));
      // The defaults of Written are the expectation here: values pass unchanged, with factor 1,
      // offset 0 and no warning.
      Written stored;
      stored.stored = narrow;
      keepExtremes(stored);
      expectWritten(KESTim_INT16_STORED, narrow, stored);
    }
  }
}

// A plane read from an image file of `length` bytes holding `bytes`: what one read of the
// whole plane into a zero-filled buffer leaves, byte order corrected, then calibrated.
struct ReadCase {
  int width;
  std::size_t length;  // of the image file, in bytes; the plane may run past its end
  bool foreign;
};

TEST_F(Planes, FloatReadsMatchOneReadIntoZeros) {
  const float factor = 0.37F;
  const float offset = -12.5F;
  for (const ReadCase& c :
       {ReadCase{40000, 80000, false}, ReadCase{40000, 80000, true}, ReadCase{40000, 50001, false},
        ReadCase{40000, 50001, true}, ReadCase{40000, 20000, true}, ReadCase{40000, 32768, false},
        ReadCase{16385, 32769, false}, ReadCase{37, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + " values from " + std::to_string(c.length) + " bytes");
    std::vector<unsigned char> bytes(c.length);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random()());
    HandleShape layout;
    shape(layout, static_cast<std::size_t>(c.width));
    layout.type = KESTim_FLOAT32;
    const std::string name = "read" + std::to_string(count_++) + ".kimg";
    KEST* kp = makeHandle(layout, name);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), kp->img_fp), bytes.size());
    }
    // A stream needs a flush or a seek between writing and reading, and the bytes must be in the
    // file before KestRead looks for them.
    ASSERT_EQ(std::fflush(kp->img_fp), 0);
    kp->ana_db->hk.hkey_un0 = c.foreign ? 1 : 0;
    SetCalib(kp->sdata, 0, 0, factor);
    SetOffset(kp->sdata, 0, 0, offset);

    const std::size_t extent = 2 * static_cast<std::size_t>(c.width);
    // The zeros stand for the part of the plane past the end of the file.
    std::vector<unsigned char> buffer(extent, 0);
    std::copy_n(bytes.begin(), std::min(extent, bytes.size()), buffer.begin());
    if (c.foreign) {
      // Swapping comes after the zero fill, so a value cut in half by the end of the file is
      // swapped together with its zero byte.
      for (std::size_t i = 0; i + 1 < extent; i += 2) std::swap(buffer[i], buffer[i + 1]);
    }
    std::vector<float> want;
    for (std::size_t i = 0; i < extent; i += 2) {
      std::int16_t s;
      std::memcpy(&s, buffer.data() + i, 2);
      want.push_back(calibrated(s, factor, offset));
    }
    // Only complete values count: 50001 bytes hold 25000 of them and a lone byte.
    const int whole = static_cast<int>(std::min(extent, bytes.size()) / 2);
    // The 1.0 filler exposes elements KestRead leaves alone. Past the end of the file it must
    // deliver the calibrated zero, here -12.5.
    std::vector<float> got(static_cast<std::size_t>(c.width), 1.0F);
    int result = -1;
    const std::string err = stderrOf([&] { result = KestRead(got.data(), 0, 0, kp); });
    expectSameBits(got, want, "delivered value");
    if (whole == c.width) {
      EXPECT_EQ(result, c.width);
      EXPECT_EQ(err, "");
    } else {
      // A short read returns 0 rather than the number of values found, although the whole buffer
      // has been filled and calibrated.
      EXPECT_EQ(result, 0);
      EXPECT_EQ(err, "KestRead: nombre de valeurs lues erronees " + std::to_string(c.width) + " " +
                         std::to_string(whole) + " \n");
    }
  }
}

TEST_F(Planes, CommonReadsMatchTheRule) {
  const std::vector<std::int16_t> s = randomStored(40000);
  HandleShape layout;
  shape(layout, s.size());
  layout.type = KESTim_INT16_COMMON;
  KEST* kp = makeHandle(layout);
  ASSERT_EQ(std::fwrite(s.data(), 2, s.size(), kp->img_fp), s.size());
  ASSERT_EQ(std::fflush(kp->img_fp), 0);
  SetCalib(kp->sdata, 0, 0, 0.999F);
  SetOffset(kp->sdata, 0, 0, 0.49F);
  kp->consign->common_scale = 1.0F;
  kp->ana_db->dime.glmax = 32733;  // the extremes fall past the range
  kp->ana_db->dime.glmin = -32733;
  // randomStored guarantees both ends of the range, so some values are sure to be held: 32767 *
  // 0.999 + 0.49 is about 32734.7, with floor 32734 above 32733, and -32768 fails likewise below.
  std::size_t outside = 0;
  std::vector<std::int16_t> want;
  for (const std::int16_t x : s) want.push_back(rescaled(x, 0.999F, 0.49F, -32733, 32733, outside));
  std::vector<std::int16_t> got(s.size());
  int result = -1;
  const std::string err = stderrOf([&] { result = KestRead(got.data(), 0, 0, kp); });
  EXPECT_EQ(result, static_cast<int>(s.size()));
  EXPECT_GT(outside, 0U);
  EXPECT_EQ(err, lines(outside, kReadLine));
  expectSameBits(got, want, "value on the common scale");
}

}  // namespace
