// The common scale that KestOpen prepares for KESTim_INT16_COMMON: the scale rules, the planes'
// extremes and the header's range on it, and what the other codes leave alone.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/sdata.hpp"
#include "support/stored_set.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::Handle;
using kest::test::headerFor;
using kest::test::record;
using kest::test::stderrOf;
using kest::test::TempDirTest;
using kest::test::writeStoredSet;

// One plane's calibration and stored extremes, as the info file gives them.
struct Entry {
  float factor, offset;
  int min, max;
};

// A file set of one plane per frame or of planes in one frame, three pixels a plane unless a
// test sets width_.
class CommonScaleTest : public TempDirTest {
 protected:
  std::string base() const { return path("scan"); }

  // Without extremes, the info file has no minimum/maximum section.
  void writeSet(const std::vector<Entry>& entries, int planes, unsigned char calibUnit,
                const std::vector<std::int16_t>& stored = {}, bool extremes = true,
                std::size_t imageValues = SIZE_MAX) {
    const int frames = static_cast<int>(entries.size()) / planes;
    kest::test::SData sd = kest::test::make(planes, frames);
    sd->calib_unit = calibUnit;
    for (int i = 0; i < planes * frames; ++i) {
      SetCalib(sd.get(), i % planes, i / planes, entries[static_cast<std::size_t>(i)].factor);
      SetOffset(sd.get(), i % planes, i / planes, entries[static_cast<std::size_t>(i)].offset);
      SetMinPl(sd.get(), i % planes, i / planes, entries[static_cast<std::size_t>(i)].min);
      SetMaxPl(sd.get(), i % planes, i / planes, entries[static_cast<std::size_t>(i)].max);
    }
    dsr header = headerFor(width_, 1, static_cast<short>(planes), static_cast<short>(frames));
    header.dime.glmin = 111;  // whatever the writer stored: the step replaces it
    header.dime.glmax = 222;
    if (!extremes) sd->minmax_flag = 0;
    std::vector<std::int16_t> pixels = stored;
    pixels.resize(std::min(imageValues, static_cast<std::size_t>(width_ * planes * frames)));
    writeStoredSet(base(), header, sd.get(), pixels);
  }

  Handle open(int type) {
    cons_ = record("r", 0, 0, 0, 0, type);
    cons_.common_scale = 0.25F;  // the caller's own value, which only other codes keep
    return Handle(KestOpen(base().c_str(), &cons_));
  }

  KEST_CONS cons_{};
  short width_ = 3;  // pixels a plane
};

struct ScaleCase {
  const char* name;
  unsigned char calibUnit;
  int planes;  // per frame
  std::vector<Entry> entries;
  float scale;
  std::vector<int> minima, maxima;
  int glmin, glmax;
};

class CommonScaleRules : public CommonScaleTest, public testing::WithParamInterface<ScaleCase> {};

TEST_P(CommonScaleRules, SpreadsTheRealRangeAndReexpressesTheExtremes) {
  const ScaleCase& c = GetParam();
  writeSet(c.entries, c.planes, c.calibUnit);
  const Handle kp = open(KESTim_INT16_COMMON);
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(kp->consign->common_scale, c.scale);
  EXPECT_EQ(kp->consign->common_offset, 0.0F);
  EXPECT_EQ(cons_.common_scale, 0.25F);  // the caller's record is not changed
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const int p = static_cast<int>(i) % c.planes;
    const int f = static_cast<int>(i) / c.planes;
    EXPECT_EQ(GetMinPl(kp->sdata, p, f), c.minima[i]) << "plane " << i;
    EXPECT_EQ(GetMaxPl(kp->sdata, p, f), c.maxima[i]) << "plane " << i;
    // Factors and offsets stay the planes' own until each plane is read.
    if (c.calibUnit != 0) {
      EXPECT_EQ(GetCalib(kp->sdata, p, f), c.entries[i].factor);
    }
  }
  EXPECT_EQ(kp->ana_db->dime.glmin, c.glmin);
  EXPECT_EQ(kp->ana_db->dime.glmax, c.glmax);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr char kOutOfRangeLine[] =
    "libkestio : kestread :  Normalizing out of rounding error range.\n";

INSTANTIATE_TEST_SUITE_P(
    open, CommonScaleRules,
    testing::Values(
        // Real range -50..32767: |MIN| is not above MAX, so MAX / 32767.
        ScaleCase{"TwoPlaneExample",
                  3,
                  2,
                  {{1.0F, 0.0F, 0, 32767}, {0.5F, 0.0F, -100, 100}},
                  1.0F,
                  {0, -50},
                  {32767, 50},
                  -50,
                  32767},
        // -100..50: 100 / 32768; a rounded to float puts the minimum at -32767.99..., -32767.
        ScaleCase{"MinimumRule",
                  3,
                  1,
                  {{1.0F, 0.0F, -100, 50}},
                  100.0F / 32768.0F,
                  {-32767},
                  {16383},
                  -32767,
                  16383},
        // -100..100 is a tie: 100 / 32767, so that the maximum maps to 32767.
        ScaleCase{"TieTakesTheMaximumRule",
                  3,
                  1,
                  {{1.0F, 0.0F, -100, 100}},
                  static_cast<float>(100.0 / 32767.0),
                  {-32767},
                  {32767},
                  -32767,
                  32767},
        // Unit 0: every factor 1 and every offset 0, whatever the file stores.
        ScaleCase{"Uncalibrated",
                  0,
                  1,
                  {{0.5F, 7.0F, -300, 1200}},
                  static_cast<float>(1200.0 / 32767.0),
                  {-8191},
                  {32767},
                  -8191,
                  32767},
        // Offsets, and a range that spans two frames: 80..120 and -50..50.
        ScaleCase{"OffsetsAcrossFrames",
                  3,
                  1,
                  {{2.0F, 100.0F, -10, 10}, {1.0F, -50.0F, 0, 100}},
                  static_cast<float>(120.0 / 32767.0),
                  {21844, -13652},
                  {32767, 13652},
                  -13652,
                  32767},
        // Nothing but zeros: a scale of 0 would divide by 0, 1 is taken instead.
        ScaleCase{"AllZero", 3, 1, {{0.5F, 0.0F, 0, 0}}, 1.0F, {0}, {0}, 0, 0},
        // An infinite factor makes the range infinite: the scale is 1 and the extremes are held
        // at the ends of the int range (0 × infinity, not a number, gives 0).
        ScaleCase{"InfiniteFactor",
                  3,
                  2,
                  {{kInf, 0.0F, -1, 1}, {1.0F, 0.0F, 0, 5}},
                  1.0F,
                  {INT_MIN, 0},
                  {INT_MAX, 5},
                  INT_MIN,
                  INT_MAX}),
    kest::test::caseName);

TEST_F(CommonScaleTest, TheExampleReadsOnTheCommonScale) {
  writeSet({{1.0F, 0.0F, 0, 32767}, {0.5F, 0.0F, -100, 100}}, 2, 3, {0, 32767, -7, 41, -41, 100});
  const Handle kp = open(KESTim_INT16_COMMON);
  ASSERT_NE(kp, nullptr);
  std::int16_t out[3] = {};
  ASSERT_EQ(KestRead(out, 1, 0, kp.get()), 3);
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{20, -20, 50}));
  ASSERT_EQ(KestRead(out, 0, 0, kp.get()), 3);
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{0, 32767, -7}));
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(GetCalib(kp->sdata, p, 0), 1.0F);
    EXPECT_EQ(GetOffset(kp->sdata, p, 0), 0.0F);
  }
}

class OtherCodes : public CommonScaleTest, public testing::WithParamInterface<int> {};

TEST_P(OtherCodes, LeaveEverythingAsLoaded) {
  writeSet({{1.0F, 0.0F, 0, 32767}, {0.5F, 0.0F, -100, 100}}, 2, 3);
  const Handle kp = open(GetParam());
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(kp->consign->common_scale, 0.25F);
  EXPECT_EQ(kp->consign->common_offset, 0.0F);
  EXPECT_EQ(GetMinPl(kp->sdata, 1, 0), -100);
  EXPECT_EQ(GetMaxPl(kp->sdata, 1, 0), 100);
  EXPECT_EQ(kp->ana_db->dime.glmin, 111);
  EXPECT_EQ(kp->ana_db->dime.glmax, 222);
}

INSTANTIATE_TEST_SUITE_P(open, OtherCodes,
                         testing::Values(KESTim_FLOAT32, KESTim_INT16_STORED, KESTim_INT32_SCALED));

// Extremes the info file lacks, or gives as no 16-bit value can be, come from the stored
// values: the image reads as it does with its true extremes recorded.
struct UntrustedCase {
  const char* name;
  bool section;
  int min, max;  // recorded for plane 1
};

class UntrustedExtremes : public CommonScaleTest,
                          public testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedExtremes, AreTakenFromTheStoredValues) {
  const std::vector<std::int16_t> stored = {5, -7, 9, 3000, -1200, 64};
  const auto planeValues = [this](int p) {
    const Handle kp = open(KESTim_INT16_COMMON);
    EXPECT_NE(kp, nullptr);
    std::vector<std::int16_t> out(3);
    if (kp != nullptr) {
      EXPECT_EQ(KestRead(out.data(), p, 0, kp.get()), 3);
    }
    return std::make_pair(out, kp != nullptr ? kp->consign->common_scale : 0.0F);
  };
  writeSet({{1.0F, 0.0F, -7, 9}, {2.0F, 0.0F, -1200, 3000}}, 2, 3, stored);
  const auto truePlane0 = planeValues(0);
  const auto truePlane1 = planeValues(1);
  const UntrustedCase& c = GetParam();
  writeSet({{1.0F, 0.0F, -7, 9}, {2.0F, 0.0F, c.min, c.max}}, 2, 3, stored, c.section);
  EXPECT_EQ(stderrOf([&] {
              EXPECT_EQ(planeValues(0), truePlane0);
              EXPECT_EQ(planeValues(1), truePlane1);
            }),
            "");
  EXPECT_EQ(truePlane1.second, 6000.0F / 32767.0F);
}

INSTANTIATE_TEST_SUITE_P(open, UntrustedExtremes,
                         testing::Values(UntrustedCase{"NoSection", false, 0, 0},
                                         UntrustedCase{"IntMax", true, 0, INT_MAX},
                                         UntrustedCase{"BelowTheRange", true, -32769, 3000},
                                         UntrustedCase{"MinimumAboveMaximum", true, 3000, -1200}),
                         kest::test::caseName);

TEST_F(CommonScaleTest, UntrustedExtremesOfAShortImageRefuseTheOpen) {
  writeSet({{1.0F, 0.0F, 0, 0}, {1.0F, 0.0F, 0, 0}}, 2, 3, {1, 2, 3, 4, 5, 6}, false, 5);
  Handle kp;
  EXPECT_EQ(stderrOf([&] { kp = open(KESTim_INT16_COMMON); }),
            "KestOpen: fichier .kimg trop court pour les extremes d'un plan\n");
  EXPECT_EQ(kp, nullptr);
  EXPECT_NE(open(KESTim_INT16_STORED), nullptr);  // the other codes do not look
}

// Extremes taken from the stored values 100..103 of a plane wholly below zero, -900..-897: the
// minimum rule, 900 / 32768, not the recorded 0..0 (1000 / 32768) nor the maximum's -897 / 32767.
TEST_F(CommonScaleTest, ExtremesFromTheStoredValuesOfANegativeRange) {
  width_ = 4;
  writeSet({{1.0F, -1000.0F, 0, 0}}, 1, 3, {101, 100, 103, 102}, false);
  const Handle kp = open(KESTim_INT16_COMMON);
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(kp->consign->common_scale, 900.0F / 32768.0F);
  EXPECT_NEAR(kp->consign->common_scale, 0.0274658, 5e-8);
  EXPECT_EQ(kp->ana_db->dime.glmin, -32768);
  EXPECT_EQ(kp->ana_db->dime.glmax, -32658);
  std::vector<std::int16_t> out(4);
  EXPECT_EQ(stderrOf([&] { ASSERT_EQ(KestRead(out.data(), 0, 0, kp.get()), 4); }), "");
  EXPECT_EQ(out, (std::vector<std::int16_t>{-32731, -32768, -32658, -32695}));
}

// A plane of no number as the first sets the scale to 1, so that a plane's extremes on the
// common scale are its real ones: 32767 x 1 + 1 is one past the 16-bit range, and
// 32767 x 65538 + 2 is 2^31, one past int.
TEST_F(CommonScaleTest, ExtremesOnePastTheirRangeAreHeld) {
  const float nan = std::nanf("");
  writeSet({{nan, 0.0F, 0, 0}, {1.0F, 1.0F, 0, 32767}}, 2, 3, {0, 0, 0, 32767, -5, 0});
  {
    const Handle kp = open(KESTim_INT16_COMMON);
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(kp->consign->common_scale, 1.0F);
    EXPECT_EQ(GetMaxPl(kp->sdata, 1, 0), 32768);
    EXPECT_EQ(kp->ana_db->dime.glmax, 32768);
    std::vector<std::int16_t> out(3);
    ASSERT_EQ(KestRead(out.data(), 1, 0, kp.get()), 3);
    EXPECT_EQ(out, (std::vector<std::int16_t>{32767, 0, 1}));  // -4 is below glmin 0
  }
  writeSet({{nan, 0.0F, 0, 0}, {65538.0F, 2.0F, 0, 32767}}, 2, 3, {0, 0, 0, 32767, 0, 0});
  const Handle kp = open(KESTim_INT16_COMMON);
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(GetMaxPl(kp->sdata, 1, 0), INT_MAX);
  EXPECT_EQ(kp->ana_db->dime.glmax, INT_MAX);
}

// What a reader of the common scale sees of a one-frame set: the scale, the range, every plane
// as delivered and the messages of the open and the reads.
struct Delivered {
  float scale;
  int glmin, glmax;
  std::vector<int> minima, maxima;
  std::vector<std::vector<std::int16_t>> planes;
  std::string messages;
  bool operator==(const Delivered&) const = default;
};

class NegativeFactors : public CommonScaleTest {
 protected:
  // Every plane of a one-frame set read on the common scale.
  Delivered deliver(int planes) {
    Delivered d{};
    d.messages = stderrOf([&] {
      const Handle kp = open(KESTim_INT16_COMMON);
      ASSERT_NE(kp, nullptr);
      d.scale = kp->consign->common_scale;
      d.glmin = kp->ana_db->dime.glmin;
      d.glmax = kp->ana_db->dime.glmax;
      for (int p = 0; p < planes; ++p) {
        d.minima.push_back(GetMinPl(kp->sdata, p, 0));
        d.maxima.push_back(GetMaxPl(kp->sdata, p, 0));
        std::vector<std::int16_t> out(static_cast<std::size_t>(width_));
        ASSERT_EQ(KestRead(out.data(), p, 0, kp.get()), width_);
        d.planes.push_back(out);
      }
    });
    return d;
  }

  // Every value within its plane's extremes and glmin..glmax, and its real value within one
  // step of the scale.
  static void expectFaithful(const Delivered& d, const std::vector<Entry>& entries,
                             const std::vector<std::int16_t>& stored) {
    EXPECT_LE(d.glmin, d.glmax);
    for (std::size_t p = 0; p < d.planes.size(); ++p) {
      EXPECT_LE(d.minima[p], d.maxima[p]) << "plane " << p;
      for (std::size_t i = 0; i < d.planes[p].size(); ++i) {
        const int value = d.planes[p][i];
        const double real =
            static_cast<double>(entries[p].offset) +
            static_cast<double>(entries[p].factor) * stored[p * d.planes[p].size() + i];
        EXPECT_GE(value, d.glmin) << "plane " << p << " value " << i;
        EXPECT_LE(value, d.glmax) << "plane " << p << " value " << i;
        EXPECT_GE(value, d.minima[p]) << "plane " << p << " value " << i;
        EXPECT_LE(value, d.maxima[p]) << "plane " << p << " value " << i;
        EXPECT_LE(std::fabs(value * static_cast<double>(d.scale) - real), d.scale)
            << "plane " << p << " value " << i << " real " << real;
      }
    }
  }
};

// Plane 0 stores -2..10240 with factor -4 and offset 2, real 10..-40958; plane 1 -10..10 with
// factor 0.5. The real range -40958..10 takes the minimum rule, with and without the extremes
// recorded. As with a positive factor holding the same real minimum (MirroredPlanes), a rounded
// to float puts that minimum at -32767.99..., so glmin is -32767 and the one value on it, which
// the reader's float rounds onto -32768, is reported and held at glmin.
TEST_F(NegativeFactors, SpanBothStoredExtremes) {
  width_ = 5;
  const std::vector<Entry> entries = {{-4.0F, 2.0F, -2, 10240}, {0.5F, 0.0F, -10, 10}};
  const std::vector<std::int16_t> stored = {-2, 10240, 0, 1, 5119, -10, 10, 0, 3, -7};
  for (const bool section : {true, false}) {
    SCOPED_TRACE(section ? "extremes recorded" : "extremes from the stored values");
    writeSet(entries, 2, 3, stored, section);
    const Delivered d = deliver(2);
    EXPECT_EQ(d.scale, 40958.0F / 32768.0F);
    EXPECT_EQ(d.minima, (std::vector<int>{-32767, -4}));
    EXPECT_EQ(d.maxima, (std::vector<int>{8, 4}));
    EXPECT_EQ(d.glmin, -32767);
    EXPECT_EQ(d.glmax, 8);
    EXPECT_EQ(d.planes, (std::vector<std::vector<std::int16_t>>{{8, -32767, 1, -1, -16380},
                                                                {-4, 4, 0, 1, -2}}));
    EXPECT_EQ(d.messages, kOutOfRangeLine);
    expectFaithful(d, entries, stored);
  }
}

// A plane of factor -c over stored values -s holds the same real values as one of factor c over
// s, and reads the same, bit for bit: scale, extremes, range and every value.
struct MirrorCase {
  const char* name;
  std::vector<Entry> entries;  // two planes, their extremes those of `stored`
  std::vector<std::int16_t> stored;
  bool mirrorFirst, mirrorSecond;
};

class MirroredPlanes : public NegativeFactors, public testing::WithParamInterface<MirrorCase> {};

TEST_P(MirroredPlanes, ReadAsTheOriginal) {
  const MirrorCase& c = GetParam();
  std::vector<Entry> mirrored = c.entries;
  std::vector<std::int16_t> mirroredStored = c.stored;
  const bool mirror[2] = {c.mirrorFirst, c.mirrorSecond};
  const std::size_t width = c.stored.size() / 2;
  for (std::size_t p = 0; p < 2; ++p) {
    if (!mirror[p]) continue;
    mirrored[p] = {-c.entries[p].factor, c.entries[p].offset, -c.entries[p].max, -c.entries[p].min};
    for (std::size_t i = 0; i < width; ++i) {
      mirroredStored[p * width + i] = static_cast<std::int16_t>(-c.stored[p * width + i]);
    }
  }
  width_ = static_cast<short>(width);
  for (const bool section : {true, false}) {
    SCOPED_TRACE(section ? "extremes recorded" : "extremes from the stored values");
    writeSet(c.entries, 2, 3, c.stored, section);
    const Delivered original = deliver(2);
    writeSet(mirrored, 2, 3, mirroredStored, section);
    const Delivered mirroredRead = deliver(2);
    EXPECT_EQ(mirroredRead, original);
    expectFaithful(mirroredRead, mirrored, mirroredStored);
  }
}

INSTANTIATE_TEST_SUITE_P(open, MirroredPlanes,
                         testing::Values(
                             // The negative plane holds the range's minimum: the minimum rule.
                             MirrorCase{"MinimumFromANegativePlane",
                                        {{4.0F, 2.0F, -10240, 2}, {0.5F, 0.0F, -10, 10}},
                                        {-10240, 2, 0, -1, -5119, -10, 10, 0, 3, -7},
                                        true,
                                        false},
                             // The negative plane holds the maximum, with an offset of its own.
                             MirrorCase{"MaximumFromANegativePlane",
                                        {{0.25F, 4.0F, -300, 32767}, {1.0F, -50.0F, 0, 100}},
                                        {-300, 32767, 12, 0, 100, 50},
                                        true,
                                        false},
                             // Both planes negative, across zero, and a plane of one stored value.
                             MirrorCase{"BothNegative",
                                        {{3.0F, 0.0F, -5000, 7000}, {2.0F, 100.0F, 9, 9}},
                                        {-5000, 7000, 1, 9, 9, 9},
                                        true,
                                        true}),
                         kest::test::caseName);

}  // namespace
