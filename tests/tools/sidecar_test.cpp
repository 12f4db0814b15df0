// A set's sidecar SCAN.json travelling from one subcommand to the next: from-nifti writes it,
// to-nifti and to-bids merge it with what the set holds, info shows it; to-nifti's time axis;
// SPM's .mat beside an Analyze pair.
#include <sys/stat.h>

#include "bids_validator.hpp"
#include "nifti_fixture.hpp"

namespace kestio_nifti_test {
namespace {

using nlohmann::json;

// What dcm2niix (or from-dicom) gives of a PET series: everything BIDS-PET requires but what
// DICOM does not carry (listed in the README), and keys BIDS-PET leaves optional.
constexpr char kSeriesSidecar[] = R"({
  "Manufacturer": "Maker",
  "ManufacturersModelName": "PET scanner 7",
  "Units": "Bq/mL",
  "TracerName": "FDG",
  "TracerRadionuclide": "F18",
  "InjectedRadioactivity": 370,
  "InjectedRadioactivityUnits": "MBq",
  "BodyWeight": 72.5,
  "TimeZero": "10:00:00",
  "ScanStart": 0,
  "InjectionStart": -1560,
  "RadionuclideHalfLife": 6586.2,
  "FrameTimesStart": [0, 60],
  "FrameDuration": [60, 120],
  "DecayCorrectionFactor": [1.01, 1.03],
  "ImageDecayCorrected": true,
  "ImageDecayCorrectionTime": 0,
  "ReconMethodName": "OSEM",
  "ReconMethodParameterLabels": ["subsets", "iterations"],
  "ReconMethodParameterUnits": ["none", "none"],
  "ReconMethodParameterValues": [21, 3],
  "AttenuationCorrection": "CT-based"
})";

// What the user still gives to-bids with --meta.
constexpr char kStillMissing[] = R"({
  "InjectedMass": 1.5,
  "InjectedMassUnits": "ug",
  "SpecificRadioactivity": 246.7,
  "SpecificRadioactivityUnits": "MBq/ug",
  "ModeOfAdministration": "bolus",
  "AcquisitionMode": "list mode",
  "ReconFilterType": "none",
  "ReconFilterSize": 0
})";

class Sidecar : public KestioNifti {
 protected:
  json readJson(const std::string& name) const { return json::parse(readFile(name)); }

  // A NIfTI image and its sidecar, made by to-nifti from a set of two frames.
  void writeInput(const std::string& sidecar) {
    writeSet("source", {.dimX = 8, .dimY = 8, .planes = 3});
    ASSERT_EQ(kestio({"to-nifti", path("source"), path("in.nii")}).status, 0);
    writeFile("in.json", sidecar);
  }
};

TEST_F(Sidecar, TravelsFromNiftiThroughNiftiToAValidBidsDataset) {
  writeInput(kSeriesSidecar);
  const Outcome in =
      kestio({"from-nifti", path("in.nii"), path("pet"), "--sidecar", path("in.json")});
  ASSERT_EQ(in.status, 0) << in.err;
  const json series = json::parse(kSeriesSidecar);
  EXPECT_EQ(readJson("pet.json"), series);  // the set holds the same timing, unit and half-life
  ASSERT_EQ(kestio({"check", path("pet")}).status, 0);

  // to-nifti pet pet.nii.gz writes pet.json, the set's own sidecar: merged, it loses nothing.
  const Outcome out = kestio({"to-nifti", path("pet"), path("pet.nii.gz")});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(readJson("pet.json"), series);
  const Outcome again =
      kestio({"from-nifti", path("pet.nii.gz"), path("back"), "--sidecar", path("pet.json")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readJson("back.json"), series);

  writeFile("meta.json", kStillMissing);
  const Outcome bids =
      kestio({"to-bids", path("back"), path("ds"), "--sub", "01", "--meta", path("meta.json")});
  ASSERT_EQ(bids.status, 0) << bids.err;
  EXPECT_EQ(bids.err, "");
  json expected = series;
  expected.update(json::parse(kStillMissing));
  EXPECT_EQ(readJson("ds/sub-01/pet/sub-01_pet.json"), expected);
  expectValidDataset(path("ds"), dir_);
}

TEST_F(Sidecar, TheSetsValuesWinAndADisagreementIsNamedInOneLine) {
  writeSet("scan");
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("mid.nii")}).status, 0);
  ASSERT_EQ(
      kestio({"from-nifti", path("mid.nii"), path("pet"), "--sidecar", path("mid.json")}).status,
      0);
  json own = readJson("pet.json");
  own["FrameDuration"] = {60.0, 60.0};         // not what the set holds
  own["Units"] = "BQML";                       // the same unit, spelled as DICOM does
  own["FrameTimesStart"] = {0.0004, 60.0002};  // within half a millisecond
  own["TracerName"] = "FDG";
  writeFile("pet.json", own.dump());

  const Outcome run = kestio({"to-nifti", path("pet"), path("out.nii")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kestio to-nifti: " + path("pet.json") +
                         " states other FrameDuration than the file set: the set's kept\n");
  const json out = readJson("out.json");
  EXPECT_EQ(out["FrameDuration"], json({60.0, 120.0}));
  EXPECT_EQ(out["FrameTimesStart"], json({0.0, 60.0}));
  EXPECT_EQ(out["Units"], "Bq/mL");
  EXPECT_EQ(out["TracerName"], "FDG");
}

TEST_F(Sidecar, ToBidsTakesTheSidecarAndNamesEachOverride) {
  writeInput(kSeriesSidecar);
  ASSERT_EQ(
      kestio({"from-nifti", path("in.nii"), path("pet"), "--sidecar", path("in.json")}).status, 0);
  json meta = json::parse(kStillMissing);
  meta["TracerName"] = "FLT";
  meta["InjectedRadioactivity"] = 180;
  writeFile("meta.json", meta.dump());
  const Outcome run =
      kestio({"to-bids", path("pet"), path("ds"), "--sub", "01", "--meta", path("meta.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kestio to-bids: " + path("meta.json") +
                         " overrides the set's sidecar on InjectedRadioactivity (370 there), "
                         "TracerName (\"FDG\" there)\n");
  const json written = readJson("ds/sub-01/pet/sub-01_pet.json");
  EXPECT_EQ(written["TracerName"], "FLT");
  EXPECT_EQ(written["BodyWeight"], 72.5);  // from SCAN.json, not given again

  // What the set holds is not overridden: the image is written with it.
  meta["FrameDuration"] = {30, 30};
  writeFile("meta.json", meta.dump());
  const Outcome refused =
      kestio({"to-bids", path("pet"), path("ds2"), "--sub", "01", "--meta", path("meta.json")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("FrameDuration is [30,30], but the file set has [60.0,120.0]"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(path("ds2")));
}

TEST_F(Sidecar, FromNiftiWritesItWithoutAnInputSidecarAndReplacesItOnlyWhenForced) {
  writeInput("{}");
  ASSERT_EQ(kestio({"from-nifti", path("in.nii"), path("pet")}).status, 0);
  EXPECT_EQ(readJson("pet.json"),
            json({{"FrameTimesStart", {0.0, 1.5}}, {"FrameDuration", {1.5, 1.5}}}))
      << "without a sidecar: the header's uniform frames from toffset and pixdim[4]";
  writeFile("pet.json", R"({"TracerName": "FDG"})");
  const Outcome refused = kestio({"from-nifti", path("in.nii"), path("pet")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(readJson("pet.json"), json({{"TracerName", "FDG"}}));
  ASSERT_EQ(kestio({"from-nifti", path("in.nii"), path("pet"), "--force"}).status, 0);
  EXPECT_FALSE(readJson("pet.json").contains("TracerName"));
  // A BIDS image's own sidecar as the new set's SCAN.json: kept whole, no --force needed.
  writeFile("in.json", R"({"TracerName": "FDG"})");
  const Outcome own =
      kestio({"from-nifti", path("in.nii"), path("in"), "--sidecar", path("in.json")});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(readJson("in.json")["TracerName"], "FDG");
  EXPECT_TRUE(readJson("in.json").contains("FrameTimesStart"));
}

TEST_F(Sidecar, DurationsWithoutStartsAreContiguousFramesFromZero) {
  writeInput(R"({"FrameDuration": [30, 90.5]})");
  const Outcome run =
      kestio({"from-nifti", path("in.nii"), path("pet"), "--sidecar", path("in.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("; contiguous frames from 0 s (the sidecar gives FrameDuration without "
                         "FrameTimesStart)\n"),
            std::string::npos)
      << run.out;
  const SetContents set = readSet(path("pet"));
  EXPECT_EQ(set.starts, std::vector<int>({0, 30000}));
  EXPECT_EQ(set.durations, std::vector<int>({30000, 90500}));
  EXPECT_EQ(readJson("pet.json")["FrameTimesStart"], json({0.0, 30.0}));
}

TEST_F(Sidecar, InfoShowsItsKeys) {
  writeSet("scan");
  const Outcome none = kestio({"info", "--json", path("scan")});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(json::parse(none.out)["sidecar"].is_null());
  EXPECT_NE(
      kestio({"info", path("scan")}).out.find("sidecar       none (" + path("scan.json") + ")\n"),
      std::string::npos);

  writeFile("scan.json", R"({"TracerName": "FDG", "BodyWeight": 70})");
  const Outcome run = kestio({"info", "--json", path("scan")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["sidecar"], json({{"TracerName", "FDG"}, {"BodyWeight", 70}}));
  EXPECT_NE(kestio({"info", path("scan")})
                .out.find("sidecar       " + path("scan.json") + ": TracerName, BodyWeight\n"),
            std::string::npos);
  writeFile("scan.json", "[1");
  const Outcome bad = kestio({"info", path("scan")});
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.out.find(path("scan.json") + ": not JSON"), std::string::npos) << bad.out;

  // A FIFO in its place is never opened to wait for a writer.
  std::filesystem::remove(path("scan.json"));
  ASSERT_EQ(mkfifo(path("scan.json").c_str(), 0600), 0);
  const Outcome fifo = kestio({"info", path("scan")});
  EXPECT_EQ(fifo.status, 0);
  EXPECT_NE(fifo.out.find("not a regular file"), std::string::npos) << fifo.out;
  const Outcome refused = kestio({"to-nifti", path("scan"), path("out.nii")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(path("out.nii")));
}

// to-nifti's time axis, as from-nifti reads it back without a sidecar.
struct TimeCase {
  const char* name;
  int frames;
  bool timing;                         // the set's frames: at 0 s and 60 s, of 60 s and 120 s
  std::vector<int> starts, durations;  // ms, when given here instead
  int ndim;
  double toffset, pixdim4;
};
// GoogleTest would otherwise print the case's bytes, padding included.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class SidecarTime : public Sidecar, public testing::WithParamInterface<TimeCase> {};

TEST_P(SidecarTime, ToNiftiWritesTheFramesWhereFromNiftiReadsThem) {
  const TimeCase& c = GetParam();
  writeSet("scan", {.frames = c.frames, .timing = c.timing && c.starts.empty()});
  if (!c.starts.empty()) {  // the set made again with these times, through from-nifti's sidecar
    json sidecar{{"FrameTimesStart", json::array()}, {"FrameDuration", json::array()}};
    for (std::size_t f = 0; f < c.starts.size(); ++f) {
      sidecar["FrameTimesStart"].push_back(c.starts[f] / 1000.0);
      sidecar["FrameDuration"].push_back(c.durations[f] / 1000.0);
    }
    ASSERT_EQ(kestio({"to-nifti", path("scan"), path("plain.nii")}).status, 0);
    writeFile("times.json", sidecar.dump());
    ASSERT_EQ(kestio({"from-nifti", path("plain.nii"), path("scan"), "--sidecar",
                      path("times.json"), "--force"})
                  .status,
              0);
  }
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  const Nifti nim(nifti_image_read(path("out.nii").c_str(), 0));
  ASSERT_TRUE(nim);
  EXPECT_EQ(nim->ndim, c.ndim);
  EXPECT_EQ(nim->toffset, c.toffset);
  EXPECT_EQ(nim->pixdim[4], c.pixdim4);
  if (c.ndim == 4 && c.pixdim4 != kVoxel[3]) {  // uniform: read back without the sidecar
    ASSERT_EQ(kestio({"from-nifti", path("out.nii"), path("back")}).status, 0);
    const SetContents back = readSet(path("back"));
    EXPECT_EQ(back.starts, c.starts);
    EXPECT_EQ(back.durations, c.durations);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sidecar, SidecarTime,
    testing::Values(
        TimeCase{"Uniform", 3, true, {30000, 90000, 150000}, {60000, 60000, 60000}, 4, 30, 60},
        TimeCase{"NotUniform", 2, true, {}, {}, 4, 0, kVoxel[3]},
        TimeCase{"Gap", 2, true, {0, 70000}, {60000, 60000}, 4, 0, kVoxel[3]},
        TimeCase{"OneFrame", 1, true, {5000}, {60000}, 3, 5, 0},
        TimeCase{"NoTiming", 2, false, {}, {}, 4, 0, kVoxel[3]}),
    [](const auto& info) { return std::string(info.param.name); });

// SPM's .mat beside an Analyze pair, written by nibabel (MATLAB v4, "M" and "mat") or by scipy
// as MATLAB v5 with "M" alone; kestio's placement compared voxel by voxel with nibabel's.
constexpr char kSpmScript[] = R"(import os, sys
import nibabel, numpy, scipy.io
which = sys.argv[1]
os.chdir(sys.argv[2])
voxels = numpy.arange(5 * 4 * 3, dtype=numpy.int16).reshape(5, 4, 3) - 20
placed = numpy.array([[0, 0, 3.0, -10], [-2.0, 0, 0, 20], [0, 2.5, 0, -5], [0, 0, 0, 1]])
nibabel.save(nibabel.Spm2AnalyzeImage(voxels, placed), "spm.img")
if which == "v5M":
    one = placed @ numpy.array([[1, 0, 0, -1], [0, 1, 0, -1], [0, 0, 1, -1], [0, 0, 0, 1.0]])
    scipy.io.savemat("spm.mat", {"M": numpy.diag([-1.0, 1, 1, 1]) @ one}, format="5")
elif which == "none":
    import os
    os.remove("spm.mat")
elif which == "junk":
    open("spm.mat", "wb").write(b"not a MATLAB file at all")
)";

constexpr char kCompareScript[] = R"(import itertools, os, sys
import nibabel, numpy
os.chdir(sys.argv[1])
source, made = nibabel.load("spm.hdr"), nibabel.load("out.nii")
a, b = numpy.asanyarray(source.dataobj), numpy.asanyarray(made.dataobj)
inverse = numpy.linalg.inv(made.affine)
for index in itertools.product(*[range(n) for n in a.shape]):
    at = numpy.rint(inverse @ source.affine @ [*index, 1]).astype(int)[:3]
    assert a[index] == b[tuple(at)], (index, at)
print("placed")
)";

struct SpmCase {
  const char* name;
  const char* note;  // in the summary (or the warning)
};

class SidecarSpm : public Sidecar, public testing::WithParamInterface<SpmCase> {};

TEST_P(SidecarSpm, TheMatPlacesThePairWhereNibabelDoes) {
  const auto python = pythonWithNibabel(dir_);
  if (!python || kest::test::runProgram({*python, "-c", "import scipy.io"}, dir_).status != 0) {
    GTEST_SKIP() << "no python3 with nibabel and scipy";
  }
  writeFile("spm.py", kSpmScript);
  ASSERT_EQ(
      kest::test::runProgram({*python, path("spm.py"), GetParam().name, path("")}, dir_).status, 0);
  const Outcome run = kestio({"from-nifti", path("spm.hdr"), path("set")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE((run.out + run.err).find(GetParam().note), std::string::npos) << run.out << run.err;
  if (std::string(GetParam().name) == "junk") return;  // placed as without a .mat
  ASSERT_EQ(kestio({"to-nifti", path("set"), path("out.nii")}).status, 0);
  writeFile("compare.py", kCompareScript);
  const Outcome compared = kest::test::runProgram({*python, path("compare.py"), path("")}, dir_);
  EXPECT_EQ(compared.status, 0) << compared.err;
}

INSTANTIATE_TEST_SUITE_P(Sidecar, SidecarSpm,
                         testing::Values(SpmCase{"v4", "from the SPM .mat"},
                                         SpmCase{"v5M", "from the SPM .mat"},
                                         SpmCase{"none", "no orientation recorded"},
                                         SpmCase{"junk", "spm.mat is not a MATLAB file: not used"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestio_nifti_test
