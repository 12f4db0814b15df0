// KestWrite: the four conversions, the recorded entries, the plane's place and the guards.
#include "kestIO.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "detail/checked.hpp"
#include "detail/quantize.hpp"

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/handle.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::File;
using kest::test::HandleShape;
using kest::test::HandleTest;
using kest::test::sdataBytes;
using kest::test::stderrOf;

// Expected once for each saturated value. The comparison is exact, so the doubled space counts
// too.
constexpr char kRangeLine[] = "libiokest : KestWrite :  Normalizing out of rounding error range.\n";
constexpr char kShortWrite[] = "KestWrite: nombre de valeurs ecrites erronees\n";

// The line repeated n times. For n = 0 the result is empty, so the same comparison also checks
// that nothing was printed.
std::string lines(int n, const char* line) {
  std::string all;
  for (int i = 0; i < n; ++i) all += line;
  return all;
}

// Failures name the case rather than dump its bytes.
struct Entries {
  // What is recorded for one plane. The caller's value is about stored * factor + offset: with
  // factor 2 and offset 65536, stored -32768 stands for 0 and 32767 for 131070. The max and min
  // are in stored units, not in the caller's.
  float factor;
  float offset;
  int max;
  int min;
};

void expectEntries(KEST* kp, int p, int f, const Entries& e) {
  // The factor is compared by its bits, since the smallest ones are subnormal and one step off
  // must fail. The message prints the readable floats.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(GetCalib(kp->sdata, p, f)),
            std::bit_cast<std::uint32_t>(e.factor))
      << GetCalib(kp->sdata, p, f) << " for " << e.factor;
  EXPECT_EQ(GetOffset(kp->sdata, p, f), e.offset);
  EXPECT_EQ(GetMaxPl(kp->sdata, p, f), e.max);
  EXPECT_EQ(GetMinPl(kp->sdata, p, f), e.min);
}

// One plane of n values, written as plane 0 of frame 0 of a fresh handle of the given type.
class OnePlane : public HandleTest {
 protected:
  // The row is as long as the vector, so a complete write returns values.size(). Each call
  // overwrites result_ and err_; check them before writing again. The handle is returned so that
  // its entries and file can be read afterwards.
  template <typename T>
  KEST* writeOne(int type, const std::vector<T>& values, int decalage = 0) {
    HandleShape layout;
    layout.type = type;
    layout.dimX = static_cast<int>(values.size());
    layout.decalage = decalage;
    KEST* kp = makeHandle(layout);
    err_ = stderrOf([&] { result_ = KestWrite(values.data(), 0, 0, kp); });
    return kp;
  }
  // A complete write: the stored values in the file, the entries, the warning lines.
  void expectPlane(KEST* kp, const std::vector<std::int16_t>& stored, const Entries& entries,
                   int rangeLines = 0) {
    // The result counts values, not bytes.
    EXPECT_EQ(result_, static_cast<int>(stored.size()));
    EXPECT_EQ(err_, lines(rangeLines, kRangeLine));
    EXPECT_EQ(storedAt(kp, 0, stored.size()), stored);
    expectEntries(kp, 0, 0, entries);
  }
  // Neither a refusal, which is 0, nor a count, so a test that forgets to write cannot pass by
  // accident.
  int result_ = -1;
  std::string err_;
};

// The caller's values of one plane and what must come of them.
template <typename T>
struct PlaneCase {
  // One type serves the three conversions. The shift reaches KestWrite as decalage and matters to
  // the shifted type; the Float tests do not pass it on.
  const char* name;
  std::vector<T> values;
  std::vector<std::int16_t> stored;
  Entries entries;
  int rangeLines = 0;
  int shift = 1;
};
using ScaledCase = PlaneCase<std::int32_t>;
using ShiftedCase = PlaneCase<std::int32_t>;
using FloatCase = PlaneCase<float>;

class Scaled : public OnePlane, public testing::WithParamInterface<ScaledCase> {};

// The expected entries follow factor = (max - min) / 65535 and offset = min + 32768 * factor, and
// a value is stored as (value - offset) / factor, truncated. For 0 to 131070 that gives factor 2
// and offset 65536, so 1 becomes -65535 / 2 = -32767.5 and is stored as -32767.
TEST_P(Scaled, SpreadsThePlaneOverTheStoredRange) {
  const ScaledCase& c = GetParam();
  KEST* kp = writeOne(KESTim_INT32_SCALED, c.values, c.shift);
  expectPlane(kp, c.stored, c.entries);
}

// In AllEqual the span is zero and so is the factor. The values cannot be divided by it: they are
// stored as -32768, and the offset alone carries the 7.
INSTANTIATE_TEST_SUITE_P(
    write, Scaled,
    testing::Values(
        ScaledCase{"UnitScale", {0, 65535}, {-32768, 32767}, {1.0F, 32768.0F, 32767, -32768}},
        ScaledCase{"FullInt32Range",
                   {INT32_MIN, INT32_MAX, 0},
                   {-32768, 32767, 0},
                   {65537.0F, 32768.0F, 32767, -32768}},
        // -32767.5 and 32766.5 truncate toward zero, not down.
        ScaledCase{"TruncatesTowardZero",
                   {0, 131070, 1, 131069},
                   {-32768, 32767, -32767, 32766},
                   {2.0F, 65536.0F, 32767, -32768}},
        ScaledCase{"AllEqual", {7, 7, 7}, {-32768, -32768, -32768}, {0.0F, 7.0F, -32768, -32768}}),
    kest::test::caseName);

class Shifted : public OnePlane, public testing::WithParamInterface<ShiftedCase> {};

// The stored value is value >> shift and the factor 2^shift. By four, 999 becomes 62 (62.4 rounded
// down) and -1 stays -1, because an arithmetic shift rounds toward minus infinity, unlike the
// truncation of the scaled type.
TEST_P(Shifted, ShiftsArithmeticallyAndSaturates) {
  const ShiftedCase& c = GetParam();
  KEST* kp = writeOne(KESTim_INT32_SHIFTED, c.values, c.shift);
  expectPlane(kp, c.stored, c.entries, c.rangeLines);
}

// With a shift of 1, 65534 and -65536 give 32767 and -32768 and just fit, while 65536 and -65538
// give 32768 and -32769 and are clamped. Those two and the two int32 limits make the four warning
// lines. From a shift of 16 on, an int32 has at most 16 significant bits left and nothing can
// saturate.
INSTANTIATE_TEST_SUITE_P(
    write, Shifted,
    testing::Values(ShiftedCase{"ByFour", {-1, 16, 999}, {-1, 1, 62}, {16.0F, 0.0F, 62, -1}, 0, 4},
                    // Halves beyond 16 bits saturate instead of keeping their low 16 bits.
                    ShiftedCase{"SaturatesBeyond16Bits",
                                {65534, 65536, -65536, -65538, INT32_MAX, INT32_MIN},
                                {32767, 32767, -32768, -32768, 32767, -32768},
                                {2.0F, 0.0F, 32767, -32768},
                                4,
                                1},
                    ShiftedCase{"BySixteenAlwaysFits",
                                {INT32_MAX, INT32_MIN},
                                {32767, -32768},
                                {65536.0F, 0.0F, 32767, -32768},
                                0,
                                16},
                    ShiftedCase{"ByThirty",
                                {INT32_MAX, INT32_MIN, -1, 0},
                                {1, -2, -1, 0},
                                {1073741824.0F, 0.0F, 1, -2},
                                0,
                                30}),
    kest::test::caseName);

// Shifts outside 1 to 30. The values 0 and 31 are the nearest refused ones on either side;
// ByThirty above is the largest one accepted.
class BadShift : public OnePlane, public testing::WithParamInterface<int> {};

TEST_P(BadShift, RecordsAndWritesNothing) {
  HandleShape layout;
  layout.type = KESTim_INT32_SHIFTED;
  layout.decalage = GetParam();
  KEST* kp = makeHandle(layout);
  // Taken before the call, so that entries recorded ahead of the refusal would show as a
  // difference.
  const std::string before = sdataBytes(kp->sdata);
  const std::int32_t values[4] = {1, 2, 3, 4};
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(KestWrite(values, 0, 0, kp), 0); }),
            "KestWrite: decalage bit a bit hors limites\n");
  EXPECT_EQ(sdataBytes(kp->sdata), before);
  EXPECT_EQ(readFile("image.kimg"), "");
}

INSTANTIATE_TEST_SUITE_P(write, BadShift, testing::Values(0, -1, 31, 32, INT_MIN, INT_MAX),
                         [](const auto& info) {
                           // Widened first, because -INT_MIN does not fit an int. A test name may
                           // not hold a minus sign, so -1 becomes Minus1.
                           const long long k = info.param;
                           return (k < 0 ? "Minus" : "") + std::to_string(k < 0 ? -k : k);
                         });

// Stored values need no conversion, hence factor 1 and offset 0. The max and min still come from
// the data.
TEST_F(OnePlane, StoredGoesOutAsGiven) {
  const std::vector<std::int16_t> values = {-5, 300, -32768, 32767};
  KEST* kp = writeOne(KESTim_INT16_STORED, values);
  expectPlane(kp, values, {1.0F, 0.0F, 32767, -32768});

  // A second plane well inside the range, since the first one spans all 16 bits and could not tell
  // a scanned max and min from fixed limits.
  const std::vector<std::int16_t> small = {-5, 300, 0, 1};
  kp = writeOne(KESTim_INT16_STORED, small);
  expectEntries(kp, 0, 0, {1.0F, 0.0F, 300, -5});
}

class Float : public OnePlane, public testing::WithParamInterface<FloatCase> {};

// Two rules choose the factor. If the minimum's magnitude is at least the maximum, it is -min /
// 32768, otherwise max / 32767. For {-2, -1} the first gives 2^-14, and -1 is stored as -16384. A
// tie takes the first rule, so in {-1, 0, 1} the 1 lands on 32768, one past the range, and
// saturates with a warning.
TEST_P(Float, ScalesTheLargestMagnitudeToTheStoredRange) {
  const FloatCase& c = GetParam();
  KEST* kp = writeOne(KESTim_FLOAT32, c.values);
  expectPlane(kp, c.stored, c.entries, c.rangeLines);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// FLT_MIN is 2^-126, and divided by 32768 it gives 2^-141; divided by 32767 it rounds to the same
// subnormal float. Being above zero, it lets a plane of zeros divide to 0 rather than to NaN.
const float kZeroPlaneFactor = std::bit_cast<float>(std::uint32_t{0x00000100});  // 2^-141

// In NonFiniteValues the three warnings come from 1, which reaches 32768, and from the two
// infinities; NaN gives none. In NoFiniteValue there is no range to scale by, so the infinities
// too are stored as 0 and nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    write, Float,
    testing::Values(
        // 1 reaches t = 32768 under the first rule: one warning, stored 32767.
        FloatCase{"MinusOneZeroOne",
                  {-1.0F, 0.0F, 1.0F},
                  {-32768, 0, 32767},
                  {0x1p-15F, 0.0F, 32767, -32768},
                  1},
        // No positive value: the maximum stays FLT_MIN.
        FloatCase{
            "AllNegative", {-2.0F, -1.0F}, {-32768, -16384}, {0x1p-14F, 0.0F, -16384, -32768}, 0},
        FloatCase{"Zeros", {0.0F, 0.0F, 0.0F}, {0, 0, 0}, {kZeroPlaneFactor, 0.0F, 0, 0}, 0},
        // Second rule, factor 1/32767 as a float; -16383.5 truncates toward zero.
        FloatCase{"TruncatesTowardZero",
                  {1.0F, -0.5F, 0.25F},
                  {32767, -16383, 8191},
                  {0x1.0002p-15F, 0.0F, 32767, -16383},
                  0},
        FloatCase{"LargestMagnitudes",
                  {FLT_MAX, -FLT_MAX},
                  {32767, -32768},
                  {0x1.fffffep+112F, 0.0F, 32767, -32768},
                  1},
        FloatCase{"SmallestNormal", {-FLT_MIN, 0.0F}, {-32768, 0}, {0x1p-141F, 0.0F, 0, -32768}, 0},
        // Range from the finite values; NaN stored 0, the infinities saturate with the line.
        FloatCase{"NonFiniteValues",
                  {1.0F, kNaN, kInf, -kInf, -1.0F},
                  {32767, 0, 32767, -32768, -32768},
                  {0x1p-15F, 0.0F, 32767, -32768},
                  3},
        FloatCase{
            "NoFiniteValue", {kNaN, kInf, -kInf}, {0, 0, 0}, {kZeroPlaneFactor, 0.0F, 0, 0}, 0}),
    kest::test::caseName);

// 0.7 as a float gives t = 32767.001953125, which truncates to 32767; 0.099 gives
// t = 32766.998046875 and so the largest value lands one step inside, at 32766.
TEST_F(OnePlane, FloatLargestValueMayLandOneStepInside) {
  // An input, its exact quotient by the recorded factor, and the value stored for it.
  struct Largest {
    float value;
    float t;
    std::int16_t stored;
  };
  for (const Largest l :
       {Largest{0.7F, 32767.001953125F, 32767}, Largest{0.099F, 32766.998046875F, 32766}}) {
    // The zero keeps the positive value the largest magnitude, so the factor comes from the rule
    // that divides by 32767.
    KEST* kp = writeOne(KESTim_FLOAT32, std::vector<float>{l.value, 0.0F});
    const float factor = GetCalib(kp->sdata, 0, 0);
    // The division is done in double and then rounded to float. That one rounding is what moves
    // the quotient slightly above or below 32767.
    EXPECT_EQ(factor, static_cast<float>(static_cast<double>(l.value) / 32767.0));
    EXPECT_EQ(l.value / factor, l.t);
    // No warning even for t = 32767.00195: its floor is 32767, which is still in range.
    EXPECT_EQ(err_, "");
    EXPECT_EQ(storedAt(kp, 0, 2), (std::vector<std::int16_t>{l.stored, 0}));
    // The recorded maximum is the value really stored, 32766 for 0.099, and not the nominal 32767.
    EXPECT_EQ(GetMaxPl(kp->sdata, 0, 0), l.stored);
  }
}

// The stored value by the range tests as written with floorf and ceilf, NaN as 0.
std::int16_t referenceStored(float t, int& rangeLines) {
  // The floor lets fractions through: 32767.5 is in range and truncates to 32767, while 32768 is
  // the first value to saturate. The comma operator counts the warning and then returns the limit.
  if (std::floor(t) > 32767.0F) return ++rangeLines, 32767;
  // The mirror case: -32768.5 has the ceiling -32768 and is kept, while -32769 saturates.
  if (std::ceil(t) < -32768.0F) return ++rangeLines, -32768;
  // NaN fails both comparisons above and arrives here, where the missing result becomes 0.
  return kest::detail::truncated<std::int16_t>(t).value_or(0);
}

// The library's tests must agree with floorf and ceilf for the quotients tried here. A change to
// its comparisons, say from >= to >, would show at t = 32768, which the first loop passes through.
TEST(Quantize, PlainComparisonsMatchTheRangeTests) {
  int mismatches = 0;
  const auto check = [&mismatches](float t) {
    // Needed by referenceStored but not compared; the count of warnings is checked on a whole
    // plane further down.
    int lines = 0;
    const std::int16_t expected = referenceStored(t, lines);
    // The two predicates are checked as well as the stored value, since a wrong predicate could
    // still end in the right number.
    if (kest::detail::aboveStored(t) == (std::floor(t) > 32767.0F) &&
        kest::detail::belowStored(t) == (std::ceil(t) < -32768.0F) &&
        kest::detail::storedFromQuotient(t) == expected) {
      return;
    }
    // Reports the first five differences only, because a shifted threshold could produce
    // thousands. The total is checked at the end.
    if (++mismatches <= 5) ADD_FAILURE() << "differs for t = " << t;
  };
  // Every float from 30000 to 35000 on either side, around both thresholds...
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(30000.0F);
       bits <= std::bit_cast<std::uint32_t>(35000.0F); ++bits) {
    // Adding one to the bits of a positive float gives the next larger float, so none is left out.
    // The steps are 2^-9 below 32768 and 2^-8 above it, about two million values for each sign.
    check(std::bit_cast<float>(bits));
    check(-std::bit_cast<float>(bits));
  }
  // ...and a spread over all bit patterns, NaNs and infinities included.
  for (std::uint64_t bits = 0; bits <= UINT32_MAX; bits += 4099) {
    // The counter has 64 bits because a 32-bit one could not exceed UINT32_MAX and the loop would
    // not end. The step is odd, so the low bits vary along with the exponent.
    check(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  // Named one by one, since the stride above may step over these exact patterns.
  for (const float t : {kInf, -kInf, kNaN, -kNaN, 0.0F, -0.0F}) check(t);
  EXPECT_EQ(mismatches, 0);
}

// A plane of every kind of value: the file must hold what the floorf/ceilf tests give.
TEST_F(OnePlane, FloatPlaneMatchesTheReferenceConversion) {
  // A fixed seed gives the same plane on each run, so a failure can be repeated.
  std::mt19937 gen(20240607);
  std::vector<float> values(64 * 64);
  for (float& v : values) {
    const auto bits = static_cast<std::uint32_t>(gen());
    v = std::bit_cast<float>(bits & 0x8FFFFFFFU) * 1e30F;  // wide magnitudes, some infinities
  }
  // Put in by hand so that the plane is sure to hold a NaN and a zero, whatever the generator
  // gives.
  values[5] = kNaN;
  values[6] = 0.0F;
  for (const float largest : {1.0F, 4.0e-30F}) {  // the second makes most values saturate
    values[7] = largest;
    KEST* kp = writeOne(KESTim_FLOAT32, values);
    ASSERT_EQ(result_, static_cast<int>(values.size()));
    // The expected values use the factor the library recorded. This test therefore checks the
    // conversion, while the choice of the factor is left to the Float cases.
    const float factor = GetCalib(kp->sdata, 0, 0);
    int rangeLines = 0;
    std::vector<std::int16_t> expected;
    // A float divided by a float, in the order of the plane. Multiplying by the reciprocal instead
    // would round differently and could change a stored value near a whole number.
    for (const float v : values) expected.push_back(referenceStored(v / factor, rangeLines));
    EXPECT_EQ(storedAt(kp, 0, values.size()), expected);
    // One warning for each value the reference saturates, so a warning given once per plane would
    // fail.
    EXPECT_EQ(err_, lines(rangeLines, kRangeLine));
  }
}

// Types that KestWrite does not convert. KESTim_INT16_COMMON is among them although KestAlloc
// accepts it: a buffer can have that type, but a plane cannot be written from it.
class Unwritable : public OnePlane, public testing::WithParamInterface<int> {};

TEST_P(Unwritable, TouchesNothing) {
  HandleShape layout;
  layout.type = GetParam();
  KEST* kp = makeHandle(layout);
  const std::string before = sdataBytes(kp->sdata);
  const std::int32_t values[4] = {1, 2, 3, 4};
  // Two lines are expected: the unknown mode, then the message for a wrong count of values, since
  // none were written.
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(KestWrite(values, 0, 0, kp), 0); }),
            std::string("KestWrite: mode d'ecriture non repertorie\n") + kShortWrite);
  EXPECT_EQ(sdataBytes(kp->sdata), before);
  EXPECT_EQ(readFile("image.kimg"), "");
}

INSTANTIATE_TEST_SUITE_P(write, Unwritable,
                         testing::Values(KESTim_INT16_COMMON, 0x40001, 0, 0x10003),
                         [](const auto& info) {
                           // Four letters, up to eight hex digits and the terminator take 13
                           // characters.
                           char name[16];
                           (void)std::snprintf(name, sizeof name, "Type%x", info.param);
                           return std::string(name);
                         });

// Plane p of frame f of 64 x 64 x 10 starts (p + 10 f) plane sizes into the file.
struct PlaceCase {
  int p, f;
  // Written out by hand instead of computed in the test: plane 2 of frame 1 is 2 + 10 = 12.
  long long planeSizes;
};

class Place : public HandleTest, public testing::WithParamInterface<PlaceCase> {};

// A single plane goes into an empty file, so both the position and the file size show where it
// landed.
TEST_P(Place, FollowsPlanesThenFrames) {
  const PlaceCase& c = GetParam();
  HandleShape layout;
  layout.dimX = layout.dimY = 64;
  layout.planes = 10;
  layout.frames = 2;
  KEST* kp = makeHandle(layout);
  const std::vector<std::int16_t> plane(64 * 64, 1234);
  ASSERT_EQ(KestWrite(plane.data(), c.p, c.f, kp), 64 * 64);
  (void)std::fflush(kp->img_fp);
  constexpr long long kPlaneBytes = 64 * 64 * 2;
  // The stream is flushed first, or bytes still in its buffer would be missing from the size. The
  // file ends with the written plane: for plane 2 of frame 1 that is 13 * 8192 = 106496 bytes.
  EXPECT_EQ(std::filesystem::file_size(path("image.kimg")), (c.planeSizes + 1) * kPlaneBytes);
  EXPECT_EQ(storedAt(kp, c.planeSizes * kPlaneBytes, plane.size()), plane);
  // The first plane was skipped over and must read as zeros. With planeSizes 0 it is the written
  // plane itself, hence the condition.
  if (c.planeSizes > 0) {
    EXPECT_EQ(storedAt(kp, 0, plane.size()), std::vector<std::int16_t>(plane.size(), 0));
  }
}

INSTANTIATE_TEST_SUITE_P(write, Place,
                         testing::Values(PlaceCase{0, 0, 0}, PlaceCase{9, 0, 9},
                                         PlaceCase{0, 1, 10}, PlaceCase{2, 1, 12},
                                         PlaceCase{9, 1, 19}),
                         [](const auto& info) {
                           // Test names must be unique within the suite, and the plane and frame
                           // together are.
                           return "Plane" + std::to_string(info.param.p) + "Frame" +
                                  std::to_string(info.param.f);
                         });

// Plane 1 is written before plane 0 and then once more, so the writes move both back and forth in
// the file. Each must find its place without relying on where the last one ended.
TEST_F(HandleTest, APlaneWrittenAgainReplacesValuesAndEntries) {
  HandleShape layout;
  layout.type = KESTim_INT16_STORED;
  layout.planes = 2;
  KEST* kp = makeHandle(layout);
  const std::int16_t first[4] = {1, 2, 3, 4};
  const std::int16_t second[4] = {-9, 0, 0, 5};
  const std::int16_t other[4] = {7, 7, 7, 7};
  ASSERT_EQ(KestWrite(first, 1, 0, kp), 4);
  ASSERT_EQ(KestWrite(other, 0, 0, kp), 4);
  ASSERT_EQ(KestWrite(second, 1, 0, kp), 4);
  EXPECT_EQ(storedAt(kp, 0, 8), (std::vector<std::int16_t>{7, 7, 7, 7, -9, 0, 0, 5}));
  // The 5 and -9 belong to the second write. Plane 0, written in between, keeps its own entries.
  expectEntries(kp, 1, 0, {1.0F, 0.0F, 5, -9});
  expectEntries(kp, 0, 0, {1.0F, 0.0F, 7, 7});
}

// 128 x 128 planes, 1000 per frame: frame 70 lies past 2 GiB, frame 140 past 4 GiB.
TEST_F(HandleTest, PlanesPastTwoGibibytesLandAtTheirPlace) {
  // A plane takes 32768 bytes. Plane 70000 starts at 2293760000, past 2^31, and plane 140000 at
  // 4587520000, past 2^32.
  HandleShape layout;
  layout.type = KESTim_INT16_STORED;
  layout.dimX = layout.dimY = 128;
  layout.planes = 1000;
  layout.frames = 150;
  KEST* kp = makeHandle(layout);
  constexpr long long kPlaneBytes = 128 * 128 * 2;
  // Different fill values, so that one plane landing on the other's place would be noticed.
  const std::vector<std::int16_t> far(128 * 128, 111);
  const std::vector<std::int16_t> farther(128 * 128, 222);
  ASSERT_EQ(KestWrite(far.data(), 0, 70, kp), 128 * 128);
  ASSERT_EQ(KestWrite(farther.data(), 0, 140, kp), 128 * 128);
  (void)std::fflush(kp->img_fp);
  // The last plane written is number 140000 counted from zero, hence 140001 planes. The gaps are
  // holes, which on a file system with sparse files take up hardly any disk space.
  EXPECT_EQ(std::filesystem::file_size(path("image.kimg")), 140001 * kPlaneBytes);
  EXPECT_EQ(storedAt(kp, 70000 * kPlaneBytes, far.size()), far);
  EXPECT_EQ(storedAt(kp, 140000 * kPlaneBytes, farther.size()), farther);
  // Where 32-bit positions would have put the second plane: still a hole.
  const long long wrapped = (140000 * kPlaneBytes) % (1LL << 32);
  // 4587520000 - 2^32 = 292552704, which is the start of plane 8928. Nothing was written there, so
  // it must read as zeros.
  EXPECT_EQ(storedAt(kp, wrapped, far.size()), std::vector<std::int16_t>(far.size(), 0));
}

TEST_F(HandleTest, GuardsTouchNothing) {
  HandleShape layout;
  layout.planes = 3;
  layout.frames = 2;
  KEST* kp = makeHandle(layout);
  const std::string before = sdataBytes(kp->sdata);
  const std::int16_t values[4] = {1, 2, 3, 4};
  // Makes one call that must return 0 and hands back what it printed. The handle is an argument so
  // that null and incomplete handles can go through it too.
  const auto refused = [&](const void* data, int p, int f, KEST* handle) {
    return stderrOf([&] { EXPECT_EQ(KestWrite(data, p, f, handle), 0); });
  };
  EXPECT_EQ(refused(values, 0, 0, nullptr), "KestWrite: structure kest vide\n");
  EXPECT_EQ(refused(nullptr, 0, 0, kp), "KestWrite: buffer de donnees vide\n");
  struct Index {
    int p, f;
  };
  // With 3 planes and 2 frames, 3 and 2 are the first indices too large. The int limits show that
  // the range is checked before the place is computed: INT_MAX frames of 3 planes would overflow
  // an int.
  for (const Index i : {Index{-1, 0}, Index{3, 0}, Index{0, -1}, Index{0, 2}, Index{INT_MIN, 0},
                        Index{0, INT_MAX}}) {
    EXPECT_EQ(refused(values, i.p, i.f, kp), "KestWrite: plan ou trame hors de l'image\n")
        << i.p << " " << i.f;
  }
  // A header that describes no plane at all.
  kp->ana_db->dime.dim[1] = -4;
  // The indices 0, 0 are the ones that a valid header accepts, so the refusal comes from the
  // negative dimension alone.
  EXPECT_EQ(refused(values, 0, 0, kp), "KestWrite: plan ou trame hors de l'image\n");
  // Put back, so that the refusals below have the missing part as their only cause.
  kp->ana_db->dime.dim[1] = 4;
  // A handle missing one of its parts.
  KEST partial = *kp;
  // The copy is shallow and shares its parts with kp. Clearing a pointer in it leaves the real
  // handle whole.
  partial.consign = nullptr;
  EXPECT_EQ(refused(values, 0, 0, &partial), "KestWrite: structure kest vide\n");
  // Copied afresh, so that the stream is the one part missing here and the consign is back.
  partial = *kp;
  partial.img_fp = nullptr;
  EXPECT_EQ(refused(values, 0, 0, &partial), "KestWrite: structure kest vide\n");
  // Checked once after all the refusals: none of them may have recorded an entry or written a
  // byte.
  EXPECT_EQ(sdataBytes(kp->sdata), before);
  EXPECT_EQ(readFile("image.kimg"), "");
}

// Swaps the handle's stream for a pipe, where a seek must fail, and restores it before the entries
// are checked.
TEST_F(HandleTest, AFailedSeekIsReported) {
  KEST* kp = makeHandle(HandleShape{});
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The FILE takes over ends[1], so closing the stream closes that end too, and just ends[0] is
  // left to close by hand.
  std::FILE* pipeIn = fdopen(ends[1], "w");
  ASSERT_NE(pipeIn, nullptr);
  std::FILE* image = kp->img_fp;
  kp->img_fp = pipeIn;  // a pipe has no position
  const std::int16_t values[4] = {1, 2, 3, 4};
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(KestWrite(values, 0, 0, kp), 0); }),
            "KestWrite: positionnement impossible dans le fichier image\n");
  // The handle gets its own stream back before the pipe is closed. Otherwise it would keep a
  // pointer to a closed FILE.
  kp->img_fp = image;
  (void)std::fclose(pipeIn);
  (void)close(ends[0]);
  // The entries describe the refused values. After such a failure they no longer match what the
  // file holds.
  expectEntries(kp, 0, 0, {1.0F, 0.0F, 4, 1});  // recorded before the transfer
}

// The link is made before the handle, so opening image.kimg leads to /dev/full, where writes fail
// for lack of space.
TEST_F(HandleTest, AShortWriteIsReportedWithTheEntriesReplaced) {
  KEST_SKIP_WITHOUT_DEV_FULL();
  std::filesystem::create_symlink("/dev/full", path("image.kimg"));
  HandleShape layout;
  layout.type = KESTim_FLOAT32;
  layout.dimX = layout.dimY = 64;
  KEST* kp = makeHandle(layout);
  // With a buffer the values could be accepted and the failure appear only at a later flush. It is
  // set before the first write, as setvbuf must come ahead of other operations on the stream.
  ASSERT_EQ(std::setvbuf(kp->img_fp, nullptr, _IONBF, 0), 0);  // the failure shows at once
  std::vector<float> plane(64 * 64, 0.0F);
  // One negative value sets the range: 2 / 32768 = 2^-14, stored minimum -32768, and the zeros
  // leave the maximum at 0.
  plane[0] = -2.0F;
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(KestWrite(plane.data(), 0, 0, kp), 0); }), kShortWrite);
  // The new entries stay in place although the plane did not reach the file.
  expectEntries(kp, 0, 0, {0x1p-14F, 0.0F, 0, -32768});
}

// A file set of two planes of three values written with each code and closed: the image file,
// the header's glmin and glmax, and the info file's calibration and min/max lines.
struct FileSetCase {
  // Values are doubles because a double holds both int32 and float exactly; plane() turns them
  // into the type of the code. The glmin and glmax span the stored values of both planes, and
  // rangeLines is the total for both.
  const char* name;
  int type;
  int calibUnit;
  double values[2][3];
  std::int16_t stored[2][3];
  int glmin, glmax;
  const char* calibration;  // the unit's line, then the line of frame 1
  const char* minMax;
  int rangeLines;
};

class FileSet : public kest::test::TempDirTest, public testing::WithParamInterface<FileSetCase> {
 protected:
  // The plane in the caller's element type of the code.
  static std::vector<unsigned char> plane(int type, const double (&values)[3]) {
    // Raw bytes, because KestWrite takes an untyped pointer. The vector's storage comes from the
    // default allocator and is aligned well enough to be read as int32 or float.
    std::vector<unsigned char> bytes;
    const auto append = [&bytes](const auto value) {
      const auto* b = reinterpret_cast<const unsigned char*>(&value);
      bytes.insert(bytes.end(), b, b + sizeof value);
    };
    for (const double v : values) {
      if (type == KESTim_FLOAT32) {
        append(static_cast<float>(v));
      } else if (type == KESTim_INT16_STORED) {
        append(static_cast<std::int16_t>(v));
      } else {
        // Both int32 types, scaled and shifted, end up here.
        append(static_cast<std::int32_t>(v));
      }
    }
    return bytes;
  }
};

TEST_P(FileSet, ClosedSetHoldsWhatWasRecorded) {
  const FileSetCase& c = GetParam();
  // Keys and values alternate until KEST_CONS_END, which must close the list because the call
  // cannot count its arguments. The shift of 4 is passed in all cases, but shows in the Shifted
  // one, where it gives the factor 16.
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, c.type, KEST_CONS_DIMX, 3,
                                 KEST_CONS_DIMY, 1, KEST_CONS_PLANE, 2, KEST_CONS_FRAME, 1,
                                 KEST_CONS_SHIFT, 4, KEST_CONS_CALIB, c.calibUnit, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  KEST* kp = KestOpen(path("scan").c_str(), cons);
  ASSERT_NE(kp, nullptr);
  std::string err;
  for (int p = 0; p < 2; ++p) {
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // throughout the call.
    err += stderrOf([&] { EXPECT_EQ(KestWrite(plane(c.type, c.values[p]).data(), p, 0, kp), 3); });
  }
  EXPECT_EQ(err, lines(c.rangeLines, kRangeLine));
  // The set is closed before it is read, so that the image, header and info file are compared in
  // their final state.
  ASSERT_EQ(KestClose(kp), 0);

  const std::string image = readFile("scan.kimg");
  // 2 planes of 3 values of 2 bytes.
  ASSERT_EQ(image.size(), 12U);
  for (int i = 0; i < 6; ++i) {
    std::int16_t v;
    // Copied out rather than cast, since the string's bytes need not be aligned for an int16.
    std::memcpy(&v, image.data() + 2 * i, 2);
    EXPECT_EQ(v, c.stored[i / 3][i % 3]) << "value " << i;
  }
  dsr header{};
  const File hdr(std::fopen(path("scan.khdr").c_str(), "rb"));
  ASSERT_EQ(XdrRead(&header, hdr.get()), 1);
  EXPECT_EQ(header.dime.glmin, c.glmin);
  EXPECT_EQ(header.dime.glmax, c.glmax);
  EXPECT_EQ(header.dime.bitpix, 16);
  // The whole text is compared, including the three spaces after each plane's entry and the empty
  // line for the device.
  EXPECT_EQ(readFile("scan.kinfo"), std::string("##KestInfo\n#Frames Planes\n1 2\n#Device\n\n") +
                                        c.calibration + "#MinMax\n#Fr.1\n" + c.minMax +
                                        "##EndKestInfo\n");
}

// The factors are printed with six significant digits: 2^-15 appears as 3.05176e-05 and 2^-14 as
// 6.10352e-05. The second Scaled plane is all sevens, hence factor 0 with offset 7.
INSTANTIATE_TEST_SUITE_P(
    write, FileSet,
    testing::Values(FileSetCase{"Scaled",
                                KESTim_INT32_SCALED,
                                3,
                                {{0, 65535, 32768}, {7, 7, 7}},
                                {{-32768, 32767, 0}, {-32768, -32768, -32768}},
                                -32768,
                                32767,
                                "#Calibration (Bq/cc)\n#Fr.1\n"
                                "1(1.00000e+00*3.27680e+04)   2(0.00000e+00*7.00000e+00)   \n",
                                "1(-32768*32767)   2(-32768*-32768)   \n",
                                0},
                    FileSetCase{"Shifted",
                                KESTim_INT32_SHIFTED,
                                2,
                                {{-1, 16, 999}, {160, 320, 0}},
                                {{-1, 1, 62}, {10, 20, 0}},
                                -1,
                                62,
                                "#Calibration (nCi/ml)\n#Fr.1\n"
                                "1(1.60000e+01*0.00000e+00)   2(1.60000e+01*0.00000e+00)   \n",
                                "1(-1*62)   2(0*20)   \n",
                                0},
                    FileSetCase{"Stored",
                                KESTim_INT16_STORED,
                                1,
                                {{-5, 300, 0}, {1, 2, 3}},
                                {{-5, 300, 0}, {1, 2, 3}},
                                -5,
                                300,
                                "#Calibration (inconnue)\n#Fr.1\n"
                                "1(1.00000e+00*0.00000e+00)   2(1.00000e+00*0.00000e+00)   \n",
                                "1(-5*300)   2(1*3)   \n",
                                0},
                    FileSetCase{"Float",
                                KESTim_FLOAT32,
                                3,
                                {{-1, 0, 1}, {-2, -1, 0}},
                                {{-32768, 0, 32767}, {-32768, -16384, 0}},
                                -32768,
                                32767,
                                "#Calibration (Bq/cc)\n#Fr.1\n"
                                "1(3.05176e-05*0.00000e+00)   2(6.10352e-05*0.00000e+00)   \n",
                                "1(-32768*32767)   2(-32768*0)   \n",
                                1},
                    // Without a unit the recorded factors stay out of the info file.
                    FileSetCase{"FloatWithoutUnit",
                                KESTim_FLOAT32,
                                0,
                                {{-1, 0, 1}, {-2, -1, 0}},
                                {{-32768, 0, 32767}, {-32768, -16384, 0}},
                                -32768,
                                32767,
                                "#Calibration (pas)\n#Fr.1\n"
                                "1(1.00000e+00*0.00000e+00)   2(1.00000e+00*0.00000e+00)   \n",
                                "1(-32768*32767)   2(-32768*0)   \n",
                                1}),
    kest::test::caseName);

// A read handle's info file is never rewritten, so a plane written through it would read back
// with its old calibration: refused, with the files as they were.
TEST_F(FileSet, AReadHandleRefusesWriting) {
  const std::int16_t stored[3] = {1, 2, 3};
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                 KEST_CONS_DIMX, 3, KEST_CONS_DIMY, 1, KEST_CONS_PLANE, 1,
                                 KEST_CONS_FRAME, 1, KEST_CONS_CALIB, 3, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  KEST* kp = KestOpen(path("scan").c_str(), cons);
  ASSERT_NE(kp, nullptr);
  // A complete set is needed first, because the read handles below open the same name.
  ASSERT_EQ(KestWrite(stored, 0, 0, kp), 3);
  ASSERT_EQ(KestClose(kp), 0);
  const std::string before[] = {readFile("scan.kimg"), readFile("scan.khdr"),
                                readFile("scan.kinfo")};
  // The refusal must not depend on the type asked for, whether the values would need a conversion
  // or not.
  for (const int type : {KESTim_FLOAT32, KESTim_INT16_STORED}) {
    // No dimensions are given here, unlike for writing, as the set already exists.
    cons = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END);
    kp = KestOpen(path("scan").c_str(), cons);
    ASSERT_NE(kp, nullptr);
    const float values[3] = {100.0F, 200.0F, 300.0F};
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(KestWrite(values, 0, 0, kp), 0); }),
              "KestWrite: image ouverte en lecture\n");
    // Closed before the files are compared, so that a rewrite done by KestClose would show as
    // well.
    EXPECT_EQ(KestClose(kp), 0);
    EXPECT_EQ(readFile("scan.kimg"), before[0]);
    EXPECT_EQ(readFile("scan.khdr"), before[1]);
    EXPECT_EQ(readFile("scan.kinfo"), before[2]);
  }
}

}  // namespace
