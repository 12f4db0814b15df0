// The shared PET layer on its own: decay factors, frame weights and region sums against their
// formulas, the decay state a sidecar states, and masks aligned through their affines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/align.hpp"
#include "common/pet.hpp"

namespace {

using namespace kestio;

// ln 2 over this is about 1.0524e-4 per second, so activity falls to about 0.685 of itself in an
// hour. The worked numbers in these tests follow from that.
constexpr double kHalfLife = 6586.2;  // s, fluorine-18

// The formula, written out as the issue gives it, in long double.
double formula(double halfLife, double start, double duration, double reference) {
  // The long double literal keeps the whole expression in long double. With a frame of 1e-3 s,
  // lambda * duration is about 1e-7, and 1 - exp(-x) loses digits to cancellation there.
  const long double lambda = std::log(2.0L) / halfLife;
  // With x = lambda * duration the second part is x / (1 - exp(-x)), the decay within the frame. A
  // 10 s frame at its own reference gives x = 0.00105 and a factor of about 1.0005. A zero
  // duration would be 0 / 0, so callers must pass a positive one.
  return static_cast<double>(std::exp(lambda * (start - reference)) * lambda * duration /
                             (1 - std::exp(-lambda * duration)));
}

TEST(PetLayer, DecayFactorsFollowTheFormula) {
  const double lambda = pet::decayConstant(kHalfLife);
  const struct {
    // The reference lies before, at and after the frame's start. {120, 60, 300} has it 180 s after
    // the start, so that factor is below 1, while the day-long frame gives about 9.09.
    double start, duration, reference;
  } cases[] = {{0, 10, 0},     {10, 30, 0},         {3000, 600, 0}, {0, 600, -3600},
               {120, 60, 300}, {7200, 1e-3, -1800}, {0, 86400, 0},  {59.5, 0.5, 59.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.duration << " " << c.reference);
    const double want = formula(kHalfLife, c.start, c.duration, c.reference);
    // The tolerance scales with the expected value, as the factors range from just under 1 to
    // about 9.
    EXPECT_NEAR(pet::decayFactor(lambda, c.start, c.duration, c.reference), want, 1e-6 * want);
  }
  // A frame of no duration: the activity at its start.
  EXPECT_DOUBLE_EQ(pet::decayFactor(lambda, 100, 0, 40), std::exp(lambda * 60));
}

TEST(PetLayer, DurationWeightsAverageAsTheFormula) {
  // Each frame is {start, duration} and starts where the one before ends, which the gap check
  // below relies on.
  const std::vector<pet::Frame> frames{{0, 10}, {10, 30}, {40, 60}, {100, 300}};
  const std::vector<double> values{5, 7, 11, 13};
  const auto w = pet::durationWeights(frames);
  ASSERT_EQ(w.size(), frames.size());
  double mean = 0, weighed = 0, total = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    mean += w[i] * values[i];
    weighed += values[i] * frames[i].duration;
    total += frames[i].duration;
  }
  // By hand: (50 + 210 + 660 + 3900) / 400 = 12.05. An unweighted mean would be 9.
  EXPECT_NEAR(mean, weighed / total, 1e-12 * mean);
  // A total duration of zero leaves nothing to divide by, and the answer is an empty vector rather
  // than NaN weights.
  EXPECT_TRUE(pet::durationWeights({{0, 0}}).empty());
  EXPECT_TRUE(pet::gapsBetween(frames, 0).empty());
  // The second argument is the number the message gives to the first frame, so the pair is named 3
  // and 4 rather than 0 and 1.
  const auto gaps = pet::gapsBetween({{0, 10}, {20, 10}}, 3);
  ASSERT_EQ(gaps.size(), 1U);
  EXPECT_EQ(gaps[0], "frame 3 ends at 10 s, frame 4 starts at 20 s");
}

// Two planes of one frame on scales of their own (one of them negative), three regions in
// runs of several lengths, against two passes over the calibrated values in double.
TEST(PetLayer, RegionSumsAgreeWithTwoPasses) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  constexpr std::size_t kCount = 5000;
  const double factor[2] = {0.25, -0.0375}, offset[2] = {20000, 3};
  std::vector<std::int16_t> stored[2];
  std::vector<std::uint32_t> region(kCount);
  // The division comes first, so a label holds for seven values and then steps through 0, 1, 2, 3:
  // i = 14 gives 2 * 5 % 4 = 2. As 5000 is not a multiple of 7, the last run has only two values.
  for (std::size_t i = 0; i < kCount; ++i) region[i] = static_cast<std::uint32_t>(i / 7 * 5 % 4);
  for (auto& plane : stored) {
    for (std::size_t i = 0; i < kCount; ++i)
      plane.push_back(static_cast<std::int16_t>(value(random)));
  }
  const auto runs = pet::runsOf(region.data(), kCount);
  std::size_t covered = 0;
  for (const auto& run : runs) {
    // Label 0 means no region and must yield no run. With each run's labels checked and the
    // lengths adding up to the count of non-zero labels, a dropped or shortened run would show.
    EXPECT_NE(run.region, 0U);
    for (std::uint32_t i = 0; i < run.length; ++i) EXPECT_EQ(region[run.start + i], run.region);
    covered += run.length;
  }
  EXPECT_EQ(covered, static_cast<std::size_t>(std::count_if(region.begin(), region.end(),
                                                            [](auto r) { return r != 0; })));
  // The label is the index, so slot 0 exists but stays empty.
  std::vector<pet::RegionSums> sums(4);
  for (int p = 0; p < 2; ++p) {
    // The sums are fresh for each plane because they are taken over stored integers. Planes with
    // different factors can only be pooled once their sums have been scaled, which add() does.
    std::vector<pet::StoredSums> plane(4);
    pet::addRuns(stored[p].data(), runs, plane.data());
    std::vector<pet::StoredSums> portable(4);  // the portable loop's sums: the same
    pet::addRuns(stored[p].data(), runs, portable.data(), pet::Loop::Portable);
    for (std::uint32_t r = 0; r < 4; ++r) {
      // The comparison is exact, as both loops work on the stored integers before any scaling.
      EXPECT_EQ(
          std::tie(plane[r].count, plane[r].sum, plane[r].squares, plane[r].low, plane[r].high),
          std::tie(portable[r].count, portable[r].sum, portable[r].squares, portable[r].low,
                   portable[r].high));
    }
    // Rounded to float in the same way as the expected extremes below, which are compared for
    // equality.
    const auto real = [&](int s) { return static_cast<float>(offset[p] + factor[p] * s); };
    for (std::uint32_t r = 1; r < 4; ++r) {
      // The second plane's factor is negative, so its lowest stored value gives its highest real
      // one: -32768 would become 3 + 1228.8 = 1231.8. The two bounds then arrive swapped, and the
      // low and high checks below cover that.
      sums[r].add(plane[r], factor[p], offset[p], real(plane[r].low), real(plane[r].high));
    }
  }
  EXPECT_EQ(sums[0].count, 0);
  for (std::uint32_t r = 1; r < 4; ++r) {
    SCOPED_TRACE(r);
    std::vector<double> values;
    float low = INFINITY, high = -INFINITY;
    for (int p = 0; p < 2; ++p) {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (region[i] != r) continue;
        values.push_back(offset[p] + factor[p] * stored[p][i]);
        low = std::min(low, static_cast<float>(values.back()));
        high = std::max(high, static_cast<float>(values.back()));
      }
    }
    // The first pass finds the mean over both planes pooled and the second sums squared distances
    // from it. This avoids subtracting two large sums, so it can serve as the reference.
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    double squares = 0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    EXPECT_EQ(sums[r].count, static_cast<std::int64_t>(values.size()));
    EXPECT_NEAR(sums[r].meanOrNan(), mean, 1e-12 * std::fabs(mean));
    // The divisor is the count itself, not the count less one.
    EXPECT_NEAR(sums[r].sd(), std::sqrt(squares / values.size()),
                1e-10 * std::sqrt(squares / values.size()));
    EXPECT_EQ(sums[r].low, low);
    EXPECT_EQ(sums[r].high, high);
  }
  // Without any values the mean is NaN, so an empty region can't pass for one that averages zero.
  EXPECT_TRUE(std::isnan(pet::RegionSums{}.meanOrNan()));
}

TEST(PetLayer, DecayStateFromTheSidecarOrTheMissingKey) {
  // The result is either a state or a message naming the missing key. std::get on the wrong
  // alternative throws, which fails the test.
  pet::DecayRecord r;
  auto state = pet::stateOf(r, 0);
  ASSERT_TRUE(std::holds_alternative<std::string>(state));
  EXPECT_NE(std::get<std::string>(state).find("ImageDecayCorrected"), std::string::npos);

  r.method = "ADMIN";  // DICOM's word alone
  state = pet::stateOf(r, 0);
  ASSERT_TRUE(std::holds_alternative<std::string>(state));
  EXPECT_NE(std::get<std::string>(state).find("InjectionStart"), std::string::npos);
  // The injection time becomes the reference, although the first frame starts at 0.
  r.injectionStart = -1800;
  EXPECT_EQ(std::get<pet::DecayState>(pet::stateOf(r, 0)).reference, -1800);

  r = {};
  r.method = "START";
  EXPECT_EQ(std::get<pet::DecayState>(pet::stateOf(r, 12)).reference, 12);  // the first frame
  r.corrected = true;
  r.correctionTime = 30;  // ImageDecayCorrectionTime comes first
  EXPECT_EQ(std::get<pet::DecayState>(pet::stateOf(r, 12)).reference, 30);
  r = {};
  // A plain "not corrected" is a complete answer and needs no reference time.
  r.corrected = false;
  EXPECT_FALSE(std::get<pet::DecayState>(pet::stateOf(r, 0)).corrected);
  // A claim of correction without a time or a method is refused, since the reference would be a
  // guess.
  r.corrected = true;
  EXPECT_NE(std::get<std::string>(pet::stateOf(r, 0)).find("ImageDecayCorrectionTime"),
            std::string::npos);

  // The word asks for the injection time, which the empty record lacks, so the answer is a
  // message. A number is taken as the reference itself and needs no record.
  EXPECT_NE(std::get<std::string>(pet::targetOf("injection", {}, 0)).find("InjectionStart"),
            std::string::npos);
  EXPECT_EQ(std::get<pet::DecayState>(pet::targetOf("-90.5", {}, 0)).reference, -90.5);
  EXPECT_FALSE(std::get<pet::DecayState>(pet::targetOf("none", {}, 0)).corrected);
  // The whole text must be a finite number. "12s" starts with one but has a letter left over, and
  // "nan" and "inf" are spellings that the standard parsers accept.
  for (const char* bad : {"", "soon", "1,5", "12s", "nan", "inf"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(pet::targetOf(bad, {}, 0))) << bad;
  }
}

TEST(PetLayer, RedecayThereAndBackIsOne) {
  const std::vector<pet::Frame> frames{{0, 10}, {10, 30}, {40, 600}, {3000, 1200}};
  const double lambda = pet::decayConstant(kHalfLife);
  // Each state is {corrected, reference in seconds}, and an empty one means not corrected.
  const pet::DecayState start{true, 0}, injection{true, -2400}, none{};
  const auto there = pet::redecayFactors(frames, lambda, start, injection, std::nullopt);
  const auto back = pet::redecayFactors(frames, lambda, injection, start, std::nullopt);
  const auto undone = pet::redecayFactors(frames, lambda, start, none, std::nullopt);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    // Going there and back multiplies by a ratio and its inverse, so the product must be 1 up to
    // rounding.
    EXPECT_NEAR(there[f] * back[f], 1.0, 1e-14);
    EXPECT_NEAR(undone[f], 1 / formula(kHalfLife, frames[f].start, frames[f].duration, 0), 1e-12);
    // The in-frame decay cancels between two corrected states, leaving only the move of the
    // reference: exp(lambda * 2400), about 1.287, whatever the frame's start or length.
    EXPECT_NEAR(there[f], std::exp(lambda * 2400), 1e-12 * there[f]);  // the same frame each way
  }
  // The scanner's own factors stand for those of the current state.
  const std::vector<double> recorded{2, 2, 2, 2};
  // Undoing a recorded factor of 2 gives 1 / 2. The computed factor for this frame would have
  // given about 0.965, so the check tells the two sources apart.
  const auto fromRecorded = pet::redecayFactors(frames, lambda, start, none, recorded);
  EXPECT_DOUBLE_EQ(fromRecorded[2], 0.5);
}

TEST(PetLayer, SuvOfAKnownPhantom) {
  const double lambda = pet::decayConstant(kHalfLife);
  const pet::Frame frame{600, 300};
  // Corrected to the scan's start, an hour after the injection of 370 MBq into 70 kg.
  const double atStart = 370e6 * std::exp(-lambda * 3600);
  // The dose has decayed to about 253.3 MBq by the scan's start, and 5000 * 70000 g / 253.3e6 is
  // about 1.38. The weight goes in as kilograms and counts as grams.
  EXPECT_NEAR(pet::suvFactor(1, 70, 370e6, lambda, -3600, {true, 0}, frame) * 5000,
              5000 * 70000 / atStart, 1e-9);
  // Corrected to the injection: the whole dose, whatever the half-life.
  EXPECT_DOUBLE_EQ(pet::suvFactor(37, 70, 370e6, 0, -3600, {true, -3600}, frame),
                   37 * 70000 / 370e6);
  // Not corrected: the frame taken to the injection first.
  EXPECT_NEAR(pet::suvFactor(1, 70, 370e6, lambda, -3600, {}, frame),
              70000 / 370e6 * formula(kHalfLife, 600, 300, -3600), 1e-15);
}

// ---------------------------------------------------------------------------------------------
// Alignment.

Grid lasGrid() {  // the set: x to the left, 2 x 2.5 x 3.375 mm
  // Column a of the affine is the step along voxel axis a, and column 3 is the centre of voxel (0,
  // 0, 0). Along x the centres are 10, 8, 6 and 4.
  Grid g;
  g.dims = {4, 3, 5};
  g.affine.m[0][0] = -2;
  g.affine.m[1][1] = 2.5;
  g.affine.m[2][2] = 3.375;
  g.affine.m[0][3] = 10;
  g.affine.m[1][3] = -20;
  g.affine.m[2][3] = 7;
  return g;
}

// The grid with voxel axis `axis` reversed: the same voxels, stored the other way.
Grid reversed(Grid g, int axis) {
  for (int r = 0; r < 3; ++r) {
    // The origin moves to the far end before the step is negated, as it needs the old step.
    // Reversing x in the set gives 10 - 2 * 3 = 4 with a step of +2, so the centres are 4, 6, 8
    // and 10: the same places.
    g.affine.m[r][3] += g.affine.m[r][axis] * (g.dims[axis] - 1);
    g.affine.m[r][axis] = -g.affine.m[r][axis];
  }
  return g;
}

// The grid with its voxel axes in the order `order` (new axis a is old axis order[a]).
Grid permuted(const Grid& g, std::array<int, 3> order) {
  // The copy keeps the origin, since voxel (0, 0, 0) is the same in any axis order. Columns are
  // read from g, not from out, where earlier passes have already overwritten some. The order {2,
  // 0, 1} turns 4 x 3 x 5 into 5 x 4 x 3.
  Grid out = g;
  for (int a = 0; a < 3; ++a) {
    out.dims[a] = g.dims[order[a]];
    for (int r = 0; r < 3; ++r) out.affine.m[r][a] = g.affine.m[r][order[a]];
  }
  return out;
}

std::array<double, 3> world(const Grid& g, std::int64_t index) {
  // The index counts x fastest, then y, then z. In a 4 x 3 x 5 grid, 17 is i = 1, j = 4 % 3 = 1, k
  // = 17 / 12 = 1.
  const std::int64_t i = index % g.dims[0], j = index / g.dims[0] % g.dims[1],
                     k = index / (std::int64_t{g.dims[0]} * g.dims[1]);
  std::array<double, 3> w{};
  for (int r = 0; r < 3; ++r) {
    w[r] = g.affine.m[r][0] * i + g.affine.m[r][1] * j + g.affine.m[r][2] * k + g.affine.m[r][3];
  }
  return w;
}

TEST(Align, AnyAxisOrderAndSenseReordersExactly) {
  const Grid set = lasGrid();
  const struct {
    const char* name;
    Grid grid;
  } cases[] = {{"LAS", set},
               {"RAS", reversed(set, 0)},
               {"LPS", reversed(set, 1)},
               {"RPI", reversed(reversed(reversed(set, 0), 1), 2)},
               {"permuted", permuted(reversed(set, 0), {2, 0, 1})},
               {"permuted2", permuted(set, {1, 2, 0})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Alignment a;
    ASSERT_EQ(align(set, c.grid, Resample::None, "mask", "scan", a), std::nullopt);
    EXPECT_TRUE(a.exact);
    // Advances with the innermost loop, so it is the set's own linear index for (i, j, k).
    std::int64_t at = 0;
    for (int k = 0; k < set.dims[2]; ++k) {
      for (int j = 0; j < set.dims[1]; ++j) {
        for (int i = 0; i < set.dims[0]; ++i, ++at) {
          const auto from = a.source(i, j, k);
          // A negative source means no voxel, and world() would turn it into a meaningless place,
          // so the test stops here first.
          ASSERT_GE(from, 0);
          // Places are compared rather than indices, so one check serves every axis order without
          // a table of expected mappings.
          const auto want = world(set, at), got = world(c.grid, from);
          for (int r = 0; r < 3; ++r) ASSERT_NEAR(got[r], want[r], 1e-9);
        }
      }
    }
  }
}

TEST(Align, GridsThatDoNotCoincideAreRefusedWithHowFar) {
  const Grid set = lasGrid();
  Grid shifted = reversed(set, 0);
  // One and a half steps of +2 mm move the first centre from 4 to 7. The half step matters: a
  // whole number of steps would put the centres back on the same lattice.
  for (int r = 0; r < 3; ++r) shifted.affine.m[r][3] += 1.5 * shifted.affine.m[r][0];
  Grid finer = set;
  finer.affine.m[2][2] = 3;
  Grid turned = set;  // 10 degrees about z
  const double c = std::cos(10 * M_PI / 180), s = std::sin(10 * M_PI / 180);
  // Both in-plane columns turn by the same angle and keep their lengths of 2 and 2.5, so the voxel
  // sizes still agree and only the direction differs.
  turned.affine.m[0][0] = -2 * c, turned.affine.m[1][0] = -2 * s;
  turned.affine.m[0][1] = -2.5 * s, turned.affine.m[1][1] = 2.5 * c;
  Grid wider = set;
  // The sizes 5, 3, 5 are no reordering of 4, 3, 5, so no choice of axes can match them.
  wider.dims[0] = 5;
  const struct {
    const char* name;
    Grid grid;
    const char* says;
  } cases[] = {{"shift", shifted, "centres 3 mm apart (1.5 voxels)"},
               {"voxels", finer, "voxels of 2 x 2.5 x 3 mm, not the set's 2 x 2.5 x 3.375 mm"},
               {"rotation", turned, "axes turned by 10 degrees"},
               {"shape", wider, "5 x 3 x 5 voxels, not the set's 4 x 3 x 5 in any axis order"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Alignment a;
    const auto why = align(set, k.grid, Resample::None, "mask.nii", "scan.kimg", a);
    // Stops here if there is no message, as the next lines dereference it.
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("mask.nii does not lie on the voxel grid of scan.kimg"), std::string::npos);
    EXPECT_NE(why->find(k.says), std::string::npos) << *why;
    // The same grid is accepted once resampling is allowed, but the alignment must then say it is
    // not exact.
    EXPECT_EQ(align(set, k.grid, Resample::Nearest, "mask.nii", "scan.kimg", a), std::nullopt);
    EXPECT_FALSE(a.exact);
  }
}

TEST(Align, NearestTakesTheClosestVoxelOrNone) {
  const Grid set = lasGrid();
  Grid half = set;  // twice as fine along x, from the same first voxel centre
  half.dims[0] = 8;
  half.affine.m[0][0] = -1;
  Alignment a;
  ASSERT_EQ(align(set, half, Resample::Nearest, "m", "s", a), std::nullopt);
  // Set voxel i has its centre at 10 - 2i and voxel n of the finer grid at 10 - n, so the match is
  // n = 2i with no rounding.
  for (int i = 0; i < set.dims[0]; ++i) EXPECT_EQ(a.source(i, 0, 0), 2 * i);
  Grid away = set;  // shifted by 2.6 voxels along x: the last set voxels fall outside
  away.affine.m[0][3] -= 2.6 * 2;
  ASSERT_EQ(align(set, away, Resample::Nearest, "m", "s", a), std::nullopt);
  // The shifted grid starts at x = 4.8. Set voxels 0, 1 and 3, at 10, 8 and 4, fall at positions
  // -2.6, -1.6 and 0.4 along it, so the first two have no source and the last rounds to voxel 0.
  EXPECT_EQ(a.source(0, 0, 0), -1);
  EXPECT_EQ(a.source(1, 0, 0), -1);
  EXPECT_EQ(a.source(3, 0, 0), 0);
  Alignment exact;
  ASSERT_EQ(align(set, reversed(set, 0), Resample::None, "m", "s", exact), std::nullopt);
  // 4 * 3 * 5 = 60 voxels, each holding its own index, so a value in the result tells where it was
  // read from.
  std::vector<int> volume(60);
  std::iota(volume.begin(), volume.end(), 0);
  const auto laid = onSetGrid(exact, volume, -1);
  EXPECT_EQ(laid[0], 3);  // x reversed
  EXPECT_EQ(laid[3], 0);
  Grid flat = set;
  // With a zero column the affine has no inverse, so there is no way back from a place to a voxel,
  // and even nearest-voxel resampling is refused.
  flat.affine.m[2][2] = 0;
  EXPECT_NE(align(set, flat, Resample::Nearest, "m", "s", a)->find("places no volume"),
            std::string::npos);
}

}  // namespace

// The vector loop against the portable one over runs of every length up to 40 and some long
// ones, starting anywhere (the plane's first values too), on random values and on the extremes
// (-32768 squared twice is 2^31, one beyond a signed 32-bit lane): the same sums, exactly.
TEST(PetLayer, FastestRunsAreThePortableSums) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::uint32_t> region;
  // Each run's length is also its label, so a failing region names the length that broke.
  for (std::uint32_t length = 1; length <= 40; ++length)
    region.insert(region.end(), length, length);
  // All three share label 41 and lie side by side, 71255 values in all. At -32768 each, their sum
  // is about -2.33e9, beyond a signed 32-bit total, so long runs need wider sums.
  for (const std::uint32_t length : {255U, 1000U, 70000U}) region.insert(region.end(), length, 41);
  const auto runs = pet::runsOf(region.data(), region.size());
  for (const int fill : {0, -32768, 32767}) {
    SCOPED_TRACE(fill);
    std::vector<std::int16_t> stored(region.size());
    // A fill of 0 stands for random values, not for a plane of zeros.
    for (auto& v : stored) v = static_cast<std::int16_t>(fill == 0 ? value(random) : fill);
    // Dropping runs moves the place where the first one starts: 17 of them cover 1 + 2 + ... + 17
    // = 153 values, so the work begins at index 153 with label 18.
    for (const std::size_t skip : {0, 1, 5, 17}) {  // without the first runs, too
      const std::vector<pet::RegionRun> shifted(runs.begin() + static_cast<long>(skip), runs.end());
      // Labels go up to 41 and index the sums directly, hence 42 slots. Slot 0 and the skipped
      // labels must stay untouched in both.
      std::vector<pet::StoredSums> fastest(42), portable(42);
      // The plane's pointer is not moved along with the skip, because each run carries its start
      // counted from the beginning of the plane.
      pet::addRuns(stored.data(), shifted, fastest.data());
      pet::addRuns(stored.data(), shifted, portable.data(), pet::Loop::Portable);
      for (std::size_t r = 0; r < 42; ++r) {
        EXPECT_EQ(std::tie(fastest[r].count, fastest[r].sum, fastest[r].squares, fastest[r].low,
                           fastest[r].high),
                  std::tie(portable[r].count, portable[r].sum, portable[r].squares, portable[r].low,
                           portable[r].high))
            << "region " << r;
      }
    }
  }
}
