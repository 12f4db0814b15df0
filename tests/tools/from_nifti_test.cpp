// kestio from-nifti as a user runs it: images the NIfTI library and nibabel write, back to
// NIfTI within the quantisation step, every voxel at its world position, units converted and
// never relabelled, what a set cannot hold named, and its refusals.
#include "nifti_fixture.hpp"

namespace kestio_nifti_test {
namespace {

using kest::test::PrintTo;

// The sidecar's Units is the unit of the image's values; --unit the set's, and the values are
// converted to it. Without a sidecar unit, --unit states the values' unit.
TEST_F(KestioNifti, UnitsAreConvertedNeverRelabelled) {
  // One image is exported once and then imported by each case, so the cases differ only in the
  // sidecar and the option.
  writeSet("scan");
  const SetContents set = readSet(path("scan"));
  ASSERT_EQ(kestio({"to-nifti", path("scan"), path("out.nii")}).status, 0);
  // The calibUnit column shows the codes a set carries: 1 for no unit, 2 for nCi/ml, 3 for Bq/cc.
  // Where no option picks the set's unit, becquerel spellings end in 3 and curie spellings in 2,
  // whatever their prefix or letter case. The factor takes the file's number to the set's: nCi/cc
  // stored as Bq/cc is multiplied by 37, and kBq/mL becomes Bq/cc with 1000. With an option but no
  // sidecar unit the factor stays 1, because the option then only says what the numbers already
  // are.
  const struct {
    const char* sidecarUnits;  // null: no sidecar
    const char* option;        // null: no --unit
    int calibUnit;
    double factor;
  } cases[] = {
      {nullptr, nullptr, 1, 1},         {"Bq/mL", nullptr, 3, 1},     {"nCi/mL", nullptr, 2, 1},
      {"bq/cc", nullptr, 3, 1},         {"BQML", nullptr, 3, 1},      {"kBq/mL", nullptr, 3, 1000},
      {"MBq/mL", "Bq/cc", 3, 1e6},      {"uCi/mL", nullptr, 2, 1000}, {"nCi/cc", "Bq/cc", 3, 37},
      {"Bq/mL", "nCi/ml", 2, 1 / 37.0}, {nullptr, "nCi/ml", 2, 1},    {nullptr, "none", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sidecarUnits ? c.sidecarUnits : "-") + " " +
                 (c.option ? c.option : "-"));
    // Every case writes to the same output name, so --force is needed from the second case on,
    // when the set of the case before is still there.
    std::vector<std::string> args{"from-nifti", path("out.nii"), path("back"), "--force"};
    if (c.sidecarUnits != nullptr) {
      writeFile("units.json", nlohmann::json({{"Units", c.sidecarUnits}}).dump());
      args.insert(args.end(), {"--sidecar", path("units.json")});
    }
    if (c.option != nullptr) args.insert(args.end(), {"--unit", c.option});
    const Outcome run = kestio(args);
    // A fatal check, since after a failed import the set read next could be the one left by the
    // previous case.
    ASSERT_EQ(run.status, 0) << run.err;
    const SetContents back = readSet(path("back"));
    EXPECT_EQ(back.calibUnit, c.calibUnit);
    ASSERT_EQ(back.real.size(), set.real.size());
    // A set carries one scale factor per plane, counted through all frames, so dividing the voxel
    // count by the number of factors gives the voxels in a plane, and i / perPlane below finds the
    // plane of voxel i.
    const std::size_t perPlane = set.real.size() / set.factor.size();
    for (std::size_t i = 0; i < set.real.size(); ++i) {
      const double expected = set.real[i] * c.factor;
      // The tolerance comes from the factor of the voxel's own plane in the new set. A single
      // tolerance for the whole image would be too loose for planes of low values or too tight for
      // planes of high ones.
      ASSERT_NEAR(back.real[i], expected, quantum(back.factor[i / perPlane], expected)) << i;
    }
  }
}

// -------------------------------------------------------------------------------------------
// NIfTI → file set → NIfTI, from images the NIfTI library writes itself.

struct ImportCase {
  // Used as the suffix of the generated test's name, so it has to be unique within the suite and
  // made of letters and digits.
  const char* name;
  int datatype;
  // Both ends are cast to the datatype when the file is written, so they must lie within its
  // range. For the integer types they must also be whole numbers, or the floor taken in stored()
  // could fall below low.
  double low, high;  // the values in the file span this range
  // A slope of 0 means unscaled, as in the NIfTI header, and inter is then ignored too.
  float slope = 0, inter = 0;
  int ndim = 4;                   // 3 or 4
  int xyzUnits = NIFTI_UNITS_MM;  // of the voxel sizes in the file
  const char* unit = nullptr;     // --unit, or null
  int calibUnit = 1;              // what the file set gets
  // 0 means that the header gives no time step; the test then expects a step of 0 in the set and
  // does not look at frame times.
  float stepMs = 0;               // the time step of a 4-D image, in ms
  // The byte order is changed by editing the finished file in place, which needs plain bytes; that
  // is why such a case is written as .nii and the others as .nii.gz.
  bool foreign = false;  // in the byte order of the other kind of host (and not compressed)
  // Decides what the test demands: no tolerance at all and "values exact" in the summary, or one
  // quantisation step of the plane and "values quantised per plane".
  bool exact = false;    // integers that 16 bits per plane hold: kept exactly
};

// T must be the C++ type of the image's datatype, as data is a bare buffer. Each value must fit T,
// since converting an out-of-range double to an integer type is undefined; 1e19, for instance,
// fits std::uint64_t but not std::int64_t.
template <typename T>
void fill(void* data, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    static_cast<T*>(data)[i] = static_cast<T>(values[i]);
  }
}

// Writes one image per case and keeps the values it stored, so the test can work out what a reader
// should see without going through the importer.
class KestioImport : public KestioNifti, public testing::WithParamInterface<ImportCase> {
 protected:
  // The sizes all differ, so a mix-up of two axes changes the dimensions and cannot go unnoticed.
  // They make 120 voxels in 4-D and 60 in 3-D.
  static constexpr int kDims[4] = {5, 4, 3, 2};

  // The stored values of the file: spread over low .. high, whole for the integer types.
  static std::vector<double> stored(const ImportCase& c, std::size_t count) {
    std::vector<double> values(count);
    // Integers are floored rather than truncated, so negative values round the same way as
    // positive ones and none leaves the range low .. high.
    const bool integral = c.datatype != DT_FLOAT32 && c.datatype != DT_FLOAT64;
    for (std::size_t i = 0; i < count; ++i) {
      // Multiples of this fraction, taken modulo 1, spread evenly without repeating soon and give
      // the same values on every run. For 0 .. 255, i = 2 gives t = 0.236 and the value 60, and i
      // = 3 gives t = 0.854 and the value 217.
      const double t = std::fmod(static_cast<double>(i) * 0.6180339887, 1.0);
      const double v = c.low + (c.high - c.low) * t;
      values[i] = integral ? std::floor(v) : v;
    }
    // Without this the sequence would only come near high. Both ends land in the first plane,
    // which therefore has to cover the case's full range with its one scale factor.
    if (count > 1) {  // both ends present
      values[0] = c.low;
      values[1] = c.high;
    }
    return values;
  }

  // The value a reader of the file takes stored value s for.
  static float real(const ImportCase& c, double s) {
    // The sum is done in double and rounded to float once at the end. Exact cases are compared
    // with ==, so an extra rounding of the product could make a correct import look wrong.
    return c.slope == 0.0F ? static_cast<float>(s)
                           : static_cast<float>(s * c.slope + double{c.inter});
  }

  // The stored values come back through the parameter because gtest's ASSERT macros return from
  // the function they are in, and so need it to return void.
  void writeNifti(const ImportCase& c, const std::string& name, std::vector<double>& values) {
    // The first entry is the number of dimensions. A 3-D image gets 1 for its fourth size, so the
    // voxel count comes out as 60.
    const std::int64_t dims[8] = {c.ndim, kDims[0], kDims[1], kDims[2], c.ndim == 4 ? kDims[3] : 1,
                                  1,      1,        1};
    const Nifti nim(nifti_make_new_nim(dims, c.datatype, 1));
    ASSERT_TRUE(nim);
    // Sized from the library's own voxel count, so fill() cannot run past the end of the image's
    // buffer.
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
    // The same physical size is written in either unit: 1.5 mm is stored as 0.0015 when the header
    // says metres. With an unknown unit the number stays 1.5, which fits the importer's note that
    // sizes are taken as mm.
    const float toUnit = c.xyzUnits == NIFTI_UNITS_METER ? 0.001F : 1.0F;
    // nifti_image keeps each spacing twice, as a named member and in pixdim, so both are set to
    // keep them in agreement.
    nim->dx = nim->pixdim[1] = 1.5F * toUnit;
    nim->dy = nim->pixdim[2] = 2.25F * toUnit;
    nim->dz = nim->pixdim[3] = 3.0F * toUnit;
    nim->dt = nim->pixdim[4] = c.stepMs;
    nim->xyz_units = c.xyzUnits;
    // Together with the step in milliseconds this makes the importer convert: 2500 here must
    // become 2.5 s in the set.
    nim->time_units = NIFTI_UNITS_MSEC;
    nim->scl_slope = c.slope;
    nim->scl_inter = c.inter;
    // The 0 lets an existing file be replaced; the 1 sets the byte order to the host's, which
    // makeForeign counts on when it swaps.
    ASSERT_EQ(nifti_set_filenames(nim.get(), path(name).c_str(), 0, 1), 0);
    nifti_image_write(nim.get());
    // The write call hands back no status here, so the file's presence is what shows that it ran.
    ASSERT_TRUE(std::filesystem::exists(path(name)));
    if (c.foreign) makeForeign(name, *nim);
  }

  // The file in the other byte order, header and data, through the NIfTI library's own swaps.
  void makeForeign(const std::string& name, const nifti_image& nim) {
    // Works on a host-order, uncompressed, single-file image that writeNifti has just written.
    std::string bytes = readFile(name);
    nifti_1_header header;
    ASSERT_GT(bytes.size(), sizeof header);
    std::memcpy(&header, bytes.data(), sizeof header);
    // Taken before the header is swapped, as the offset would be unreadable as a host number
    // afterwards.
    const auto data = static_cast<std::size_t>(header.vox_offset);
    // Makes sure the values are plain bytes running from the offset to the end of the file, so the
    // swap below covers them all and stays inside the buffer.
    ASSERT_EQ(bytes.size(), data + nim.nvox * static_cast<std::size_t>(nim.nbyper));
    swap_nifti_header(&header, 1);
    std::memcpy(bytes.data(), &header, sizeof header);
    // Swapping goes by element: swapsize is the number of bytes to reverse at a time, such as 2
    // for INT16 and 8 for FLOAT64.
    nifti_swap_Nbytes(nim.nvox, nim.swapsize, bytes.data() + data);
    writeFile(name, bytes);
    const Nifti read(nifti_image_read(path(name).c_str(), 0));
    ASSERT_TRUE(read);
    // Without this check a swap that did nothing would leave a host-order file, and the foreign
    // cases would pass without testing anything.
    ASSERT_NE(read->byteorder, nifti_short_order());
  }
};

// Checks the trip in two halves. The set is first compared with the values written, which fixes a
// bound per voxel; the two exports are then compared with the set and with the original values,
// using those bounds.
TEST_P(KestioImport, BackToNiftiWithinTheQuantisationStep) {
  const ImportCase& c = GetParam();
  std::vector<double> values;
  const std::string in = c.foreign ? "in.nii" : "in.nii.gz";
  writeNifti(c, in, values);
  std::vector<std::string> args{"from-nifti", path(in), path("scan")};
  if (c.unit != nullptr) args.insert(args.end(), {"--unit", c.unit});
  const Outcome run = kestio(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // stderr is compared whole, so any other note about a header that a set can hold in full fails
  // the case.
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
  EXPECT_FLOAT_EQ(set.voxel[0], 1.5F);  // in mm, whatever the file's spatial unit
  EXPECT_FLOAT_EQ(set.voxel[1], 2.25F);
  EXPECT_FLOAT_EQ(set.voxel[2], 3.0F);
  EXPECT_FLOAT_EQ(set.voxel[3], c.ndim == 4 ? c.stepMs / 1000 : 0.0F);  // in s, 0 kept
  // Frames of pixdim[4] from toffset (0 here) when the header gives a time step.
  if (c.ndim == 4 && c.stepMs > 0) {
    // For a step of 2500 ms the two frames start at 0 and 2500 and last 2500 each.
    const int step = static_cast<int>(c.stepMs);
    EXPECT_EQ(set.starts, std::vector<int>({0, step}));
    EXPECT_EQ(set.durations, std::vector<int>({step, step}));
  }
  EXPECT_EQ(set.calibUnit, c.calibUnit);
  // Nothing in the image states a half-life, so the set must not claim one.
  EXPECT_FALSE(set.halfLifeStated);
  ASSERT_EQ(set.real.size(), values.size());
  // 5 * 4 = 20 voxels. Planes are counted through the frames: voxel 65 is in plane 3, which is the
  // first plane of the second frame, as each frame has three.
  const std::size_t perPlane = static_cast<std::size_t>(kDims[0] * kDims[1]);
  std::vector<double> bounds(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = real(c, values[i]);
    // Kept per voxel because the check of the int16 export further down builds on the same bound.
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
  // The 1 asks for the voxel data as well as the header; dataOf below reads it.
  const Nifti lossless(nifti_image_read(path("out.nii").c_str(), 1));
  const Nifti ints(nifti_image_read(path("int16.nii").c_str(), 1));
  ASSERT_TRUE(lossless && ints);
  // The Zeros case is not marked exact, yet its single value is an integer on one scale, so it
  // also goes out as INT16; low == high covers it.
  EXPECT_EQ(lossless->datatype, c.exact || c.low == c.high ? DT_INT16 : DT_FLOAT32);
  // These are stored numbers, before scl_slope and scl_inter, which the loop applies itself.
  const std::vector<double> asLossless = dataOf(*lossless);
  const std::vector<double> asInts = dataOf(*ints);
  ASSERT_EQ(asLossless.size(), values.size());
  ASSERT_EQ(asInts.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = real(c, values[i]);
    // Rounded to float before the comparison because the set's values are floats; the product in
    // double could differ from them in its last digits.
    const auto back = static_cast<float>(asLossless[i] * lossless->scl_slope + lossless->scl_inter);
    ASSERT_EQ(back, set.real[i]) << "value " << i;
    const double scaled = asInts[i] * ints->scl_slope + ints->scl_inter;
    // Two errors add up: the one the import made, already in bounds[i], and up to one step of the
    // scale that all planes share in a forced int16 file.
    ASSERT_NEAR(scaled, expected, bounds[i] + ints->scl_slope) << "value " << i;
  }
  // 16-bit input comes back as its own stored values.
  if (c.exact && c.datatype == DT_INT16) {
    // Only checked for INT16 input, as other types may be shifted to fit: 0 .. 65535 goes into
    // int16 only with an offset in scl_inter. In Int16Scaled the stored -1000 stands for -1000 *
    // 0.25 + 3 = -247, and must come out as -1000 again.
    EXPECT_EQ(asLossless, values);
    // An input slope of 0 and an output slope of 1 both mean unscaled, so the one is expected to
    // turn into the other.
    EXPECT_EQ(lossless->scl_slope, c.slope == 0 ? 1.0 : c.slope);
  }
}

// The types of 8 and 16 bits are the exact ones; wider integers and floats are quantised. Uint64
// reaches above the largest signed 64-bit integer, so reading it as signed would show, and Zeros
// gives planes with no range to derive a scale from. The foreign cases cover elements of 2, 4 and
// 8 bytes.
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
// Where the voxels lie: NIfTI → file set → NIfTI puts every voxel back at its world position.

struct PlacementCase {
  const char* name;
  // Rows are world x, y and z in mm, towards right, front and head. The first three columns are
  // the steps along i, j and k, the fourth is the position of voxel (0, 0, 0).
  double m[3][4];      // the input's affine
  bool qformOnly;      // sform_code 0: the qform places the image
  // One letter per stored axis, naming the side it runs towards. They describe the set and not the
  // input: an image running left to right is stored with x reversed, so the Ras case expects LAS.
  const char* axes;    // the orientation the set records, as the summary names it
  double dropped = 0;  // degrees of rotation an oblique affine loses
  double pixdimX = 0;  // a pixdim[1] (and qform) of its own, beside the sform's; 0: the sform's
};

// The nearest axis-aligned affine about the same volume centre, for an oblique input: each
// column turned onto the world axis it lies closest to.
std::array<std::array<double, 4>, 3> flattened(const double (&m)[3][4], const int (&dims)[3]) {
  // For an axis-aligned affine this returns the input unchanged, so the test can use it for every
  // case. The columns must each be closest to a different world axis, as they are for a turn of 10
  // degrees; otherwise two would share a row.
  std::array<std::array<double, 4>, 3> f{};
  for (int j = 0; j < 3; ++j) {
    // The length of a column is the voxel size along it, which turning must not change.
    const double length = std::hypot(m[0][j], m[1][j], m[2][j]);
    int axis = 0;
    for (int r = 1; r < 3; ++r) {
      // Strictly greater, so on a tie the lower axis stays chosen. In the Oblique case column 0 is
      // about (1.97, 0.35, 0), so it goes to x with its full length of 2.
      if (std::fabs(m[r][j]) > std::fabs(m[axis][j])) axis = r;
    }
    f[axis][j] = m[axis][j] < 0 ? -length : length;
  }
  for (int r = 0; r < 3; ++r) {
    f[r][3] = m[r][3];
    // Moves the origin so that the centre voxel position (dims - 1) / 2 maps to the same point
    // under both affines. For x in the Oblique case: -10 + (1.970 - 2) * 2 + (-0.434 - 0) * 1.5,
    // about -10.71.
    for (int j = 0; j < 3; ++j) f[r][3] += (m[r][j] - f[r][j]) * (dims[j] - 1) / 2.0;
  }
  return f;
}

constexpr double kTenDegrees = 0.17453292519943295;

// SformSizesOverPixdim has steps of 2.2 mm in the sform but 1.8 in pixdim[1], so using the wrong
// one moves the voxels. RasByQform is Ras with only the qform valid and must give the same set.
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
  // Three different sizes, so exchanged axes are seen in the shape as well as in the positions.
  static constexpr int kDims[3] = {5, 4, 3};

  void writeInput() {
    const PlacementCase& c = GetParam();
    const std::int64_t dims[8] = {4, kDims[0], kDims[1], kDims[2], 2, 1, 1, 1};
    const Nifti nim(nifti_make_new_nim(dims, DT_INT16, 1));
    ASSERT_TRUE(nim);
    for (std::int64_t i = 0; i < nim->nvox; ++i) {
      // Every voxel gets a value of its own, from -50 to 307, so a voxel that ends up in the wrong
      // place cannot match by chance.
      static_cast<std::int16_t*>(nim->data)[i] = static_cast<std::int16_t>(3 * i - 50);
    }
    nifti_dmat44 m{};
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 4; ++k) m.m[r][k] = c.m[r][k];
    }
    m.m[3][3] = 1;
    // Derives the qform's quaternion, offset, voxel sizes and handedness from the same matrix, so
    // both forms place the image alike unless pixdimX steps in below.
    nifti_dmat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                            &nim->qoffset_y, &nim->qoffset_z, &nim->dx, &nim->dy, &nim->dz,
                            &nim->qfac);
    // Has to follow the call above, which sets dx itself. It changes the qform's size along x
    // only; the sform keeps that of the matrix.
    if (c.pixdimX != 0) nim->dx = c.pixdimX;
    for (int i = 1; i <= 3; ++i) nim->pixdim[i] = (&nim->dx)[i - 1];
    nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    // A code of 0 declares the sform unused even though its matrix is filled in next, so the
    // importer has to go by the qform.
    nim->sform_code = c.qformOnly ? 0 : NIFTI_XFORM_SCANNER_ANAT;
    nim->sto_xyz = m;
    nim->xyz_units = NIFTI_UNITS_MM;
    ASSERT_EQ(nifti_set_filenames(nim.get(), path("in.nii").c_str(), 0, 1), 0);
    nifti_image_write(nim.get());
  }
};

// Goes through the output voxel by voxel, computes where each one lies in the world, finds the
// input voxel at that place and compares the values. The order in which the set stores its voxels
// therefore does not matter.
TEST_P(KestioPlacement, EveryVoxelBackAtItsWorldPosition) {
  const PlacementCase& c = GetParam();
  writeInput();
  const Outcome in = kestio({"from-nifti", path("in.nii"), path("scan")});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_NE(in.out.find(std::string("; values exact; orientation ") + c.axes + " from the " +
                        (c.qformOnly ? "qform" : "sform")),
            std::string::npos)
      << in.out;
  if (c.dropped > 0) {
    EXPECT_EQ(in.err, "kestio from-nifti: " + path("in.nii") +
                          ": its sform is oblique: stored as the nearest axis-aligned "
                          "orientation, LAS, dropping a rotation of 10 degrees\n");
  } else {
    // Turning or reversing axes loses nothing, so it must pass without a note; only a dropped
    // rotation gets one.
    EXPECT_EQ(in.err, "");
  }
  EXPECT_EQ(kestio({"check", path("scan")}).status, 0);
  const Outcome out = kestio({"to-nifti", path("scan"), path("out.nii")});
  ASSERT_EQ(out.status, 0) << out.err;

  const Nifti before(nifti_image_read(path("in.nii").c_str(), 1));
  const Nifti after(nifti_image_read(path("out.nii").c_str(), 1));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->qform_code, NIFTI_XFORM_SCANNER_ANAT);
  EXPECT_EQ(after->sform_code, NIFTI_XFORM_SCANNER_ANAT);
  // qfac holds only the handedness of the axes, so it must be 1 or -1.
  EXPECT_EQ(std::fabs(after->qfac), 1.0);
  const auto target = flattened(c.m, kDims);  // the input's own affine when axis-aligned
  // The input voxel at each output voxel's world position: whole, and holding the same value.
  double worstMm = 0;
  const auto* values = static_cast<const std::int16_t*>(after->data);
  const auto* original = static_cast<const std::int16_t*>(before->data);
  // Counts the output voxels in storage order, with i running fastest, in step with the four
  // loops.
  std::int64_t at = 0;
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < after->dim[3]; ++k) {
      for (int j = 0; j < after->dim[2]; ++j) {
        for (int i = 0; i < after->dim[1]; ++i, ++at) {
          double world[3];
          for (int r = 0; r < 3; ++r) {
            world[r] = after->sto_xyz.m[r][0] * i + after->sto_xyz.m[r][1] * j +
                       after->sto_xyz.m[r][2] * k + after->sto_xyz.m[r][3];
            // The same voxel placed by the qform. The output carries both forms, and a reader may
            // use either, so any gap between them counts towards the worst error.
            const double q = after->qto_xyz.m[r][0] * i + after->qto_xyz.m[r][1] * j +
                             after->qto_xyz.m[r][2] * k + after->qto_xyz.m[r][3];
            worstMm = std::max(worstMm, std::fabs(q - world[r]));
          }
          // Solve target · u = world: each column of target lies along one world axis.
          int u[3] = {};
          for (int col = 0; col < 3; ++col) {
            for (int r = 0; r < 3; ++r) {
              // As the columns are axis-aligned, each has one non-zero row and the system falls
              // apart into three single divisions. In the Ras case world x = -2.3 gives (-2.3 +
              // 10.3) / 2 = 4, the last voxel of the input row.
              if (target[r][col] == 0) continue;
              const double exact = (world[r] - target[r][3]) / target[r][col];
              u[col] = static_cast<int>(std::lround(exact));
              // The distance to the nearest whole voxel, times the voxel size, is the placement
              // error in mm.
              worstMm = std::max(worstMm, std::fabs(exact - u[col]) * std::fabs(target[r][col]));
            }
          }
          // Must come before the lookup, since an index outside the grid would read beyond the
          // input's data or pick a voxel from another row.
          ASSERT_TRUE(u[0] >= 0 && u[0] < kDims[0] && u[1] >= 0 && u[1] < kDims[1] && u[2] >= 0 &&
                      u[2] < kDims[2])
              << i << " " << j << " " << k;
          // Position in the input's storage, x fastest: u = (4, 0, 2) in frame 1 gives 4 + 5 * (0
          // + 4 * (2 + 3 * 1)) = 104.
          const std::int64_t source = u[0] + kDims[0] * (u[1] + kDims[1] * (u[2] + kDims[2] * f));
          // The input has no scale, so its stored numbers are its values; the output's scale has
          // to be applied first.
          ASSERT_EQ(values[at] * after->scl_slope + after->scl_inter, original[source]) << at;
        }
      }
    }
  }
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

// The script reorders the input's axes to match the output's and compares the arrays, then carries
// the output's corner voxels back into input indices. This repeats the check above with readers
// that share no code with the test's own arithmetic.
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
  EXPECT_TRUE(read["values"].get<bool>());
  EXPECT_EQ(read["axes"], c.axes);
  // Holds for the oblique case too, because the set is turned about the volume's centre.
  EXPECT_LT(read["centre"].get<double>(), 1e-4);
  // After a dropped rotation the output's corners no longer fall on whole input voxels, so their
  // distance says nothing about an error.
  if (c.dropped == 0) {
    EXPECT_LT(read["corners"].get<double>(), 1e-4);
  }

  // mrtrix shows each image's transform in its own near-RAS axis order: the same grid gives
  // the same transform, however the voxels are stored.
  if (c.dropped > 0 || kest::test::runProgram({"mrinfo", "-version"}, dir_).status != 0) return;
  // Collects numbers until the text runs out or something else appears. It returns a value, so it
  // can only use EXPECT; a failed run shows up again in the size check below, which stops the test
  // before any indexing.
  const auto transform = [&](const char* name) {
    const Outcome info = kest::test::runProgram({"mrinfo", "-transform", path(name)}, dir_);
    EXPECT_EQ(info.status, 0) << info.err;
    std::vector<double> numbers;
    std::istringstream in(info.out);
    for (double v; in >> v;) numbers.push_back(v);
    return numbers;
  };
  const auto mrBefore = transform("in.nii");
  const auto mrAfter = transform("out.nii");
  // A 4 x 4 matrix, so 16 numbers from each file.
  ASSERT_EQ(mrBefore.size(), 16U);
  ASSERT_EQ(mrAfter.size(), 16U);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(mrAfter[i], mrBefore[i], 1e-4) << i;
}

INSTANTIATE_TEST_SUITE_P(tools, KestioPlacement, testing::ValuesIn(kPlacements),
                         kest::test::caseName);

// The header's fields that a file set has no place for are named in one line; frames come from
// toffset and pixdim[4] when the header's time unit says what they are.
TEST_F(KestioNifti, WhatTheHeaderSaysAndTheSetCannotHoldIsNamed) {
  // Only the Seconds case yields frame times. With the unit in Hz or not given, the same pixdim[4]
  // and toffset must not be turned into times.
  const struct {
    const char* name;
    int timeUnits;
    bool extras;              // description, intent, calibration range, slice timing, an extension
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
    // With the unit in seconds, frame 0 starts at the offset of 10 s and frame 1 at 10 + 60 = 70
    // s, which the set holds as 10000 and 70000 ms.
    nim->dt = nim->pixdim[4] = 60;
    nim->toffset = 10;
    if (c.extras) {
      std::snprintf(nim->descrip, sizeof nim->descrip, "made by hand");
      nim->intent_code = NIFTI_INTENT_ZSCORE;
      // cal_min keeps its 0, hence the 0/100 in the expected line.
      nim->cal_max = 100;
      nim->slice_code = NIFTI_SLICE_SEQ_INC;
      nim->slice_duration = 0.1;
      // The slice order and duration mean something only once the header says which axis the
      // slices lie along.
      nim->slice_dim = 3;
      ASSERT_EQ(nifti_add_extension(nim.get(), "note", 4, NIFTI_ECODE_COMMENT), 0);
    }
    ASSERT_EQ(nifti_set_filenames(nim.get(), path("in.nii").c_str(), 0, 1), 0);
    nifti_image_write(nim.get());
    // All cases write the same set name, so the later ones need --force.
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

// Units is taken up by the set and so must not appear in the note. The other two keys are expected
// in alphabetical order, although the sidecar has TracerName first.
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
  // Also passed to the writer script as the kind of image: "nifti2" selects the NIfTI-2 branch,
  // any other name the Analyze one.
  const char* name;
  // The script cuts four characters off this name to find the .mat file, so for the Analyze case
  // the extension must be three letters long.
  const char* file;
  const char* placed;  // how the summary says the set was placed
};

class KestioFormats : public KestioNifti, public testing::WithParamInterface<FormatCase> {};

// nibabel writes the file, kestio carries it to a set and back, and nibabel compares the original
// with the result. Both kinds have a scale of 0.5 in their headers, so values read without it
// would differ by a factor of two.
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
  // Scaled 16-bit values still count as exact: in the NIfTI-2 file the stored -300 .. 533 stand
  // for -147 .. 269.5.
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

// The NIfTI-2 image carries a sform. The Analyze pair is left with header fields alone, as the
// script removes its .mat file, so its position comes from the origin there.
INSTANTIATE_TEST_SUITE_P(
    tools, KestioFormats,
    testing::Values(FormatCase{"nifti2", "in.nii", "orientation ASL from the sform"},
                    FormatCase{"spm2", "in.hdr", "orientation LAS with SPM's origin"}),
    kest::test::caseName);

TEST_P(KestioRefusal, SaysWhyAndLeavesNothing) { expectRefusal(GetParam()); }

// The third entry is the text of a sidecar, or null for none, and the last is a part of the
// expected message. Times are judged after rounding to whole milliseconds: 0.0004 s is 0.4 ms and
// becomes 0. A start of 3e6 s would be 3000000000 ms, more than a 32-bit int holds. TruncatedData
// would need 72 values of 4 bytes, 288 bytes, after its header.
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
                    "not a unit of a file set (kBq/mL)"}),
    kest::test::caseName);

// -------------------------------------------------------------------------------------------
// What from-nifti calls exact.

// One plane of the given values, of the given type and scale.
template <typename T>
void writeOnePlane(const std::string& name, int datatype, const std::vector<T>& values,
                   float slope) {
  // The values lie in a single row along x, so they all share one plane and one scale factor.
  const std::int64_t dims[8] = {3, static_cast<std::int64_t>(values.size()), 1, 1, 1, 1, 1, 1};
  const Nifti nim(nifti_make_new_nim(dims, datatype, 1));
  ASSERT_TRUE(nim);
  // A raw copy with no conversion, so datatype has to describe exactly the type T.
  std::memcpy(nim->data, values.data(), values.size() * sizeof(T));
  nim->scl_slope = slope;
  nim->xyz_units = NIFTI_UNITS_MM;
  ASSERT_EQ(nifti_set_filenames(nim.get(), name.c_str(), 0, 1), 0);
  nifti_image_write(nim.get());
}

// Integers wider than 16 bits are quantised over the plane's range, never wrapped into it.
TEST_F(KestioNifti, WideIntegersAreQuantisedNotWrapped) {
  // The range from 0 to 65536 needs 65537 levels, one more than 16 bits have, so it cannot be kept
  // exactly. Cut down to 16 bits, 65536 would turn into 0, which the comparison below would catch.
  const std::vector<std::int32_t> values{0, 1, 65535, 65536};
  writeOnePlane(path("wide.nii"), DT_INT32, values, 0);
  const Outcome run = kestio({"from-nifti", path("wide.nii"), path("wide")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("values quantised per plane"), std::string::npos) << run.out;
  const SetContents set = readSet(path("wide"));
  ASSERT_EQ(set.real.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // There is one plane, so its factor is the step for every value.
    EXPECT_NEAR(set.real[i], values[i], set.factor[0]) << i;
  }
}

// A slope the info file's six digits do not hold: the values are near, not exact.
TEST_F(KestioNifti, ASlopeBeyondSixDigitsIsNotExact) {
  // Written with six digits the slope becomes 1.00000. At 30000 that shifts the value by about
  // 0.014: small, but enough that the summary must not call the values exact.
  writeOnePlane(path("s.nii"), DT_INT16, std::vector<std::int16_t>{-30000, 0, 7, 30000},
                1.0000005F);
  const Outcome run = kestio({"from-nifti", path("s.nii"), path("s")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("values exact"), std::string::npos) << run.out;
  // The third wording of the summary, for values that a rounded scale moves slightly, next to
  // "values exact" and "values quantised per plane".
  EXPECT_NE(run.out.find("values within"), std::string::npos) << run.out;
}
}  // namespace
}  // namespace kestio_nifti_test
