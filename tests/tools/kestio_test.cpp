// kestio as a user runs it: every subcommand on file sets written through the library.
#include "kestIO.h"

#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/file_set.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

// The image the fixture writes: value base + 0.5 i at pixel i of plane p, frame f, where plane
// kHotPlane is far brighter than the others in every frame.
constexpr int kDimX = 4;
// Differs from kDimX, so swapped rows and columns change the results.
constexpr int kDimY = 3;
// The mosaic test counts on three planes: they take 2 x 2 tiles and leave the fourth one empty.
constexpr int kPlanes = 3;
// With kPlanes this also stands as plain text in damageFiles(), which looks for the line "2 3" in
// the info file. Changing either count means changing that text too.
constexpr int kFrames = 2;
constexpr int kHotPlane = 1;
constexpr int kValues = kDimX * kDimY;

// Within a frame the minimum is pixel 0 of plane 0 and the maximum the last pixel of the hot
// plane. In frame 1 these are 100 + 10 + 0 = 110 and 5000 + 10 + 5.5 = 5015.5, while the other
// planes end at 315.5.
float written(int p, int f, int i) {
  return (p == kHotPlane ? 5000.0F : 100.0F * static_cast<float>(p + 1)) +
         10.0F * static_cast<float>(f) + 0.5F * static_cast<float>(i);
}

enum class Damage {
  None,
  TruncatedImage,  // the image file one byte short
  LongerImage,     // bytes after the last plane
  LongerByAPlane,  // one whole plane after the last
  InfoCounts,      // the info file says 1 frame where the header says 2
  EditedMinMax,    // a plane's maximum in the info file is not its pixels'
  MissingHeader,
  HeaderRange,  // the header's glmax is not the planes' largest maximum
  BadTiming,    // a frame of duration 0
};

using kest::test::Outcome;

// One byte per pixel, rows from the top without padding: pixel x of row y is at y * width + x.
struct Gray {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

class Kestio : public kest::test::TempDirTest {
 protected:
  std::string device_ = "scanner1";
  bool decay_ = true;  // a decay section in the info file

  std::string scan() const { return path("scan"); }
  std::string file(const std::string& extension) const { return path("scan." + extension); }

  void writeScan(Damage damage = Damage::None) {
    KEST_CONS* cons = KestConsigne(
        KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, kDimX, KEST_CONS_DIMY,
        kDimY, KEST_CONS_PLANE, kPlanes, KEST_CONS_FRAME, kFrames, KEST_CONS_VOXX, 2.0,
        KEST_CONS_VOXY, 2.5, KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, 3, KEST_CONS_END);
    ASSERT_NE(cons, nullptr);
    KEST* kp = KestOpen(scan().c_str(), cons);
    ASSERT_NE(kp, nullptr);
    S_DATA* sd = kp->sdata;
    std::snprintf(sd->device, sizeof sd->device, "%s", device_.c_str());
    if (decay_) {
      SetIsoHalf(sd, 6586.2F);
      SetIsoDecay(sd, 0.5F);
    }
    for (int f = 0; f < kFrames; ++f) {
      SetTimeStart(sd, f, 60000 * f);
      SetTimeDura(sd, f, 60000);
      for (int p = 0; p < kPlanes; ++p) {
        std::vector<float> plane(kValues);
        for (int i = 0; i < kValues; ++i) plane[i] = written(p, f, i);
        ASSERT_EQ(KestWrite(plane.data(), p, f, kp), kValues);
      }
    }
    if (damage == Damage::EditedMinMax) SetMaxPl(sd, 0, 0, GetMaxPl(sd, 0, 0) - 1);
    if (damage == Damage::BadTiming) SetTimeDura(sd, 1, 0);
    ASSERT_EQ(KestClose(kp), 0);
    damageFiles(damage);
  }

  void damageFiles(Damage damage) {
    namespace fs = std::filesystem;
    switch (damage) {
      case Damage::TruncatedImage:
        fs::resize_file(file("kimg"), fs::file_size(file("kimg")) - 1);
        break;
      case Damage::LongerImage:
        fs::resize_file(file("kimg"), fs::file_size(file("kimg")) + 10);
        break;
      case Damage::LongerByAPlane:
        fs::resize_file(file("kimg"), fs::file_size(file("kimg")) + kValues * 2);
        break;
      case Damage::InfoCounts: {
        std::string info = readFile("scan.kinfo");
        const auto at = info.find("\n2 3\n");
        ASSERT_NE(at, std::string::npos);
        writeFile("scan.kinfo", info.replace(at, 5, "\n1 3\n"));
        break;
      }
      case Damage::MissingHeader: fs::remove(file("khdr")); break;
      case Damage::HeaderRange: {
        dsr header{};
        ASSERT_EQ(XdrRead(&header, kest::test::File(std::fopen(file("khdr").c_str(), "rb")).get()),
                  1);
        header.dime.glmax -= 1;
        kest::test::File out(std::fopen(file("khdr").c_str(), "wb"));
        ASSERT_EQ(XdrWrite(&header, out.get()), 1);
        break;
      }
      default: break;
    }
  }

  // Value has to fit type, which the compiler cannot check: float for KESTim_FLOAT32, std::int16_t
  // for the stored and common forms. KestRead fills the buffer as type says.
  template <typename Value>
  std::vector<Value> readBack(int type, int p, int f) {
    KEST* kp = KestOpen(scan().c_str(),
                        KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END));
    std::vector<Value> values(kValues);
    EXPECT_NE(kp, nullptr);
    // A failed open is already recorded by the EXPECT. Returning zeros here avoids reading through
    // a null handle, and the function returns a value, so an ASSERT cannot be used.
    if (kp == nullptr) return values;
    EXPECT_EQ(KestRead(values.data(), p, f, kp), kValues);
    KestClose(kp);
    return values;
  }

  // The tool with the given arguments; its standard output and error go through files.
  Outcome kestio(std::vector<std::string> args) {
    // args is the function's own copy. runProgram leaves the files stdout and stderr in dir_,
    // which tests listing the directory have to expect.
    args.insert(args.begin(), KESTIO_TOOL);
    return kest::test::runProgram(std::move(args), dir_);
  }

  // Gives nothing when the file cannot be opened or is not a whole PNG, so a test that asserts the
  // result also shows that the image was complete.
  std::optional<Gray> decodePng(const std::string& name) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, name.c_str()) == 0) return std::nullopt;
    // Set between the two libpng calls: the read converts to this format, and PNG_IMAGE_SIZE below
    // computes the buffer from it, one byte per pixel.
    image.format = PNG_FORMAT_GRAY;
    Gray gray{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
    if (png_image_finish_read(&image, nullptr, gray.pixels.data(), 0, nullptr) == 0) {
      png_image_free(&image);
      return std::nullopt;
    }
    return gray;
  }
};

// A final newline adds no empty line, but blank lines in between count: "a\n\nb\n" gives three.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fragment has to lie within a single line. Text spread over two lines is not found.
bool hasLine(const std::string& text, const std::string& fragment) {
  const auto all = lines(text);
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

TEST_F(Kestio, InfoJsonAgreesWithWhatWasWritten) {
  writeScan();
  const Outcome run = kestio({"info", "--json", "--planes", scan()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto info = nlohmann::json::parse(run.out);
  EXPECT_EQ(info["image"], file("kimg"));
  EXPECT_EQ(info["dims"], nlohmann::json({{"x", 4}, {"y", 3}, {"planes", 3}, {"frames", 2}}));
  // The fourth size is the one writeScan() does not set, and it is reported as 0.
  EXPECT_EQ(info["voxel"], nlohmann::json({2.0, 2.5, 3.375, 0.0}));
  EXPECT_EQ(info["device"], "scanner1");
  EXPECT_EQ(info["byte_order"], machine() == 2 ? "little-endian" : "big-endian");
  // Read back as float, since 6586.2F is not the double 6586.2. The decimal text only has to
  // return the same float.
  EXPECT_EQ(info["half_life_s"].get<float>(), 6586.2F);
  EXPECT_EQ(info["decay"].get<float>(), 0.5F);
  EXPECT_EQ(info["calibration"], nlohmann::json({{"code", 3}, {"unit", "Bq/cc"}}));
  ASSERT_EQ(info["frames"].size(), 2U);
  for (int f = 0; f < kFrames; ++f) {
    const auto& frame = info["frames"][f];
    EXPECT_EQ(frame["frame"], f);
    EXPECT_EQ(frame["start_ms"], 60000 * f);
    EXPECT_EQ(frame["duration_ms"], 60000);
    // The real range is that of the values the library reads back, close to those written.
    float low = INFINITY;
    // The reversed infinities make the first value read set both ends.
    float high = -INFINITY;
    for (int p = 0; p < kPlanes; ++p) {
      for (const float v : readBack<float>(KESTim_FLOAT32, p, f)) {
        low = std::min(low, v);
        high = std::max(high, v);
      }
    }
    EXPECT_EQ(frame["min"].get<float>(), low);
    EXPECT_EQ(frame["max"].get<float>(), high);
    // The written values were rounded to 16-bit steps, so the largest may be off by about one
    // step: for frame 0, 5005.5 / 32767 is about 0.153.
    EXPECT_NEAR(high, written(kHotPlane, f, kValues - 1), high / 32767);
  }
  ASSERT_EQ(info["planes"].size(), static_cast<std::size_t>(kPlanes * kFrames));
  // The list goes through the planes of frame 0 before those of frame 1, so the plane number alone
  // is the index here.
  const auto& hot = info["planes"][kHotPlane];  // frame 0 first
  EXPECT_EQ(hot["plane"], kHotPlane);
  EXPECT_EQ(hot["frame"], 0);
  // Each plane is scaled so that its maximum lands at the top of the 16-bit range. 32766 leaves
  // room for rounding by one.
  EXPECT_GE(hot["stored_max"].get<int>(), 32766);
  const auto stored = readBack<std::int16_t>(KESTim_INT16_STORED, kHotPlane, 0);
  EXPECT_EQ(hot["stored_min"], *std::min_element(stored.begin(), stored.end()));
  EXPECT_EQ(hot["stored_max"], *std::max_element(stored.begin(), stored.end()));
  EXPECT_EQ(hot["offset"], 0.0);
  // The factor is the plane's maximum over 32767, 5005.5 / 32767 or about 0.1528, as the offset is
  // 0.
  EXPECT_NEAR(hot["factor"].get<double>(), written(kHotPlane, 0, kValues - 1) / 32767.0, 1e-6);
}

TEST_F(Kestio, InfoJsonTakesADeviceNameThatIsNotUtf8) {
  // The escape ends before r, which is no hex digit. In UTF-8 the byte e9 would have to be
  // followed by continuation bytes, so it is invalid here and comes out as the replacement
  // character.
  device_ = "cam\xe9ra";  // Latin-1
  writeScan();
  const Outcome run = kestio({"info", "--json", scan()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["device"], "cam\xef\xbf\xbdra");  // U+FFFD
}

TEST_F(Kestio, InfoTextShowsTheSetAndPlanesOnRequest) {
  writeScan();
  const Outcome run = kestio({"info", scan() + ".khdr"});  // any file of the set names it
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(hasLine(run.out, "4 x 3 pixels, 3 planes, 2 frames")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "2 x 2.5 x 3.375")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "6586.2 s (decay 0.5)")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Bq/cc")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "60000")) << run.out;
  EXPECT_EQ(run.err, "");

  const Outcome withPlanes = kestio({"info", "--planes", scan()});
  ASSERT_EQ(withPlanes.status, 0) << withPlanes.err;
  // With 3 planes in 2 frames that is 2 + 6 = 8 lines more than without the option.
  EXPECT_EQ(lines(withPlanes.out).size(), lines(run.out).size() + 2 + kPlanes * kFrames)
      << withPlanes.out;  // a blank line, a heading and one line per plane
}

TEST_F(Kestio, CheckPassesAGoodSet) {
  writeScan();
  const Outcome text = kestio({"check", scan()});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  // The whole output is compared, so a good set gives one line and no remarks.
  EXPECT_EQ(text.out, file("kimg") + ": OK\n");
  const Outcome json = kestio({"check", "--json", scan()});
  EXPECT_EQ(json.status, 0);
  const auto result = nlohmann::json::parse(json.out);
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["problems"].empty());
  // An empty not_checked shows that the OK does not rest on checks left out.
  EXPECT_TRUE(result["not_checked"].empty());
}

struct DamageCase {
  const char* name;
  Damage damage;
  const char* kind;      // the one problem found
  const char* fragment;  // what its line names
};

// A suite of its own, so the damaged sets run as parameters while the helpers stay those of
// Kestio.
class KestioDamage : public Kestio, public testing::WithParamInterface<DamageCase> {};

// Asks for the same finding in both forms: the text output must hold the fragment and count one
// problem, the JSON must hold one entry whose kind and message match.
TEST_P(KestioDamage, CheckNamesTheOneProblem) {
  writeScan(GetParam().damage);
  const Outcome text = kestio({"check", scan()});
  // Status 1 means that the check ran and found problems. Status 2 is for a run that could not do
  // its work, as for a set without files.
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_TRUE(hasLine(text.out, GetParam().fragment)) << text.out;
  EXPECT_TRUE(hasLine(text.out, ": 1 problem")) << text.out;

  const Outcome json = kestio({"check", "--json", scan()});
  EXPECT_EQ(json.status, 1);
  const auto result = nlohmann::json::parse(json.out);
  EXPECT_EQ(result["ok"], false);
  // An ASSERT, because the lines below index the first entry. It also holds the damage to a single
  // problem, so one fault may not be reported under two kinds.
  ASSERT_EQ(result["problems"].size(), 1U) << json.out;
  EXPECT_EQ(result["problems"][0]["kind"], GetParam().kind);
  EXPECT_NE(result["problems"][0]["message"].get<std::string>().find(GetParam().fragment),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    tools, KestioDamage,
    testing::Values(
        DamageCase{"TruncatedImage", Damage::TruncatedImage, "image-short",
                   "planes missing from plane 2 of frame 1 on"},
        DamageCase{"LongerImage", Damage::LongerImage, "image-long", "10 bytes beyond"},
        // A whole plane too many is still the one problem: no plane of its own is read.
        DamageCase{"LongerByAPlane", Damage::LongerByAPlane, "image-long",
                   "24 bytes beyond the 6 planes"},
        DamageCase{"InfoCounts", Damage::InfoCounts, "counts", "scan.kinfo: 1 frames of 3 planes"},
        DamageCase{"EditedMinMax", Damage::EditedMinMax, "minmax", "plane 0 of frame 0"},
        DamageCase{"MissingHeader", Damage::MissingHeader, "missing", "scan.khdr: missing"},
        DamageCase{"HeaderRange", Damage::HeaderRange, "glminmax", "glmax"},
        DamageCase{"BadTiming", Damage::BadTiming, "timing", "frame 1: duration 0 ms"}),
    kest::test::caseName);

// check reads the planes into several buffers in turn: over more planes than it has buffers,
// each plane's pixels are still set against that plane's own range, and the planes whose range
// was edited are named in file order, each once.
TEST_F(Kestio, CheckSetsEveryPlaneAgainstItsOwnRange) {
  // Planes are numbered in file order by k = p + 10 f, which k % 10 and k / 10 take apart again: k
  // = 17 is plane 7 of frame 1.
  constexpr int kManyPlanes = 10;
  constexpr int kManyFrames = 2;
  KEST* kp = KestOpen(scan().c_str(),
                      KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                   KEST_CONS_DIMX, kDimX, KEST_CONS_DIMY, kDimY, KEST_CONS_PLANE,
                                   kManyPlanes, KEST_CONS_FRAME, kManyFrames, KEST_CONS_END));
  ASSERT_NE(kp, nullptr);
  // Plane k holds 100 k to 100 k + 11. The ranges do not overlap, so a plane set against the range
  // of another would be reported. The largest value, 1911, fits 16 bits.
  for (int k = 0; k < kManyPlanes * kManyFrames; ++k) {
    std::vector<std::int16_t> plane(kValues);
    for (int i = 0; i < kValues; ++i) plane[i] = static_cast<std::int16_t>(100 * k + i);
    ASSERT_EQ(KestWrite(plane.data(), k % kManyPlanes, k / kManyPlanes, kp), kValues);
  }
  const int edited[] = {0, 7, 8, 9, 17};  // across the turns of the buffers
  for (const int k : edited) {
    // Raises the recorded maximum to a value no pixel of the plane holds. It comes after all
    // planes are written and before the close, so the info file receives it.
    SetMaxPl(kp->sdata, k % kManyPlanes, k / kManyPlanes,
             GetMaxPl(kp->sdata, k % kManyPlanes, k / kManyPlanes) + 1);
  }
  ASSERT_EQ(KestClose(kp), 0);

  const Outcome json = kestio({"check", "--json", scan()});
  EXPECT_EQ(json.status, 1) << json.out << json.err;
  const auto result = nlohmann::json::parse(json.out);
  std::vector<std::string> found;
  for (const auto& problem : result["problems"]) {
    // Problems with the header's overall range are left out, as this test compares only those of
    // single planes.
    if (problem["kind"] != "glminmax") found.push_back(problem["message"].get<std::string>());
  }
  std::vector<std::string> expected;
  for (const int k : edited) {
    const int p = k % kManyPlanes;
    const int f = k / kManyPlanes;
    const int low = 100 * k;
    const int high = low + kValues - 1;
    // For k = 17 the info file gives 1700 .. 1712 while the pixels hold 1700 .. 1711, and the line
    // names plane 7 of frame 1.
    expected.push_back("plane " + std::to_string(p) + " of frame " + std::to_string(f) + ": " +
                       file("kinfo") + " gives the stored range " + std::to_string(low) + " .. " +
                       std::to_string(high + 1) + ", the pixels hold " + std::to_string(low) +
                       " .. " + std::to_string(high));
  }
  // Comparing the vectors checks order and number as well, so a plane that is missing, repeated or
  // out of turn fails.
  EXPECT_EQ(found, expected) << json.out;
}

// A header declaring 32767 planes x 4095 frames beside a few bytes of info file: check refuses
// it from the file sizes, before sizing a record of 2 GiB by the header.
TEST_F(Kestio, CheckRefusesCountsTheInfoFileCannotHold) {
  writeScan();
  dsr header{};
  ASSERT_EQ(XdrRead(&header, kest::test::File(std::fopen(file("khdr").c_str(), "rb")).get()), 1);
  // 32767 is the largest value of the 16-bit field. Together the two counts declare 134,180,865
  // planes.
  header.dime.dim[3] = 32767;
  header.dime.dim[4] = 4095;
  {
    // The inner block closes the stream, so the new header is on disk before the tool reads it.
    kest::test::File out(std::fopen(file("khdr").c_str(), "wb"));
    ASSERT_EQ(XdrWrite(&header, out.get()), 1);
  }
  writeFile("scan.kinfo", "##KestInfo\nscanner1\n32767 4095\n##EndKestInfo\n");
  const Outcome text = kestio({"check", scan()});
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_TRUE(hasLine(text.out, "too short for the header's 32767 planes x 4095 frames"))
      << text.out;
}

TEST_F(Kestio, MosaicTilesTheFrameWithTheHottestPlaneBrightest) {
  writeScan();
  const std::string png = path("frame1.png");
  const Outcome run = kestio({"mosaic", scan(), "--frame", "1", "--no-labels", "-o", png});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto gray = decodePng(png);
  ASSERT_TRUE(gray);
  ASSERT_EQ(gray->width, 2U * kDimX);  // 3 planes in 2 x 2 tiles
  ASSERT_EQ(gray->height, 2U * kDimY);
  std::vector<double> mean(4, 0.0);
  for (unsigned y = 0; y < gray->height; ++y) {
    for (unsigned x = 0; x < gray->width; ++x) {
      mean[(y / kDimY) * 2 + x / kDimX] += gray->pixels[y * gray->width + x] / double{kValues};
    }
  }
  EXPECT_EQ(std::max_element(mean.begin(), mean.end()) - mean.begin(), kHotPlane);
  EXPECT_EQ(mean[3], 0.0);  // the tile without a plane stays black
  // Row 0 at the bottom of its tile: the frame's minimum, pixel 0 of plane 0, is black at the
  // bottom left, its maximum, the last pixel of the hot plane, white at its tile's top right.
  EXPECT_EQ(gray->pixels[(kDimY - 1) * gray->width], 0);
  EXPECT_EQ(gray->pixels[2 * kDimX - 1], 255);

  // A window below the cold planes shows them white as well.
  ASSERT_EQ(kestio({"mosaic", scan(), "--frame", "1", "--no-labels", "-o", png, "--window", "0:1",
                    "--force"})
                .status,
            0);
  const auto clipped = decodePng(png);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->pixels[(kDimY - 1) * gray->width], 255);

  // -o -: the same PNG on the standard output, and the summary line on stderr instead.
  const Outcome piped =
      kestio({"mosaic", scan(), "--frame", "1", "--no-labels", "-o", "-", "--window", "0:1"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, readFile("frame1.png"));
  EXPECT_TRUE(hasLine(piped.err, "kestio mosaic: -: frame 1, 3 planes in 2 x 2 tiles"))
      << piped.err;

  // A set stored transverse flipped (y towards posterior): row 0 at the top, anterior still up.
  {
    dsr header{};
    ASSERT_EQ(XdrRead(&header, kest::test::File(std::fopen(file("khdr").c_str(), "rb")).get()), 1);
    header.hist.orient = 3;
    kest::test::File out(std::fopen(file("khdr").c_str(), "wb"));
    ASSERT_EQ(XdrWrite(&header, out.get()), 1);
  }
  ASSERT_EQ(kestio({"mosaic", scan(), "--frame", "1", "--no-labels", "-o", png, "--force"}).status,
            0);
  const auto flipped = decodePng(png);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->pixels[0], 0);  // pixel 0 of plane 0 at the top left
  EXPECT_EQ(flipped->pixels[2 * kDimX - 1 + (kDimY - 1) * flipped->width], 255);
}

// libpng's own writer removes a file it could not finish; the mosaic is staged instead, and
// an earlier PNG is replaced only with --force and only by a complete one.
TEST_F(Kestio, MosaicKeepsAnEarlierPngUnlessReplacedWhole) {
  // In bytes. It applies to the files the tool writes and to the stdout and stderr files of the
  // run alike, hence the need for room for the error line.
  constexpr std::uintmax_t kLimit = 120;
  writeScan();
  writeFile("out.png", "earlier");
  const Outcome refused = kestio({"mosaic", scan(), "-o", path("out.png")});
  // Without --force the file must be left alone. That its text is still there is checked after the
  // next failure, for both runs at once.
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(hasLine(
      refused.err, "kestio mosaic: " + path("out.png") + " is there already (--force replaces it)"))
      << refused.err;
  {
    // Less than the PNG (asserted below), more than the one line on stderr, itself a file.
    const kest::test::FileSizeLimit limit(kLimit);
    // The tool inherits the limit and the ignored signal, so its write fails with an error it can
    // report instead of the process being killed.
    const Outcome failed =
        kestio({"mosaic", scan(), "-o", path("out.png"), "--force", "--zoom", "16"});
    EXPECT_EQ(failed.status, 2);
    EXPECT_TRUE(hasLine(failed.err, "kestio mosaic: cannot write " + path("out.png")))
        << failed.err;
  }
  EXPECT_EQ(readFile("out.png"), "earlier");
  // A staging file or directory left by the failed run would show up here. stdout and stderr
  // belong to runProgram.
  EXPECT_EQ(kest::test::entriesOf(dir_), (std::set<std::string>{"out.png", "scan.kimg", "scan.khdr",
                                                                "scan.kinfo", "stdout", "stderr"}));
  // The same command as the failed one, now that the limit is gone with its block, so the limit
  // alone accounts for the difference.
  const Outcome forced =
      kestio({"mosaic", scan(), "-o", path("out.png"), "--force", "--zoom", "16"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(decodePng(path("out.png")));
  // Proves that the PNG does not fit the limit, without which the failure above would have had
  // another cause.
  EXPECT_GT(std::filesystem::file_size(path("out.png")), kLimit);
}

TEST_F(Kestio, DumpGivesThePlaneAsTheLibraryReadsIt) {
  writeScan();
  // What dump should print is taken from the library's own reading in each of the three forms, so
  // the test does not repeat the scaling.
  const auto stored = readBack<std::int16_t>(KESTim_INT16_STORED, 2, 1);
  const auto real = readBack<float>(KESTim_FLOAT32, 2, 1);
  const auto common = readBack<std::int16_t>(KESTim_INT16_COMMON, 2, 1);
  struct Form {
    const char* as;
    std::vector<double> expected;
  };
  // 16-bit integers and floats both convert to double without loss, so one comparison serves the
  // three forms.
  const Form forms[] = {{"stored", {stored.begin(), stored.end()}},
                        {"float", {real.begin(), real.end()}},
                        {"common", {common.begin(), common.end()}}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.as);
    const Outcome run = kestio({"dump", scan(), "--plane", "2", "--frame", "1", "--as", form.as});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kDimY));
    std::vector<double> values;
    for (const auto& row : rows) {
      std::istringstream in(row);
      int count = 0;
      // Parsed as float and then widened. Parsing straight to double would give the nearest double
      // to the decimal text, which in general is not the float's own value.
      for (std::string word; in >> word; ++count)
        values.push_back(std::strtof(word.c_str(), nullptr));
      EXPECT_EQ(count, kDimX) << row;
    }
    // The rows are joined in the order printed, so the first line has to be row 0 of the plane.
    EXPECT_EQ(values, form.expected);
  }
  // Two runs compared with each other: leaving out --as has to mean float.
  EXPECT_EQ(kestio({"dump", scan(), "--plane", "2", "--frame", "1"}).out,
            kestio({"dump", scan(), "--plane", "2", "--frame", "1", "--as", "float"}).out);
}

// A full disk under the standard output is a failure, said on stderr: never a silent 0.
TEST_F(Kestio, AFailedStandardOutputFails) {
  writeScan();
  const std::vector<std::string> commands[] = {{"dump", scan(), "--plane", "0", "--frame", "0"},
                                               {"info", "--planes", scan()},
                                               {"info", "--json", "--planes", scan()},
                                               {"check", scan()},
                                               {"mosaic", scan(), "-o", "-"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    // exec puts the tool in the shell's place, so the status is the tool's own. The arguments are
    // joined with blanks and without quotes, so they must hold no character special to the shell.
    std::string line = "exec " KESTIO_TOOL;
    for (const auto& a : args) line += " " + a;
    // The shell's redirection takes over from the stdout file of runProgram, while the standard
    // error is still caught. Writes to /dev/full fail as on a full disk.
    const Outcome run = kest::test::runProgram({"/bin/sh", "-c", line + " >/dev/full"}, dir_);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(hasLine(
        run.err,
        "kestio " + args.front() + ": cannot write the standard output (No space left on device)"))
        << run.err;
  }
}

// A FIFO in place of a file would block for ever: every subcommand refuses it at once.
TEST_F(Kestio, ANonRegularFileIsRefused) {
  writeScan();
  namespace fs = std::filesystem;
  // The header and the info file are good copies, so the FIFO in place of the image is the one
  // thing to refuse.
  fs::copy_file(file("khdr"), path("fifo.khdr"));
  fs::copy_file(file("kinfo"), path("fifo.kinfo"));
  // Opening a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo(path("fifo.kimg").c_str(), 0600), 0);
  const std::string fifo = path("fifo");
  const std::vector<std::string> commands[] = {{"info", fifo},
                                               {"dump", fifo, "--plane", "0", "--frame", "0"},
                                               {"mosaic", fifo, "-o", path("out.png")},
                                               {"to-nifti", fifo, path("out.nii")},
                                               {"stats", fifo}};
  for (auto args : commands) {
    SCOPED_TRACE(args.front());
    // One string of three words, which the shell splits again. If the time runs out, timeout exits
    // with 124 and the check for 2 fails.
    args.insert(args.begin(), "timeout 20 " KESTIO_TOOL);  // a hang fails, and ends
    std::string line;
    for (const auto& a : args) line += a + " ";
    const Outcome run = kest::test::runProgram({"/bin/sh", "-c", line}, dir_);
    EXPECT_EQ(run.status, 2);
    // After the insertion the subcommand has moved from args[0] to args[1].
    EXPECT_TRUE(hasLine(run.err, "kestio " + args[1] + ": " + fifo + ".kimg: not a regular file"))
        << run.err;
  }
}

TEST_F(Kestio, SeveralSetsAreReportedInTurnWithTheWorstStatus) {
  writeScan();
  namespace fs = std::filesystem;
  for (const char* e : {"kimg", "khdr", "kinfo"}) {
    fs::copy_file(file(e), path(std::string("long.") + e));
  }
  fs::resize_file(path("long.kimg"), fs::file_size(path("long.kimg")) + 10);

  const Outcome info = kestio({"info", "--json", scan(), path("long")});
  EXPECT_EQ(info.status, 0) << info.err;
  const auto both = nlohmann::json::parse(info.out);
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[1]["image"], path("long.kimg"));
  EXPECT_EQ(both[1]["voxel_units"], nlohmann::json({"mm", "mm", "mm", "s"}));

  const Outcome check = kestio({"check", scan(), path("long")});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(hasLine(check.out, file("kimg") + ": OK")) << check.out;
  EXPECT_TRUE(hasLine(check.out, path("long.kimg") + ": 1 problem")) << check.out;
  // The worst status whatever the order: a good set after a bad one does not clear it.
  const Outcome badFirst = kestio({"check", path("long"), scan()});
  EXPECT_EQ(badFirst.status, 1);
  EXPECT_TRUE(hasLine(badFirst.out, file("kimg") + ": OK")) << badFirst.out;

  // A set of which no file is there: status 2, and still an answer in JSON.
  const Outcome missing = kestio({"check", "--json", scan(), path("nowhere")});
  EXPECT_EQ(missing.status, 2);
  const auto answers = nlohmann::json::parse(missing.out);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_EQ(answers[1]["problems"][0]["kind"], "missing");
  EXPECT_TRUE(hasLine(missing.err,
                      "kestio check: " + path("nowhere.kimg") + ": no file of the set is there"))
      << missing.err;
}

// info says why a set cannot be opened in the words check uses, never in the library's own.
TEST_F(Kestio, InfoSaysWhyASetCannotBeOpened) {
  const struct {
    Damage damage;
    const char* fragment;
  } cases[] = {{Damage::InfoCounts, "scan.kinfo: 1 frames of 3 planes, the header 2 frames"},
               {Damage::MissingHeader, "scan.khdr: missing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    // Each turn writes the whole set afresh over that of the turn before, so a damage does not
    // carry over to the next.
    writeScan(c.damage);
    const Outcome run = kestio({"info", scan()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(lines(run.err).size(), 1U) << run.err;
    // path("") gives the directory with a slash at its end, so the fragment can begin with the
    // bare file name.
    EXPECT_TRUE(hasLine(run.err, std::string("kestio info: ") + path("") + c.fragment)) << run.err;
  }
  writeScan();
  // The header and image stay good, so only the info file can be named as the reason.
  writeFile("scan.kinfo", "not an info file\n");
  const Outcome run = kestio({"info", scan()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "kestio info: " + file("kinfo") + ": cannot be read as an info file\n");
}

// An interrupted writer exits 128 + the signal's number and leaves nothing of its outputs.
TEST_F(Kestio, AnInterruptedMosaicLeavesNothing) {
  // The 64 planes take 8 x 8 tiles: 8 * 128 * 16 = 16384 pixels on each side. The run has to last
  // long enough for the signal to arrive while it is writing.
  constexpr int kSide = 128;
  constexpr int kBigPlanes = 64;  // zoomed 16 times: 16384 x 16384 pixels, seconds of encoding
  KEST* kp = KestOpen(path("big").c_str(),
                      KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                   KEST_CONS_DIMX, kSide, KEST_CONS_DIMY, kSide, KEST_CONS_PLANE,
                                   kBigPlanes, KEST_CONS_FRAME, 1, KEST_CONS_END));
  ASSERT_NE(kp, nullptr);
  std::vector<float> plane(kSide * kSide);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i % 977);
  for (int p = 0; p < kBigPlanes; ++p) ASSERT_EQ(KestWrite(plane.data(), p, 0, kp), kSide * kSide);
  ASSERT_EQ(KestClose(kp), 0);
  writeFile("out.png", "earlier");
  // Taken before the tool starts and compared again at the end, so anything left behind counts as
  // a difference.
  const auto before = kest::test::entriesOf(dir_);

  std::vector<std::string> args{KESTIO_TOOL,     "mosaic", path("big"), "-o",
                                path("out.png"), "--zoom", "16",        "--force"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Started directly because runProgram would wait for the end, and because its Outcome gives 128
  // + 2 for a process killed by the signal too. It would also add two files to the directory.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  bool staged = false;
  // Up to 20000 waits of half a millisecond, at least 10 seconds in all, after which staged stays
  // false and the test fails below.
  for (int i = 0; i < 20000 && !staged; ++i) {  // until the staging directory is there
    for (const auto& name : kest::test::entriesOf(dir_)) staged |= name.starts_with(".kestio-");
    if (!staged) usleep(500);
  }
  kill(pid, SIGINT);
  int status = 0;
  // The child is collected before any assertion on staged, so a test that fails there leaves no
  // process running.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(staged) << "the mosaic ended before it could be interrupted";
  // The tool has to catch the signal, clean up and exit by itself. Ended by the signal, it would
  // not count as exited. 130 is 128 + 2, the number of SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(kest::test::entriesOf(dir_), before);
  // The listing compares names only, so the earlier content is checked on its own.
  EXPECT_EQ(readFile("out.png"), "earlier");
}

// A set without a decay section states none: JSON null and "not stated", as the package's None.
TEST_F(Kestio, InfoOfASetWithoutDecaySaysNone) {
  decay_ = false;
  writeScan();
  const Outcome json = kestio({"info", "--json", scan()});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto info = nlohmann::json::parse(json.out);
  EXPECT_TRUE(info["half_life_s"].is_null()) << json.out;
  EXPECT_TRUE(info["decay"].is_null()) << json.out;
  const Outcome text = kestio({"info", scan()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\nhalf-life +not stated\n"))) << text.out;
}

// The ".kimg" rule on the last path component only, as KestOpen applies it: a set in a
// directory named study.kimg.d is found, read and written where the library puts it.
TEST_F(Kestio, NamesAreTheLibrarysInADirectoryNamedLikeASet) {
  writeScan();
  std::filesystem::create_directory(path("study.kimg.d"));
  for (const char* ext : {".kimg", ".khdr", ".kinfo"}) {
    std::filesystem::copy_file(scan() + ext, path("study.kimg.d/scan") + ext);
  }
  for (const std::string name : {"study.kimg.d/scan", "study.kimg.d/scan.kinfo"}) {
    const Outcome run = kestio({"info", "--json", path(name)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["image"], path("study.kimg.d/scan.kimg"));
  }
  ASSERT_EQ(kestio({"to-nifti", path("study.kimg.d/scan"), path("study.kimg.d/s.nii")}).status, 0);
  const Outcome back =
      kestio({"from-nifti", path("study.kimg.d/s.nii"), path("study.kimg.d/copy")});
  ASSERT_EQ(back.status, 0) << back.err;
  for (const char* ext : {".kimg", ".khdr", ".kinfo"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path("study.kimg.d/copy") + ext)) << ext;
  }
  EXPECT_EQ(kestio({"check", path("study.kimg.d/copy")}).status, 0);
}

// Whatever a subcommand meets in a damaged set, it says it in the tool's words: no line of the
// library's own (its function names, its French) reaches the user.
TEST_F(Kestio, NoSubcommandPrintsTheLibrarysOwnLines) {
  const std::vector<std::vector<std::string>> commands{
      {"info", "SCAN"},
      {"info", "--planes", "--json", "SCAN"},
      {"check", "SCAN"},
      {"dump", "SCAN", "--plane", "2", "--frame", "1"},
      {"mosaic", "SCAN", "--frame", "1", "-o", "OUT.png", "--force"},
      {"stats", "SCAN"},
      {"to-nifti", "SCAN", "OUT.nii", "--force"},
      {"to-bids", "SCAN", "OUT", "--sub", "01", "--force"},
      {"average", "SCAN", "OUT.avg", "--force"},
      {"frames", "SCAN", "OUT.frames", "--frames", "0:1", "--force"},
      {"decay", "SCAN", "OUT.decay", "--to", "none", "--force"},
      {"suv", "SCAN", "OUT.suv", "--weight", "70", "--dose", "300", "--injection", "10:00:00",
       "--force"},
  };
  const auto edits = {
      std::pair<const char*, std::string>{"first line", "kinfo"},
      std::pair<const char*, std::string>{"image cut", "kimg"},
  };
  for (const auto& [what, file] : edits) {
    writeScan();
    if (file == "kinfo") {
      std::string info = readFile("scan.kinfo");
      writeFile("scan.kinfo", info.replace(0, 2, "#"));
    } else {
      std::filesystem::resize_file(this->file("kimg"), 2 * kValues * 4 + 3);
    }
    for (auto args : commands) {
      for (auto& a : args) {
        if (a == "SCAN") a = scan();
        if (a.starts_with("OUT")) a = path(a);
      }
      SCOPED_TRACE(std::string(what) + ": " + args[0]);
      const Outcome run = kestio(args);
      for (const char* raw : {"Kest", "SData", "fichier", "Erreur", "Normalizing", "SGive"}) {
        EXPECT_EQ((run.out + run.err).find(raw), std::string::npos) << run.out << run.err;
      }
    }
  }
}

// A set of one plane holding the given stored values (factor 1, offset 0), its orientation
// code recorded.
void writeStoredPlane(const std::string& name, int dimX, int dimY,
                      const std::vector<std::int16_t>& values, int orient) {
  KEST* kp = KestOpen(name.c_str(),
                      KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                   KEST_CONS_DIMX, dimX, KEST_CONS_DIMY, dimY, KEST_CONS_PLANE, 1,
                                   KEST_CONS_FRAME, 1, KEST_CONS_CALIB, 3, KEST_CONS_END));
  ASSERT_NE(kp, nullptr);
  ASSERT_EQ(KestWrite(values.data(), 0, 0, kp), dimX * dimY);
  SetCalib(kp->sdata, 0, 0, 1.0F);
  SetOffset(kp->sdata, 0, 0, 0.0F);
  kp->ana_db->hist.orient = static_cast<char>(orient);
  ASSERT_EQ(KestClose(kp), 0);
}

// The default window's top is the upper edge of the histogram bin (1/65536 of the range) that
// holds the 99.5th percentile: of 0 .. 999, the 995th value, 994, in bin 65207.
TEST_F(Kestio, MosaicWindowEndsAtThePercentilesBinEdge) {
  std::vector<std::int16_t> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i);
  writeStoredPlane(path("ramp"), 40, 25, values, 0);
  const Outcome run =
      kestio({"mosaic", path("ramp"), "-o", path("ramp.png"), "--window", "0:99.5%"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto top = static_cast<float>(0.0 + 65208 / (65536 / 999.0));
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, top).ptr;
  EXPECT_TRUE(hasLine(run.out, "window 0 .. " + std::string(text, end) + " (")) << run.out;
}

// Each tile shows anterior or superior up: row 0 of a transverse unflipped (LAS) plane is drawn
// at the bottom, of a coronal flipped (LIA) one at the top.
TEST_F(Kestio, MosaicDrawsRowZeroWhereTheOrientationPutsIt) {
  constexpr int kSide = 4;
  std::vector<std::int16_t> values(kSide * kSide, 0);
  for (int x = 0; x < kSide; ++x) values[static_cast<std::size_t>(x)] = 100;  // row 0 bright
  for (const auto& [code, rowZeroAtTop] : {std::pair{0, false}, std::pair{4, true}}) {
    SCOPED_TRACE(code);
    writeStoredPlane(path("o"), kSide, kSide, values, code);
    const Outcome run =
        kestio({"mosaic", path("o"), "--no-labels", "-o", path("o.png"), "--force"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto png = decodePng(path("o.png"));
    ASSERT_TRUE(png);
    ASSERT_EQ(png->height, static_cast<unsigned>(kSide));
    const unsigned char first = png->pixels[0];
    const unsigned char last = png->pixels[static_cast<std::size_t>(png->width) * (kSide - 1)];
    EXPECT_EQ(first, rowZeroAtTop ? 255 : 0);
    EXPECT_EQ(last, rowZeroAtTop ? 0 : 255);
  }
}

// A symbolic link at an output is an output that is there: kept without --force, and with it
// replaced by the new file, the file it pointed to left as it was.
TEST_F(Kestio, ASymlinkAtAnOutputIsReplacedOnlyWithForce) {
  writeScan();
  writeFile("target.png", "the link's target");
  std::filesystem::create_symlink(path("target.png"), path("link.png"));
  const Outcome kept = kestio({"mosaic", scan(), "-o", path("link.png")});
  EXPECT_EQ(kept.status, 2);
  EXPECT_TRUE(hasLine(kept.err, "link.png is there already (--force replaces it)")) << kept.err;
  EXPECT_TRUE(std::filesystem::is_symlink(path("link.png")));
  const Outcome replaced = kestio({"mosaic", scan(), "-o", path("link.png"), "--force"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_FALSE(std::filesystem::is_symlink(path("link.png")));
  EXPECT_TRUE(decodePng(path("link.png")));
  EXPECT_EQ(readFile("target.png"), "the link's target");
}

struct UsageCase {
  const char* name;
  // SHORT stands for a copy of the good set whose image ends early. A placeholder is replaced only
  // where it is a whole argument.
  std::vector<std::string> args;  // SCAN and PNG stand for a good set and an output file
  int status;
  bool onStdout;         // where the fragment is looked for; stderr otherwise
  const char* fragment;  // in the first line that holds it
};

class KestioUsage : public Kestio, public testing::WithParamInterface<UsageCase> {};

// Each case gets a good set, even those that do not name it, and a run that ends with 2 must leave
// the standard output empty.
TEST_P(KestioUsage, ExitsAndSaysSo) {
  writeScan(Damage::None);
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args) {
    if (a == "SCAN") a = scan();
    if (a == "SHORT") a = path("short");
    if (a == "PNG") a = path("out.png");
  }
  // The short copy is made only for cases that name it. By now the placeholder has been replaced,
  // so the search is for its path.
  if (std::find(args.begin(), args.end(), path("short")) != args.end()) {
    std::filesystem::copy_file(file("kimg"), path("short.kimg"));
    std::filesystem::copy_file(file("khdr"), path("short.khdr"));
    std::filesystem::copy_file(file("kinfo"), path("short.kinfo"));
    // 96 bytes: the three planes of frame 0 and plane 0 of frame 1. Plane 1 of frame 1 is the
    // first one missing.
    std::filesystem::resize_file(path("short.kimg"), 2 * kValues * 4);  // four planes whole
  }
  const Outcome run = kestio(args);
  EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
  // The fragment is looked for in one stream only, so a message sent to the wrong one fails.
  EXPECT_TRUE(hasLine(GetParam().onStdout ? run.out : run.err, GetParam().fragment))
      << run.out << run.err;
  if (GetParam().status == 2) {
    EXPECT_EQ(run.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    tools, KestioUsage,
    testing::Values(
        UsageCase{"Version", {"--version"}, 0, true, "kestio " KESTIO_VERSION},
        UsageCase{"Help", {"--help"}, 0, true, "mosaic"},
        UsageCase{"InfoHelp", {"info", "--help"}, 0, true, "--planes"},
        UsageCase{"CheckHelp", {"check", "--help"}, 0, true, "--json"},
        UsageCase{"DumpHelp", {"dump", "--help"}, 0, true, "--as"},
        UsageCase{"MosaicHelp", {"mosaic", "--help"}, 0, true, "--window"},
        UsageCase{"NoSubcommand", {}, 2, false, "subcommand"},
        UsageCase{"UnknownSubcommand", {"frobnicate"}, 2, false, "unknown subcommand 'frobnicate'"},
        UsageCase{"NearSubcommand", {"chek", "SCAN"}, 2, false, "(did you mean check?)"},
        UsageCase{"NearOption",
                  {"info", "--plane", "SCAN"},
                  2,
                  false,
                  "kestio info: unknown option '--plane' (did you mean --planes?)"},
        UsageCase{"InfoWithoutScan", {"info"}, 2, false, "SCAN"},
        UsageCase{"InfoOfNothing", {"info", "nowhere"}, 2, false, "nowhere.kimg: missing"},
        UsageCase{"CheckOfNothing", {"check", "nowhere"}, 2, false, "no file of the set"},
        UsageCase{"DumpBadAs",
                  {"dump", "SCAN", "--plane", "0", "--frame", "0", "--as", "hex"},
                  2,
                  false,
                  "hex"},
        UsageCase{"DumpPlaneOutside",
                  {"dump", "SCAN", "--plane", "3", "--frame", "0"},
                  2,
                  false,
                  "plane 3 is not in 0 .. 2"},
        UsageCase{"DumpFrameOutside",
                  {"dump", "SCAN", "--plane", "0", "--frame", "-1"},
                  2,
                  false,
                  "frame -1 is not in 0 .. 1"},
        UsageCase{"DumpMissingPlane",
                  {"dump", "SHORT", "--plane", "1", "--frame", "1"},
                  2,
                  false,
                  "ends before plane 1 of frame 1"},
        UsageCase{
            "DumpLastWholePlane", {"dump", "SHORT", "--plane", "0", "--frame", "1"}, 0, true, " "},
        UsageCase{"MosaicBadWindow",
                  {"mosaic", "SCAN", "--frame", "0", "-o", "PNG", "--window", "5:1"},
                  2,
                  false,
                  "the first below the second"},
        UsageCase{"MosaicNegativeWindow",
                  {"mosaic", "SCAN", "--frame", "0", "-o", "PNG", "--window=-5:10"},
                  0,
                  true,
                  "window -5 .. 10"},
        UsageCase{"MosaicUnwritable",
                  {"mosaic", "SCAN", "--frame", "0", "-o", "/nonexistent/x.png"},
                  2,
                  false,
                  "cannot write in /nonexistent"}),
    kest::test::caseName);

}  // namespace
