// KestRead: the three readable codes, what they leave in S_DATA, and every refusal.
#include "kestIO.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/case_name.hpp"
#include "support/read_handle.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::HandleShape;
using kest::test::ReadHandleTest;
using kest::test::stderrOf;

constexpr char kOutOfRangeLine[] =
    "libkestio : kestread :  Normalizing out of rounding error range.\n";

// How many times the error stream holds the out-of-range line, -1 if it holds anything else.
// (A count, not a string comparison: gtest's diff of two long streams takes too much memory.)
int outOfRangeLines(const std::string& err) {
  const std::string line = kOutOfRangeLine;
  int count = 0;
  for (std::size_t at = 0; at < err.size(); at += line.size(), ++count) {
    if (err.compare(at, line.size(), line) != 0) return -1;
  }
  return count;
}

// One plane of three values, read as floats.
HandleShape floatSpec() { return {.type = KESTim_FLOAT32, .dimX = 3, .mode = "r"}; }

// Plane k of the image (linear index p + f × planes) holds 100k, 100k + 1, ...
std::vector<std::int16_t> numbered(const HandleShape& layout) {
  std::vector<std::int16_t> stored(
      static_cast<std::size_t>(layout.dimX * layout.dimY * layout.planes * layout.frames));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto plane = i / static_cast<std::size_t>(layout.dimX * layout.dimY);
    const auto at = i % static_cast<std::size_t>(layout.dimX * layout.dimY);
    stored[i] = static_cast<std::int16_t>(100 * plane + at);
  }
  return stored;
}

// The plane's place and its byte order, for each readable code.
struct PlaceCase {
  const char* name;
  int type;
  bool foreign;
};

class KestReadPlace : public ReadHandleTest, public testing::WithParamInterface<PlaceCase> {};

TEST_P(KestReadPlace, DeliversThePlaneAtItsPlaceInTheHostOrder) {
  // Unit 0: factor 1 and offset 0, so that every code delivers the stored values.
  const HandleShape layout{.type = GetParam().type,
                           .dimX = 2,
                           .dimY = 2,
                           .planes = 3,
                           .frames = 2,
                           .calibUnit = 0,
                           .mode = "r"};
  KEST* kp = readHandle(layout, numbered(layout), GetParam().foreign);
  kp->ana_db->dime.glmin = -32768;
  kp->ana_db->dime.glmax = 32767;
  if (layout.type == KESTim_FLOAT32) {
    float out[4] = {};
    ASSERT_EQ(KestRead(out, 2, 1, kp), 4);  // linear index 5
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{500, 501, 502, 503}));
  } else {
    std::int16_t out[4] = {};
    ASSERT_EQ(KestRead(out, 2, 1, kp), 4);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 4),
              (std::vector<std::int16_t>{500, 501, 502, 503}));
  }
}

INSTANTIATE_TEST_SUITE_P(read, KestReadPlace,
                         testing::Values(PlaceCase{"StoredNative", KESTim_INT16_STORED, false},
                                         PlaceCase{"StoredForeign", KESTim_INT16_STORED, true},
                                         PlaceCase{"FloatForeign", KESTim_FLOAT32, true},
                                         PlaceCase{"CommonForeign", KESTim_INT16_COMMON, true}),
                         kest::test::caseName);

TEST_F(ReadHandleTest, StoredLeavesTheCalibrationAlone) {
  KEST* kp = readHandle({.type = KESTim_INT16_STORED, .dimX = 3, .mode = "r"}, {-2, 0, 4});
  calibrate(kp, 0, 0, 0.5F, 10.0F);
  std::int16_t out[3] = {};
  ASSERT_EQ(KestRead(out, 0, 0, kp), 3);
  EXPECT_EQ(out[0], -2);
  EXPECT_EQ(out[2], 4);
  EXPECT_EQ(GetCalib(kp->sdata, 0, 0), 0.5F);
  EXPECT_EQ(GetOffset(kp->sdata, 0, 0), 10.0F);
}

// A read handle takes the floats' calibration into S_DATA; a write handle keeps the plane's.
struct FloatCase {
  const char* name;
  const char* mode;
  unsigned char calibUnit;
  std::vector<float> first, second;
  float factorAfter, offsetAfter;
};

class KestReadFloat : public ReadHandleTest, public testing::WithParamInterface<FloatCase> {};

TEST_P(KestReadFloat, CalibratesAndRecordsWhatItDelivered) {
  const FloatCase& c = GetParam();
  KEST* kp = readHandle(
      {.type = KESTim_FLOAT32, .dimX = 3, .calibUnit = c.calibUnit, .mode = c.mode}, {-2, 0, 4});
  calibrate(kp, 0, 0, 0.5F, 10.0F);
  float out[3] = {};
  ASSERT_EQ(KestRead(out, 0, 0, kp), 3);
  EXPECT_EQ(std::vector<float>(out, out + 3), c.first);
  ASSERT_EQ(KestRead(out, 0, 0, kp), 3);
  EXPECT_EQ(std::vector<float>(out, out + 3), c.second);
  kp->sdata->calib_unit = 3;  // the stored entries, whatever the unit
  EXPECT_EQ(GetCalib(kp->sdata, 0, 0), c.factorAfter);
  EXPECT_EQ(GetOffset(kp->sdata, 0, 0), c.offsetAfter);
}

INSTANTIATE_TEST_SUITE_P(
    read, KestReadFloat,
    testing::Values(FloatCase{"ReadHandle", "r", 3, {9, 10, 12}, {-2, 0, 4}, 1.0F, 0.0F},
                    FloatCase{"WriteHandle", "w+", 3, {9, 10, 12}, {9, 10, 12}, 0.5F, 10.0F},
                    FloatCase{"Uncalibrated", "r", 0, {-2, 0, 4}, {-2, 0, 4}, 1.0F, 0.0F}),
    kest::test::caseName);

TEST_F(ReadHandleTest, FloatRoundsOnceFromDouble) {
  // The float nearest 1/3, times 3, is 1 + 2^-25. Rounded to float before the sum it would be
  // 1, and 2^24 + 1 would round to even (2^24); the sum in double lies just past that tie.
  KEST* kp = readHandle(floatSpec(), {3, 0, -3});
  calibrate(kp, 0, 0, 1.0F / 3.0F, 16777216.0F);
  float out[3] = {};
  ASSERT_EQ(KestRead(out, 0, 0, kp), 3);
  EXPECT_EQ(out[0], 16777218.0F);
  EXPECT_EQ(out[1], 16777216.0F);
  EXPECT_EQ(out[2], 16777215.0F);
}

// The two-plane image of the common-scale example, as the opening leaves it: common scale 1,
// plane 1 (factor 0.5, stored −100..100) re-expressed as −50..50, glmin −50, glmax 32767.
class KestReadCommon : public ReadHandleTest {
 protected:
  // Plane 0 holds 0, 32767, -7 and then zeros up to the length of plane 1.
  KEST* example(const std::vector<std::int16_t>& plane1, const char* mode = "r",
                int glmax = 32767) {
    std::vector<std::int16_t> stored{0, 32767, -7};
    stored.resize(plane1.size());
    stored.insert(stored.end(), plane1.begin(), plane1.end());
    const int width = static_cast<int>(plane1.size());
    KEST* kp =
        readHandle({.type = KESTim_INT16_COMMON, .dimX = width, .planes = 2, .mode = mode}, stored);
    calibrate(kp, 1, 0, 0.5F, 0.0F);
    kp->ana_db->dime.glmin = -50;
    kp->ana_db->dime.glmax = glmax;
    return kp;
  }
};

TEST_F(KestReadCommon, PutsEveryPlaneOnTheCommonScale) {
  KEST* kp = example({41, -41, 100});
  std::int16_t out[3] = {};
  const std::string err = stderrOf([&] {
    ASSERT_EQ(KestRead(out, 1, 0, kp), 3);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{20, -20, 50}));
    ASSERT_EQ(KestRead(out, 0, 0, kp), 3);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{0, 32767, -7}));
    // a = 1 and b = 0 now: the stored values come back as they are.
    ASSERT_EQ(KestRead(out, 1, 0, kp), 3);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{41, -41, 100}));
  });
  EXPECT_EQ(err, "");
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(GetCalib(kp->sdata, p, 0), 1.0F);
    EXPECT_EQ(GetOffset(kp->sdata, p, 0), 0.0F);
  }
}

TEST_F(KestReadCommon, ClampsValuesPastTheImageRangeWithALineEach) {
  KEST* kp = example({101, 102, -101, -103, 30000, -30000}, "r", 50);
  std::int16_t out[6] = {};
  const std::string err = stderrOf([&] { ASSERT_EQ(KestRead(out, 1, 0, kp), 6); });
  // 50.5 and -50.5 truncate onto the bounds; 51, -51.5, 15000 and -15000 lie past them.
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 6),
            (std::vector<std::int16_t>{50, 50, -50, -50, 50, -50}));
  EXPECT_EQ(outOfRangeLines(err), 4);
}

TEST_F(KestReadCommon, WriteHandleDeliversButKeepsTheCalibration) {
  KEST* kp = example({41, -41, 100}, "w+");
  std::int16_t out[3] = {};
  ASSERT_EQ(KestRead(out, 1, 0, kp), 3);
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{20, -20, 50}));
  EXPECT_EQ(GetCalib(kp->sdata, 1, 0), 0.5F);
  EXPECT_EQ(GetCalib(kp->sdata, 0, 0), 1.0F);
}

// The loop compares x with glmax + 1 and glmin − 1 instead of calling floorf and ceilf; over
// every stored value and scales that land on and around the bounds, it must deliver what the
// floorf/ceilf form delivers, and report the same values.
struct EquivalenceCase {
  const char* name;
  float factor, offset, commonScale, commonOffset;
  int glmin, glmax;
};

class KestReadCommonEquivalence : public ReadHandleTest,
                                  public testing::WithParamInterface<EquivalenceCase> {};

TEST_P(KestReadCommonEquivalence, MatchesTheFloorCeilForm) {
  const EquivalenceCase& c = GetParam();
  std::vector<std::int16_t> stored(65536);
  std::iota(stored.begin(), stored.end(), std::numeric_limits<std::int16_t>::min());
  KEST* kp =
      readHandle({.type = KESTim_INT16_COMMON, .dimX = 256, .dimY = 256, .mode = "r"}, stored);
  calibrate(kp, 0, 0, c.factor, c.offset);
  kp->consign->common_scale = c.commonScale;
  kp->consign->common_offset = c.commonOffset;
  kp->ana_db->dime.glmin = c.glmin;
  kp->ana_db->dime.glmax = c.glmax;

  const auto a = static_cast<float>(c.factor / static_cast<double>(c.commonScale));
  const auto b = static_cast<float>((static_cast<double>(c.offset) - c.commonOffset) /
                                    static_cast<double>(c.commonScale));
  std::vector<std::int16_t> expected(stored.size());
  int reported = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto x = static_cast<float>(static_cast<double>(stored[i]) * a + b);
    if (std::floor(x) > static_cast<float>(c.glmax)) {
      expected[i] = static_cast<std::int16_t>(c.glmax);
      ++reported;
    } else if (std::ceil(x) < static_cast<float>(c.glmin)) {
      expected[i] = static_cast<std::int16_t>(c.glmin);
      ++reported;
    } else {
      expected[i] = static_cast<std::int16_t>(x);
    }
  }
  std::vector<std::int16_t> out(stored.size());
  const std::string err = stderrOf([&] { ASSERT_EQ(KestRead(out.data(), 0, 0, kp), 65536); });
  EXPECT_EQ(out, expected);
  EXPECT_EQ(outOfRangeLines(err), reported);
}

INSTANTIATE_TEST_SUITE_P(
    read, KestReadCommonEquivalence,
    testing::Values(
        EquivalenceCase{"Identity", 1.0F, 0.0F, 1.0F, 0.0F, -32768, 32767},
        EquivalenceCase{"HalfOntoNarrowRange", 0.5F, 0.0F, 1.0F, 0.0F, -50, 50},
        // 1/3 rounded: a × s + b falls a hair below and above whole numbers.
        EquivalenceCase{"Thirds", 1.0F, 0.25F, 3.0F, 0.0F, -10923, 10922},
        EquivalenceCase{"OffsetAndCommonOffset", 0.7F, -12.5F, 0.9F, 3.0F, -25000, 25000},
        EquivalenceCase{"PositiveMinimum", 0.01F, 100.0F, 1.0F, 0.0F, 5, 200},
        EquivalenceCase{"ScaleOfTheRealRange", 1.0F, 0.0F, 100.0F / 32767.0F, 0.0F, -32767, 32767}),
    kest::test::caseName);

// Planes past the end of the file: the count line gives both numbers, the conversion has
// run over the whole plane and the entries are replaced all the same.
struct ShortCase {
  const char* name;
  int p;
  int read;
};

class KestReadShort : public ReadHandleTest, public testing::WithParamInterface<ShortCase> {};

TEST_P(KestReadShort, ReportsTheNumberReadAndFails) {
  // Three planes of four values, of which the file holds only six.
  KEST* kp =
      readHandle({.type = KESTim_FLOAT32, .dimX = 4, .planes = 3, .mode = "r"}, {1, 2, 3, 4, 5, 6});
  calibrate(kp, GetParam().p, 0, 2.0F, 0.5F);
  float out[4] = {-1, -1, -1, -1};
  const std::string err = stderrOf([&] { EXPECT_EQ(KestRead(out, GetParam().p, 0, kp), 0); });
  EXPECT_EQ(err, "KestRead: nombre de valeurs lues erronees 4 " + std::to_string(GetParam().read) +
                     " \n");
  EXPECT_EQ(out[3], 0.5F);  // nothing was read there: the offset, from a zero
  EXPECT_EQ(GetCalib(kp->sdata, GetParam().p, 0), 1.0F);
}

INSTANTIATE_TEST_SUITE_P(read, KestReadShort,
                         testing::Values(ShortCase{"Partly", 1, 2}, ShortCase{"Wholly", 2, 0}),
                         kest::test::caseName);

class KestReadRefusedType : public ReadHandleTest, public testing::WithParamInterface<int> {};

TEST_P(KestReadRefusedType, PrintsBothLinesAndReadsNothing) {
  KEST* kp = readHandle({.type = GetParam(), .dimX = 3, .mode = "r"}, {1, 2, 3});
  calibrate(kp, 0, 0, 0.5F, 10.0F);
  std::int32_t out[3] = {7, 7, 7};
  const std::string err = stderrOf([&] { EXPECT_EQ(KestRead(out, 0, 0, kp), 0); });
  EXPECT_EQ(err,
            "KestRead: mode de lecture non repertorie\n"
            "KestRead: nombre de valeurs lues erronees 3 0 \n");
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(GetCalib(kp->sdata, 0, 0), 0.5F);
}

INSTANTIATE_TEST_SUITE_P(read, KestReadRefusedType,
                         testing::Values(KESTim_INT32_SCALED, KESTim_INT32_SHIFTED, 0x40001, 0));

// Refusals before anything is read: one line, 0, the buffer and S_DATA as they were.
struct GuardCase {
  const char* name;
  void (*spoil)(KEST*& kp, void*& buf, int& p, int& f);
  std::string line;
};

class KestReadGuard : public ReadHandleTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(KestReadGuard, RefusesWithOneLine) {
  KEST* handle =
      readHandle({.type = KESTim_FLOAT32, .dimX = 3, .planes = 2, .frames = 2, .mode = "r"},
                 std::vector<std::int16_t>(12, 5));
  calibrate(handle, 1, 1, 0.5F, 10.0F);
  float out[3] = {-1, -1, -1};
  KEST* kp = handle;
  void* buf = out;
  int p = 1;
  int f = 1;
  GetParam().spoil(kp, buf, p, f);
  const std::string err = stderrOf([&] { EXPECT_EQ(KestRead(buf, p, f, kp), 0); });
  EXPECT_EQ(err, GetParam().line);
  EXPECT_EQ(out[0], -1.0F);
  EXPECT_EQ(GetCalib(handle->sdata, 1, 1), 0.5F);
}

INSTANTIATE_TEST_SUITE_P(
    read, KestReadGuard,
    testing::Values(
        GuardCase{"NullHandle", [](KEST*& kp, void*&, int&, int&) { kp = nullptr; },
                  "KestRead: structure kest vide\n"},
        GuardCase{"NoHeader", [](KEST*& kp, void*&, int&, int&) { kp->ana_db = nullptr; },
                  "KestRead: structure kest vide\n"},
        GuardCase{"NullBuffer", [](KEST*&, void*& buf, int&, int&) { buf = nullptr; },
                  "KestRead: buffer de donnees vide\n"},
        GuardCase{"PlaneBelow", [](KEST*&, void*&, int& p, int&) { p = -1; },
                  "KestRead: plan ou trame hors de l'image\n"},
        GuardCase{"PlaneAbove", [](KEST*&, void*&, int& p, int&) { p = 2; },
                  "KestRead: plan ou trame hors de l'image\n"},
        GuardCase{"FrameBelow", [](KEST*&, void*&, int&, int& f) { f = -1; },
                  "KestRead: plan ou trame hors de l'image\n"},
        GuardCase{"FrameAbove", [](KEST*&, void*&, int&, int& f) { f = 2; },
                  "KestRead: plan ou trame hors de l'image\n"},
        GuardCase{"Bitpix8", [](KEST*& kp, void*&, int&, int&) { kp->ana_db->dime.bitpix = 8; },
                  "KestRead: bitpix 8 non supporte\n"},
        GuardCase{"Bitpix32", [](KEST*& kp, void*&, int&, int&) { kp->ana_db->dime.bitpix = 32; },
                  "KestRead: bitpix 32 non supporte\n"},
        GuardCase{"NegativeRows",
                  [](KEST*& kp, void*&, int&, int&) { kp->ana_db->dime.dim[2] = -1; },
                  "KestRead: plan ou trame hors de l'image\n"},
        GuardCase{"NoColumns", [](KEST*& kp, void*&, int&, int&) { kp->ana_db->dime.dim[1] = 0; },
                  "KestRead: plan ou trame hors de l'image\n"}),
    kest::test::caseName);

// A stream that can't be positioned (a pipe): nothing read, the plane's entries untouched.
class KestReadUnseekable : public ReadHandleTest, public testing::WithParamInterface<int> {};

TEST_P(KestReadUnseekable, RefusesWithoutTouchingTheEntries) {
  KEST* kp = readHandle({.type = GetParam(), .dimX = 3, .mode = "r"}, {1, 2, 3});
  calibrate(kp, 0, 0, 0.5F, 10.0F);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* pipeIn = fdopen(fds[0], "r");
  ASSERT_NE(pipeIn, nullptr);
  std::FILE* image = std::exchange(kp->img_fp, pipeIn);
  float out[3] = {-1, -1, -1};
  const std::string err = stderrOf([&] { EXPECT_EQ(KestRead(out, 0, 0, kp), 0); });
  kp->img_fp = image;
  (void)std::fclose(pipeIn);
  (void)close(fds[1]);
  EXPECT_EQ(err, "KestRead: positionnement impossible dans le fichier image\n");
  EXPECT_EQ(out[0], -1.0F);
  EXPECT_EQ(GetCalib(kp->sdata, 0, 0), 0.5F);
  EXPECT_EQ(GetOffset(kp->sdata, 0, 0), 10.0F);
}

INSTANTIATE_TEST_SUITE_P(read, KestReadUnseekable,
                         testing::Values(KESTim_INT16_STORED, KESTim_FLOAT32, KESTim_INT16_COMMON));

// NaN and infinite calibrations, and a common scale one can't divide by: defined results.
TEST_F(ReadHandleTest, InfiniteFactorGivesInfiniteFloats) {
  KEST* kp = readHandle(floatSpec(), {-2, 0, 4});
  calibrate(kp, 0, 0, std::numeric_limits<float>::infinity(), 0.0F);
  float out[3] = {};
  ASSERT_EQ(KestRead(out, 0, 0, kp), 3);
  EXPECT_EQ(out[0], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(out[1]));  // 0 × infinity
  EXPECT_EQ(out[2], std::numeric_limits<float>::infinity());
}

TEST_F(KestReadCommon, NotANumberFactorDeliversZerosWithALineEach) {
  KEST* kp = example({41, -41, 100});
  calibrate(kp, 1, 0, std::numeric_limits<float>::quiet_NaN(), 0.0F);
  std::int16_t out[3] = {9, 9, 9};
  const std::string err = stderrOf([&] { ASSERT_EQ(KestRead(out, 1, 0, kp), 3); });
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{0, 0, 0}));
  EXPECT_EQ(outOfRangeLines(err), 3);
}

TEST_F(KestReadCommon, InfiniteFactorClampsToTheBounds) {
  KEST* kp = example({41, -41, 100});
  calibrate(kp, 1, 0, std::numeric_limits<float>::infinity(), 0.0F);
  std::int16_t out[3] = {};
  const std::string err = stderrOf([&] { ASSERT_EQ(KestRead(out, 1, 0, kp), 3); });
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 3),
            (std::vector<std::int16_t>{32767, -50, 32767}));
  EXPECT_EQ(outOfRangeLines(err), 3);
}

class KestReadUnusableScale : public KestReadCommon, public testing::WithParamInterface<float> {};

TEST_P(KestReadUnusableScale, DividesByOne) {
  KEST* kp = example({41, -41, 100});
  kp->consign->common_scale = GetParam();
  std::int16_t out[3] = {};
  ASSERT_EQ(KestRead(out, 1, 0, kp), 3);
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{20, -20, 50}));
}

INSTANTIATE_TEST_SUITE_P(read, KestReadUnusableScale,
                         testing::Values(0.0F, std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN()));

}  // namespace
