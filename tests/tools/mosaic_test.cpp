// kestio mosaic as a user runs it: the views of a phantom whose markers lie to the patient's
// left, anterior and superior (stored coronal and flipped), the labels and the colour bar, the
// default window against a hot region and a hot voxel, several frames, and the options' errors.
#include "kestIO.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestio/picture.hpp"
#include "support/case_name.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Outcome;

struct Picture {
  unsigned width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
  unsigned char at(unsigned x, unsigned y, unsigned c = 0) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
};

// The PNG as it is stored: grey or RGB, 8 bits.
std::optional<Picture> decode(const std::string& name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, name.c_str()) == 0) return std::nullopt;
  Picture p;
  p.width = image.width;
  p.height = image.height;
  p.channels = (image.format & PNG_FORMAT_FLAG_COLOR) != 0 ? 3 : 1;
  image.format = p.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  p.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr) == 0) return std::nullopt;
  return p;
}

// Where the pixels of one grey level lie in a tile, relative to its centre (-0.5 .. 0.5).
struct Spot {
  double x = 0, y = 0;
  int count = 0;
};
Spot spotOf(const Picture& p, unsigned x0, unsigned y0, unsigned w, unsigned h, int level) {
  Spot s;
  for (unsigned y = y0; y < y0 + h; ++y) {
    for (unsigned x = x0; x < x0 + w; ++x) {
      if (std::abs(p.at(x, y) - level) > 2) continue;
      s.x += (x - x0 + 0.5) / w - 0.5;
      s.y += (y - y0 + 0.5) / h - 0.5;
      ++s.count;
    }
  }
  if (s.count > 0) {
    s.x /= s.count;
    s.y /= s.count;
  }
  return s;
}

class Mosaic : public kest::test::TempDirTest {
 protected:
  Outcome kestio(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTIO_TOOL);
    return kest::test::runProgram(args, dir_);
  }
  // The phantom of the browser test: 40 x 36 pixels, 30 planes, 4 frames; in frame 3 its
  // markers are 400 (left), 240 (anterior) and 120 (superior) about voxel (20, 18, 15).
  std::string phantom() const {
    const std::string scan = path("phantom");
    EXPECT_EQ(kest::test::runProgram(
                  {KESTIO_PHANTOM, scan, path("mask.nii"), "20", "18", "15", "6"}, dir_)
                  .status,
              0);
    return scan;
  }
  // A frame of 20 x 20 x 20 voxels: 10 with a little noise, a 3 x 3 x 3 region of 1000 (0.34 %
  // of the voxels, which a 99.5th percentile would leave above the window) and one
  // voxel of 5000.
  std::string hotSpots() const {
    const std::string scan = path("hot");
    KEST* kp = KestOpen(scan.c_str(),
                        KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                     KEST_CONS_DIMX, 20, KEST_CONS_DIMY, 20, KEST_CONS_PLANE, 20,
                                     KEST_CONS_FRAME, 1, KEST_CONS_CALIB, 3, KEST_CONS_END));
    EXPECT_NE(kp, nullptr);
    std::vector<float> plane(400);
    for (int p = 0; p < 20; ++p) {
      for (int i = 0; i < 400; ++i) {
        const int x = i % 20, y = i / 20;
        const bool region = x >= 4 && x < 7 && y >= 4 && y < 7 && p >= 4 && p < 7;
        plane[static_cast<std::size_t>(i)] = region ? 1000.0F : 10.0F + static_cast<float>(i % 3);
      }
      if (p == 15) plane[15 * 20 + 15] = 5000;
      EXPECT_EQ(KestWrite(plane.data(), p, 0, kp), 400);
    }
    EXPECT_EQ(KestClose(kp), 0);
    return scan;
  }
};

struct ViewCase {
  const char* name;
  int slicedAxis;     // the phantom's stored axis that the view's tiles step along (-1: one tile)
  int centre;         // the voxel's index along it
  int first, second;  // the markers' levels seen in the view
  double firstX, secondY;  // the side of each: x for the first, y for the second (< 0 left/up)
};

class MosaicView : public Mosaic, public testing::WithParamInterface<ViewCase> {};

// Stored x runs to the patient's left, y inferior and the planes anterior: an axial tile is a
// stored row (y), a coronal one a plane, a sagittal one a column (x). Radiologists' layout: the
// patient's right on the left, anterior on the left of a sagittal view, up superior or anterior.
TEST_P(MosaicView, PutsTheMarkersOnTheSidesItsLettersName) {
  const ViewCase& c = GetParam();
  const std::string scan = phantom();
  const Outcome run = kestio({"mosaic", scan, "--frame", "3", "--view", c.name, "--window", "0:400",
                              "--no-labels", "-o", path("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto p = decode(path("out.png"));
  ASSERT_TRUE(p);
  const int dims[] = {40, 36, 30};
  const int slices = c.slicedAxis < 0 ? 1 : dims[c.slicedAxis];
  int columns = 1;
  while (columns * columns < slices) ++columns;
  const unsigned w = p->width / static_cast<unsigned>(columns);
  const unsigned rows = static_cast<unsigned>((slices + columns - 1) / columns);
  const unsigned h = p->height / rows;
  const int tile = c.slicedAxis < 0 ? 0 : c.centre;
  const unsigned x0 = static_cast<unsigned>(tile % columns) * w;
  const unsigned y0 = static_cast<unsigned>(tile / columns) * h;
  const Spot first = spotOf(*p, x0, y0, w, h, c.first);
  const Spot second = spotOf(*p, x0, y0, w, h, c.second);
  ASSERT_GT(first.count, 3) << run.out;
  ASSERT_GT(second.count, 3) << run.out;
  EXPECT_GT(first.x * c.firstX, 0.1) << first.x;
  EXPECT_GT(second.y * c.secondY, 0.1) << second.y;
}

// Levels of 400, 240 and 120 in a window of 0 .. 400: 255, 153 and 77.
INSTANTIATE_TEST_SUITE_P(
    Views, MosaicView,
    testing::Values(ViewCase{"axial", 1, 18, 255, 153, +1, -1},    // left on the right, A up
                    ViewCase{"coronal", 2, 15, 255, 77, +1, -1},   // left on the right, S up
                    ViewCase{"sagittal", 0, 20, 153, 77, -1, -1},  // A on the left, S up
                    ViewCase{"mip", -1, 0, 255, 77, +1, -1}),
    kest::test::caseName);

TEST_F(Mosaic, LabelsAndAColourBarAroundTheTiles) {
  const std::string scan = phantom();
  const Outcome bare =
      kestio({"mosaic", scan, "--frame", "3", "--no-labels", "-o", path("bare.png")});
  ASSERT_EQ(bare.status, 0) << bare.err;
  const Outcome run =
      kestio({"mosaic", scan, "--frame", "3", "--map", "hot", "-o", path("hot.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Without --view, the set's own planes: the phantom is stored coronal.
  EXPECT_NE(run.out.find(
                "30 planes in 6 x 5 tiles of 40 x 36, coronal (R left, S up), hot, window 0 .. "),
            std::string::npos)
      << run.out;
  const auto b = decode(path("bare.png"));
  const auto p = decode(path("hot.png"));
  ASSERT_TRUE(b && p);
  EXPECT_EQ(b->channels, 1U);
  EXPECT_EQ(p->channels, 3U);
  const unsigned margin = (p->width - b->width) / 2;
  ASSERT_GT(margin, 0U);
  EXPECT_EQ(p->width, b->width + 2 * margin);
  EXPECT_EQ(p->height, b->height + 5 * margin);  // the top letter; the bottom one, bar, numbers
  // The bar: black at its left end to white at its right, through red and yellow.
  const unsigned y = b->height + 3 * margin / 2 + margin;
  EXPECT_EQ(p->at(margin, y, 0), 0);
  EXPECT_EQ(p->at(p->width - margin - 1, y, 1), 255);
  EXPECT_EQ(p->at(p->width - margin - 1, y, 2), 255);
  const unsigned third = margin + (p->width - 2 * margin) / 3;
  EXPECT_GT(p->at(third, y, 0), 150);  // red before green
  EXPECT_LT(p->at(third, y, 1), 20);
  // The letters: ink in the side margins, none in the tiles' own pixels of the bare mosaic.
  int ink = 0;
  for (unsigned row = margin; row < p->height - 4 * margin; ++row) {
    for (unsigned x = 0; x < margin; ++x) ink += p->at(x, row, 0) == 255 ? 1 : 0;
  }
  EXPECT_GT(ink, 10);
}

// The window a summary line gives, and what it says of its rule.
struct Said {
  double low = NAN, high = NAN;
  std::string rule;
};
Said windowSaid(const std::string& out) {
  Said said;
  const auto at = out.find("window ");
  if (at == std::string::npos) return said;
  char rule[200] = "";
  (void)std::sscanf(out.c_str() + at, "window %lf .. %lf (%199[^)]", &said.low, &said.high, rule);
  said.rule = rule;
  return said;
}

TEST_F(Mosaic, DefaultWindowReachesTheHottestRegionAndNotOneHotVoxel) {
  const std::string scan = hotSpots();  // stored in 16 bits a plane: values within 0.01 %
  const Outcome run = kestio({"mosaic", scan, "-o", path("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  const Said fallback = windowSaid(run.out);
  EXPECT_NEAR(fallback.low, 10, 0.1) << run.out;
  EXPECT_NEAR(fallback.high, 1000, 0.1) << run.out;
  EXPECT_EQ(fallback.rule.rfind("the minimum to the hottest 3 x 3 x 3 mean; maximum 499", 0), 0U)
      << run.out;
  const Outcome all = kestio({"mosaic", scan, "-o", path("all.png"), "--window", "0:100%"});
  ASSERT_EQ(all.status, 0) << all.err;
  const Said whole = windowSaid(all.out);
  EXPECT_NEAR(whole.high, 5000, 1) << all.out;
  EXPECT_EQ(whole.rule, "percentiles 0 to 100");
  const Outcome values = kestio({"mosaic", scan, "-o", path("v.png"), "--window", "0:20"});
  EXPECT_NE(values.out.find("window 0 .. 20 (--window)"), std::string::npos) << values.out;
}

TEST_F(Mosaic, SeveralFramesEachABlockOrEachATile) {
  const std::string scan = phantom();
  const Outcome mip = kestio(
      {"mosaic", scan, "--frames", "1:3", "--view", "mip", "--no-labels", "-o", path("mip.png")});
  ASSERT_EQ(mip.status, 0) << mip.err;
  EXPECT_NE(mip.out.find("frames 1 to 3, maximum along planes in 2 x 2 tiles of 40 x 36"),
            std::string::npos)
      << mip.out;
  const auto p = decode(path("mip.png"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 80U);
  EXPECT_EQ(p->height, 72U);
  // One window over all three: frame 1's markers darker than frame 3's.
  const Spot early = spotOf(*p, 0, 0, 40, 36, 255);
  const Spot late = spotOf(*p, 0, 36, 40, 36, 255);
  EXPECT_EQ(early.count, 0);
  EXPECT_GT(late.count, 3);
  const Outcome axial = kestio(
      {"mosaic", scan, "--frames", "0:1", "--view", "axial", "--no-labels", "-o", path("a.png")});
  ASSERT_EQ(axial.status, 0) << axial.err;
  // Each tile 40 voxels of 2 mm wide and 30 planes 3 mm apart high, drawn to scale: 40 x 45.
  EXPECT_NE(axial.out.find("36 y rows in 6 x 6 tiles of 40 x 45"), std::string::npos) << axial.out;
  const auto a = decode(path("a.png"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 6U * 40);
  EXPECT_EQ(a->height, 2U * 6 * 45);  // two blocks of 6 rows of tiles
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};

class MosaicUsage : public Mosaic, public testing::WithParamInterface<UsageCase> {};

TEST_P(MosaicUsage, RefusesAndSaysWhy) {
  const std::string scan = phantom();
  std::vector<std::string> args{"mosaic", scan, "-o", path("out.png")};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Outcome run = kestio(args);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, MosaicUsage,
    testing::Values(UsageCase{"FramesBackwards", {"--frames", "3:1"}, "A at most B"},
                    UsageCase{"FramesBeyond", {"--frames", "2:4"}, "frame 4 is outside"},
                    UsageCase{"FramesNotARange", {"--frames", "2"}, "--frames takes A:B"},
                    UsageCase{"PercentBeyond", {"--window", "1:200%"}, "percentiles from 0 to 100"},
                    UsageCase{"WindowNotNumbers", {"--window", "a:b"}, "--window takes"},
                    UsageCase{"UnknownView", {"--view", "oblique"}, "--view"},
                    UsageCase{"UnknownMap", {"--map", "jet"}, "--map"}),
    kest::test::caseName);

TEST_F(Mosaic, RefusesAnOutputNotNamedPng) {
  const Outcome run = kestio({"mosaic", phantom(), "-o", path("out.jpg")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("out.jpg does not end in .png"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(path("out.jpg")));
}

// The levels' rounding without std::lround's call gives its results, halves and the double
// just below them included.
TEST(MosaicLevels, RoundLikeLround) {
  std::vector<double> values{0.0, 0.49999999999999994, 0.5,   1.5,
                             2.5, 254.49999999999997,  254.5, 255.0};
  for (int i = 0; i <= 255 * 64; ++i) values.push_back(i / 64.0);
  for (int i = 0; i < 100000; ++i) values.push_back(255.0 * i / 99999.0);
  for (const double x : values) {
    ASSERT_EQ(kestio::roundLevel(x), std::lround(x)) << x;
    ASSERT_EQ(kestio::roundLevel(std::nextafter(x, 0.0)), std::lround(std::nextafter(x, 0.0)));
  }
}

}  // namespace
