// kestio to-nifti and from-nifti as a user runs them: round trips held to their bounds, the
// sidecar, refusals that leave nothing behind, and readers of NIfTI other than the tool's
// (nibabel, nifti_tool) when the machine has them.
#include "kestIO.h"

#include <nifti2_io.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

using kest::test::Outcome;

// Lets a unique_ptr own what nifti_image_read and nifti_make_new_nim return. A unique_ptr does not
// run its deleter on null, so a failed read stays a plain null that the tests check with
// ASSERT_TRUE before they touch a field.
struct NiftiFree {
  void operator()(nifti_image* nim) const noexcept { nifti_image_free(nim); }
};
using Nifti = std::unique_ptr<nifti_image, NiftiFree>;

// Value i of plane p, frame f: both signs, and planes of different ranges.
float written(int p, int f, int i) {
  // The peak grows by 100 per plane and 30 per frame: plane 0 of frame 0 swings within ±100, plane
  // 2 of frame 1 within ±330. Planes therefore need factors of their own, and a plane or frame
  // read from the wrong place gives other values. The phase p keeps the planes from being mere
  // multiples of each other.
  return (100.0F * static_cast<float>(p + 1) + 30.0F * static_cast<float>(f)) *
         std::sin(0.7F * static_cast<float>(i) + static_cast<float>(p));
}

// The file set a test writes from floats.
struct SetSpec {
  // The defaults make 12 values per plane, 6 planes and 72 values. Several tests spell these
  // numbers out, such as the summary "4 x 3 x 3 x 2", the cut at 2 * 12 * 5 bytes and the box
  // range 0:3, so a change here has to be carried through to them.
  int dimX = 4, dimY = 3, planes = 3, frames = 2;
  int calibUnit = 3;  // Bq/cc
  const char* device = "PET scanner 7";
  bool timing = true;    // frames at 0 s and 60 s, of 60 s and 120 s
  bool halfLife = true;  // 6586.2 s
  // Called once per value while writeSet runs and not kept beyond the spec, so a lambda that
  // captures a test's locals by reference will do.
  std::function<float(int p, int f, int i)> value = written;  // value i of plane p, frame f
};

// Voxel sizes in x, y and z, then the time step. All four are exact in binary, so the tests can
// compare them with == after they have passed through float headers and doubles.
constexpr float kVoxel[4] = {2.0F, 2.5F, 3.375F, 1.5F};

// A file set as the library reads it back.
struct SetContents {
  // In the order x, y, planes, frames, that is dim[1] to dim[4] of the Analyze header; voxel
  // follows the same order.
  int dims[4] = {};
  float voxel[4] = {};
  // Stays -1 when the set could not be opened, which matches none of the units 0 to 3 that the
  // tests expect.
  int calibUnit = -1;
  std::string device;
  bool halfLifeStated = false;
  float halfLife = 0;
  // Both in milliseconds, one entry per frame.
  std::vector<int> starts, durations;
  std::vector<float> real;    // every value, plane after plane, as KESTim_FLOAT32 reads it
  // Indexed by f * planes + p, so the factor for real[i] is factor[i / perPlane]. With 12 values
  // per plane, value 50 belongs to factor[4], plane 1 of frame 1.
  std::vector<float> factor;  // each plane's factor in the info file
};

// The image on the common scale, as KESTim_INT16_COMMON reads it.
struct CommonScale {
  float scale = 0, offset = 0;
  std::vector<std::int16_t> values;
};

// The base carries no extension. The type decides in which form KestRead later hands over the
// values: stored integers, floats or integers on the common scale. The caller owns the result and
// wraps it in a Handle, then checks it before use.
KEST* openSet(const std::string& base, int type) {
  return KestOpen(base.c_str(),
                  KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END));
}

// A value written from floats comes back within one step of its plane's factor, and the factor
// itself carries the six significant digits of the info file: at most 32767 × 5e-6 steps more.
// The last term is float rounding.
double quantum(float factor, double value) {
  // For a factor of 0.01 and a value of 300, the bound is 0.01 * 1.163835 + 0.0003, about 0.01194.
  // The middle share, 32767 * 5e-6 = 0.163835 steps, is the factor's rounding error multiplied by
  // the largest stored integer.
  return std::fabs(factor) * (1.0 + 32767 * 5e-6) + std::fabs(value) * 1e-6;
}

// Shared ground for the tests: kestio runs the tool, writeSet and readSet go through the library,
// and dataOf reads through the NIfTI library. The tool's output is thus compared with readings
// that do not pass through the tool itself. Set and file names are relative to the test's own
// directory, through path().
class KestioNifti : public kest::test::TempDirTest {
 protected:
  // The argument list is taken by value so that the program's name can be put in front and the
  // whole moved on. The tests pass the subcommand first, then paths already expanded with path().
  Outcome kestio(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTIO_TOOL);
    return kest::test::runProgram(std::move(args), dir_);
  }

  // Writes through the library rather than the tool. The ASSERT macros need a function that
  // returns void, and a failing one leaves this helper, not the test that called it.
  void writeSet(const std::string& name, const SetSpec& s = {}) {
    // The parameters are variadic, so nothing converts an argument to the type its key expects:
    // counts go as int, voxel sizes as double, and KEST_CONS_END has to close the list.
    KEST_CONS* cons = KestConsigne(
        KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, s.dimX, KEST_CONS_DIMY,
        s.dimY, KEST_CONS_PLANE, s.planes, KEST_CONS_FRAME, s.frames, KEST_CONS_VOXX,
        double{kVoxel[0]}, KEST_CONS_VOXY, double{kVoxel[1]}, KEST_CONS_VOXZ, double{kVoxel[2]},
        KEST_CONS_VOXT, double{kVoxel[3]}, KEST_CONS_CALIB, s.calibUnit, KEST_CONS_END);
    ASSERT_NE(cons, nullptr);
    KEST* kp = KestOpen(path(name).c_str(), cons);
    ASSERT_NE(kp, nullptr);
    // Bounded by the size of the field. An empty device string leaves an empty name, which the
    // sidecar test expects to be left out of the JSON.
    std::snprintf(kp->sdata->device, sizeof kp->sdata->device, "%s", s.device);
    if (s.halfLife) SetIsoHalf(kp->sdata, 6586.2F);
    // In milliseconds: frame 0 starts at 0 and lasts 60000, frame 1 starts at 60000 and lasts
    // 120000. Start and duration differ within each frame, so an exchange of the two would show.
    for (int f = 0; s.timing && f < s.frames; ++f) {
      SetTimeStart(kp->sdata, f, 60000 * f);
      SetTimeDura(kp->sdata, f, 60000 * (f + 1));
    }
    std::vector<float> plane(static_cast<std::size_t>(s.dimX * s.dimY));
    // Planes go out frame by frame, plane p of frame f being number f * planes + p in the image.
    // The refusal test that cuts short.kimg after five planes relies on this order to lose plane 2
    // of frame 1.
    for (int f = 0; f < s.frames; ++f) {
      for (int p = 0; p < s.planes; ++p) {
        for (std::size_t i = 0; i < plane.size(); ++i)
          plane[i] = s.value(p, f, static_cast<int>(i));
        // KestWrite reports how many values it wrote, so a short write fails here, at its plane,
        // and not later as a puzzling difference in values.
        ASSERT_EQ(KestWrite(plane.data(), p, f, kp), s.dimX * s.dimY);
      }
    }
    ASSERT_EQ(KestClose(kp), 0);
  }

  static SetContents readSet(const std::string& base) {
    SetContents s;
    // Two handles on the same set: the stored one supplies the header, the frame times and the
    // factors, the float one the scaled values. If either fails to open, a failure is recorded and
    // a default SetContents with no values comes back.
    kest::test::Handle stored(openSet(base, KESTim_INT16_STORED));
    kest::test::Handle floats(openSet(base, KESTim_FLOAT32));
    EXPECT_TRUE(stored && floats) << base;
    if (!stored || !floats) return s;
    const auto& dime = stored->ana_db->dime;
    S_DATA* sd = stored->sdata;
    for (int i = 0; i < 4; ++i) {
      // Entry 0 of an Analyze dim array is the number of dimensions, so x starts at index 1, and
      // pixdim is laid out the same way.
      s.dims[i] = dime.dim[i + 1];
      s.voxel[i] = dime.pixdim[i + 1];
    }
    s.calibUnit = sd->calib_unit;
    s.device = sd->device;
    s.halfLifeStated = sd->iso_flag != 0;
    s.halfLife = GetIsoHalf(sd);
    const auto count = static_cast<std::size_t>(s.dims[0] * s.dims[1]);
    std::vector<float> plane(count);
    // Times are gathered per frame, factors per plane and values per voxel, in one pass. Value x,
    // y of plane p, frame f ends up at ((f * planes + p) * dimY + y) * dimX + x of real, the order
    // in which NIfTI stores its voxels too.
    for (int f = 0; f < s.dims[3]; ++f) {
      s.starts.push_back(GetTimeStart(sd, f));
      s.durations.push_back(GetTimeDura(sd, f));
      for (int p = 0; p < s.dims[2]; ++p) {
        s.factor.push_back(GetCalib(sd, p, f));
        EXPECT_EQ(KestRead(plane.data(), p, f, floats.get()), static_cast<int>(count));
        s.real.insert(s.real.end(), plane.begin(), plane.end());
      }
    }
    return s;
  }

  // Takes the scale and offset from the open handle and the integers from KestRead, in the same
  // plane order as readSet. An int16 export is then held to these three: slope, intercept and
  // every stored value.
  static CommonScale readCommon(const std::string& base) {
    CommonScale c;
    kest::test::Handle kp(openSet(base, KESTim_INT16_COMMON));
    EXPECT_TRUE(kp);
    if (!kp) return c;
    c.scale = kp->consign->common_scale;
    c.offset = kp->consign->common_offset;
    const auto& dim = kp->ana_db->dime.dim;
    std::vector<std::int16_t> plane(static_cast<std::size_t>(dim[1] * dim[2]));
    for (int f = 0; f < dim[4]; ++f) {
      for (int p = 0; p < dim[3]; ++p) {
        EXPECT_EQ(KestRead(plane.data(), p, f, kp.get()), static_cast<int>(plane.size()));
        c.values.insert(c.values.end(), plane.begin(), plane.end());
      }
    }
    return c;
  }

  // The values of a NIfTI image as its own library reads them, before any scaling.
  static std::vector<double> dataOf(const nifti_image& nim) {
    // A double holds each int16 and each float32 exactly, so vectors of doubles can be compared
    // with == without hiding a difference. Another datatype records a failure and returns at once,
    // with zeros for what was not read.
    std::vector<double> out(static_cast<std::size_t>(nim.nvox));
    for (std::size_t i = 0; i < out.size(); ++i) {
      switch (nim.datatype) {
        case DT_INT16: out[i] = static_cast<const std::int16_t*>(nim.data)[i]; break;
        case DT_FLOAT32: out[i] = static_cast<const float*>(nim.data)[i]; break;
        default: ADD_FAILURE() << "datatype " << nim.datatype; return out;
      }
    }
    return out;
  }

  // The names in the test's directory besides the outputs of the programs it ran.
  std::set<std::string> entries() const {
    // Each run leaves its captured output in the directory. With those two names taken out, a
    // listing before a run can be compared with one after it, and a leftover temporary file or a
    // partial output makes them differ.
    auto names = kest::test::entriesOf(dir_);
    names.erase("stdout");
    names.erase("stderr");
    return names;
  }
};

// -------------------------------------------------------------------------------------------
// File set → NIfTI → file set.

struct ExportCase {
  const char* name;
  // Null appends no option at all, so that the tool's own choice of datatype is what gets tested.
  const char* option;  // --int16, --float or null for the default
  const char* extension;
};

// For the default test set, three of the four cases come out as float32: the planes' scales
// differ, so the default choice is float32 as well. The extension alone asks for compression.
const ExportCase kExportCases[] = {{"Lossless", nullptr, ".nii"},
                                   {"LosslessCompressed", nullptr, ".nii.gz"},
                                   {"Int16", "--int16", ".nii"},
                                   {"Float", "--float", ".nii.gz"}};

// Each TEST_P on this class runs once per row of kExportCases. A test writes the set "scan" first,
// since exportScan takes it as its input.
class KestioExport : public KestioNifti, public testing::WithParamInterface<ExportCase> {
 protected:
  // Both extensions lead to the sidecar out.json: .nii.gz is dropped whole, not just its .gz.
  std::string out() const { return path(std::string("out") + GetParam().extension); }
  // Tells the options apart by their first letter after the dashes: 'i' in --int16, 'f' in
  // --float. The null check has to come first, as the default cases have no option string to
  // index.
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
  // rfind with position 0 can match at the very start and nowhere else, which makes this a test
  // for a prefix. What follows the datatype in the summary is left open.
  EXPECT_EQ(run.out.rfind(out() + ": 4 x 3 x 3 x 2, " + (asInt16() ? "int16" : "float32"), 0), 0U)
      << run.out;

  // The second argument 1 loads the voxels with the header; without them dataOf would have nothing
  // to read.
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
    // The stored integers must equal the library's common-scale reading one by one, with its scale
    // and offset as slope and intercept. A comparison of scaled values alone would let a different
    // but equivalent scaling through.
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
  // The translation puts the centre index (n - 1) / 2 at world 0. For x with 4 voxels, -2 * 1.5 +
  // 3 = 0; for y with 3, 2.5 * 1 - 2.5 = 0. The reversed x makes the matrix left-handed, which a
  // quaternion cannot express alone, hence the qfac of -1.
  const double expected[3][4] = {
      {-2.0, 0, 0, 2.0 * 1.5}, {0, 2.5, 0, -2.5 * 1.0}, {0, 0, 3.375, -3.375 * 1.0}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(nim->sto_xyz.m[r][c], expected[r][c], 1e-6) << r << "," << c;
      EXPECT_NEAR(nim->qto_xyz.m[r][c], expected[r][c], 1e-6) << r << "," << c;
    }
  }

  const auto sidecar = nlohmann::json::parse(readFile("out.json"));
  // The whole object is compared, so a key too many fails as well as a missing one. The half-life
  // has to read as 6586.2: the float that the set holds, merely widened to double, would print as
  // 6586.2001953125 and fail.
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
  // The sidecar is passed explicitly. It is what brings back unit, device, half-life and the
  // unequal frame durations, which the uniform time step of a NIfTI header could not carry.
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
  // 72 values over 6 factors give 12 per plane, so value 30 is checked with the factor of plane 2
  // of frame 0.
  const std::size_t perPlane = set.real.size() / set.factor.size();
  for (std::size_t i = 0; i < set.real.size(); ++i) {
    // The reference is what the library read from the first set, so the rounding of that first
    // write is already in it. What remains is the step of the new set's own plane and, for int16,
    // one step of the common scale.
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
    // The codes 0 and 1 state no unit that a sidecar could carry, so both have to leave the key
    // out instead of naming a default.
    int calibUnit;
    const char* units;  // null: no Units
  } cases[] = {{0, nullptr}, {1, nullptr}, {2, "nCi/mL"}, {3, "Bq/mL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calibUnit);
    // Each pass overwrites the same set, and the export needs --force because bare.nii and
    // bare.json remain from the pass before.
    writeSet("bare", {.calibUnit = c.calibUnit, .device = "", .timing = false, .halfLife = false});
    ASSERT_EQ(kestio({"to-nifti", path("bare"), path("bare.nii"), "--force"}).status, 0);
    const auto sidecar = nlohmann::json::parse(readFile("bare.json"));
    // The expected value without a unit is an empty object, not a default json value, which would
    // be null and compare unequal to {}.
    EXPECT_EQ(sidecar,
              c.units != nullptr ? nlohmann::json({{"Units", c.units}}) : nlohmann::json::object());
  }
}

// The sidecar's Units is the unit of the image's values; --unit the set's, and the values are
// converted to it. Without a sidecar unit, --unit states the values' unit.
TEST_F(KestioNifti, UnitsAreConvertedNeverRelabelled) {
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  const struct {
    const char* sidecarUnits;  // null: no sidecar
    const char* option;        // null: no --unit
    int calibUnit;
    // What each value is multiplied by on its way into the set. 1 nCi is 37 Bq, so nCi/cc to Bq/cc
    // takes 37 and the way back 1 / 37; kBq/mL goes to Bq/cc with 1000, and uCi/mL to nCi/ml with
    // 1000.
    double factor;
  } cases[] = {
      {nullptr, nullptr, 1, 1},         {"Bq/mL", nullptr, 3, 1},     {"nCi/mL", nullptr, 2, 1},
      {"bq/cc", nullptr, 3, 1},         {"BQML", nullptr, 3, 1},      {"kBq/mL", nullptr, 3, 1000},
      {"MBq/mL", "Bq/cc", 3, 1e6},      {"uCi/mL", nullptr, 2, 1000}, {"nCi/cc", "Bq/cc", 3, 37},
      {"Bq/mL", "nCi/ml", 2, 1 / 37.0}, {nullptr, "nCi/ml", 2, 1},    {nullptr, "none", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sidecarUnits ? c.sidecarUnits : "-") + " " +
                 (c.option ? c.option : "-"));
    // The export above also left an out.json with Bq/mL beside out.nii, yet the case with neither
    // sidecar nor option expects unit 1. A sidecar counts when it is named with --sidecar, not
    // because it lies next to the image.
    std::vector<std::string> args{"from-nifti", path("out.nii"), path("back"), "--force"};
    if (c.sidecarUnits != nullptr) {
      writeFile("units.json", nlohmann::json({{"Units", c.sidecarUnits}}).dump());
      args.insert(args.end(), {"--sidecar", path("units.json")});
    }
    if (c.option != nullptr) args.insert(args.end(), {"--unit", c.option});
    const Outcome run = kestio(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const SetContents back = readSet(path("back"));
    EXPECT_EQ(back.calibUnit, c.calibUnit);
    ASSERT_EQ(back.real.size(), set.real.size());
    const std::size_t perPlane = set.real.size() / set.factor.size();
    for (std::size_t i = 0; i < set.real.size(); ++i) {
      // The bound is computed from the converted value and the factor of the set written last. A
      // set that got the new unit but kept the old numbers would miss it by far: at a factor of
      // 37, a value of 100 has to become 3700.
      const double expected = set.real[i] * c.factor;
      ASSERT_NEAR(back.real[i], expected, quantum(back.factor[i / perPlane], expected)) << i;
    }
  }
}

// -------------------------------------------------------------------------------------------
// NIfTI → file set → NIfTI, from images the NIfTI library writes itself.

struct ImportCase {
  // One image for the NIfTI library to write, and what the tool should make of it. Most fields
  // have defaults, so a case names just what sets it apart.
  const char* name;
  int datatype;
  double low, high;  // the values in the file span this range
  // A slope of 0 is NIfTI's way of saying that the values are not scaled; the intercept is then
  // ignored too, as real() does.
  float slope = 0, inter = 0;
  int ndim = 4;                   // 3 or 4
  int xyzUnits = NIFTI_UNITS_MM;  // of the voxel sizes in the file
  const char* unit = nullptr;     // --unit, or null
  int calibUnit = 1;              // what the file set gets
  float stepMs = 0;               // the time step of a 4-D image, in ms
  bool foreign = false;  // in the byte order of the other kind of host (and not compressed)
  // Drives three expectations at once: the wording of the summary, equality instead of a bound for
  // each value, and int16 as the default datatype on the way out.
  bool exact = false;    // integers that 16 bits per plane hold: kept exactly
};

// The values must lie within the range of T, as converting a double beyond it to an integer type
// is undefined. The cases keep to that: 1e19 for Uint64 is below 1.8e19, but would not fit an
// int64.
template <typename T>
void fill(void* data, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    static_cast<T*>(data)[i] = static_cast<T>(values[i]);
  }
}

class KestioImport : public KestioNifti, public testing::WithParamInterface<ImportCase> {
 protected:
  // Four different sizes, so an exchange of axes shows in the dimensions. A plane holds 20 values,
  // a 4-D image 120 and a 3-D one 60.
  static constexpr int kDims[4] = {5, 4, 3, 2};

  // The stored values of the file: spread over low .. high, whole for the integer types.
  static std::vector<double> stored(const ImportCase& c, std::size_t count) {
    std::vector<double> values(count);
    const bool integral = c.datatype != DT_FLOAT32 && c.datatype != DT_FLOAT64;
    for (std::size_t i = 0; i < count; ++i) {
      // Multiples of the golden ratio, taken modulo 1, spread evenly without repeating. For i = 2
      // this gives 0.2360679774, which over 0 .. 255 is 60.197 and, for an integer type, 60.
      const double t = std::fmod(static_cast<double>(i) * 0.6180339887, 1.0);
      const double v = c.low + (c.high - c.low) * t;
      values[i] = integral ? std::floor(v) : v;
    }
    // The extremes decide the scale and are where a type overflows first, so they are put in by
    // hand. The guard keeps values[1] within the vector for a single voxel.
    if (count > 1) {  // both ends present
      values[0] = c.low;
      values[1] = c.high;
    }
    return values;
  }

  // The value a reader of the file takes stored value s for.
  static float real(const ImportCase& c, double s) {
    // Scaled in double and rounded to float once, since the exact cases compare with ==. In
    // Uint8Scaled, a stored 255 becomes 255 * 2 - 10 = 500.
    return c.slope == 0.0F ? static_cast<float>(s)
                           : static_cast<float>(s * c.slope + double{c.inter});
  }

  // Hands the stored values back through the last parameter, because the ASSERT macros call for a
  // void function. The test later derives its expectations from them, not from a second reading of
  // the image.
  void writeNifti(const ImportCase& c, const std::string& name, std::vector<double>& values) {
    // dims[0] is the number of dimensions. A 3-D image gets one frame here, so that nvox is 60 and
    // not 120.
    const std::int64_t dims[8] = {c.ndim, kDims[0], kDims[1], kDims[2], c.ndim == 4 ? kDims[3] : 1,
                                  1,      1,        1};
    const Nifti nim(nifti_make_new_nim(dims, c.datatype, 1));
    ASSERT_TRUE(nim);
    values = stored(c, nim->nvox);
    switch (c.datatype) {
      case DT_UINT8: fill<std::uint8_t>(nim->data, values); break;
      case DT_INT8: fill<std::int8_t>(nim->data, values); break;
      case DT_INT16: fill<std::int16_t>(nim->data, values); break;
      case DT_UINT16: fill<std::uint16_t>(nim->data, values); break;
      case DT_INT32: fill<std::int32_t>(nim->data, values); break;
      case DT_UINT32: fill<std::uint32_t>(nim->data, values); break;
      case DT_INT64: fill<std::int64_t>(nim->data, values); break;
      case DT_UINT64: fill<std::uint64_t>(nim->data, values); break;
      case DT_FLOAT32: fill<float>(nim->data, values); break;
      default: fill<double>(nim->data, values); break;
    }
    // The file states 1.5 mm as 0.0015 when its unit is the metre; the set must get 1.5 either
    // way. A converter that ignored xyz_units would be wrong by a factor of 1000.
    const float toUnit = c.xyzUnits == NIFTI_UNITS_METER ? 0.001F : 1.0F;
    // The library's image struct holds each voxel size twice, as dx and as pixdim[1], and so on.
    // Both are set, so that they agree whichever of them the writer uses.
    nim->dx = nim->pixdim[1] = 1.5F * toUnit;
    nim->dy = nim->pixdim[2] = 2.25F * toUnit;
    nim->dz = nim->pixdim[3] = 3.0F * toUnit;
    nim->dt = nim->pixdim[4] = c.stepMs;
    nim->xyz_units = c.xyzUnits;
    nim->time_units = NIFTI_UNITS_MSEC;
    nim->scl_slope = c.slope;
    nim->scl_inter = c.inter;
    ASSERT_EQ(nifti_set_filenames(nim.get(), path(name).c_str(), 0, 1), 0);
    // This call returns nothing, so the check for the file on the next line is what tells a failed
    // write. The names must be set before it, as they decide where the image goes and whether it
    // is compressed.
    nifti_image_write(nim.get());
    ASSERT_TRUE(std::filesystem::exists(path(name)));
    if (c.foreign) makeForeign(name, *nim);
  }

  // The file in the other byte order, header and data, through the NIfTI library's own swaps.
  void makeForeign(const std::string& name, const nifti_image& nim) {
    // Works on the bytes of an uncompressed single file. The header is swapped in a copy and put
    // back, then the data is swapped in place.
    std::string bytes = readFile(name);
    nifti_1_header header;
    ASSERT_GT(bytes.size(), sizeof header);
    std::memcpy(&header, bytes.data(), sizeof header);
    // Has to be taken before the swap below, after which the field no longer reads as a number on
    // this machine.
    const auto data = static_cast<std::size_t>(header.vox_offset);
    // Makes sure that nothing but the voxels follows the offset and that they are complete, since
    // the swap below runs over nvox values from there.
    ASSERT_EQ(bytes.size(), data + nim.nvox * static_cast<std::size_t>(nim.nbyper));
    swap_nifti_header(&header, 1);
    std::memcpy(bytes.data(), &header, sizeof header);
    // Swaps in units of swapsize bytes, so it has an effect for types wider than one byte. The
    // cases marked foreign use int16, uint32 and float64.
    nifti_swap_Nbytes(nim.nvox, nim.swapsize, bytes.data() + data);
    writeFile(name, bytes);
    // Reads the header back to prove that the swap took: the library must find the other byte
    // order. Otherwise the case would quietly test a native file.
    const Nifti read(nifti_image_read(path(name).c_str(), 0));
    ASSERT_TRUE(read);
    ASSERT_NE(read->byteorder, nifti_short_order());
  }
};

TEST_P(KestioImport, BackToNiftiWithinTheQuantisationStep) {
  const ImportCase& c = GetParam();
  std::vector<double> values;
  // makeForeign edits plain bytes, so its files stay uncompressed; the other cases go through
  // .nii.gz and cover the compressed path.
  const std::string in = c.foreign ? "in.nii" : "in.nii.gz";
  writeNifti(c, in, values);
  std::vector<std::string> args{"from-nifti", path(in), path("scan")};
  if (c.unit != nullptr) args.insert(args.end(), {"--unit", c.unit});
  const Outcome run = kestio(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole of stderr is compared. A missing spatial unit is the single loss these inputs can
  // have, so a remark in any other case fails the test.
  EXPECT_EQ(run.err, c.xyzUnits == NIFTI_UNITS_UNKNOWN
                         ? "kestio from-nifti: " + path(in) +
                               ": not kept: no spatial unit (voxel sizes taken as mm)\n"
                         : "");
  EXPECT_NE(run.out.find(c.exact ? "; values exact;" : "; values quantised per plane;"),
            std::string::npos)
      << run.out;
  const Outcome check = kestio({"check", path("scan")});  // whatever it writes is sound
  EXPECT_EQ(check.status, 0) << check.out;

  const SetContents set = readSet(path("scan"));
  const int frames = c.ndim == 4 ? kDims[3] : 1;
  EXPECT_EQ(std::vector<int>(set.dims, set.dims + 4),
            std::vector<int>({kDims[0], kDims[1], kDims[2], frames}));
  // Compared within a few float steps, not exactly: a size given in metres was multiplied by
  // 0.001F and comes back multiplied by 1000, and both steps round.
  EXPECT_FLOAT_EQ(set.voxel[0], 1.5F);  // in mm, whatever the file's spatial unit
  EXPECT_FLOAT_EQ(set.voxel[1], 2.25F);
  EXPECT_FLOAT_EQ(set.voxel[2], 3.0F);
  EXPECT_FLOAT_EQ(set.voxel[3], c.ndim == 4 ? c.stepMs / 1000 : 0.0F);  // in s, 0 kept
  // Frames of pixdim[4] from toffset (0 here) when the header gives a time step.
  if (c.ndim == 4 && c.stepMs > 0) {
    // With a step of 2500 ms the frames start at 0 and 2500 and last 2500 each. Images without a
    // step, such as Int8, are not checked for times here.
    const int step = static_cast<int>(c.stepMs);
    EXPECT_EQ(set.starts, std::vector<int>({0, step}));
    EXPECT_EQ(set.durations, std::vector<int>({step, step}));
  }
  EXPECT_EQ(set.calibUnit, c.calibUnit);
  EXPECT_FALSE(set.halfLifeStated);
  ASSERT_EQ(set.real.size(), values.size());
  const std::size_t perPlane = static_cast<std::size_t>(kDims[0] * kDims[1]);
  std::vector<double> bounds(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = real(c, values[i]);
    // The stored factor of the value's plane sets the bound, so a quiet plane is held to a finer
    // step than a loud one. For exact cases it is 0, and the bound for the forced int16 below is
    // then the common step alone.
    bounds[i] = c.exact ? 0.0 : quantum(set.factor[i / perPlane], expected);
    if (c.exact) {
      ASSERT_EQ(set.real[i], expected) << "value " << i;
    }
    ASSERT_NEAR(set.real[i], expected, bounds[i]) << "value " << i;
  }

  // By default out without loss: int16 where the set holds integers on one scale, float32
  // otherwise; either way the set's values exactly. A forced int16: within one common step.
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("int16.nii"), "--int16"}).status, 0);
  const Nifti lossless(nifti_image_read(path("out.nii").c_str(), 1));
  const Nifti ints(nifti_image_read(path("int16.nii").c_str(), 1));
  ASSERT_TRUE(lossless && ints);
  // Zeros is the case that low == high brings in: the import reports it as quantised, yet planes
  // of nothing but zeros fit one int16 scale, so the export needs no floats.
  EXPECT_EQ(lossless->datatype, c.exact || c.low == c.high ? DT_INT16 : DT_FLOAT32);
  const std::vector<double> asLossless = dataOf(*lossless);
  const std::vector<double> asInts = dataOf(*ints);
  ASSERT_EQ(asLossless.size(), values.size());
  ASSERT_EQ(asInts.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = real(c, values[i]);
    // Slope and intercept are applied in double and rounded to float at the end; the result must
    // then be the very float the library reads. It is compared with the set, not with the input,
    // because the import may already have quantised.
    const auto back = static_cast<float>(asLossless[i] * lossless->scl_slope + lossless->scl_inter);
    ASSERT_EQ(back, set.real[i]) << "value " << i;
    const double scaled = asInts[i] * ints->scl_slope + ints->scl_inter;
    // Two errors add up: the plane's step from the import and at most one step of the common scale
    // from the forced export.
    ASSERT_NEAR(scaled, expected, bounds[i] + ints->scl_slope) << "value " << i;
  }
  // 16-bit input comes back as its own stored values.
  if (c.exact && c.datatype == DT_INT16) {
    // Stronger than equal scaled values: the integers themselves and the slope survive both
    // conversions. An input slope of 0 comes back as 1, which means the same.
    EXPECT_EQ(asLossless, values);
    EXPECT_EQ(lossless->scl_slope, c.slope == 0 ? 1.0 : c.slope);
  }
}

// The exact cases span at most 65536 integers, so each stored value can have a 16-bit code of its
// own; Uint16Scaled needs all 65536. Int32 with ±2e9 cannot, and neither can the 64-bit and the
// spread-out float cases. The bounds ±9e15 stay below 2^53, where a double still holds every
// integer.
INSTANTIATE_TEST_SUITE_P(
    tools, KestioImport,
    testing::Values(
        ImportCase{.name = "Uint8Scaled",
                   .datatype = DT_UINT8,
                   .low = 0,
                   .high = 255,
                   .slope = 2.0F,
                   .inter = -10.0F,
                   .ndim = 3,
                   .exact = true},
        ImportCase{.name = "Int8",
                   .datatype = DT_INT8,
                   .low = -128,
                   .high = 127,
                   .unit = "nCi/ml",
                   .calibUnit = 2,
                   .exact = true},
        ImportCase{.name = "Int16InMetres",
                   .datatype = DT_INT16,
                   .low = -32768,
                   .high = 32767,
                   .xyzUnits = NIFTI_UNITS_METER,
                   .unit = "Bq/cc",
                   .calibUnit = 3,
                   .stepMs = 2500,
                   .foreign = true,
                   .exact = true},
        ImportCase{.name = "Int16Scaled",
                   .datatype = DT_INT16,
                   .low = -1000,
                   .high = 32767,
                   .slope = 0.25F,
                   .inter = 3.0F,
                   .stepMs = 60000,
                   .exact = true},
        ImportCase{.name = "Uint16Scaled",
                   .datatype = DT_UINT16,
                   .low = 0,
                   .high = 65535,
                   .slope = 0.01F,
                   .ndim = 3,
                   .unit = "none",
                   .exact = true},
        ImportCase{.name = "Int32",
                   .datatype = DT_INT32,
                   .low = -2e9,
                   .high = 2e9,
                   .slope = 1e-3F,
                   .inter = 5.0F,
                   .stepMs = 2500},
        ImportCase{.name = "Uint32",
                   .datatype = DT_UINT32,
                   .low = 0,
                   .high = 4e9,
                   .xyzUnits = NIFTI_UNITS_UNKNOWN,
                   .stepMs = 2500,
                   .foreign = true},
        ImportCase{.name = "Int64",
                   .datatype = DT_INT64,
                   .low = -9e15,
                   .high = 7e15,
                   .slope = 1e-12F,
                   .stepMs = 2500},
        ImportCase{.name = "Uint64", .datatype = DT_UINT64, .low = 0, .high = 1e19, .ndim = 3},
        ImportCase{
            .name = "Float32", .datatype = DT_FLOAT32, .low = -1e4, .high = 1.25e4, .stepMs = 2500},
        ImportCase{.name = "Float64Scaled",
                   .datatype = DT_FLOAT64,
                   .low = -1e6,
                   .high = 1e6,
                   .slope = 2.0F,
                   .inter = -3.0F,
                   .ndim = 3,
                   .foreign = true},
        ImportCase{.name = "Zeros", .datatype = DT_FLOAT32, .low = 0, .high = 0, .stepMs = 2500}),
    kest::test::caseName);

// -------------------------------------------------------------------------------------------
// Refusals: exit status 2, one line saying why, and nothing written.

enum class Input {
  // A plain 4 x 3 x 3 x 2 float32 image of zeros, for the cases in which the sidecar, an option or
  // another input is what gets refused.
  Good,
  FiveDimensions,
  Complex,
  Truncated,
  NotNifti,
  NoDimensions,  // dim[0] = 0
  // Finite as a double, but beyond the largest float, about 3.4e38.
  BeyondFloat,   // a float64 value of 1e300
};

struct RefusalCase {
  const char* name;
  Input input;                    // what in.nii holds
  const char* sidecar;            // the text of in.json, or null for none
  // An argument is replaced when it equals one of these words as a whole; anything else, such as
  // nowhere.nii, goes to the tool as it stands. The table can thus be built before a test's
  // directory exists.
  std::vector<std::string> args;  // NII, JSON, SCAN, SHORT, NEW and OUT stand for paths
  const char* fragment;           // in the message
};

class KestioRefusal : public KestioNifti, public testing::WithParamInterface<RefusalCase> {
 protected:
  // Leaves in.nii in the state the case asks for. Some faults are set up in the image before it is
  // written, others cut or patch the finished file, because the library would not write them
  // itself.
  void writeInput(Input input) {
    std::int64_t dims[8] = {4, 4, 3, 3, 2, 1, 1, 1};
    int datatype = DT_FLOAT32;
    if (input == Input::FiveDimensions) {
      dims[0] = 5;
      dims[5] = 2;
    }
    if (input == Input::Complex) datatype = DT_COMPLEX64;
    if (input == Input::BeyondFloat) datatype = DT_FLOAT64;
    if (input == Input::NotNifti) {
      // 400 bytes are more than the 348 of a NIfTI-1 header, so the content has to give it away,
      // not the length.
      writeFile("in.nii", std::string(400, 'x'));
      return;
    }
    const Nifti nim(nifti_make_new_nim(dims, datatype, 1));
    ASSERT_TRUE(nim);
    ASSERT_EQ(nifti_set_filenames(nim.get(), path("in.nii").c_str(), 0, 1), 0);
    // With 12 values per plane and 36 per frame, index 40 is 36 + 4: frame 1, plane 0, y 1, x 0.
    // The expected message names just this place.
    if (input == Input::BeyondFloat) static_cast<double*>(nim->data)[40] = 1e300;
    nifti_image_write(nim.get());
    // 352 bytes up to the data plus four planes of 12 floats make the 544 bytes that the message
    // states. The complete image would have 352 + 288 = 640.
    if (input == Input::Truncated) std::filesystem::resize_file(path("in.nii"), 352 + 4 * 12 * 4);
    if (input == Input::NoDimensions) {
      std::string bytes = readFile("in.nii");
      // dim[0] is a 16-bit field at byte 40. Both of its bytes become zero, so the byte order does
      // not matter for the result.
      bytes[40] = bytes[41] = 0;  // dim[0], in the machine's order as written
      writeFile("in.nii", bytes);
    }
  }
};

TEST_P(KestioRefusal, SaysWhyAndLeavesNothing) {
  const RefusalCase& c = GetParam();
  writeSet("scan");
  writeSet("short");
  // The stored values take 2 bytes each, so five planes of 12 leave 120 of 144 bytes.
  std::filesystem::resize_file(path("short.kimg"), 2 * 12 * 5);  // the sixth plane is missing
  writeInput(c.input);
  if (c.sidecar != nullptr) writeFile("in.json", c.sidecar);
  const std::map<std::string, std::string> files{{"NII", "in.nii"}, {"JSON", "in.json"},
                                                 {"SCAN", "scan"},  {"SHORT", "short"},
                                                 {"NEW", "new"},    {"OUT", "out.nii"}};
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    // Replaces in a copy of the case's arguments, as the parameter itself is const and shared.
    if (const auto it = files.find(a); it != files.end()) a = path(it->second);
  }
  // Taken after all inputs are in place and just before the run, so the comparison at the end sees
  // what the tool added or removed and nothing else.
  const auto before = entries();
  const Outcome run = kestio(args);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  // A refusal speaks on stderr alone; a script that reads stdout must not find half a summary
  // there.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
  EXPECT_EQ(entries(), before);
}

// NEW is a set that does not exist beforehand, so whatever a refused import leaves under that name
// shows up as a new entry.
const std::vector<std::string> kImport{"from-nifti", "NII", "NEW"};
const std::vector<std::string> kImportWithSidecar{"from-nifti", "NII", "NEW", "--sidecar", "JSON"};

INSTANTIATE_TEST_SUITE_P(
    tools, KestioRefusal,
    testing::Values(
        RefusalCase{"FiveDimensions", Input::FiveDimensions, nullptr, kImport,
                    "in.nii has 5 dimensions (dimension 5 of size 2); a file set holds at most 4"},
        RefusalCase{"ComplexValues", Input::Complex, nullptr, kImport,
                    "COMPLEX64, not real numbers a file set can hold"},
        RefusalCase{"TruncatedData", Input::Truncated, nullptr, kImport,
                    "in.nii: 544 bytes, too few for the 4 x 3 x 3 x 2 values of 4 bytes"},
        RefusalCase{"NotNifti", Input::NotNifti, nullptr, kImport, "in.nii is not a NIfTI image"},
        RefusalCase{"NoDimensions", Input::NoDimensions, nullptr, kImport,
                    "in.nii: its header gives 0 dimensions (dim[0])"},
        RefusalCase{"BeyondFloat", Input::BeyondFloat, nullptr, kImport,
                    "the value at x 0, y 1 of plane 0 of frame 1 lies beyond the range of a float"},
        RefusalCase{"FrameOfNoTime", Input::Good,
                    R"({"FrameTimesStart": [0, 60], "FrameDuration": [60, 0]})", kImportWithSidecar,
                    "FrameDuration[1] is 0 s, 0 ms once rounded"},
        RefusalCase{"FrameOfNegativeTime", Input::Good,
                    R"({"FrameTimesStart": [0, 60], "FrameDuration": [60, -5]})",
                    kImportWithSidecar, "FrameDuration[1] is -5 s, not positive"},
        RefusalCase{"FrameRoundedToNoTime", Input::Good,
                    R"({"FrameTimesStart": [0, 60], "FrameDuration": [0.0004, 60]})",
                    kImportWithSidecar, "FrameDuration[0] is 0.0004 s, 0 ms once rounded"},
        RefusalCase{"FramesBackInTime", Input::Good,
                    R"({"FrameTimesStart": [60, 0], "FrameDuration": [60, 60]})",
                    kImportWithSidecar, "FrameTimesStart[1] is 0 s, before FrameTimesStart[0]"},
        RefusalCase{"MissingInput",
                    Input::Good,
                    nullptr,
                    {"from-nifti", "nowhere.nii", "NEW"},
                    "cannot read nowhere.nii (no such file)"},
        RefusalCase{"SidecarFrameCount", Input::Good,
                    R"({"FrameTimesStart": [0], "FrameDuration": [60]})", kImportWithSidecar,
                    "in.json: frame times for 1 frame, but "},
        RefusalCase{"SidecarNotJson", Input::Good, "{frames", kImportWithSidecar,
                    "in.json: not JSON"},
        RefusalCase{"SidecarTimesWithoutDurations", Input::Good, R"({"FrameTimesStart": [0, 60]})",
                    kImportWithSidecar, "FrameTimesStart without FrameDuration"},
        RefusalCase{"SidecarTimeNotANumber", Input::Good,
                    R"({"FrameTimesStart": [0, "60"], "FrameDuration": [60, 60]})",
                    kImportWithSidecar, "FrameTimesStart[1] is not a number of seconds"},
        RefusalCase{"SidecarTimeTooLate", Input::Good,
                    R"({"FrameTimesStart": [0, 3e6], "FrameDuration": [60, 60]})",
                    kImportWithSidecar, "FrameTimesStart[1] is not a number of seconds"},
        RefusalCase{"SidecarUnits", Input::Good, R"({"Units": "SUV"})", kImportWithSidecar,
                    "Units \"SUV\" is not a unit of activity concentration"},
        RefusalCase{"SidecarUnitsWithoutUnit",
                    Input::Good,
                    R"({"Units": "kBq/mL"})",
                    {"from-nifti", "NII", "NEW", "--sidecar", "JSON", "--unit", "none"},
                    "Units \"kBq/mL\" cannot become --unit none"},
        RefusalCase{"SidecarDeviceLine", Input::Good,
                    R"({"ManufacturersModelName": "scanner\n#MinMax"})", kImportWithSidecar,
                    "ManufacturersModelName holds a control character"},
        RefusalCase{"UnitOption",
                    Input::Good,
                    nullptr,
                    {"from-nifti", "NII", "NEW", "--unit", "kBq/mL"},
                    "not a unit of a file set (kBq/mL)"},
        RefusalCase{"OutputName",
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
// A write that fails part way.

TEST_F(KestioNifti, AFailedWriteLeavesTheEarlierOutputs) {
  writeSet("scan", {.dimX = 64, .dimY = 64, .planes = 4});  // 128 KiB of floats
  // Written before the limit applies, as input for the import below: 64 * 64 * 4 * 2 values of 4
  // bytes. Even as 16-bit integers in a set they take 64 KiB, four times the limit, so both
  // directions run into it.
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("big.nii"), "--float"}).status, 0);
  for (const char* name : {"out.nii", "out.json", "new.kimg", "new.khdr", "new.kinfo"}) {
    writeFile(name, "earlier");
  }
  // The five earlier outputs and big.nii are in this listing. An equal listing afterwards means
  // that no temporary file stayed behind when the writes broke off.
  const auto before = entries();
  {
    // Confined to this block, so that the checks after it run outside the limit. The small error
    // texts fit within 16384 bytes, while each image does not.
    const kest::test::FileSizeLimit limit(16384);
    const Outcome exported =
        kestio({"to-nifti", path("scan"), path("out.nii"), "--float", "--force"});
    EXPECT_EQ(exported.status, 2);
    EXPECT_NE(
        exported.err.find("kestio to-nifti: cannot write " + path("out.nii") + " (File too large)"),
        std::string::npos)
        << exported.err;
    const Outcome imported = kestio({"from-nifti", path("big.nii"), path("new"), "--force"});
    // Which of the set's files fails first, and at which step, is left open: the message is
    // checked up to "cannot " and no further.
    EXPECT_EQ(imported.status, 2);
    EXPECT_NE(imported.err.find("kestio from-nifti: cannot "), std::string::npos) << imported.err;
  }
  EXPECT_EQ(entries(), before);
  // The listing compares names, not contents, so each output is also read. A tool that opened its
  // target and cut it to zero length before writing would pass the listing and fail here.
  for (const char* name : {"out.nii", "out.json", "new.kimg", "new.khdr", "new.kinfo"}) {
    EXPECT_EQ(readFile(name), "earlier") << name;
  }
}

// Outputs that are there already: replaced with --force only, and never one that is not a
// regular file (OUT.json a directory: the commit would fail after OUT.nii was replaced).
TEST_F(KestioNifti, ReplacesOnlyRegularFilesAndOnlyWithForce) {
  writeSet("scan");
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("in.nii")}).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    // One output alone is enough to stop a run without --force: in FromNiftiWithoutForce it is
    // new.kinfo, while new.kimg and new.khdr are free.
    const char* earlier;  // an earlier output, holding "earlier"
    const char* blocked;  // an output made a directory, or null
    const char* fragment;
  } cases[] = {
      {"ToNiftiWithoutForce",
       {"to-nifti", path("scan"), path("out.nii")},
       "out.nii",
       nullptr,
       "out.nii is there already (--force replaces it)"},
      {"ToNiftiSidecarADirectory",
       {"to-nifti", path("scan"), path("out.nii"), "--force"},
       "out.nii",
       "out.json",
       "out.json is there and not a regular file"},
      {"FromNiftiWithoutForce",
       {"from-nifti", path("in.nii"), path("new")},
       "new.kinfo",
       nullptr,
       "new.kinfo is there already (--force replaces it)"},
      {"FromNiftiInfoADirectory",
       {"from-nifti", path("in.nii"), path("new"), "--force"},
       "new.kimg",
       "new.kinfo",
       "new.kinfo is there and not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share these names, so each starts with none of them. remove_all is needed because
    // a blocked output is a directory with something in it.
    for (const char* name : {"out.nii", "out.json", "new.kimg", "new.khdr", "new.kinfo"}) {
      std::filesystem::remove_all(path(name));
    }
    writeFile(c.earlier, "earlier");
    // The entry inside keeps the directory from being empty, so it cannot be taken away by a
    // simple remove to make room for the output.
    if (c.blocked != nullptr) std::filesystem::create_directories(path(c.blocked) + "/inside");
    const auto before = entries();
    const Outcome run = kestio(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    // In the blocked cases --force is given and this output could be replaced, yet it must stay as
    // it was: the tool has to look at all its outputs before it touches the first.
    EXPECT_EQ(readFile(c.earlier), "earlier");
    EXPECT_EQ(entries(), before);
  }
  // With --force an earlier output is replaced.
  const Outcome forced = kestio({"to-nifti", path("scan"), path("out.nii"), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(readFile("out.nii"), "earlier");
}

// -------------------------------------------------------------------------------------------
// stats: the time-activity curve of a region, against the values the library reads.

TEST_F(KestioNifti, StatsGivesEachFramesRegion) {
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  const int dimX = set.dims[0], dimY = set.dims[1], planes = set.dims[2], frames = set.dims[3];
  // Picks every third voxel along x and shifts the pattern with y and p, so a mask read with its
  // axes exchanged, or one plane off, selects other voxels and changes the results.
  const auto inMask = [](int x, int y, int p) { return (x + 2 * y + p) % 3 == 0; };
  {
    // The mask is a single 3-D volume on the set's grid; the tool applies it to each frame in
    // turn.
    std::int64_t dims[8] = {3, dimX, dimY, planes, 1, 1, 1, 1};
    const Nifti mask(nifti_make_new_nim(dims, DT_UINT8, 1));
    ASSERT_TRUE(mask);
    auto* voxels = static_cast<std::uint8_t*>(mask->data);
    for (int p = 0; p < planes; ++p) {
      for (int y = 0; y < dimY; ++y) {
        // Inside is marked with 7 rather than 1, since any nonzero value has to count. The index
        // runs x fastest, then y, then plane, as NIfTI stores its voxels.
        for (int x = 0; x < dimX; ++x) voxels[(p * dimY + y) * dimX + x] = inMask(x, y, p) ? 7 : 0;
      }
    }
    ASSERT_EQ(nifti_set_filenames(mask.get(), path("mask.nii.gz").c_str(), 0, 1), 0);
    nifti_image_write(mask.get());
  }
  // The same region as the option "1:2,0:1,1:2", whose ranges include both ends: x 1 to 2, y 0 to
  // 1, planes 1 to 2, that is 8 voxels per frame.
  const auto inBox = [](int x, int y, int p) { return x >= 1 && x <= 2 && y <= 1 && p >= 1; };
  const struct {
    const char* name;
    std::vector<std::string> options;
    // The region once more as a predicate, worked out without the tool. The last case takes both
    // options and expects their intersection.
    std::function<bool(int, int, int)> inside;
  } cases[] = {{"Whole", {}, [](int, int, int) { return true; }},
               {"Box", {"--box", "1:2,0:1,1:2"}, inBox},
               {"Mask", {"--mask", path("mask.nii.gz")}, inMask},
               {"MaskInBox",
                {"--mask", path("mask.nii.gz"), "--box", "1:2,0:1,1:2"},
                [&](int x, int y, int p) { return inMask(x, y, p) && inBox(x, y, p); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"stats", path("scan"), "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = kestio(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    EXPECT_EQ(out["unit"], "Bq/cc");
    ASSERT_EQ(out["frames"].size(), static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
      double sum = 0;
      // Starting from the infinities lets the first voxel set both extremes, whatever its sign.
      // Each of the four regions holds at least one voxel, so count is not 0 when the mean is
      // formed.
      float low = INFINITY, high = -INFINITY;
      int count = 0;
      for (int p = 0; p < planes; ++p) {
        for (int y = 0; y < dimY; ++y) {
          for (int x = 0; x < dimX; ++x) {
            if (!c.inside(x, y, p)) continue;
            // For x 3, y 1, plane 2 of frame 1 the index is ((1 * 3 + 2) * 3 + 1) * 4 + 3 = 67.
            const float v =
                set.real[static_cast<std::size_t>(((f * planes + p) * dimY + y) * dimX + x)];
            sum += v;
            low = std::min(low, v);
            high = std::max(high, v);
            ++count;
          }
        }
      }
      const auto& frame = out["frames"][f];
      EXPECT_EQ(frame["voxels"], count);
      // The sum is kept in double and rounded to float after the division. Reading the JSON number
      // as a float too allows for the digits it was printed with, while the comparison itself
      // stays exact.
      EXPECT_EQ(frame["mean"].get<float>(), static_cast<float>(sum / count));
      EXPECT_EQ(frame["min"].get<float>(), low);
      EXPECT_EQ(frame["max"].get<float>(), high);
      // Milliseconds to seconds. Frame 1 starts at 60, lasts 120 and so has its middle at 60 + 120
      // / 2 = 120.
      const double start = set.starts[f] / 1000.0, duration = set.durations[f] / 1000.0;
      EXPECT_EQ(frame["start_s"], start);
      EXPECT_EQ(frame["duration_s"], duration);
      EXPECT_EQ(frame["mid_s"], start + duration / 2);
    }
  }
  // The CSV: a heading and one line per frame.
  const Outcome csv = kestio({"stats", path("scan"), "--box", "0:0,0:0,0:0"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "frame,start_s,duration_s,mid_s,mean,min,max,voxels");
  EXPECT_NE(csv.out.find("\n1,60.000,120.000,120.0000,"), std::string::npos) << csv.out;
}

TEST_F(KestioNifti, StatsRefusesARegionItCannotPlace) {
  writeSet("scan");
  // One column wider than the scan and, like it, of two frames, so its image does not match the 4
  // x 3 x 3 grid that a mask must have.
  writeSet("other", {.dimX = 5});
  ASSERT_EQ(kestio({"to-nifti", path("other"), path("other.nii")}).status, 0);
  const struct {
    // Columns run from 0 to 3, so 0:4 is one too far; 1:0 is within the set but reversed, and
    // "0:1,0:1" lacks the planes.
    std::vector<std::string> options;
    const char* fragment;
  } cases[] = {
      {{"--box", "0:4,0:0,0:0"}, "--box: the x range 0:4 is not within 0:3"},
      {{"--box", "0:1,0:1"}, "--box takes X0:X1,Y0:Y1,P0:P1"},
      {{"--box", "1:0,0:0,0:0"}, "the x range 1:0 is not within 0:3"},
      {{"--mask", path("other.nii")}, "not one volume of the set's 4 x 3 x 3"},
      {{"--mask", path("nowhere.nii")}, "nowhere.nii: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    std::vector<std::string> args{"stats", path("scan")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// -------------------------------------------------------------------------------------------
// Other readers of NIfTI: each test is skipped when the machine lacks the reader.

// Debian's python3 first: one earlier on PATH (a version manager's) may lack Debian's packages.
std::optional<std::string> pythonWithNibabel(const std::filesystem::path& dir) {
  // An absolute path is tested for being executable before it is run, while the bare name is left
  // to the search on PATH. The first interpreter that can import nibabel wins; with none, the
  // caller skips its test.
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (python[0] == '/' && access(python, X_OK) != 0) continue;
    if (kest::test::runProgram({python, "-c", "import nibabel"}, dir).status == 0) return python;
  }
  return std::nullopt;
}

constexpr char kNibabelScript[] = R"(import json, sys
import nibabel
import numpy
image = nibabel.load(sys.argv[1])
print(json.dumps({
    "shape": list(image.shape),
    "zooms": [float(z) for z in image.header.get_zooms()],
    "units": list(image.header.get_xyzt_units()),
    "values": [float(v) for v in numpy.asarray(image.dataobj).ravel(order="F")],
}))
)";

TEST_P(KestioExport, NibabelReadsTheLibrarysValues) {
  // Asked before anything is written, so a machine without the reader skips the test at little
  // cost.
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
  // The script flattens in Fortran order, x fastest, which is the order of set.real. Asking for
  // the data through dataobj gives values with the header's slope already applied.
  const auto values = read["values"].get<std::vector<double>>();
  ASSERT_EQ(values.size(), set.real.size());
  if (!asInt16()) {
    EXPECT_EQ(values, std::vector<double>(set.real.begin(), set.real.end()));
    // A float32 image has to match exactly, and the tolerances below would add nothing to that.
    return;
  }
  // nibabel applies scl_slope; the result lies within one common step of the float reading.
  const CommonScale common = readCommon(path("scan"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Two checks per value: nibabel's scaling agrees with the library's own integers to within
    // float rounding, and the scaled value lies within one common step of the float reading.
    const double scaled = common.values[i] * double{common.scale};
    ASSERT_NEAR(values[i], scaled, std::fabs(scaled) * FLT_EPSILON) << "value " << i;
    ASSERT_NEAR(values[i], set.real[i], common.scale * (1 + 1e-6) + std::fabs(set.real[i]) * 1e-6)
        << "value " << i;
  }
}

TEST_P(KestioExport, NiftiToolFindsHeaderAndImageGood) {
  // Asking for the version is the test for whether the program is there at all.
  if (kest::test::runProgram({"nifti_tool", "-ver"}, dir_).status != 0) {
    GTEST_SKIP() << "no nifti_tool (Debian: nifti-bin)";
  }
  writeSet("scan");
  ASSERT_EQ(exportScan().status, 0);
  const Outcome run =
      kest::test::runProgram({"nifti_tool", "-check_hdr", "-check_nim", "-infiles", out()}, dir_);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The exit status is not the only evidence: the report has to name the header and the image of
  // this very file as good.
  EXPECT_NE(run.out.find("header IS GOOD for file " + out()), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("nifti_image IS GOOD for file " + out()), std::string::npos) << run.out;
}

// -------------------------------------------------------------------------------------------
// Where the voxels lie: NIfTI → file set → NIfTI puts every voxel back at its world position.

struct PlacementCase {
  const char* name;
  // Row r gives world axis r; columns 0 to 2 are the steps along i, j and k, and column 3 is the
  // position of voxel 0, 0, 0, all in mm.
  double m[3][4];      // the input's affine
  bool qformOnly;      // sform_code 0: the qform places the image
  // One letter per stored axis, for the side it runs towards: LAS means x to the left, y to the
  // front, planes to the head.
  const char* axes;    // the orientation the set records, as the summary names it
  double dropped = 0;  // degrees of rotation an oblique affine loses
  // Lets the qform contradict the sform, to show which of them places the voxels.
  double pixdimX = 0;  // a pixdim[1] (and qform) of its own, beside the sform's; 0: the sform's
};

// The nearest axis-aligned affine about the same volume centre, for an oblique input: each
// column turned onto the world axis it lies closest to.
std::array<std::array<double, 4>, 3> flattened(const double (&m)[3][4], const int (&dims)[3]) {
  std::array<std::array<double, 4>, 3> f{};
  for (int j = 0; j < 3; ++j) {
    // The length of a column is the voxel size along that axis, whatever the rotation, so sizes
    // survive the flattening.
    const double length = std::hypot(m[0][j], m[1][j], m[2][j]);
    int axis = 0;
    for (int r = 1; r < 3; ++r) {
      // The strict comparison keeps the lower axis when two components are equally large. In
      // Oblique, the column (2 cos 10°, 2 sin 10°, 0) has its largest part on world x and becomes
      // (2, 0, 0).
      if (std::fabs(m[r][j]) > std::fabs(m[axis][j])) axis = r;
    }
    f[axis][j] = m[axis][j] < 0 ? -length : length;
  }
  for (int r = 0; r < 3; ++r) {
    f[r][3] = m[r][3];
    // Keeps the volume's centre, index (dims - 1) / 2, where m had it. For x in Oblique: -10 + (2
    // cos 10° - 2) * 2 - 2.5 sin 10° * 1.5 is about -10.712. An axis-aligned m equals f column by
    // column, so its translation stays as it is.
    for (int j = 0; j < 3; ++j) f[r][3] += (m[r][j] - f[r][j]) * (dims[j] - 1) / 2.0;
  }
  return f;
}

constexpr double kTenDegrees = 0.17453292519943295;

// The letters follow from the columns. In Sagittal, i steps along +y (A), j along +z (S) and k
// along -x (L), so ASL is kept as it is. In Coronal the columns read R, I, A and the set records
// LIA: the x axis is reversed when stored.
const PlacementCase kPlacements[] = {
    {"Ras", {{2, 0, 0, -10.3}, {0, 2.5, 0, 20.7}, {0, 0, 3, -5.1}}, false, "LAS"},
    {"Las", {{-2, 0, 0, 10.3}, {0, 2.5, 0, 20.7}, {0, 0, 3, -5.1}}, false, "LAS"},
    {"RasByQform", {{2, 0, 0, -10.3}, {0, 2.5, 0, 20.7}, {0, 0, 3, -5.1}}, true, "LAS"},
    {"Coronal", {{2, 0, 0, -10.3}, {0, 0, 3, 20.7}, {0, -2.5, 0, -5.1}}, false, "LIA"},
    {"Sagittal", {{0, 0, -3, -10.3}, {2, 0, 0, 20.7}, {0, 2.5, 0, -5.1}}, false, "ASL"},
    // The sform's sizes place the voxels, whatever pixdim says.
    {"SformSizesOverPixdim",
     {{-2.2, 0, 0, 10.3}, {0, 2.5, 0, 20.7}, {0, 0, 3, -5.1}},
     false,
     "LAS",
     0,
     1.8},
    // In-plane axes exchanged, planes from head to feet: turned within planes, planes reversed.
    {"TransposedFeetFirst", {{0, 2.5, 0, -10.3}, {-2, 0, 0, 20.7}, {0, 0, -3, 4.9}}, false, "LPS"},
    {"Oblique",
     {{2 * std::cos(kTenDegrees), -2.5 * std::sin(kTenDegrees), 0, -10},
      {2 * std::sin(kTenDegrees), 2.5 * std::cos(kTenDegrees), 0, 20},
      {0, 0, 3, -5}},
     false,
     "LAS",
     10},
};

class KestioPlacement : public KestioNifti, public testing::WithParamInterface<PlacementCase> {
 protected:
  // Three different sizes, so an exchange of axes that is not undone gives other dimensions or
  // puts a voxel out of range.
  static constexpr int kDims[3] = {5, 4, 3};

  void writeInput() {
    const PlacementCase& c = GetParam();
    const std::int64_t dims[8] = {4, kDims[0], kDims[1], kDims[2], 2, 1, 1, 1};
    const Nifti nim(nifti_make_new_nim(dims, DT_INT16, 1));
    ASSERT_TRUE(nim);
    for (std::int64_t i = 0; i < nim->nvox; ++i) {
      // 120 different values from -50 to 307, so a voxel that lands in the wrong place cannot go
      // unnoticed by having a neighbour's value.
      static_cast<std::int16_t*>(nim->data)[i] = static_cast<std::int16_t>(3 * i - 50);
    }
    nifti_dmat44 m{};
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 4; ++k) m.m[r][k] = c.m[r][k];
    }
    m.m[3][3] = 1;
    // Derives the quaternion, the offsets, the voxel sizes and qfac from the same matrix, so qform
    // and sform agree unless a case wants otherwise.
    nifti_dmat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                            &nim->qoffset_y, &nim->qoffset_z, &nim->dx, &nim->dy, &nim->dz,
                            &nim->qfac);
    // Has to follow the call above, which sets dx to the matrix's own size. In
    // SformSizesOverPixdim the qform and pixdim then say 1.8 while the sform says 2.2.
    if (c.pixdimX != 0) nim->dx = c.pixdimX;
    // Counts on dx, dy and dz being consecutive members of the struct, and copies them so that
    // both records of the sizes agree.
    for (int i = 1; i <= 3; ++i) nim->pixdim[i] = (&nim->dx)[i - 1];
    nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    // A code of 0 declares the sform void even though sto_xyz is filled in below, so a reader has
    // to turn to the qform.
    nim->sform_code = c.qformOnly ? 0 : NIFTI_XFORM_SCANNER_ANAT;
    nim->sto_xyz = m;
    nim->xyz_units = NIFTI_UNITS_MM;
    ASSERT_EQ(nifti_set_filenames(nim.get(), path("in.nii").c_str(), 0, 1), 0);
    nifti_image_write(nim.get());
  }
};

TEST_P(KestioPlacement, EveryVoxelBackAtItsWorldPosition) {
  const PlacementCase& c = GetParam();
  writeInput();
  const Outcome in = kestio({"from-nifti", path("in.nii"), path("scan")});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_NE(in.out.find(std::string("; values exact; orientation ") + c.axes + " from the " +
                        (c.qformOnly ? "qform" : "sform")),
            std::string::npos)
      << in.out;
  // The text names LAS and 10 degrees outright, as Oblique is the one case that loses a rotation.
  // Another oblique case would need its own wording.
  if (c.dropped > 0) {
    EXPECT_EQ(in.err, "kestio from-nifti: " + path("in.nii") +
                          ": its sform is oblique: stored as the nearest axis-aligned "
                          "orientation, LAS, dropping a rotation of 10 degrees\n");
  } else {
    EXPECT_EQ(in.err, "");
  }
  EXPECT_EQ(kestio({"check", path("scan")}).status, 0);
  const Outcome out = kestio({"to-nifti", path("scan"), path("out.nii")});
  ASSERT_EQ(out.status, 0) << out.err;

  const Nifti before(nifti_image_read(path("in.nii").c_str(), 1));
  const Nifti after(nifti_image_read(path("out.nii").c_str(), 1));
  ASSERT_TRUE(before && after);
  // Both transforms keep the input's code for scanner coordinates, unlike a set without a recorded
  // orientation, which goes out as aligned.
  EXPECT_EQ(after->qform_code, NIFTI_XFORM_SCANNER_ANAT);
  EXPECT_EQ(after->sform_code, NIFTI_XFORM_SCANNER_ANAT);
  EXPECT_EQ(std::fabs(after->qfac), 1.0);
  // Expectations come from the case's own matrix, not from what either library read, so an error
  // shared by both readings would still show.
  const auto target = flattened(c.m, kDims);  // the input's own affine when axis-aligned
  // The input voxel at each output voxel's world position: whole, and holding the same value.
  double worstMm = 0;
  const auto* values = static_cast<const std::int16_t*>(after->data);
  const auto* original = static_cast<const std::int16_t*>(before->data);
  // Runs through the output in its storage order; the loops use the output's dimensions, because x
  // and y may have changed places on the way.
  std::int64_t at = 0;
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < after->dim[3]; ++k) {
      for (int j = 0; j < after->dim[2]; ++j) {
        for (int i = 0; i < after->dim[1]; ++i, ++at) {
          double world[3];
          for (int r = 0; r < 3; ++r) {
            world[r] = after->sto_xyz.m[r][0] * i + after->sto_xyz.m[r][1] * j +
                       after->sto_xyz.m[r][2] * k + after->sto_xyz.m[r][3];
            // The same voxel through the qform. Readers differ in which transform they prefer, so
            // the two have to put it at the same place.
            const double q = after->qto_xyz.m[r][0] * i + after->qto_xyz.m[r][1] * j +
                             after->qto_xyz.m[r][2] * k + after->qto_xyz.m[r][3];
            worstMm = std::max(worstMm, std::fabs(q - world[r]));
          }
          // Solve target · u = world: each column of target lies along one world axis.
          int u[3] = {};
          for (int col = 0; col < 3; ++col) {
            for (int r = 0; r < 3; ++r) {
              // With a single nonzero entry per column, the system falls apart into three
              // divisions. In Ras, output voxel i = 0 lies at x = -2.3, and (-2.3 + 10.3) / 2 = 4:
              // the input's last column, since x was reversed.
              if (target[r][col] == 0) continue;
              const double exact = (world[r] - target[r][3]) / target[r][col];
              u[col] = static_cast<int>(std::lround(exact));
              // The distance from a whole index, times the voxel size, is the error in mm.
              worstMm = std::max(worstMm, std::fabs(exact - u[col]) * std::fabs(target[r][col]));
            }
          }
          // Checked before the index below is formed, so that a misplaced voxel fails with its
          // coordinates and does not read outside the input's data.
          ASSERT_TRUE(u[0] >= 0 && u[0] < kDims[0] && u[1] >= 0 && u[1] < kDims[1] && u[2] >= 0 &&
                      u[2] < kDims[2])
              << i << " " << j << " " << k;
          // Voxel (4, 0, 0) of frame 1 is at 4 + 5 * (0 + 4 * (0 + 3 * 1)) = 64. The frame is the
          // same in input and output, as the placement concerns space alone.
          const std::int64_t source = u[0] + kDims[0] * (u[1] + kDims[1] * (u[2] + kDims[2] * f));
          // Slope and intercept are applied to the output, so the test does not depend on how the
          // tool chose to store the integers; the input was written unscaled.
          ASSERT_EQ(values[at] * after->scl_slope + after->scl_inter, original[source]) << at;
        }
      }
    }
  }
  // Leaves room for the header's transforms being stored as floats, and is still far below a
  // voxel.
  EXPECT_LT(worstMm, 1e-4);
}

// nibabel's and mrtrix's own readings of both files agree on every voxel's place and value.
constexpr char kPlacementScript[] = R"(import json, sys
import nibabel, numpy
from nibabel.orientations import io_orientation, ornt_transform, apply_orientation
before, after = nibabel.load(sys.argv[1]), nibabel.load(sys.argv[2])
a, b = before.affine, after.affine
turn = ornt_transform(io_orientation(a), io_orientation(b))
same = numpy.array_equal(apply_orientation(numpy.asarray(before.dataobj), turn),
                         numpy.asarray(after.dataobj))
centre_a = a @ numpy.append((numpy.array(before.shape[:3]) - 1) / 2, 1)
centre_b = b @ numpy.append((numpy.array(after.shape[:3]) - 1) / 2, 1)
corners = [numpy.array([i, j, k, 1]) for i in (0, after.shape[0] - 1)
           for j in (0, after.shape[1] - 1) for k in (0, after.shape[2] - 1)]
worst = 0.0
for v in corners:
    u = numpy.linalg.solve(a, b @ v)
    worst = max(worst, float(numpy.abs(a @ numpy.round(u) - b @ v).max()))
print(json.dumps({"values": bool(same), "axes": "".join(nibabel.aff2axcodes(b)),
                  "centre": float(numpy.abs(centre_a - centre_b).max()), "corners": worst}))
)";

TEST_P(KestioPlacement, NibabelAndMrtrixSeeTheSamePlaces) {
  const PlacementCase& c = GetParam();
  const auto python = pythonWithNibabel(dir_);
  if (!python) GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
  writeInput();
  ASSERT_EQ(kestio({"from-nifti", path("in.nii"), path("scan")}).status, 0);
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  writeFile("place.py", kPlacementScript);
  const Outcome run =
      kest::test::runProgram({*python, path("place.py"), path("in.nii"), path("out.nii")}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto read = nlohmann::json::parse(run.out);
  // The script turns the input's voxels into the output's axis order before it compares them, so
  // this holds for the reordered and reversed cases too.
  EXPECT_TRUE(read["values"].get<bool>());
  EXPECT_EQ(read["axes"], c.axes);
  // Holds for Oblique as well: flattening turns the volume about its centre and so moves the
  // corners but not the middle.
  EXPECT_LT(read["centre"].get<double>(), 1e-4);
  if (c.dropped == 0) {
    EXPECT_LT(read["corners"].get<double>(), 1e-4);
  }

  // mrtrix shows each image's transform in its own near-RAS axis order: the same grid gives
  // the same transform, however the voxels are stored.
  if (c.dropped > 0 || kest::test::runProgram({"mrinfo", "-version"}, dir_).status != 0) return;
  // Reached when mrinfo can be run and the case loses no rotation; otherwise the test has ended
  // quietly with nibabel's verdict. Returns the numbers that mrinfo prints, row by row.
  const auto transform = [&](const char* name) {
    const Outcome info = kest::test::runProgram({"mrinfo", "-transform", path(name)}, dir_);
    EXPECT_EQ(info.status, 0) << info.err;
    std::vector<double> numbers;
    std::istringstream in(info.out);
    // Stops at the first word that is not a number as well as at the end, which the check for 16
    // entries of a 4 x 4 matrix then catches.
    for (double v; in >> v;) numbers.push_back(v);
    return numbers;
  };
  const auto mrBefore = transform("in.nii");
  const auto mrAfter = transform("out.nii");
  ASSERT_EQ(mrBefore.size(), 16U);
  ASSERT_EQ(mrAfter.size(), 16U);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(mrAfter[i], mrBefore[i], 1e-4) << i;
}

INSTANTIATE_TEST_SUITE_P(tools, KestioPlacement, testing::ValuesIn(kPlacements),
                         kest::test::caseName);

// -------------------------------------------------------------------------------------------
// Quiet frames, header fields a set cannot hold, and timing from the header.

// A study whose frames peak at 1e5, 10 and 0.01: on one int16 scale the last frame would be
// all zeros. By default it goes out as float32, every value as the set holds it.
TEST_F(KestioNifti, QuietFramesSurviveTheDefaultExport) {
  // On one scale that reaches 1e5, an int16 step is about 1e5 / 32767 = 3.05. A peak of 10 is then
  // some 3 steps, and 0.01 falls below one.
  constexpr float kPeaks[] = {1e5F, 10.0F, 0.01F};
  writeSet("study",
           {.dimX = 6, .dimY = 5, .planes = 2, .frames = 3, .value = [&](int p, int f, int i) {
              // Ranges from 0.2 to 1 times the frame's peak, so no value written is 0. Zeros in
              // the last frame of the forced export can then come from nothing but the common
              // scale.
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
  // Frames are counted from 0, so frame 2 is the last and quietest of the three. The line break in
  // the match makes this the end of the line.
  EXPECT_NE(forced.err.find(" plane steps, the most in frame 2\n"), std::string::npos)
      << forced.err;
  const Nifti ints(nifti_image_read(path("forced.nii").c_str(), 1));
  ASSERT_TRUE(ints);
  const std::vector<double> stored = dataOf(*ints);
  const std::size_t frame = stored.size() / 3;
  // 6 x 5 x 2 voxels in 3 frames are 180 values, 60 per frame, so this looks at values 120 to 179.
  // It proves that the loss the message speaks of is a real one.
  EXPECT_TRUE(std::all_of(stored.begin() + 2 * frame, stored.end(), [](double v) {
    return v == 0;
  })) << "the quiet frame on the common scale";
}

// The header's fields that a file set has no place for are named in one line; frames come from
// toffset and pixdim[4] when the header's time unit says what they are.
TEST_F(KestioNifti, WhatTheHeaderSaysAndTheSetCannotHoldIsNamed) {
  const struct {
    const char* name;
    // A unit of time yields frames, Hz is named as not kept, and an unknown unit gives neither
    // frames nor a remark.
    int timeUnits;
    bool extras;              // description, intent, calibration range, slice timing, an extension
    // Compared as a whole, so the order of the items and the punctuation between them count as
    // well.
    const char* notKept;      // the line's text after "not kept: ", or null for no line
    std::vector<int> starts;  // ms; empty for no timing
  } cases[] = {
      {"Everything",
       NIFTI_UNITS_HZ,
       true,
       "description \"made by hand\", intent Z-score, cal_min/cal_max 0/100, slice timing "
       "(sequential_increasing), 1 extension, time unit Hz (pixdim[4] taken as seconds)",
       {}},
      {"Seconds", NIFTI_UNITS_SEC, false, nullptr, {10000, 70000}},
      {"NoTimeUnit", NIFTI_UNITS_UNKNOWN, false, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t dims[8] = {4, 3, 2, 2, 2, 1, 1, 1};
    const Nifti nim(nifti_make_new_nim(dims, DT_FLOAT32, 1));
    ASSERT_TRUE(nim);
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->time_units = c.timeUnits;
    // The same numbers in each case. Read as seconds, a toffset of 10 and a step of 60 give starts
    // of 10000 and 70000 ms and durations of 60000 ms; the unit alone decides whether that reading
    // is made.
    nim->dt = nim->pixdim[4] = 60;
    nim->toffset = 10;
    // Each field set here answers to one item of the expected line. cal_min is left at 0, which is
    // why the line reads 0/100.
    if (c.extras) {
      std::snprintf(nim->descrip, sizeof nim->descrip, "made by hand");
      nim->intent_code = NIFTI_INTENT_ZSCORE;
      nim->cal_max = 100;
      nim->slice_code = NIFTI_SLICE_SEQ_INC;
      nim->slice_duration = 0.1;
      nim->slice_dim = 3;
      ASSERT_EQ(nifti_add_extension(nim.get(), "note", 4, NIFTI_ECODE_COMMENT), 0);
    }
    ASSERT_EQ(nifti_set_filenames(nim.get(), path("in.nii").c_str(), 0, 1), 0);
    nifti_image_write(nim.get());
    // The cases share the set's name, so from the second pass on the files are there already.
    const Outcome run = kestio({"from-nifti", path("in.nii"), path("scan"), "--force"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.notKept != nullptr ? "kestio from-nifti: " + path("in.nii") +
                                                  ": not kept: " + c.notKept + "\n"
                                            : "");
    EXPECT_NE(run.out.find(c.starts.empty() ? "; no frame times\n"
                                            : "; uniform frames from toffset and pixdim[4]\n"),
              std::string::npos)
        << run.out;
    if (!c.starts.empty()) {
      const SetContents set = readSet(path("scan"));
      EXPECT_EQ(set.starts, c.starts);
      EXPECT_EQ(set.durations, std::vector<int>({60000, 60000}));
    }
  }
}

TEST_F(KestioNifti, SidecarKeysASetCannotHoldAreNamed) {
  writeSet("scan");
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  writeFile("meta.json", R"({"Units": "Bq/mL", "TracerName": "FDG", "InjectedMass": 1.5})");
  const Outcome run =
      kestio({"from-nifti", path("out.nii"), path("back"), "--sidecar", path("meta.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kestio from-nifti: " + path("meta.json") + ": kept in " + path("back.json") +
                         " only (a file set has no place for them): InjectedMass, TracerName\n");
}

// -------------------------------------------------------------------------------------------
// NIfTI-2 and SPM2's Analyze pairs, as nibabel writes and reads them.

constexpr char kWriterScript[] = R"(import os, struct, sys
import nibabel, numpy
kind, name = sys.argv[1], sys.argv[2]
data = (numpy.arange(5 * 4 * 3 * 2).reshape((5, 4, 3, 2), order="F") * 7 - 300).astype(numpy.int16)
if kind == "nifti2":
    affine = numpy.array([[0, 0, -3, 10.5], [2, 0, 0, -20.25], [0, 2.5, 0, -7.5], [0, 0, 0, 1]])
    image = nibabel.Nifti2Image(data, affine)
    image.header.set_xyzt_units("mm", "sec")
    image.set_qform(affine, 1)
    image.set_sform(affine, 1)
    image.header.set_slope_inter(0.5, 3)
    nibabel.save(image, name)
else:
    nibabel.save(nibabel.Spm2AnalyzeImage(data, numpy.diag([-2, 2.5, 3, 1])), name)
    os.remove(name[:-4] + ".mat")  # SPM's own affine beside the pair: the header's fields only
    with open(name, "r+b") as f:
        raw = bytearray(f.read())
        order = "<" if struct.unpack("<i", raw[:4])[0] == 348 else ">"
        struct.pack_into(order + "f", raw, 112, 0.5)       # funused1: SPM's scale
        struct.pack_into(order + "3h", raw, 253, 3, 2, 2)  # originator: SPM's origin
        f.seek(0)
        f.write(raw)
)";

struct FormatCase {
  // Also the script's first argument: "nifti2" selects its first branch and any other word the
  // Analyze pair, so renaming a case can change what it tests.
  const char* name;
  // For the pair this has to be the .hdr, with an extension of three letters: the script cuts four
  // characters off to find the .mat beside it, and patches the header under this very name.
  const char* file;
  const char* placed;  // how the summary says the set was placed
};

class KestioFormats : public KestioNifti, public testing::WithParamInterface<FormatCase> {};

// nibabel writes the input, the tool converts it there and back, and nibabel compares the two
// images. The scales that the script puts in, 0.5 with an intercept of 3 for NIfTI-2 and 0.5 for
// the pair, must have been honoured for the values to agree.
TEST_P(KestioFormats, ReadAsNibabelReadsThem) {
  const FormatCase& c = GetParam();
  const auto python = pythonWithNibabel(dir_);
  if (!python) GTEST_SKIP() << "no python3 with nibabel (Debian: python3-nibabel)";
  writeFile("write.py", kWriterScript);
  const Outcome written =
      kest::test::runProgram({*python, path("write.py"), c.name, path(c.file)}, dir_);
  ASSERT_EQ(written.status, 0) << written.err;
  const Outcome in = kestio({"from-nifti", path(c.file), path("scan")});
  ASSERT_EQ(in.status, 0) << in.err;
  // Neither kind of input is given a unit, and its integers fit 16 bits, hence "calibration not
  // stated" and "values exact" for both.
  EXPECT_NE(in.out.find(std::string("(INT16), calibration not stated; values exact; ") + c.placed),
            std::string::npos)
      << in.out;
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  writeFile("place.py", kPlacementScript);
  const Outcome run =
      kest::test::runProgram({*python, path("place.py"), path(c.file), path("out.nii")}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto read = nlohmann::json::parse(run.out);
  EXPECT_TRUE(read["values"].get<bool>()) << "the values nibabel reads, scale applied";
  EXPECT_LT(read["corners"].get<double>(), 1e-4);
}

// The NIfTI-2 affine steps along +y, +z and -x, which gives ASL. The pair has its .mat removed, so
// the placement has to come from the origin in the header.
INSTANTIATE_TEST_SUITE_P(
    tools, KestioFormats,
    testing::Values(FormatCase{"nifti2", "in.nii", "orientation ASL from the sform"},
                    FormatCase{"spm2", "in.hdr", "orientation LAS with SPM's origin"}),
    kest::test::caseName);

// -------------------------------------------------------------------------------------------
// to-bids: a dataset that the official validator passes, and refusals that write nothing.

// What BIDS-PET requires beyond what a file set knows (its device, unit and frame times).
constexpr char kPetMeta[] = R"({
  "Manufacturer": "Maker",
  "TracerName": "FDG",
  "TracerRadionuclide": "F18",
  "InjectedRadioactivity": 370,
  "InjectedRadioactivityUnits": "MBq",
  "InjectedMass": 1.5,
  "InjectedMassUnits": "ug",
  "SpecificRadioactivity": 246.7,
  "SpecificRadioactivityUnits": "MBq/ug",
  "ModeOfAdministration": "bolus",
  "TimeZero": "10:00:00",
  "ScanStart": 0,
  "InjectionStart": 0,
  "AcquisitionMode": "list mode",
  "ImageDecayCorrected": true,
  "ImageDecayCorrectionTime": 0,
  "ReconMethodName": "OSEM",
  "ReconMethodParameterLabels": ["subsets", "iterations"],
  "ReconMethodParameterUnits": ["none", "none"],
  "ReconMethodParameterValues": [21, 3],
  "ReconFilterType": "none",
  "ReconFilterSize": 0,
  "AttenuationCorrection": "CT-based"
})";

TEST_F(KestioNifti, ToBidsWritesADatasetTheValidatorPasses) {
  writeSet("scan", {.dimX = 16, .dimY = 16, .planes = 4});
  writeFile("meta.json", kPetMeta);
  const Outcome run = kestio({"to-bids", path("scan"), path("ds"), "--sub", "01", "--ses", "base",
                              "--trc", "FDG", "--rec", "OSEM", "--meta", path("meta.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The labels given on the command line, each after its key, in the folder names down to pet and
  // again in the file name.
  const std::string stem = "ds/sub-01/ses-base/pet/sub-01_ses-base_trc-FDG_rec-OSEM_pet";
  // The summary begins with the path of the image, then its dimensions and datatype; what follows
  // is not checked.
  EXPECT_EQ(run.out.rfind(path(stem + ".nii.gz") + ": 16 x 16 x 4 x 2, float32", 0), 0U) << run.out;
  const Nifti nim(nifti_image_read(path(stem + ".nii.gz").c_str(), 0));
  EXPECT_TRUE(nim);
  auto sidecar = nlohmann::json::parse(readFile(stem + ".json"));
  // kPetMeta has none of these keys, so they can have come from nowhere but the set.
  EXPECT_EQ(sidecar["ManufacturersModelName"], "PET scanner 7");  // the set's own
  EXPECT_EQ(sidecar["Units"], "Bq/mL");
  EXPECT_EQ(sidecar["FrameTimesStart"], nlohmann::json({0.0, 60.0}));
  const auto meta = nlohmann::json::parse(kPetMeta);
  // Whatever the --meta file holds has to arrive unchanged, numbers, arrays and booleans included.
  for (const auto& item : meta.items()) {
    EXPECT_EQ(sidecar[item.key()], item.value()) << item.key();
  }
  const auto description = nlohmann::json::parse(readFile("ds/dataset_description.json"));
  EXPECT_EQ(description["Name"], "scan");
  EXPECT_TRUE(description.contains("BIDSVersion"));

  // Asked last, so that all the checks above have run on a machine without the validator too; a
  // failure among them still counts although the test then reports itself as skipped.
  if (access(KEST_BIDS_VALIDATOR, X_OK) != 0) {
    GTEST_SKIP() << "no bids-validator at " KEST_BIDS_VALIDATOR " (scripts/bids-validator.sh)";
  }
  const Outcome valid = kest::test::runProgram({KEST_BIDS_VALIDATOR, path("ds")}, dir_);
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out.find("[ERR]"), std::string::npos) << valid.out;
}

TEST_F(KestioNifti, ToBidsRefusesWhatBidsCannotTake) {
  writeSet("scan");
  writeFile("meta.json", kPetMeta);
  // The complete metadata plus a unit that differs from the set's Bq/mL, so the contradiction is
  // the one thing to refuse.
  auto clash = nlohmann::json::parse(kPetMeta);
  clash["Units"] = "kBq/mL";
  writeFile("clash.json", clash.dump());
  // Builds a dataset first, for the case that finds its output already there. Its name differs
  // from ds, which no case may create.
  ASSERT_EQ(
      kestio({"to-bids", path("scan"), path("old"), "--sub", "01", "--meta", path("meta.json")})
          .status,
      0);
  const struct {
    const char* name;
    std::vector<std::string> args;  // after SCAN
    const char* fragment;
  } cases[] = {
      {"NoMeta",
       {path("ds"), "--sub", "01"},
       "BIDS-PET requires what neither the file set nor a --meta file gives: Manufacturer, "
       "TracerName, TracerRadionuclide,"},
      {"LabelThatLeavesTheDataset",
       {path("ds"), "--sub", "../x", "--meta", path("meta.json")},
       "--sub ../x: a BIDS label is letters and digits only"},
      {"MetaAgainstTheSet",
       {path("ds"), "--sub", "01", "--meta", path("clash.json")},
       "clash.json: Units is \"kBq/mL\", but the file set has \"Bq/mL\""},
      {"ThereAlready",
       {path("old"), "--sub", "01", "--meta", path("meta.json")},
       "sub-01_pet.nii.gz is there already (--force replaces it)"},
  };
  // Taken after the dataset is built. The second listing looks into its pet folder, since a file
  // added there would not change the names at the top.
  const auto before = entries();
  const auto dataset = kest::test::entriesOf(path("old/sub-01/pet"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases give just what follows the set, so each starts from the same complete scan and
    // differs in its labels, metadata or target.
    std::vector<std::string> args{"to-bids", path("scan")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = kestio(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(kest::test::entriesOf(path("old/sub-01/pet")), dataset);
  }
}

}  // namespace
