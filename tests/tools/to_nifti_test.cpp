// kestio to-nifti as a user runs it: the image and sidecar against what the library reads,
// back to a file set within the steps, readers other than the tool's (nibabel, nifti_tool)
// when the machine has them, quiet frames, and its refusals.
#include "nifti_fixture.hpp"

namespace kestio_nifti_test {
namespace {

using kest::test::PrintTo;

// -------------------------------------------------------------------------------------------
// File set → NIfTI → file set.

struct ExportCase {
  const char* name;
  const char* option;  // --int16, --float or null for the default
  const char* extension;
};

const ExportCase kExportCases[] = {{"Lossless", nullptr, ".nii"},
                                   {"LosslessCompressed", nullptr, ".nii.gz"},
                                   {"Int16", "--int16", ".nii"},
                                   {"Float", "--float", ".nii.gz"}};

class KestioExport : public KestioNifti, public testing::WithParamInterface<ExportCase> {
 protected:
  std::string out() const { return path(std::string("out") + GetParam().extension); }
  bool asInt16() const { return GetParam().option != nullptr && GetParam().option[2] == 'i'; }

  Outcome exportScan() const {
    std::vector<std::string> args{"to-nifti", path("scan"), out()};
    if (GetParam().option != nullptr) args.emplace_back(GetParam().option);
    return kestio(args);
  }
};

// A set written from floats has planes on scales of their own: one int16 scale would lose
// values, so only a forced int16 gives one.
TEST_P(KestioExport, ImageHoldsWhatTheLibraryReads) {
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  const Outcome run = exportScan();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(out() + ": 4 x 3 x 3 x 2, " + (asInt16() ? "int16" : "float32"), 0), 0U)
      << run.out;

  const Nifti nim(nifti_image_read(out().c_str(), 1));
  ASSERT_TRUE(nim);
  EXPECT_EQ(nim->nifti_type, NIFTI_FTYPE_NIFTI1_1);
  EXPECT_EQ(nim->ndim, 4);
  EXPECT_EQ(std::vector<std::int64_t>(nim->dim + 1, nim->dim + 5),
            std::vector<std::int64_t>({4, 3, 3, 2}));
  EXPECT_EQ(std::vector<double>(nim->pixdim + 1, nim->pixdim + 5),
            std::vector<double>(kVoxel, kVoxel + 4));
  EXPECT_EQ(nim->xyz_units, NIFTI_UNITS_MM);
  EXPECT_EQ(nim->time_units, NIFTI_UNITS_SEC);
  const std::vector<double> data = dataOf(*nim);
  if (asInt16()) {
    const CommonScale common = readCommon(path("scan"));
    EXPECT_EQ(nim->datatype, DT_INT16);
    EXPECT_EQ(nim->scl_slope, common.scale);
    EXPECT_EQ(nim->scl_inter, common.offset);
    EXPECT_EQ(data, std::vector<double>(common.values.begin(), common.values.end()));
  } else {
    EXPECT_EQ(nim->datatype, DT_FLOAT32);
    EXPECT_EQ(nim->scl_slope, 1.0);
    EXPECT_EQ(data, std::vector<double>(set.real.begin(), set.real.end()));
  }

  // No orientation recorded: the Analyze convention, x towards the left, the origin at the
  // centre of the volume, in both transforms, with a qfac of -1.
  EXPECT_EQ(nim->qform_code, NIFTI_XFORM_ALIGNED_ANAT);
  EXPECT_EQ(nim->sform_code, NIFTI_XFORM_ALIGNED_ANAT);
  EXPECT_EQ(nim->qfac, -1.0);
  const double expected[3][4] = {
      {-2.0, 0, 0, 2.0 * 1.5}, {0, 2.5, 0, -2.5 * 1.0}, {0, 0, 3.375, -3.375 * 1.0}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(nim->sto_xyz.m[r][c], expected[r][c], 1e-6) << r << "," << c;
      EXPECT_NEAR(nim->qto_xyz.m[r][c], expected[r][c], 1e-6) << r << "," << c;
    }
  }

  const auto sidecar = nlohmann::json::parse(readFile("out.json"));
  EXPECT_EQ(sidecar, nlohmann::json({{"ManufacturersModelName", "PET scanner 7"},
                                     {"Units", "Bq/mL"},
                                     {"RadionuclideHalfLife", 6586.2},
                                     {"FrameTimesStart", {0.0, 60.0}},
                                     {"FrameDuration", {60.0, 120.0}}}));
}

TEST_P(KestioExport, BackToAFileSetWithinTheSteps) {
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  ASSERT_EQ(exportScan().status, 0);
  const Outcome run = kestio({"from-nifti", out(), path("back"), "--sidecar", path("out.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const SetContents back = readSet(path("back"));
  EXPECT_EQ(std::vector<int>(back.dims, back.dims + 4), std::vector<int>(set.dims, set.dims + 4));
  EXPECT_EQ(std::vector<float>(back.voxel, back.voxel + 4),
            std::vector<float>(set.voxel, set.voxel + 4));
  EXPECT_EQ(back.calibUnit, 3);
  EXPECT_EQ(back.device, "PET scanner 7");
  EXPECT_TRUE(back.halfLifeStated);
  EXPECT_EQ(back.halfLife, 6586.2F);
  EXPECT_EQ(back.starts, set.starts);
  EXPECT_EQ(back.durations, set.durations);
  // int16 on the common scale truncates by up to one common step; the set written back from
  // those values adds its own planes' quantisation.
  const double commonStep = asInt16() ? readCommon(path("scan")).scale : 0.0;
  ASSERT_EQ(back.real.size(), set.real.size());
  const std::size_t perPlane = set.real.size() / set.factor.size();
  for (std::size_t i = 0; i < set.real.size(); ++i) {
    const double bound = commonStep + quantum(back.factor[i / perPlane], set.real[i]);
    ASSERT_NEAR(back.real[i], set.real[i], bound) << "value " << i;
  }
  EXPECT_EQ(kestio({"check", path("back")}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(tools, KestioExport, testing::ValuesIn(kExportCases),
                         kest::test::caseName);

// -------------------------------------------------------------------------------------------
// What the sidecar says, and what from-nifti takes from it.

TEST_F(KestioNifti, SidecarStatesOnlyWhatTheSetStates) {
  const struct {
    int calibUnit;
    const char* units;  // null: no Units
  } cases[] = {{0, nullptr}, {1, nullptr}, {2, "nCi/mL"}, {3, "Bq/mL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calibUnit);
    writeSet("bare", {.calibUnit = c.calibUnit, .device = "", .timing = false, .halfLife = false});
    ASSERT_EQ(kestio({"to-nifti", path("bare"), path("bare.nii"), "--force"}).status, 0);
    const auto sidecar = nlohmann::json::parse(readFile("bare.json"));
    EXPECT_EQ(sidecar,
              c.units != nullptr ? nlohmann::json({{"Units", c.units}}) : nlohmann::json::object());
  }
}

TEST_P(KestioExport, NibabelReadsTheLibrarysValues) {
  const auto python = pythonWithNibabel(dir_);
  if (!python) GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  ASSERT_EQ(exportScan().status, 0);
  writeFile("read.py", kNibabelScript);
  const Outcome run = kest::test::runProgram({*python, path("read.py"), out()}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto read = nlohmann::json::parse(run.out);
  EXPECT_EQ(read["shape"], nlohmann::json({4, 3, 3, 2}));
  EXPECT_EQ(read["zooms"], nlohmann::json({2.0, 2.5, 3.375, 1.5}));
  EXPECT_EQ(read["units"], nlohmann::json({"mm", "sec"}));
  const auto values = read["values"].get<std::vector<double>>();
  ASSERT_EQ(values.size(), set.real.size());
  if (!asInt16()) {
    EXPECT_EQ(values, std::vector<double>(set.real.begin(), set.real.end()));
    return;
  }
  // nibabel applies scl_slope; the result lies within one common step of the float reading.
  const CommonScale common = readCommon(path("scan"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double scaled = common.values[i] * double{common.scale};
    ASSERT_NEAR(values[i], scaled, std::fabs(scaled) * FLT_EPSILON) << "value " << i;
    ASSERT_NEAR(values[i], set.real[i], common.scale * (1 + 1e-6) + std::fabs(set.real[i]) * 1e-6)
        << "value " << i;
  }
}

TEST_P(KestioExport, NiftiToolFindsHeaderAndImageGood) {
  if (kest::test::runProgram({"nifti_tool", "-ver"}, dir_).status != 0) {
    GTEST_SKIP() << "no nifti_tool (Debian: nifti-bin)";
  }
  writeSet("scan");
  ASSERT_EQ(exportScan().status, 0);
  const Outcome run =
      kest::test::runProgram({"nifti_tool", "-check_hdr", "-check_nim", "-infiles", out()}, dir_);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("header IS GOOD for file " + out()), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("nifti_image IS GOOD for file " + out()), std::string::npos) << run.out;
}

// -------------------------------------------------------------------------------------------
// Quiet frames, header fields a set cannot hold, and timing from the header.

// A study whose frames peak at 1e5, 10 and 0.01: on one int16 scale the last frame would be
// all zeros. By default it goes out as float32, every value as the set holds it.
TEST_F(KestioNifti, QuietFramesSurviveTheDefaultExport) {
  constexpr float kPeaks[] = {1e5F, 10.0F, 0.01F};
  writeSet("study",
           {.dimX = 6, .dimY = 5, .planes = 2, .frames = 3, .value = [&](int p, int f, int i) {
              return kPeaks[f] * (0.2F + 0.8F * std::fabs(std::sin(0.3F * i + p)));
            }});
  const SetContents set = readSet(path("study"));
  const Outcome run = kestio({"to-nifti", path("study"), path("study.nii")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("float32: the planes' scales differ"), std::string::npos) << run.out;
  const Nifti nim(nifti_image_read(path("study.nii").c_str(), 1));
  ASSERT_TRUE(nim);
  EXPECT_EQ(dataOf(*nim), std::vector<double>(set.real.begin(), set.real.end()));

  // Forced to one int16 scale, the loss is said, with the frame that suffers most.
  const Outcome forced = kestio({"to-nifti", path("study"), path("forced.nii"), "--int16"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.err.find("kestio to-nifti: " + path("forced.nii") +
                            ": int16 on one scale loses up to "),
            std::string::npos)
      << forced.err;
  EXPECT_NE(forced.err.find(" plane steps, the most in frame 2\n"), std::string::npos)
      << forced.err;
  const Nifti ints(nifti_image_read(path("forced.nii").c_str(), 1));
  ASSERT_TRUE(ints);
  const std::vector<double> stored = dataOf(*ints);
  const std::size_t frame = stored.size() / 3;
  EXPECT_TRUE(std::all_of(stored.begin() + 2 * frame, stored.end(), [](double v) {
    return v == 0;
  })) << "the quiet frame on the common scale";
}

TEST_P(KestioRefusal, SaysWhyAndLeavesNothing) { expectRefusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    tools, KestioRefusal,
    testing::Values(RefusalCase{"OutputName",
                                Input::Good,
                                nullptr,
                                {"to-nifti", "SCAN", "out.img"},
                                "OUT must end in .nii or .nii.gz, not 'out.img'"},
                    RefusalCase{"MissingSet",
                                Input::Good,
                                nullptr,
                                {"to-nifti", "nowhere", "OUT"},
                                "nowhere.kimg: missing"},
                    RefusalCase{"IncompleteSet",
                                Input::Good,
                                nullptr,
                                {"to-nifti", "SHORT", "OUT"},
                                "ends before plane 2 of frame 1"},
                    RefusalCase{"NoSuchDirectory",
                                Input::Good,
                                nullptr,
                                {"to-nifti", "SCAN", "/nonexistent/kestio/out.nii"},
                                "cannot write in /nonexistent/kestio (No such file or directory)"}),
    kest::test::caseName);

// -------------------------------------------------------------------------------------------
// How the values go out, from sets of stored values with factors and offsets of their own.

// A set of int16 stored values: value i of plane p is values(p, i), its factor and offset
// factors[p], offsets[p]; one frame of 60 s.
void writeStoredSet(const std::string& name, int planes, const std::vector<float>& factors,
                    const std::vector<float>& offsets,
                    const std::function<std::int16_t(int, int)>& values) {
  constexpr int kSide = 4;
  KEST* kp = KestOpen(name.c_str(),
                      KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                   KEST_CONS_DIMX, kSide, KEST_CONS_DIMY, kSide, KEST_CONS_PLANE,
                                   planes, KEST_CONS_FRAME, 1, KEST_CONS_CALIB, 3, KEST_CONS_END));
  ASSERT_NE(kp, nullptr);
  std::vector<std::int16_t> plane(kSide * kSide);
  for (int p = 0; p < planes; ++p) {
    for (int i = 0; i < kSide * kSide; ++i) plane[static_cast<std::size_t>(i)] = values(p, i);
    ASSERT_EQ(KestWrite(plane.data(), p, 0, kp), kSide * kSide);
    SetCalib(kp->sdata, p, 0, factors[static_cast<std::size_t>(p)]);
    SetOffset(kp->sdata, p, 0, offsets[static_cast<std::size_t>(p)]);
  }
  SetTimeStart(kp->sdata, 0, 0);
  SetTimeDura(kp->sdata, 0, 60000);
  ASSERT_EQ(KestClose(kp), 0);
}

// The library's calibrated values of the whole set, plane after plane.
std::vector<float> floatsOf(const std::string& name) {
  std::vector<float> all;
  kest::test::Handle kp(openSet(name, KESTim_FLOAT32));
  EXPECT_TRUE(kp);
  if (!kp) return all;
  const auto& dim = kp->ana_db->dime.dim;
  std::vector<float> plane(static_cast<std::size_t>(dim[1] * dim[2]));
  for (int f = 0; f < dim[4]; ++f) {
    for (int p = 0; p < dim[3]; ++p) {
      EXPECT_EQ(KestRead(plane.data(), p, f, kp.get()), static_cast<int>(plane.size()));
      all.insert(all.end(), plane.begin(), plane.end());
    }
  }
  return all;
}

// A plane of zeros (factor 1) needs no scale of its own: with the others at 0.5, one int16
// scale of 0.5 holds every value.
TEST_F(KestioNifti, AZeroPlaneJoinsTheOthersScale) {
  writeStoredSet(path("z"), 3, {1.0F, 0.5F, 0.5F}, {0, 0, 0}, [](int p, int i) {
    return static_cast<std::int16_t>(p == 0 ? 0 : i * 100 - 700);
  });
  const Outcome run = kestio({"to-nifti", path("z"), path("z.nii")});
  ASSERT_EQ(run.status, 0) << run.err;
  const Nifti nim(nifti_image_read(path("z.nii").c_str(), 1));
  ASSERT_TRUE(nim);
  EXPECT_EQ(nim->datatype, DT_INT16);
  EXPECT_EQ(nim->scl_slope, 0.5F);
  EXPECT_EQ(nim->scl_inter, 0.0F);
  const auto want = floatsOf(path("z"));
  const auto* got = static_cast<const std::int16_t*>(nim->data);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i] * 0.5F, want[i]) << i;
}

// Offsets half a step apart: no one int16 scale holds both planes, and the image goes out as
// float32, each value the one the library reads (kestio.load's).
TEST_F(KestioNifti, OffsetsApartFromTheStepGoOutAsTheLibrarysFloats) {
  writeStoredSet(path("o"), 2, {0.5F, 0.5F}, {0.0F, 0.25F},
                 [](int p, int i) { return static_cast<std::int16_t>(i * 37 - 300 + p); });
  const Outcome run = kestio({"to-nifti", path("o"), path("o.nii")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("float32: the planes' scales differ"), std::string::npos) << run.out;
  const Nifti nim(nifti_image_read(path("o.nii").c_str(), 1));
  ASSERT_TRUE(nim);
  ASSERT_EQ(nim->datatype, DT_FLOAT32);
  const auto want = floatsOf(path("o"));
  ASSERT_EQ(static_cast<std::size_t>(nim->nvox), want.size());
  EXPECT_EQ(std::memcmp(nim->data, want.data(), want.size() * sizeof(float)), 0);
}

// A static study, one frame of 60 s from 0: its times are kept as for any other.
TEST_F(KestioNifti, OneFrameKeepsItsTimes) {
  writeSet("static", {.frames = 1});
  ASSERT_EQ(kestio({"to-nifti", path("static"), path("static.nii")}).status, 0);
  const auto sidecar = nlohmann::json::parse(readFile("static.json"));
  EXPECT_EQ(sidecar["FrameTimesStart"], nlohmann::json({0.0}));
  EXPECT_EQ(sidecar["FrameDuration"], nlohmann::json({60.0}));
}
}  // namespace
}  // namespace kestio_nifti_test
