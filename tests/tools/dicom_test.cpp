// kestio from-dicom on PET series that pydicom writes as scanner software would (dicom_series.py),
// checked voxel by voxel against pydicom's reading and dcm2niix's conversion (dicom_check.py):
// stored values, factors, world positions, timing and half-life; refusals that leave nothing
// behind; and no patient data in anything the tool writes or says.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bids_validator.hpp"
#include "support/case_name.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Outcome;
using kest::test::PrintTo;

// The path holds a slash, so runProgram starts this interpreter directly and does not search PATH,
// where another python3 without the modules could come first.
constexpr char kPython[] = "/usr/bin/python3";  // Debian's, with pydicom, nibabel and numpy

// Works in the temporary directory of its test with fixed names: series() fills dicom, the tests
// convert it to scan, and mismatch() compares those two, using work for the script's own files. A
// test that converts to another name is not covered by mismatch() or anyOutput().
class FromDicom : public kest::test::TempDirTest {
 protected:
  // The base fixture comes first because run() sends the outputs of a program through files in
  // dir_, which exists from then on.
  void SetUp() override {
    TempDirTest::SetUp();
    // Any status but 0 skips: a failed import as well as an interpreter that cannot be started,
    // which runProgram reports as -1. A skip in SetUp keeps the test body from running.
    if (run({kPython, "-c", "import pydicom, nibabel"}).status != 0) {
      GTEST_SKIP() << "no pydicom and nibabel (Debian: python3-pydicom, python3-nibabel)";
    }
  }

  // Each run truncates the same stdout and stderr files in dir_. The Outcome holds copies of their
  // text, so an earlier result stays valid after later runs.
  Outcome run(std::vector<std::string> args) const { return kest::test::runProgram(args, dir_); }

  // The series of a case in its own directory; gives the series UID.
  std::string series(const std::string& name, const std::string& dir = "dicom") {
    const Outcome made = run({kPython, KESTIO_TEST_DIR "/dicom_series.py", path(dir), name});
    // EXPECT rather than ASSERT, since an ASSERT can only leave a function that returns void.
    EXPECT_EQ(made.status, 0) << made.err;
    // The UID is the first line the script prints. Without a newline, find gives npos and the
    // whole output is returned.
    return made.out.substr(0, made.out.find('\n'));
  }

  Outcome fromDicom(std::vector<std::string> args) {
    // args is a copy, so the caller's list is left alone. {dicom, scan} becomes {tool, from-dicom,
    // dicom, scan}.
    args.insert(args.begin(), {KESTIO_TOOL, "from-dicom"});
    return run(args);
  }

  // The set against the series and dcm2niix; empty when every voxel and time matches.
  std::string mismatch(std::vector<std::string> options = {}) {
    if (run({"dcm2niix", "-v"}).status == 127) return "no dcm2niix (Debian: dcm2niix)";
    // A directory that is already there is no error here, so a test may call mismatch() more than
    // once.
    std::filesystem::create_directory(path("work"));
    std::vector<std::string> args{kPython,      KESTIO_TEST_DIR "/dicom_check.py",
                                  KESTIO_TOOL,  path("dicom"),
                                  path("scan"), path("work")};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome checked = run(args);
    // The script's exit status decides. On a failure both its outputs are returned, so a caller's
    // EXPECT_EQ with an empty string prints what differs, which a bool could not.
    return checked.status == 0 ? "" : checked.out + checked.err;
  }

  // True as soon as one of the four files is there, so a refusal that leaves even a part of a set
  // behind is caught. The sidecar counts too.
  bool anyOutput() const {
    for (const char* name : {"scan.kimg", "scan.khdr", "scan.kinfo", "scan.json"}) {
      if (std::filesystem::exists(dir_ / name)) return true;
    }
    return false;
  }
};

struct SeriesCase {
  const char* label;
  const char* name;  // of the series
  const char* said;  // in the summary line
  std::vector<std::string> checkOptions;
  const char* warned = "";  // the line on the standard error, if any
  std::vector<std::string> toolOptions = {};
};

// The sidecar against the truth the series was written with: every key the truth names.
std::string untrue(const nlohmann::json& sidecar, const nlohmann::json& truth) {
  std::string out;
  for (const auto& [key, expected] : truth.items()) {
    const auto& got = sidecar.contains(key) ? sidecar[key] : nlohmann::json();
    bool same = got == expected;
    if (!same && got.is_number() && expected.is_number()) {
      same = std::fabs(got.get<double>() - expected.get<double>()) < 1e-6;
    }
    if (!same && got.is_array() && expected.is_array() && got.size() == expected.size()) {
      same = true;
      for (std::size_t i = 0; i < got.size(); ++i) {
        same = same && got[i].is_number() &&
               std::fabs(got[i].get<double>() - expected[i].get<double>()) < 1e-6;
      }
    }
    if (!same) out += key + ": " + got.dump() + ", the series " + expected.dump() + "\n";
  }
  return out;
}

class FromDicomSeries : public FromDicom, public testing::WithParamInterface<SeriesCase> {};

TEST_P(FromDicomSeries, KeepsTheSeriesAsDcm2niixPlacesIt) {
  series(GetParam().name);
  std::vector<std::string> args{path("dicom"), path("scan")};
  args.insert(args.end(), GetParam().toolOptions.begin(), GetParam().toolOptions.end());
  const Outcome made = fromDicom(args);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find(GetParam().said), std::string::npos) << made.out;
  EXPECT_EQ(made.err, GetParam().warned[0] == '\0' ? ""
                                                   : "kestio from-dicom: " + path("dicom") + ": " +
                                                         GetParam().warned + "\n");
  const Outcome checked = run({KESTIO_TOOL, "check", path("scan")});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  auto options = GetParam().checkOptions;
  options.insert(options.end(), {"--truth", path("dicom.truth.json")});
  EXPECT_EQ(mismatch(options), "");
  // The sidecar beside the set, as the series was written.
  ASSERT_TRUE(std::filesystem::exists(path("scan.json")));
  auto truth = nlohmann::json::parse(readFile("dicom.truth.json"));
  const auto sidecar = nlohmann::json::parse(readFile("scan.json"));
  if (GetParam().toolOptions == std::vector<std::string>{"--activity"}) truth["Units"] = "Bq/mL";
  EXPECT_EQ(untrue(sidecar, truth), "");
}

// Passed to dicom_check.py by the two cases whose summary says that the values were converted
// through floats, UnsignedHigh and EightBit.
const std::vector<std::string> kFloats{"--floats"};

INSTANTIATE_TEST_SUITE_P(
    dicom, FromDicomSeries,
    testing::Values(
        // Slopes of 14 decimals, shuffled names, three frames, values -32768 and 32767.
        SeriesCase{"Dynamic", "dynamic", "6 planes, 3 frames from 18 files of series 2.25.", {}},
        SeriesCase{"SlopeDigits",
                   "dynamic",
                   "stored values unchanged, slopes rounded to the six significant digits of the "
                   "info file (largest relative change ",
                   {}},
        SeriesCase{
            "Flipped", "flipped", "stored values unchanged", {}},  // rows and columns reversed
        SeriesCase{"Coronal", "coronal", "orientation LIA", {}},
        SeriesCase{"Oblique",
                   "oblique",
                   "orientation LPS",
                   {"--oblique"},
                   "the series is oblique: stored as the nearest axis-aligned orientation, LPS, "
                   "dropping a rotation of 12 degrees"},
        SeriesCase{"RleLossless", "rle", "16 x 16 pixels, 4 planes, 3 frames", {}},
        SeriesCase{"UnsignedHigh", "unsigned",
                   "converted through floats (unsigned stored values above 32767), values "
                   "quantised per plane",
                   kFloats},
        SeriesCase{"EightBit", "eightbit", "converted through floats (8-bit stored values)",
                   kFloats},
        SeriesCase{"CountsUnit", "counts", "calibration not stated (Units CNTS)", {}},
        // As the vendors write them: GE in implicit VR, a Siemens static recon of 50 to 70 min
        // (its frame starts at 3000 s), Philips counts in implicit VR with their scale factor
        // as a private tag of unknown VR, feet first.
        SeriesCase{"GeImplicit", "ge", "4 planes, 3 frames from 12 files", {}},
        SeriesCase{"SiemensLateStart", "siemens_late", "1 frame from 4 files", {}},
        SeriesCase{"PhilipsCounts",
                   "philips_counts",
                   "calibration not stated (Units CNTS; --activity converts them to Bq/mL)",
                   {}},
        SeriesCase{"PhilipsActivity",
                   "philips_counts",
                   "calibration Bq/cc (CNTS times the activity-concentration scale factor "
                   "(7053,1009))",
                   {"--activity"},
                   "",
                   {"--activity"}},
        // The clock across midnight: from SeriesDate without AcquisitionDate, from both, and an
        // injection on the day before.
        SeriesCase{"MidnightNoAcquisitionDate",
                   "midnight_nodate",
                   "times of day more than 12 h from SeriesTime read across midnight",
                   {}},
        SeriesCase{"MidnightDated", "midnight_dated", "3 planes, 3 frames", {}},
        SeriesCase{"InjectionThePreviousDay", "injection_previous_day", "3 planes, 3 frames", {}},
        SeriesCase{"PositionsToATenthOfAMillimetre",
                   "jitter",
                   "slice positions within 0.06 mm (1.82927 % of the spacing) of an even grid",
                   {"--tolerance", "0.2"}},
        SeriesCase{"Jpeg2000", "j2k", "3 planes, 3 frames from 9 files", {}}),
    kest::test::caseName);

TEST_F(FromDicom, TwoSeriesAreNamedThenOneIsChosen) {
  const std::string uid = series("two");
  const Outcome refused = fromDicom({path("dicom"), path("scan")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  // The exact text runs up to the start of the second UID, which series() does not return. The
  // first series counts 3 frames times 4 slices, 12 files.
  const std::string head = "kestio from-dicom: " + path("dicom") +
                           ": 2 PET series; --series UID chooses one:\n"
                           "kestio from-dicom:   " +
                           uid +
                           " \"PET Dynamic FDG\": 3 frames of 4 slices (12 files)\n"
                           "kestio from-dicom:   2.25.";
  EXPECT_EQ(refused.err.substr(0, head.size()), head) << refused.err;
  // The rest of the second line is looked up as a fragment, since the unknown UID stands between
  // it and the exact part.
  EXPECT_NE(refused.err.find("\"PET Static AC\": 1 frame of 3 slices (3 files)\n"),
            std::string::npos)
      << refused.err;
  // Also a precondition of the next step: with no scan files left behind, the second conversion
  // needs no --force.
  EXPECT_FALSE(anyOutput());

  const Outcome chosen = fromDicom({path("dicom"), path("scan"), "--series", uid});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  // The other series' 3 files, a text file and a CT image.
  EXPECT_NE(chosen.out.find("; 5 other files skipped\n"), std::string::npos) << chosen.out;
  // The script gets the same --series as the tool, because the directory still holds both series.
  EXPECT_EQ(mismatch({"--series", uid}), "");

  // Converts to a new name: scan exists by now, and a refusal to replace it could hide the one
  // this step is about.
  const Outcome unknown = fromDicom({path("dicom"), path("other"), "--series", "1.2.3"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find(": no PET series 1.2.3; there are:\n"), std::string::npos);
}

// The text is split in two because a part between them can vary: for skewed, the position of the
// slice comes after starts and before holds.
struct RefusalCase {
  const char* name;
  const char* starts;  // the one line on the standard error
  const char* holds;
};

class FromDicomRefusal : public FromDicom, public testing::WithParamInterface<RefusalCase> {};

TEST_P(FromDicomRefusal, NamesTheFrameAndPositionAndWritesNothing) {
  series(GetParam().name);
  const Outcome refused = fromDicom({path("dicom"), path("scan")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err.rfind(GetParam().starts, 0), 0) << refused.err;
  EXPECT_NE(refused.err.find(GetParam().holds), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
  if (std::string(GetParam().starts) == "kestio from-dicom: ") {  // then it names the file
    EXPECT_EQ(refused.err.rfind("kestio from-dicom: " + path("dicom") + "/", 0), 0) << refused.err;
  }
  EXPECT_FALSE(anyOutput());
}

INSTANTIATE_TEST_SUITE_P(
    dicom, FromDicomRefusal,
    testing::Values(
        RefusalCase{"missing",
                    "kestio from-dicom: frame 1: no slice at position 49.81 mm (4 slices where "
                    "other frames have 5)\n",
                    ""},
        RefusalCase{"skewed", "kestio from-dicom: frame 1, slice at position ",
                    "): its orientation differs from that of "},
        // A value the set cannot take is refused naming the file and the tag, never replaced.
        RefusalCase{"slope_nan",
                    "kestio from-dicom: ", ": RescaleSlope NaN is not a finite number"},
        RefusalCase{"slope_inf",
                    "kestio from-dicom: ", ": RescaleSlope -inf is not a finite number"},
        RefusalCase{"slope_text",
                    "kestio from-dicom: ", ": RescaleSlope 0.5x is not a finite number"},
        RefusalCase{"slope_tiny", "kestio from-dicom: ",
                    ": RescaleSlope 1e-46 is below the smallest factor a file set holds"},
        RefusalCase{"slope_huge", "kestio from-dicom: ",
                    ": RescaleSlope 3e+38 takes the stored values beyond the range of a float"},
        RefusalCase{"intercept_nan",
                    "kestio from-dicom: ", ": RescaleIntercept NaN is not a finite number"},
        RefusalCase{"spacing_huge",
                    "kestio from-dicom: ", ": PixelSpacing 1e300 is beyond the range of a float"},
        RefusalCase{"gap_huge", "kestio from-dicom: ",
                    ": ImagePositionPatient 1e300 is beyond the range of a float"},
        RefusalCase{"gated", "kestio from-dicom: frame 0: 6 slices at 3 positions with one ",
                    "a gated series (one volume per gate, told apart by TriggerTime)"},
        RefusalCase{"duplicate",
                    "kestio from-dicom: ", " are the same image (SOP Instance UID 2.25."}),
    kest::test::caseName);

// Rows = Columns = 32767 over 8 x 8 pixels: refused from the pixel data's length, before a
// buffer of the declared size is made (under a 1 GiB address space, fast), whatever the pixels.
TEST_F(FromDicom, PixelDataShorterThanDeclaredIsRefusedBeforeAllocating) {
  for (const char* name : {"huge_signed", "huge_unsigned", "huge_8bit", "huge_rle"}) {
    const std::string dir = std::string("dicom-") + name;
    series(name, dir);
    std::string command =
        std::string(KESTIO_TOOL) + " from-dicom " + path(dir) + " " + path("scan");
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves far more address space
    command = "ulimit -v 1048576; exec " + command;
#endif
    const auto start = std::chrono::steady_clock::now();
    const Outcome refused = run({"/bin/sh", "-c", command});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused.status, 2) << name << refused.err;
    EXPECT_EQ(refused.err.rfind("kestio from-dicom: " + path(dir) + "/", 0), 0) << refused.err;
    EXPECT_NE(refused.err.find("32767 x 32767 pixels of "), std::string::npos) << refused.err;
    EXPECT_LT(took, std::chrono::seconds(5)) << name;
    EXPECT_FALSE(anyOutput());
  }
}

// Rows of 16 stored bits are copied as they are; 15 stored bits go value by value through the
// sign extension. The same pixels make the same set, bit for bit.
TEST_F(FromDicom, CopiedRowsAreTheValuesTakenOneByOne) {
  series("plain16", "plain");
  series("bits15", "bits15");
  ASSERT_EQ(fromDicom({path("plain"), path("copied")}).status, 0);
  ASSERT_EQ(fromDicom({path("bits15"), path("extended")}).status, 0);
  EXPECT_EQ(readFile("copied.kimg"), readFile("extended.kimg"));
  EXPECT_EQ(readFile("copied.kinfo"), readFile("extended.kinfo"));
  EXPECT_EQ(readFile("copied.khdr"), readFile("extended.khdr"));
  std::filesystem::rename(path("plain"), path("dicom"));
  std::filesystem::rename(path("plain.truth.json"), path("dicom.truth.json"));
  for (const char* end : {".kimg", ".khdr", ".kinfo"}) {
    std::filesystem::rename(path(std::string("copied") + end), path(std::string("scan") + end));
  }
  EXPECT_EQ(mismatch(), "");  // and both are the series' values
}

// A FIFO among the inputs is skipped and one given as --sidecar refused: neither is waited on.
TEST_F(FromDicom, AFifoIsNeverOpenedToWaitOn) {
  series("rle");
  ASSERT_EQ(mkfifo(path("dicom/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("pet.json").c_str(), 0600), 0);
  const Outcome refused =
      fromDicom({path("dicom"), path("scan"), "--sidecar", path("pet.json"), "--force"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(path("pet.json")), std::string::npos) << refused.err;
  EXPECT_FALSE(anyOutput());
  const Outcome made = fromDicom({path("dicom"), path("scan")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("; 1 other file skipped"), std::string::npos) << made.out;
}

TEST_F(FromDicom, ATruncatedFileIsNamedAndSkipped) {
  series("truncated");
  const Outcome made = fromDicom({path("dicom"), path("scan")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err.rfind("kestio from-dicom: " + path("dicom") + "/cut-", 0), 0) << made.err;
  EXPECT_NE(made.err.find(": ends early or does not parse as DICOM, skipped\n"), std::string::npos);
  EXPECT_NE(made.out.find("; 1 other file skipped"), std::string::npos) << made.out;
  EXPECT_EQ(mismatch(), "");
}

TEST_F(FromDicom, ASidecarNamedAsTheSetsOwnFileIsRefusedFirst) {
  for (const char* own : {"scan.kinfo", "scan.khdr", "./scan.kimg"}) {
    // Refused before the inputs are looked at: there are none.
    const Outcome refused = fromDicom({path("absent"), path("scan"), "--sidecar", path(own)});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--sidecar " + path(own) + " is the file set's own "),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(anyOutput());
  }
}

// Tells two refusals apart: a directory that exists but holds only a text file, counted in the
// message, and a directory that does not exist.
TEST_F(FromDicom, NothingButPetImagesIsRefused) {
  std::filesystem::create_directory(path("dicom"));
  writeFile("dicom/notes.txt", "not an image\n");
  const Outcome refused = fromDicom({path("dicom"), path("scan")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "kestio from-dicom: " + path("dicom") + ": no PET image among 1 file\n");
  const Outcome missing = fromDicom({path("absent"), path("scan")});
  EXPECT_EQ(missing.err, "kestio from-dicom: " + path("absent") + ": no such file or directory\n");
  EXPECT_FALSE(anyOutput());
}

// SCAN.json is written beside the set by default; --sidecar writes a copy where it says.
TEST_F(FromDicom, NoPatientDataLeavesTheSeriesAndTheSidecarTravelsWithTheSet) {
  series("dynamic");
  std::filesystem::create_directory(path("copy"));
  const Outcome made = fromDicom({path("dicom"), path("scan"), "--sidecar", path("copy/pet.json")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("\nnot kept in the file set: tracer, radionuclide, injected dose, body "
                          "weight, injection time, decay factors of 3 frames, decay correction, "
                          "patient and study data (BIDS-PET keys in " +
                          path("scan.json") + " and " + path("copy/pet.json") + ")\n"),
            std::string::npos)
      << made.out;
  EXPECT_EQ(readFile("copy/pet.json"), readFile("scan.json"));
  const std::string written =
      made.out + made.err + readFile("scan.khdr") + readFile("scan.kinfo") + readFile("scan.json");
  for (const char* identifying : {"Doe", "Jane", "PID-4711", "19610923", "20240315", "General"}) {
    EXPECT_EQ(written.find(identifying), std::string::npos) << identifying;
  }
  const auto sidecar = nlohmann::json::parse(readFile("scan.json"));
  // BIDS-PET's keys, and two of DICOM's where BIDS has none.
  const std::set<std::string> keys{"Manufacturer",
                                   "ManufacturersModelName",
                                   "Units",
                                   "TracerName",
                                   "TracerRadionuclide",
                                   "InjectedRadioactivity",
                                   "InjectedRadioactivityUnits",
                                   "BodyWeight",
                                   "PatientSize",
                                   "TimeZero",
                                   "ScanStart",
                                   "InjectionStart",
                                   "FrameTimesStart",
                                   "FrameDuration",
                                   "RadionuclideHalfLife",
                                   "DecayCorrectionFactor",
                                   "ImageDecayCorrected",
                                   "ImageDecayCorrectionTime",
                                   "ReconMethodName",
                                   "ReconMethodParameterLabels",
                                   "ReconMethodParameterUnits",
                                   "ReconMethodParameterValues",
                                   "ReconFilterType",
                                   "AttenuationCorrection"};
  for (const auto& [key, value] : sidecar.items()) EXPECT_TRUE(keys.count(key)) << key;
  EXPECT_EQ(sidecar["Units"], "Bq/mL");
  EXPECT_EQ(sidecar["TracerRadionuclide"], "F18");
  EXPECT_EQ(sidecar["InjectedRadioactivity"], 370.0);
  EXPECT_EQ(sidecar["TimeZero"], "10:05:07.25");
  EXPECT_EQ(sidecar["InjectionStart"], -95.5);
  EXPECT_EQ(sidecar["FrameTimesStart"], nlohmann::json({0.0, 30.0, 90.5}));
  EXPECT_EQ(sidecar["FrameDuration"], nlohmann::json({30.0, 60.0, 89.5}));
  EXPECT_EQ(sidecar["DecayCorrectionFactor"], nlohmann::json({1.0, 1.01, 1.02}));
  EXPECT_EQ(sidecar["RadionuclideHalfLife"], 6586.2);
  EXPECT_EQ(sidecar["ReconMethodParameterLabels"], nlohmann::json({"subsets", "iterations"}));
  EXPECT_EQ(sidecar["ReconMethodParameterValues"], nlohmann::json({21, 3}));
}

// What the user still gives to-bids after from-dicom: what DICOM has no tag for (README).
constexpr char kDicomLacks[] = R"({
  "InjectedMass": "n/a",
  "InjectedMassUnits": "n/a",
  "SpecificRadioactivity": "n/a",
  "SpecificRadioactivityUnits": "n/a",
  "ModeOfAdministration": "bolus",
  "AcquisitionMode": "list mode"
})";

// from-dicom -> to-nifti -> to-bids on a Siemens static recon, with --meta giving only what
// DICOM lacks: the study's keys reach the BIDS sidecar as the series states them, and the
// official validator finds no error.
TEST_F(FromDicom, ChainsThroughNiftiToAValidBidsDatasetWithOnlyWhatDicomLacks) {
  series("siemens_late");
  const Outcome made = fromDicom({path("dicom"), path("scan")});
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome nifti = run({KESTIO_TOOL, "to-nifti", path("scan"), path("scan.nii.gz")});
  ASSERT_EQ(nifti.status, 0) << nifti.err;
  EXPECT_EQ(nifti.err, "");
  const auto sidecar = nlohmann::json::parse(readFile("scan.json"));
  // Without --meta, to-bids names exactly the keys DICOM lacks (kDicomLacks) and writes nothing.
  const Outcome refused = run({KESTIO_TOOL, "to-bids", path("scan"), path("ds"), "--sub", "01"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "kestio to-bids: BIDS-PET requires what neither the file set nor a --meta file gives: "
            "InjectedMass, InjectedMassUnits, SpecificRadioactivity, SpecificRadioactivityUnits, "
            "ModeOfAdministration, AcquisitionMode\n");
  EXPECT_FALSE(std::filesystem::exists(path("ds/sub-01")));

  writeFile("meta.json", kDicomLacks);
  const Outcome bids = run({KESTIO_TOOL, "to-bids", path("scan"), path("ds"), "--sub", "01",
                            "--meta", path("meta.json")});
  ASSERT_EQ(bids.status, 0) << bids.err;
  // Nothing overridden, no disagreement; BIDS-PET's TimeZero has whole seconds, so the times
  // from it move by the fraction and no time changes.
  EXPECT_EQ(bids.err,
            "kestio to-bids: TimeZero 10:05:07.25 written as 10:05:07 (BIDS-PET's "
            "whole seconds), the times counted from it .25 s later\n");
  const auto out = nlohmann::json::parse(readFile("ds/sub-01/pet/sub-01_pet.json"));
  auto expected = sidecar;
  expected.update(nlohmann::json::parse(kDicomLacks));
  expected["TimeZero"] = "10:05:07";
  for (const char* key : {"ScanStart", "InjectionStart", "ImageDecayCorrectionTime"}) {
    expected[key] = expected[key].get<double>() + 0.25;
  }
  expected["FrameTimesStart"] = {3000.25};
  EXPECT_EQ(out, expected);
  // The study as the series wrote it: tracer, dose, injection, weight, decay correction.
  auto truth = nlohmann::json::parse(readFile("dicom.truth.json"));
  truth.erase("TimeZero");
  for (const char* key : {"ScanStart", "InjectionStart", "ImageDecayCorrectionTime"}) {
    truth[key] = truth[key].get<double>() + 0.25;
  }
  truth["FrameTimesStart"] = {3000.25};
  truth.update(nlohmann::json{{"TracerName", "Fluorodeoxyglucose"},
                              {"TracerRadionuclide", "F18"},
                              {"InjectedRadioactivityUnits", "MBq"},
                              {"DecayCorrectionFactor", {1.0}},
                              {"ReconFilterType", "XYZGAUSSIAN"},
                              {"ReconFilterSize", 4.0}});
  EXPECT_EQ(untrue(out, truth), "");
  kestio_nifti_test::expectValidDataset(path("ds"), dir_);
}

TEST_F(FromDicom, AnExistingSetIsReplacedOnlyWithForce) {
  series("rle");
  // One file of the set is enough to count as an existing set, and its content is plain text, so a
  // change to it is easy to see.
  writeFile("scan.kimg", "earlier");
  const Outcome refused = fromDicom({path("dicom"), path("scan")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(readFile("scan.kimg"), "earlier");
  // The refusal has to come before anything is written, so the other files of the set must not
  // appear beside the old image.
  EXPECT_FALSE(std::filesystem::exists(path("scan.kinfo")));
  ASSERT_EQ(fromDicom({path("dicom"), path("scan"), "--force"}).status, 0);
  // Shows that the forced run replaced the old bytes with the whole conversion and did more than
  // exit with 0.
  EXPECT_EQ(mismatch(), "");
}

}  // namespace
