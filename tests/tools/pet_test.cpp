// kestio stats, average, frames, decay and suv as a user runs them: curves against numpy on
// the same voxels for masks stored in any axis order, refusals of masks off the grid, and the
// derived sets against their formulas, each passing kestio check with its orientation kept.
#include "kestIO.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/file_set.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Outcome;

constexpr char kPython[] = "/usr/bin/python3";  // Debian's, with numpy and nibabel
constexpr double kHalfLife = 6586.2;
// The decay constant per second, about 1.0524e-4. Times passed to formula() must therefore be in
// seconds, while SetShape and Values hold milliseconds.
const double kLambda = std::log(2.0) / kHalfLife;

// A file set written from floats by the library.
struct SetShape {
  int dimX = 5, dimY = 4, planes = 3;
  // Each pair is a start and a duration, not an end: the second frame runs from 10 s to 40 s, the
  // third from 40 s to 100 s, and the last from 110 s to 410 s. The durations add up to 400 s.
  std::vector<std::pair<int, int>> frames{
      {0, 10000}, {10000, 30000}, {40000, 60000}, {110000, 300000}};  // ms; a gap before the last
  int calibUnit = 3;
  bool halfLife = true;
  // Takes plane, frame and index within the plane. Plane, frame and index each change the result,
  // so a copy from the wrong place shows. With the default shape the values run from 850 to 1478;
  // the tolerances that are a fraction of the expected value rely on them being above zero.
  std::function<float(int p, int f, int i)> value = [](int p, int f, int i) {
    return 1000.0F + 200.0F * static_cast<float>(p) - 50.0F * static_cast<float>(f) +
           13.0F * static_cast<float>(i % 7);
  };
};

// What read() returns for a whole set. Voxel i of plane p in frame f sits at (f * planes + p) *
// dimX * dimY + i in real and stored, and that plane's factor at f * planes + p. With the default
// 5 x 4 plane, dividing a voxel's index by 20 therefore gives the index of its factor.
struct Values {
  std::vector<float> real;    // plane after plane, frame after frame
  std::vector<float> factor;  // each plane's
  std::vector<std::int16_t> stored;
  std::vector<std::pair<int, int>> frames;
  int orient = 0;
  float origin[3] = {};
};

class KestioPet : public kest::test::TempDirTest {
 protected:
  // The list is taken by value, so putting the program in front leaves the caller's own list
  // unchanged and free for another run.
  Outcome kestio(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTIO_TOOL);
    return kest::test::runProgram(std::move(args), dir_);
  }

  // An ASSERT that fails in here returns from this helper only; the calling test carries on and
  // fails later on the set it lacks.
  void writeSet(const std::string& name, const SetShape& s = {}) const {
    KEST_CONS* cons =
        KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, s.dimX,
                     KEST_CONS_DIMY, s.dimY, KEST_CONS_PLANE, s.planes, KEST_CONS_FRAME,
                     static_cast<int>(s.frames.size()), KEST_CONS_VOXX, 2.0, KEST_CONS_VOXY, 2.5,
                     KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, s.calibUnit, KEST_CONS_END);
    ASSERT_NE(cons, nullptr);
    kest::test::Handle kp(KestOpen(path(name).c_str(), cons));
    ASSERT_TRUE(kp);
    // Left out for the set that must make decay complain of a missing half-life.
    if (s.halfLife) SetIsoHalf(kp->sdata, static_cast<float>(kHalfLife));
    kp->ana_db->hist.orient = 3;  // LPS, with an origin of its own
    // Elements 5 to 7 carry the origin; read() takes them from the same places, and expectSound()
    // compares the first and the last with the numbers written here. Change them in both.
    kp->ana_db->dime.pixdim[5] = 2.5F;
    kp->ana_db->dime.pixdim[6] = 1.5F;
    kp->ana_db->dime.pixdim[7] = 2.0F;
    std::vector<float> plane(static_cast<std::size_t>(s.dimX * s.dimY));
    for (std::size_t f = 0; f < s.frames.size(); ++f) {
      SetTimeStart(kp->sdata, static_cast<int>(f), s.frames[f].first);
      SetTimeDura(kp->sdata, static_cast<int>(f), s.frames[f].second);
      for (int p = 0; p < s.planes; ++p) {
        for (std::size_t i = 0; i < plane.size(); ++i) {
          plane[i] = s.value(p, static_cast<int>(f), static_cast<int>(i));
        }
        // A write counts as good only if it reports every voxel of the plane, 20 for the default
        // shape.
        ASSERT_EQ(KestWrite(plane.data(), p, static_cast<int>(f), kp.get()),
                  static_cast<int>(plane.size()));
      }
    }
    // Closed by hand so that the result of closing can be tested; release() first takes the set
    // away from the handle.
    ASSERT_EQ(KestClose(kp.release()), 0);
  }

  // Opens the same set twice, once for calibrated floats and once for the 16-bit numbers as
  // stored, so that a test can tell a changed value from a changed factor. It returns a value,
  // which rules out ASSERT; a set that does not open is recorded as a failure and comes back as
  // empty lists.
  static Values read(const std::string& base) {
    Values v;
    const auto open = [&](int type) {
      return kest::test::Handle(KestOpen(
          base.c_str(), KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END)));
    };
    const auto floats = open(KESTim_FLOAT32);
    const auto stored = open(KESTim_INT16_STORED);
    EXPECT_TRUE(floats && stored) << base;
    if (!floats || !stored) return v;
    // Elements 1 to 4 are the two plane dimensions, the number of planes and the number of frames.
    const auto& dim = floats->ana_db->dime.dim;
    v.orient = floats->ana_db->hist.orient;
    for (int s = 0; s < 3; ++s) v.origin[s] = floats->ana_db->dime.pixdim[5 + s];
    const auto n = static_cast<std::size_t>(dim[1] * dim[2]);
    std::vector<float> plane(n);
    std::vector<std::int16_t> ints(n);
    // Frames outside, planes inside: this nesting sets the order of real, stored and factor that
    // the index arithmetic in the tests depends on.
    for (int f = 0; f < dim[4]; ++f) {
      v.frames.emplace_back(GetTimeStart(floats->sdata, f), GetTimeDura(floats->sdata, f));
      for (int p = 0; p < dim[3]; ++p) {
        v.factor.push_back(GetCalib(stored->sdata, p, f));
        EXPECT_EQ(KestRead(plane.data(), p, f, floats.get()), static_cast<int>(n));
        EXPECT_EQ(KestRead(ints.data(), p, f, stored.get()), static_cast<int>(n));
        v.real.insert(v.real.end(), plane.begin(), plane.end());
        v.stored.insert(v.stored.end(), ints.begin(), ints.end());
      }
    }
    return v;
  }

  nlohmann::json json(const std::string& name) const {
    // With exceptions off, text that does not parse gives a discarded value instead of a throw.
    return nlohmann::json::parse(readFile(name), nullptr, false);
  }

  // The output passes check and keeps the input's orientation record.
  void expectSound(const std::string& name) const {
    const Outcome checked = kestio({"check", path(name)});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const Values v = read(path(name));
    // The orientation and origin that writeSet() put in, so this check only suits sets derived
    // from one of its sets.
    EXPECT_EQ(v.orient, 3);
    EXPECT_EQ(v.origin[0], 2.5F);
    EXPECT_EQ(v.origin[2], 2.0F);
  }

  bool havePython() const {
    // The file is tested first, so no process is started where there is no interpreter. A failed
    // import of either module ends Python with a nonzero status, and the tests that need it are
    // skipped.
    return access(kPython, X_OK) == 0 &&
           kest::test::runProgram({kPython, "-c", "import nibabel, numpy"}, dir_).status == 0;
  }

  // The set imported from the RAS source, the masks, and numpy's curves on the same voxels.
  nlohmann::json imported() {
    const std::string script = KESTIO_TEST_DIR "/stats_check.py";
    // The steps build on each other: the script makes the source files, from-nifti turns them into
    // the set, to-nifti exports that set, and the script then computes its curves from the export.
    EXPECT_EQ(kest::test::runProgram({kPython, script, "make", dir_.string()}, dir_).status, 0);
    EXPECT_EQ(
        kestio({"from-nifti", path("source.nii"), path("scan"), "--sidecar", path("source.json")})
            .status,
        0);
    EXPECT_EQ(kestio({"to-nifti", path("scan"), path("exported.nii"), "--float"}).status, 0);
    // The expected curves come from the exported floats rather than from the source, so the
    // rounding of the import to stored values does not count as a difference.
    const Outcome expected =
        kest::test::runProgram({kPython, script, "expect", path("exported.nii")}, dir_);
    EXPECT_EQ(expected.status, 0) << expected.err;
    return nlohmann::json::parse(expected.out, nullptr, false);
  }
};

// One step of a plane's stored values, with the six significant digits of its factor in the
// info file: a value written from floats comes back within it.
double step(float factor) { return std::fabs(factor) * (1.0 + 32767 * 5e-6); }

// The curve of one region against numpy's.
void expectCurve(const nlohmann::json& rows, const nlohmann::json& want) {
  // Guards the indexing below: both lists must have the same number of frames before rows are
  // compared by position.
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t f = 0; f < rows.size(); ++f) {
    SCOPED_TRACE(f);
    const auto& got = rows[f];
    EXPECT_EQ(got["voxels"], want[f]["voxels"]);
    // Minimum and maximum are each the value of one voxel, so as floats they must agree exactly;
    // only the sums behind mean and deviation get a tolerance.
    EXPECT_EQ(got["min"].get<float>(), want[f]["min"].get<float>());
    EXPECT_EQ(got["max"].get<float>(), want[f]["max"].get<float>());
    // The mean of the calibrated values, exactly, where numpy's is that of their floats.
    EXPECT_NEAR(got["mean"].get<double>(), want[f]["mean"].get<double>(),
                2.5e-7 * std::fabs(want[f]["mean"].get<double>()));
    EXPECT_NEAR(got["sd"].get<double>(), want[f]["sd"].get<double>(),
                1e-6 * want[f]["sd"].get<double>());
  }
}

// -------------------------------------------------------------------------------------------
// stats.

// The source is RAS; the set stores it LAS. A mask drawn on the source, or stored in any other
// axis order, gives the lesion's curve, not its mirror's.
TEST_F(KestioPet, MasksInEveryAxisOrderGiveNumpysCurve) {
  if (!havePython()) GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
  const auto expected = imported();
  // imported() cannot stop the test itself; a script output that did not parse shows up here as a
  // discarded value.
  ASSERT_FALSE(expected.is_discarded());
  for (const char* order : {"ras", "las", "lps", "permuted"}) {
    SCOPED_TRACE(order);
    const Outcome run = kestio({"stats", path("scan"), "--mask",
                                path(std::string("mask_") + order + ".nii.gz"), "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    expectCurve(out["frames"], expected["mask"]);
    EXPECT_EQ(out["frames"][1]["start_s"], 60.0);
    // Eight voxels of 2 x 2.5 x 3 mm make 120 cubic mm, or 0.12 mL.
    EXPECT_EQ(out["frames"][1]["volume_ml"].get<double>(), 8 * 2 * 2.5 * 3 / 1000.0);
  }
}

TEST_F(KestioPet, MasksOffTheGridAreRefusedWithHowFar) {
  if (!havePython()) GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
  (void)imported();
  // Each case is a mask file and a part of the message it must cause. The shifted mask appears
  // twice to test two parts of one message: 3 mm along an axis with 2 mm voxels is 1.5 voxels.
  const struct {
    const char* mask;
    const char* says;
  } cases[] = {
      {"shifted", "does not lie on the voxel grid of " /* ... */},
      {"shifted", "centres 3 mm apart (1.5 voxels)"},
      {"voxels", "voxels of 2 x 2.5 x 1.5 mm, not the set's 2 x 2.5 x 3 mm"},
      {"volumes", "6 x 5 x 4 x 2 voxels, not one volume of the set's 6 x 5 x 4"},
      {"unplaced", "no placement in the world (its qform and sform codes are 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const std::string mask = path(std::string("mask_") + c.mask + ".nii.gz");
    const Outcome run = kestio({"stats", path("scan"), "--mask", mask});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The first line break must also be the last character, so the message is a single line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
    EXPECT_EQ(run.out, "");
  }
  // Asked for, the nearest voxel: the shifted mask's voxels a voxel and a half away.
  const Outcome nearest = kestio({"stats", path("scan"), "--mask", path("mask_shifted.nii.gz"),
                                  "--resample", "nearest", "--json"});
  ASSERT_EQ(nearest.status, 0) << nearest.err;
  EXPECT_GT(nlohmann::json::parse(nearest.out)["voxels"].get<int>(), 0);
}

TEST_F(KestioPet, EachLabelItsCurveAndItsName) {
  if (!havePython()) GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
  const auto expected = imported();
  // Kept without an output option because three forms are made from it: JSON, the default CSV and
  // the table file.
  const std::vector<std::string> labels{"stats",           path("scan"), "--labels",
                                        path("atlas.nii"), "--names",    path("atlas.tsv")};
  auto args = labels;
  args.emplace_back("--json");
  const Outcome run = kestio(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // The ordered type keeps the keys as the program wrote them. The plain json type sorts them by
  // name, which would spoil the comparison with the CSV heading below.
  const auto rows = nlohmann::ordered_json::parse(run.out)["frames"];
  ASSERT_EQ(rows.size(), 9U);  // labels 3, 7 and 12, three frames each; 99 has no voxel
  const struct {
    int label;
    const char* name;
  } named[] = {{3, "left, lateral"}, {7, "centre"}, {12, ""}};
  // The rows come label after label, three frames each: for label 7, r is 1 and its rows are 3 to
  // 5.
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(named[r].label);
    // expectCurve() takes the plain json type, so the slice of ordered rows is written out as text
    // and parsed again.
    const nlohmann::json curve =
        nlohmann::json::parse(nlohmann::ordered_json(rows.begin() + static_cast<long>(3 * r),
                                                     rows.begin() + static_cast<long>(3 * r + 3))
                                  .dump());
    for (const auto& row : curve) {
      EXPECT_EQ(row["label"], named[r].label);
      EXPECT_EQ(row["name"], named[r].name);
    }
    expectCurve(curve, expected["labels"][std::to_string(named[r].label)]);
  }
  // The CSV: the same keys in the same order, a name with a comma quoted.
  const Outcome csv = kestio(labels);
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::string heading;
  for (const auto& [key, value] : rows[0].items()) heading += (heading.empty() ? "" : ",") + key;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), heading);
  EXPECT_EQ(heading, "label,name,frame,start_s,duration_s,mid_s,mean,sd,min,max,voxels,volume_ml");
  // The first frame of label 3 runs from 0 to 60 s, so its midpoint is 30 s.
  EXPECT_NE(csv.out.find("\n3,\"left, lateral\",0,0.000,60.000,30.0000,"), std::string::npos);

  // The derivatives table: frame_start, frame_end, one column a region, and its units.
  args = labels;
  args.insert(args.end(), {"--tsv", path("tacs.tsv")});
  ASSERT_EQ(kestio(args).status, 0);
  const std::string tsv = readFile("tacs.tsv");
  // Label 12 has no name, which is an empty field in the rows above but becomes label_12 here,
  // where it has to head a column.
  EXPECT_EQ(tsv.substr(0, tsv.find('\n')),
            "frame_start\tframe_end\tleft, lateral\tcentre\tlabel_12");
  // The second column is the frame's end, not its duration: the second frame starts at 60 s and
  // ends at 180 s.
  EXPECT_NE(tsv.find("\n60.000\t180.000\t"), std::string::npos) << tsv;
  const auto sidecar = json("tacs.json");
  EXPECT_EQ(sidecar["frame_start"]["Units"], "s");
  EXPECT_EQ(sidecar["centre"]["Units"], "Bq/mL");
  // The same arguments again: the table now exists, and the run must refuse rather than replace
  // it.
  const Outcome again = kestio(args);
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("tacs.tsv is there already"), std::string::npos) << again.err;
}

// -------------------------------------------------------------------------------------------
// average and frames.

TEST_F(KestioPet, AverageIsTheDurationWeightedMean) {
  writeSet("scan");
  const Values in = read(path("scan"));
  // Frames count from 0 and both ends are included, so this takes the last three of the four. The
  // 10 s gap before the last one gives a message on stderr, yet the run succeeds.
  const Outcome run = kestio({"average", path("scan"), path("late"), "--frames", "1:3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("frame 2 ends at 100 s, frame 3 starts at 110 s"), std::string::npos)
      << run.err;
  expectSound("late");
  const Values out = read(path("late"));
  // The start is that of the first frame taken; the duration is 30 + 60 + 300 = 390 s of measured
  // time, without the gap, though the frames span 400 s.
  ASSERT_EQ(out.frames, (std::vector<std::pair<int, int>>{{10000, 390000}}));
  const std::size_t volume = out.real.size();
  for (std::size_t i = 0; i < volume; ++i) {
    double sum = 0;
    // For the first voxel the three frames hold 950, 900 and 850, so the mean is (950 * 30 + 900 *
    // 60 + 850 * 300) / 390, about 865.4; an unweighted mean would be 900.
    for (int f = 1; f <= 3; ++f) sum += in.real[f * volume + i] * in.frames[f].second;
    const double want = sum / 390000.0;
    const std::size_t p = i / 20;
    // The output is stored in 16 bits again, so it may be off by one step of its own plane's
    // factor. The small relative part covers float rounding.
    ASSERT_NEAR(out.real[i], want, step(out.factor[p]) + 1e-6 * std::fabs(want)) << i;
  }
  // By default, every frame.
  ASSERT_EQ(kestio({"average", path("scan"), path("all")}).status, 0);
  EXPECT_EQ(read(path("all")).frames, (std::vector<std::pair<int, int>>{{0, 400000}}));
}

TEST_F(KestioPet, FramesCopiesStoredValuesExactly) {
  writeSet("scan");
  // One correction factor for each of the four frames, so the list has to be cut along with the
  // frames, while the single values beside it apply to the whole image.
  writeFile("scan.json", R"({"DecayCorrectionFactor": [1.1, 1.2, 1.3, 1.4], "Units": "Bq/mL",
                             "ImageDecayCorrected": true, "ImageDecayCorrectionTime": 0})");
  const Values in = read(path("scan"));
  ASSERT_EQ(kestio({"frames", path("scan"), path("part"), "--frames", "1:2"}).status, 0);
  expectSound("part");
  const Values out = read(path("part"));
  // The set has four frames, so a quarter of each list is one frame: 60 voxels and 3 plane
  // factors. Frames 1 and 2 are then the range from one to three times that length.
  const std::size_t frame = in.stored.size() / 4, planes = in.factor.size() / 4;
  EXPECT_EQ(out.frames, (std::vector<std::pair<int, int>>{in.frames[1], in.frames[2]}));
  EXPECT_EQ(out.stored,
            std::vector<std::int16_t>(in.stored.begin() + frame, in.stored.begin() + 3 * frame));
  EXPECT_EQ(out.factor,
            std::vector<float>(in.factor.begin() + planes, in.factor.begin() + 3 * planes));
  EXPECT_EQ(out.real, std::vector<float>(in.real.begin() + frame, in.real.begin() + 3 * frame));
  const auto sidecar = json("part.json");
  EXPECT_EQ(sidecar["DecayCorrectionFactor"], nlohmann::json({1.2, 1.3}));
  // The sidecar written above has no such key; these are the two kept frames' starts from the set
  // itself, in seconds.
  EXPECT_EQ(sidecar["FrameTimesStart"], nlohmann::json({10.0, 40.0}));
  EXPECT_EQ(sidecar["ImageDecayCorrected"], true);

  // In turn: reversed, past the last frame, which is 3, without a colon, not numbers, and
  // negative.
  for (const char* bad : {"2:1", "0:4", "1", "a:b", "-1:2"}) {
    const Outcome refused = kestio({"frames", path("scan"), path("bad"), "--frames", bad});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--frames"), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path("bad.kimg")));
}

// -------------------------------------------------------------------------------------------
// decay and suv.

double formula(double start, double duration, double reference) {
  // The first part moves the activity from the frame's start to the reference time; the rest turns
  // the mean over the frame into the activity at its start. For the first frame, 10 s long and
  // starting at the reference, the factor is about 1.0005. All times are in seconds, and a
  // duration of 0 would divide zero by zero.
  return std::exp(kLambda * (start - reference)) * kLambda * duration /
         (1 - std::exp(-kLambda * duration));
}

TEST_F(KestioPet, DecayToTheInjectionAndBackToTheScanStart) {
  writeSet("scan");
  // The image starts out corrected to time 0, with the injection 1800 s before it, hence the
  // negative number.
  writeFile("scan.json", R"({"ImageDecayCorrected": true, "ImageDecayCorrectionTime": 0,
                             "InjectionStart": -1800, "Units": "Bq/mL"})");
  const Values in = read(path("scan"));
  ASSERT_EQ(kestio({"decay", path("scan"), path("inj"), "--to", "injection"}).status, 0);
  expectSound("inj");
  auto sidecar = json("inj.json");
  EXPECT_EQ(sidecar["ImageDecayCorrectionTime"], -1800.0);
  EXPECT_EQ(sidecar["DecayCorrection"], "ADMIN");
  const Values inj = read(path("inj"));
  EXPECT_EQ(inj.stored, in.stored);  // a scale by frame: only the factors change
  const std::size_t frame = in.real.size() / 4;
  for (std::size_t i = 0; i < in.real.size(); ++i) {
    const auto& [start, duration] = in.frames[i / frame];
    // From the scan's start to the injection: the frame's own factors divide out.
    const double want = in.real[i] * formula(start / 1e3, duration / 1e3, -1800) /
                        formula(start / 1e3, duration / 1e3, 0);
    ASSERT_NEAR(inj.real[i], want, step(inj.factor[i / 20]) + 1e-6 * want) << i;
  }
  // Starts from the set just derived, so it also tests that the sidecar written with it states the
  // right reference time.
  ASSERT_EQ(kestio({"decay", path("inj"), path("back"), "--to", "scan-start"}).status, 0);
  const Values back = read(path("back"));
  for (std::size_t i = 0; i < in.real.size(); ++i) {
    ASSERT_NEAR(back.real[i], in.real[i], step(in.factor[i / 20])) << i;  // one plane step
  }
  EXPECT_EQ(json("back.json")["DecayCorrection"], "START");
  // Undone: each frame divided by its integrated factor.
  ASSERT_EQ(kestio({"decay", path("scan"), path("raw"), "--to", "none"}).status, 0);
  const Values raw = read(path("raw"));
  for (std::size_t i = 0; i < in.real.size(); ++i) {
    const auto& [start, duration] = in.frames[i / frame];
    const double want = in.real[i] / formula(start / 1e3, duration / 1e3, 0);
    ASSERT_NEAR(raw.real[i], want, step(raw.factor[i / 20]) + 1e-6 * want) << i;
  }
  sidecar = json("raw.json");
  EXPECT_EQ(sidecar["ImageDecayCorrected"], false);
  // An image without correction has no reference time, so the key carried by the input must be
  // gone.
  EXPECT_FALSE(sidecar.contains("ImageDecayCorrectionTime"));
}

TEST_F(KestioPet, DecayNamesTheKeyItLacks) {
  writeSet("scan");
  // This set lacks only the half-life. Its sidecar states an uncorrected image, so a correction to
  // the scan start has to be worked out and needs that number.
  writeSet("nohalf", {.halfLife = false});
  writeFile("nohalf.json", R"({"ImageDecayCorrected": false})");
  writeSet("noinj");
  writeFile("noinj.json", R"({"DecayCorrection": "START"})");
  writeSet("bad");
  writeFile("bad.json", R"({"ImageDecayCorrected": "yes"})");
  // The first case works on the set that was given no sidecar at all; the others each have one
  // that fails in one respect, or an unknown word after --to. Every case names the same output,
  // which must not exist after any of them.
  const struct {
    const char* scan;
    const char* to;
    const char* says;
  } cases[] = {
      {"scan", "injection",
       "scan.json is missing: the image's decay correction (ImageDecayCorrected)"},
      {"nohalf", "scan-start", "states no half-life, nor does RadionuclideHalfLife"},
      {"noinj", "injection", "noinj.json: InjectionStart is missing"},
      {"noinj", "later", "--to takes injection, scan-start, none or a number of seconds"},
      {"bad", "none", "bad.json: ImageDecayCorrected is not true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Outcome run = kestio({"decay", path(c.scan), path("out"), "--to", c.to});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.kimg")));
  }
  // A time of its own, and a decay state from DICOM's word.
  ASSERT_EQ(kestio({"decay", path("noinj"), path("out"), "--to", "120"}).status, 0);
  EXPECT_EQ(json("out.json")["ImageDecayCorrectionTime"], 120.0);
}

TEST_F(KestioPet, SuvOfAUniformPhantom) {
  constexpr float kConcentration = 5000.0F;  // Bq/mL
  writeSet("scan", {.value = [](int, int, int) { return kConcentration; }});
  // TimeZero has no part in the first run, which uses InjectionStart; the second run needs it to
  // place a clock time against the scan.
  writeFile("scan.json", R"({"ImageDecayCorrected": true, "ImageDecayCorrectionTime": 0,
      "InjectionStart": -3600, "InjectedRadioactivity": 370, "InjectedRadioactivityUnits": "MBq",
      "BodyWeight": 70, "Units": "Bq/mL", "TimeZero": "10:00:00"})");
  ASSERT_EQ(kestio({"suv", path("scan"), path("suv")}).status, 0);
  expectSound("suv");
  // 16 bits a plane hold the phantom and its SUV each within a step (3e-5 of the value).
  const double want = kConcentration * 70000.0 / (370e6 * std::exp(-kLambda * 3600));
  const Values in = read(path("scan")), suv = read(path("suv"));
  for (std::size_t i = 0; i < suv.real.size(); ++i) {
    ASSERT_NEAR(in.real[i], kConcentration, step(in.factor[i / 20]));
    ASSERT_NEAR(suv.real[i], want,
                step(suv.factor[i / 20]) + want * (kConcentration - in.real[i]) / kConcentration);
  }
  const auto sidecar = json("suv.json");
  EXPECT_EQ(sidecar["Units"], "g/mL");
  // The options over the sidecar: 80 kg, 400 MBq at 09:30, half an hour before TimeZero.
  ASSERT_EQ(kestio({"suv", path("scan"), path("given"), "--weight", "80", "--dose", "400",
                    "--injection", "09:30:00"})
                .status,
            0);
  // 5000 * 80000 / (400e6 * 0.8274), about 1.21 g/mL.
  const double given = kConcentration * 80000.0 / (400e6 * std::exp(-kLambda * 1800));
  const Values other = read(path("given"));
  for (std::size_t i = 0; i < other.real.size(); ++i) {
    // The expected value is scaled by what the scan really holds after storage, so only the
    // rounding of the output is left for the tolerance.
    ASSERT_NEAR(other.real[i], given * in.real[i] / kConcentration, step(other.factor[i / 20]));
  }
  // An SUV image is no activity concentration.
  const Outcome twice = kestio({"suv", path("suv"), path("twice")});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("values in g/mL, not an activity concentration"), std::string::npos)
      << twice.err;
}

TEST_F(KestioPet, SuvRefusesWithoutWeightDoseOrConcentration) {
  writeSet("scan");
  // Weight, dose and TimeZero are left out on purpose: each case below supplies some through
  // options and is refused for the one still lacking or wrong.
  writeFile("scan.json", R"({"ImageDecayCorrected": true, "ImageDecayCorrectionTime": 0,
                             "InjectionStart": -3600})");
  // Differs from the default in its calibration unit and has no Units in its sidecar, so nothing
  // marks its values as a concentration.
  writeSet("counts", {.calibUnit = 1});
  writeFile("counts.json", R"({"ImageDecayCorrected": false, "InjectionStart": 0})");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--dose", "370"}, "no body weight: give --weight KG, or BodyWeight in"},
      {{"--weight", "70"}, "no injected dose: give --dose MBQ, or InjectedRadioactivity in"},
      {{"--weight", "0", "--dose", "370"}, "the body weight must be above 0 kg"},
      {{"--weight", "70", "--dose", "370", "--injection", "9h30"}, "--injection takes HH:MM:SS"},
      {{"--weight", "70", "--dose", "370", "--injection", "09:30:00"},
       "TimeZero (hh:mm:ss) is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args{"suv", path("scan"), path("out")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Weight and dose are both given here, so the unit of the values is what is left to refuse.
  const Outcome counts =
      kestio({"suv", path("counts"), path("out"), "--weight", "70", "--dose", "370"});
  EXPECT_EQ(counts.status, 2);
  EXPECT_NE(counts.err.find("not an activity concentration"), std::string::npos) << counts.err;
  // All the runs above name the same output, so one look at the end covers them all.
  EXPECT_FALSE(std::filesystem::exists(path("out.kimg")));
}

}  // namespace
