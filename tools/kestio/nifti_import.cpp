// kestio from-nifti: a NIfTI-1 or NIfTI-2 image (or an Analyze pair) of 2 to 4 dimensions, with
// its BIDS-PET sidecar when given, as a file set: integer values exactly where 16 bits per plane
// hold them, others quantised plane by plane; voxels laid out in the orientation the header's
// code names.
#include <array>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "commands.hpp"
#include "common/input.hpp"
#include "common/sidecar.hpp"
#include "common/timing.hpp"
#include "nifti.hpp"
#include "nifti_input.hpp"
#include "orientation.hpp"
#include "scan.hpp"
#include "set_sidecar.hpp"
#include "sidecar.hpp"
#include "spm_mat.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "from-nifti";

// Why a file could not be used: missing, unreadable, or not what it should be.
std::string notUsable(const std::string& name, const std::string& notWhat) {
  std::error_code error;
  if (!std::filesystem::exists(name, error)) return "cannot read " + name + " (no such file)";
  if (auto why = notRegular(name)) return *why;  // a FIFO is not opened to be waited on
  return name + " is not " + notWhat;
}

template <typename Count>
std::string counted(Count n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The set's unit and the factor that takes the input's values to it. The sidecar's Units is
// the unit of the input's values; --unit chooses the set's. A value is never relabelled: a unit
// that cannot become the set's refuses the import.
struct UnitChoice {
  int code = kUnitNotStated;
  double factor = 1.0;
};

std::optional<std::string> unitOf(const std::string& option, const Sidecar& sidecar,
                                  const std::string& sidecarPath, UnitChoice& out) {
  const int chosen = option.empty() ? 0 : unitOfOption(option).value_or(kUnitNotStated);
  if (!sidecar.units) {
    if (chosen != 0) out.code = chosen;  // --unit states the input's unit
    return std::nullopt;
  }
  const auto unit = activityUnit(*sidecar.units);
  const std::string said = sidecarPath + ": Units \"" + *sidecar.units + "\"";
  if (!unit) {
    std::string known;
    const auto& names = activityUnitNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
      known += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + std::string(names[i]);
    }
    return said + " is not a unit of activity concentration (" + known +
           ") whose values a file set can hold";
  }
  out.code = chosen != 0 ? chosen : unit->nearestCode;
  if (out.code != kBecquerelPerMl && out.code != kNanocuriePerMl) {
    return said + " cannot become --unit " + option + ": the values would lose their unit";
  }
  out.factor = conversion(*unit, out.code);
  return std::nullopt;
}

// The size along dimension i (1 to 7); dimensions past the image's count have size 1.
std::int64_t sizeAlong(const nifti_image& nim, int i) { return i <= nim.ndim ? nim.dim[i] : 1; }

std::optional<std::string> unfit(const nifti_image& nim, const std::string& input) {
  if (nim.ndim < 1) {
    return input + ": its header gives " + std::to_string(nim.ndim) +
           " dimensions (dim[0]); its sizes cannot be known";
  }
  for (int i = 5; i <= 7; ++i) {
    if (sizeAlong(nim, i) > 1) {
      return input + " has " + std::to_string(nim.ndim) + " dimensions (dimension " +
             std::to_string(i) + " of size " + std::to_string(sizeAlong(nim, i)) +
             "); a file set holds at most 4: x, y, planes, frames";
    }
  }
  int sizes[4];
  for (int i = 0; i < 4; ++i) {
    const std::int64_t n = sizeAlong(nim, i + 1);
    sizes[i] =
        n > kMaxDimension ? kMaxDimension + 1 : static_cast<int>(std::max<std::int64_t>(n, 0));
  }
  if (auto why = unrepresentable(sizes)) return input + ": " + *why;
  switch (nim.datatype) {
    case DT_UINT8:
    case DT_INT8:
    case DT_INT16:
    case DT_UINT16:
    case DT_INT32:
    case DT_UINT32:
    case DT_INT64:
    case DT_UINT64:
    case DT_FLOAT32:
    case DT_FLOAT64: return std::nullopt;
    default:
      return input + ": its values are " + nifti_datatype_string(nim.datatype) +
             ", not real numbers a file set can hold";
  }
}

bool integral(int datatype) { return datatype != DT_FLOAT32 && datatype != DT_FLOAT64; }

// Millimetres and seconds from the image's own units; an unknown unit is taken as they are.
double spatialFactor(int units) {
  if (units == NIFTI_UNITS_METER) return 1000.0;
  if (units == NIFTI_UNITS_MICRON) return 0.001;
  return 1.0;
}

double timeFactor(int units) {
  if (units == NIFTI_UNITS_MSEC) return 0.001;
  if (units == NIFTI_UNITS_USEC) return 1e-6;
  return 1.0;
}

// A size a float holds, 0 for anything else.
double floatSize(double value) { return std::fabs(value) <= FLT_MAX ? value : 0.0; }

struct HeaderFree {
  void operator()(void* header) const noexcept { std::free(header); }
};

// What the header file says beyond the library's image record: the sizes as written (the record
// turns a size of 0 into 1, and a file set keeps 0 for a size not given) and, for an Analyze
// pair, the SPM fields: origin and scale.
struct RawHeader {
  std::array<double, 8> pixdim{};
  std::optional<std::array<double, 3>> spmOrigin;  // from 1, as SPM writes it
  std::optional<std::pair<double, double>> spmScale;
  std::optional<Affine> spmMat;  // from the pair's .mat, voxels counted from 0
  std::string spmMatWarning;     // a .mat that is there but not used
};

std::int16_t shortAt(const unsigned char* bytes, bool swapped) {
  const unsigned char b0 = swapped ? bytes[1] : bytes[0];
  const unsigned char b1 = swapped ? bytes[0] : bytes[1];
  std::int16_t value;
  const unsigned char ordered[2] = {b0, b1};
  std::memcpy(&value, ordered, 2);
  return value;
}

template <typename T>
T valueAt(const unsigned char* bytes, bool swapped) {
  unsigned char ordered[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) ordered[i] = bytes[swapped ? sizeof(T) - 1 - i : i];
  T value;
  std::memcpy(&value, ordered, sizeof(T));
  return value;
}

// SPM2's reading of an Analyze header: the scale in funused1 with the intercept in funused2;
// without one, the calibrated range over the stored one; else none.
std::optional<std::pair<double, double>> spm2Scale(const unsigned char* h, bool swapped) {
  const auto slope = valueAt<float>(h + 112, swapped);
  if (std::isfinite(slope) && slope != 0) {
    const auto inter = valueAt<float>(h + 116, swapped);
    return std::pair<double, double>{slope, std::isfinite(inter) ? inter : 0.0};
  }
  const double calMax = valueAt<float>(h + 124, swapped);
  const double calMin = valueAt<float>(h + 128, swapped);
  const double glMax = valueAt<std::int32_t>(h + 140, swapped);
  const double glMin = valueAt<std::int32_t>(h + 144, swapped);
  if (glMax != glMin && calMax != calMin && std::isfinite(calMax - calMin)) {
    const double scale = (calMax - calMin) / (glMax - glMin);
    return std::pair<double, double>{scale, calMin - scale * glMin};
  }
  return std::nullopt;
}

RawHeader rawHeader(const nifti_image& nim) {
  RawHeader raw;
  for (int i = 0; i < 8; ++i) raw.pixdim[static_cast<std::size_t>(i)] = nim.pixdim[i];
  int version = 0;
  const std::unique_ptr<void, HeaderFree> header(nifti_read_header(nim.fname, &version, 0));
  // The header as read keeps the file's byte order: its size field tells which that is.
  if (header && version == 2) {
    auto* h = static_cast<nifti_2_header*>(header.get());
    if (h->sizeof_hdr != 540) swap_nifti_header(h, 2);
    for (int i = 0; i < 8; ++i) raw.pixdim[static_cast<std::size_t>(i)] = h->pixdim[i];
  } else if (header) {
    auto* h = static_cast<nifti_1_header*>(header.get());
    if (h->sizeof_hdr != 348) swap_nifti_header(h, 1);
    for (int i = 0; i < 8; ++i) raw.pixdim[static_cast<std::size_t>(i)] = h->pixdim[i];
  }
  if (nim.nifti_type != NIFTI_FTYPE_ANALYZE) return raw;
  raw.spmMat = spmMatrix(nim.fname, raw.spmMatWarning);
  // The Analyze fields overlap NIfTI's, so they are read from the header's own bytes.
  Znz fp(znzopen(nim.fname, "rb", nifti_is_gzfile(nim.fname)));
  unsigned char h[348];
  if (!fp || znzread(h, 1, sizeof h, fp.get()) != sizeof h) return raw;
  const bool swapped = valueAt<std::int32_t>(h, false) != 348;
  const int dims[3] = {shortAt(h + 42, swapped), shortAt(h + 44, swapped),
                       shortAt(h + 46, swapped)};
  std::array<double, 3> origin{};
  bool any = false;
  bool sensible = true;
  for (int s = 0; s < 3; ++s) {
    const int o = shortAt(h + 253 + std::ptrdiff_t{2} * s, swapped);
    origin[static_cast<std::size_t>(s)] = o;
    any = any || o != 0;
    sensible = sensible && o > -dims[s] && o < 2 * dims[s];  // as nibabel takes it
  }
  if (any && sensible) raw.spmOrigin = origin;
  raw.spmScale = spm2Scale(h, swapped);
  return raw;
}

// The voxel sizes in mm and the time step in s, as the file gives them.
std::array<double, 4> voxelSizes(const nifti_image& nim, const RawHeader& raw) {
  const double space = spatialFactor(nim.xyz_units);
  return {floatSize(std::fabs(raw.pixdim[1]) * space), floatSize(std::fabs(raw.pixdim[2]) * space),
          floatSize(std::fabs(raw.pixdim[3]) * space),
          nim.ndim >= 4 ? floatSize(std::fabs(raw.pixdim[4]) * timeFactor(nim.time_units)) : 0.0};
}

// The NIfTI scaling, value × slope + inter, where a slope of 0 means none; times the unit's
// conversion.
struct Scaling {
  double slope = 1.0;
  double inter = 0.0;
  Scaling(const nifti_image& nim, const RawHeader& raw, double conversion) {
    if (raw.spmScale) {
      slope = raw.spmScale->first;
      inter = raw.spmScale->second;
    } else if (nim.nifti_type != NIFTI_FTYPE_ANALYZE && nim.scl_slope != 0.0 &&
               std::isfinite(nim.scl_slope)) {
      slope = nim.scl_slope;
      inter = std::isfinite(nim.scl_inter) ? nim.scl_inter : 0.0;
    }
    slope *= conversion;
    inter *= conversion;
  }
  // The real value as a float; false when a finite one lies beyond a float's range, which a
  // file set (whose planes are scaled from floats) cannot hold.
  bool operator()(double value, float& out) const {
    const double real = value * slope + inter;
    if (std::fabs(real) <= FLT_MAX || std::isnan(real)) {
      out = static_cast<float>(real);
      return true;
    }
    out = real > 0 ? INFINITY : -INFINITY;
    return !std::isfinite(value);  // an infinity stays one
  }
};

template <typename T>
void decode(const unsigned char* raw, std::int64_t first, std::int64_t step, double* out,
            std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    const std::int64_t at = first + static_cast<std::int64_t>(i) * step;
    std::memcpy(&value, raw + static_cast<std::size_t>(at) * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(value);
  }
}

// The values at first, first + step... as doubles: every integer of 32 bits and below
// exactly, 64-bit ones rounded.
void decode(int datatype, const unsigned char* raw, std::int64_t first, std::int64_t step,
            double* out, std::size_t count) {
  switch (datatype) {
    case DT_UINT8: return decode<std::uint8_t>(raw, first, step, out, count);
    case DT_INT8: return decode<std::int8_t>(raw, first, step, out, count);
    case DT_INT16: return decode<std::int16_t>(raw, first, step, out, count);
    case DT_UINT16: return decode<std::uint16_t>(raw, first, step, out, count);
    case DT_INT32: return decode<std::int32_t>(raw, first, step, out, count);
    case DT_UINT32: return decode<std::uint32_t>(raw, first, step, out, count);
    case DT_INT64: return decode<std::int64_t>(raw, first, step, out, count);
    case DT_UINT64: return decode<std::uint64_t>(raw, first, step, out, count);
    case DT_FLOAT32: return decode<float>(raw, first, step, out, count);
    default: return decode<double>(raw, first, step, out, count);
  }
}

// How the set's voxels come from the input's.
struct Placement {
  std::optional<Reorientation> reorientation;  // none: the input records no orientation
  std::array<int, 3> inputDims{};
  std::array<int, 3> storedDims{};
  std::string note;  // for the summary line
};

Affine affineOf(const nifti_dmat44& m) {
  Affine a;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) a.m[r][c] = m.m[r][c];
  }
  return a;
}

Placement placementOf(const nifti_image& nim, const RawHeader& raw, std::string& warning) {
  Placement out;
  for (int i = 0; i < 3; ++i) {
    out.inputDims[static_cast<std::size_t>(i)] = static_cast<int>(sizeAlong(nim, i + 1));
  }
  out.storedDims = out.inputDims;
  std::optional<Affine> affine;
  const char* source = nullptr;
  if (!raw.spmMatWarning.empty()) warning = raw.spmMatWarning;
  if (raw.spmMat) {
    affine = raw.spmMat;  // SPM's own placement of the pair, over its header's origin
    source = "SPM .mat";
  } else if (nim.sform_code > 0) {
    affine = affineOf(nim.sto_xyz);
    source = "sform";
  } else if (nim.qform_code > 0) {
    affine = affineOf(nim.qto_xyz);
    source = "qform";
  } else if (raw.spmOrigin) {
    Reorientation r;  // Analyze's own convention: code 0, with SPM's origin
    const double space = spatialFactor(nim.xyz_units);
    for (std::size_t s = 0; s < 3; ++s) {
      r.voxel[s] = std::fabs(raw.pixdim[s + 1]) * space;
    }
    r.origin = *raw.spmOrigin;
    out.reorientation = r;
    out.note = "orientation LAS with SPM's origin";
    return out;
  }
  if (!affine) {
    out.note = "no orientation recorded";
    return out;
  }
  // The affine is in the header's spatial unit, as the voxel sizes are: in mm, as the set's.
  const double space = spatialFactor(nim.xyz_units);
  for (auto& row : affine->m) {
    for (double& v : row) v *= space;
  }
  out.reorientation = reorient(*affine, out.inputDims);
  if (!out.reorientation) {
    warning = std::string("its ") + source +
              " places no volume (a voxel axis of length 0): " + "no orientation kept";
    out.note = "no orientation recorded";
    return out;
  }
  const Reorientation& r = *out.reorientation;
  for (std::size_t s = 0; s < 3; ++s) {
    out.storedDims[s] = out.inputDims[static_cast<std::size_t>(r.source[s])];
  }
  out.note = std::string("orientation ") + axesName(r.code) + " from the " + source;
  if (r.droppedDegrees > 0) {
    char degrees[32];
    (void)std::snprintf(degrees, sizeof degrees, "%.3g", r.droppedDegrees);
    warning = std::string("its ") + source + " is oblique: stored as the nearest axis-aligned " +
              "orientation, " + axesName(r.code) + ", dropping a rotation of " + degrees +
              " degrees";
  }
  return out;
}

// Row y of the set's plane, as doubles, from the input's plane (x fastest) as read: along a
// row of the set the input's index moves by a constant step, whatever the layout.
void rowOf(const Placement& place, int datatype, const unsigned char* raw, int y, double* out) {
  const std::int64_t nx = place.inputDims[0];
  const int sx = place.storedDims[0];
  std::int64_t first = std::int64_t{y} * nx;
  std::int64_t step = 1;
  if (place.reorientation && place.reorientation->moves()) {
    const Reorientation& r = *place.reorientation;
    const auto indexOf = [&](int x) {
      std::int64_t at[2] = {0, 0};
      at[r.source[0]] = sourceIndex(r, 0, x, place.inputDims);
      at[r.source[1]] = sourceIndex(r, 1, y, place.inputDims);
      return at[1] * nx + at[0];
    };
    first = indexOf(0);
    step = sx > 1 ? indexOf(1) - first : 1;
  }
  decode(datatype, raw, first, step, out, static_cast<std::size_t>(sx));
}

// How well integer input came through: planes exact, planes quantised, the worst error.
struct Fidelity {
  bool integerInput = false;
  std::int64_t quantisedPlanes = 0;
  double worstSteps = 0;
};

// Stored values v - shift with factor slope and offset inter + slope × shift reproduce
// v × slope + inter when the plane's values span at most 65536 integers.
struct ExactPlane {
  double shift = 0;
};
std::optional<ExactPlane> exactPlane(double low, double high) {
  if (high - low > kStoredMax - kStoredMin) return std::nullopt;
  // Any shift in [high - kStoredMax, low - kStoredMin] fits; 0 first, then 32768, which every plane
  // of 16-bit unsigned values takes, so that such planes share one offset; then the roundest, which
  // the info file's six digits hold.
  const auto fits = [&](double shift) {
    return low - shift >= kStoredMin && high - shift <= kStoredMax;
  };
  for (const double shift : {0.0, 32768.0}) {
    if (fits(shift)) return ExactPlane{shift};
  }
  static constexpr double kUnits[] = {1e18, 1e17, 1e16, 1e15, 1e14, 1e13, 1e12, 1e11, 1e10, 1e9,
                                      1e8,  1e7,  1e6,  1e5,  1e4,  1e3,  1e2,  1e1,  1};
  for (const double unit : kUnits) {
    const double shift = std::floor((low - kStoredMin) / unit) * unit;
    if (fits(shift)) return ExactPlane{shift};
  }
  return ExactPlane{low - kStoredMin};
}

// Writes the set's planes from the input's planes as read, a row of the set at a time: the
// memory beside the plane read is one plane of the set's values (16-bit stored ones, or
// floats for the library to quantise) and a row.
struct Writer {
  KEST* kp;
  const nifti_image& nim;
  const std::string& input;
  const Placement& place;
  Scaling scale;
  Fidelity fidelity{};
  std::vector<double> row{};  // one row of the set's plane
  std::vector<float> real{};
  std::vector<std::int16_t> stored{};

  std::size_t width() const { return static_cast<std::size_t>(place.storedDims[0]); }
  int height() const { return place.storedDims[1]; }
  const double* rowAt(const unsigned char* raw, int y) {
    row.resize(width());
    rowOf(place, nim.datatype, raw, y, row.data());
    return row.data();
  }
  std::size_t count() const { return width() * static_cast<std::size_t>(height()); }

  // Plane p of frame f from the input's plane `raw`.
  std::optional<std::string> write(const unsigned char* raw, int p, int f) {
    if (fidelity.integerInput) {
      auto low = std::numeric_limits<double>::infinity();
      auto high = -std::numeric_limits<double>::infinity();
      for (int y = 0; y < height(); ++y) {
        const double* values = rowAt(raw, y);
        for (std::size_t x = 0; x < width(); ++x) {
          low = std::min(low, values[x]);
          high = std::max(high, values[x]);
        }
      }
      if (const auto exact = exactPlane(low, high)) return writeExact(raw, p, f, *exact);
      ++fidelity.quantisedPlanes;
    }
    real.resize(count());
    for (int y = 0; y < height(); ++y) {
      const double* values = rowAt(raw, y);
      float* out = real.data() + static_cast<std::size_t>(y) * width();
      for (std::size_t x = 0; x < width(); ++x) {
        if (!scale(values[x], out[x])) return beyondFloat(x, y, p, f);
      }
    }
    kp->consign->type = KESTim_FLOAT32;
    if (KestWrite(real.data(), p, f, kp) != static_cast<int>(count())) return failed(p, f);
    return std::nullopt;
  }

  std::optional<std::string> writeExact(const unsigned char* raw, int p, int f,
                                        const ExactPlane& exact) {
    stored.resize(count());
    for (int y = 0; y < height(); ++y) {
      const double* values = rowAt(raw, y);
      std::int16_t* out = stored.data() + static_cast<std::size_t>(y) * width();
      for (std::size_t x = 0; x < width(); ++x) {
        out[x] = static_cast<std::int16_t>(values[x] - exact.shift);  // within 16 bits
      }
    }
    // One handle writes both kinds of plane: the library converts by the handle's type.
    kp->consign->type = KESTim_INT16_STORED;
    if (KestWrite(stored.data(), p, f, kp) != static_cast<int>(count())) return failed(p, f);
    const float factor = asKept(scale.slope);
    const float offset = asKept(scale.inter + scale.slope * exact.shift);
    SetCalib(kp->sdata, p, f, factor);
    SetOffset(kp->sdata, p, f, offset);
    return measure(raw, p, f, factor);
  }

  // The worst error of the plane just written exactly, in its steps.
  std::optional<std::string> measure(const unsigned char* raw, int p, int f, float factor) {
    for (int y = 0; y < height(); ++y) {
      const double* values = rowAt(raw, y);
      const std::int16_t* kept = stored.data() + static_cast<std::size_t>(y) * width();
      for (std::size_t x = 0; x < width(); ++x) {
        float wanted = 0;
        if (!scale(values[x], wanted)) return beyondFloat(x, y, p, f);
        const double back = realValue(kp->sdata, p, f, kept[x]);
        if (back != wanted) {
          fidelity.worstSteps =
              std::max(fidelity.worstSteps, std::fabs(back - double{wanted}) / std::fabs(factor));
        }
      }
    }
    return std::nullopt;
  }

  static std::string failed(int p, int f) {
    return "cannot write plane " + std::to_string(p) + " of frame " + std::to_string(f);
  }

  std::string beyondFloat(std::size_t x, int y, int p, int f) const {
    return input + ": the value at x " + std::to_string(x) + ", y " + std::to_string(y) +
           " of plane " + std::to_string(p) + " of frame " + std::to_string(f) +
           " lies beyond the range of a float (3.4e38), which a file set cannot hold";
  }
};

// Every plane read from the NIfTI data and written by the library.
std::optional<std::string> copyPlanes(znzFile fp, Writer& writer, const std::string& input,
                                      const Layout& layout) {
  const nifti_image& nim = writer.nim;
  const auto count = static_cast<std::size_t>(layout.planeValues());
  const std::size_t bytes = count * static_cast<std::size_t>(nim.nbyper);
  std::vector<unsigned char> raw(bytes);
  const auto& place = writer.place;
  Progress progress("kestio from-nifti", std::int64_t{layout.planes} * layout.frames);
  for (int f = 0; f < layout.frames; ++f) {
    for (int k = 0; k < layout.planes; ++k, progress.step()) {
      if (Interruptible::interrupted()) return std::string("interrupted");
      // nifti_read_buffer swaps the bytes of a foreign file, as the NIfTI library's readers do.
      if (nifti_read_buffer(fp, raw.data(), static_cast<std::int64_t>(bytes),
                            const_cast<nifti_image*>(&nim)) != static_cast<std::int64_t>(bytes)) {
        return input + " ends before plane " + std::to_string(k) + " of frame " + std::to_string(f);
      }
      const int p =
          place.reorientation ? sourceIndex(*place.reorientation, 2, k, place.inputDims) : k;
      if (auto failed = writer.write(raw.data(), p, f)) return failed;
    }
  }
  return std::nullopt;
}

void describe(KEST& kp, const Sidecar& sidecar) {
  S_DATA* sd = kp.sdata;
  if (sidecar.device)
    (void)std::snprintf(sd->device, sizeof sd->device, "%s", sidecar.device->c_str());
  if (sidecar.halfLife) SetIsoHalf(sd, *sidecar.halfLife);
  if (sidecar.starts) {
    for (int f = 0; f < GetFrame(sd); ++f) {
      SetTimeStart(sd, f, (*sidecar.starts)[static_cast<std::size_t>(f)]);
      SetTimeDura(sd, f, (*sidecar.durations)[static_cast<std::size_t>(f)]);
    }
  }
}

// Without a sidecar, frames of pixdim[4] each from toffset, when the header's time unit says
// what those numbers are; held to the rules of a sidecar's frame times, and nothing with the
// reason in `why` (when given) where it breaks one.
std::optional<std::vector<std::pair<int, int>>> headerTiming(const nifti_image& nim,
                                                             const RawHeader& raw, int frames,
                                                             std::string* why = nullptr) {
  const double toSeconds = timeFactor(nim.time_units);
  if (nim.ndim < 4 || (nim.time_units != NIFTI_UNITS_SEC && nim.time_units != NIFTI_UNITS_MSEC &&
                       nim.time_units != NIFTI_UNITS_USEC)) {
    return std::nullopt;
  }
  const double step = std::fabs(raw.pixdim[4]) * toSeconds;
  if (!(step > 0)) return std::nullopt;
  GivenTiming given;
  given.startsName = "toffset + f x pixdim[4], frame";
  given.durationsName = "pixdim[4], frame";
  for (int f = 0; f < frames; ++f) {
    given.starts.push_back(nim.toffset * toSeconds + step * f);
    given.durations.push_back(step);
  }
  std::vector<int> starts, durations;
  if (auto fault = frameTimesOf(given, frames, starts, durations)) {
    if (why != nullptr) {
      *why = nim.fname + std::string(": ") + *fault +
             " (a --sidecar with FrameTimesStart and FrameDuration gives other frame times)";
    }
    return std::nullopt;
  }
  std::vector<std::pair<int, int>> out;
  for (std::size_t f = 0; f < starts.size(); ++f) out.emplace_back(starts[f], durations[f]);
  return out;
}

// The header's fields that a file set has no place for, or that are taken for something else.
std::string unkept(const nifti_image& nim, const RawHeader& raw) {
  std::vector<std::string> said;
  if (nim.descrip[0] != '\0') said.push_back("description \"" + std::string(nim.descrip) + "\"");
  if (nim.intent_code != NIFTI_INTENT_NONE) {
    said.push_back(std::string("intent ") + nifti_intent_string(nim.intent_code));
  }
  if (nim.cal_min != 0 || nim.cal_max != 0) {
    said.push_back("cal_min/cal_max " + shortest(static_cast<float>(nim.cal_min)) + "/" +
                   shortest(static_cast<float>(nim.cal_max)));
  }
  if (nim.slice_code != NIFTI_SLICE_UNKNOWN || nim.slice_duration != 0) {
    said.push_back(std::string("slice timing (") + nifti_slice_string(nim.slice_code) + ")");
  }
  if (nim.num_ext > 0) said.push_back(counted(nim.num_ext, "extension"));
  if (nim.time_units == NIFTI_UNITS_HZ || nim.time_units == NIFTI_UNITS_PPM ||
      nim.time_units == NIFTI_UNITS_RADS) {
    said.push_back(std::string("time unit ") + nifti_units_string(nim.time_units) +
                   " (pixdim[4] taken as seconds)");
  }
  if (nim.xyz_units == NIFTI_UNITS_UNKNOWN && nim.nifti_type != NIFTI_FTYPE_ANALYZE) {
    said.push_back("no spatial unit (voxel sizes taken as mm)");
  }
  for (int i = 1; i <= 4; ++i) {
    if (raw.pixdim[static_cast<std::size_t>(i)] < 0) {
      said.push_back("negative pixdim[" + std::to_string(i) + "] (its size taken)");
    }
  }
  std::string line;
  for (const auto& s : said) line += (line.empty() ? "" : ", ") + s;
  return line;
}

// The input as from-nifti takes it: its header read and checked, its data open at the first
// value.
struct Input {
  Nifti nim;
  RawHeader raw{};
  Placement place{};
  Layout layout{};
  std::string warning;  // about the placement, said once the set is written
  std::optional<Znz> fp;
};

// The input's frame times, data size and cost checked, and its data opened at the first value.
std::optional<std::string> openData(const FromNiftiOptions& options, const Sidecar& sidecar,
                                    Input& in) {
  const nifti_image& nim = *in.nim;
  if (sidecar.starts && sidecar.starts->size() != static_cast<std::size_t>(in.layout.frames)) {
    return options.sidecar + ": frame times for " + counted(sidecar.starts->size(), "frame") +
           ", but " + options.input + " has " + counted(in.layout.frames, "frame");
  }
  std::string badTiming;
  if (!sidecar.starts && !headerTiming(nim, in.raw, in.layout.frames, &badTiming)) {
    if (!badTiming.empty()) return badTiming;
  }
  // The data, in the same file after the header or in the .img of a pair.
  if (auto why = tooShort(nim, in.layout)) return why;
  if (auto why = costUnjustified(nim, in.layout, options.allowLarge)) return why;
  return openData(nim, in.fp);
}

std::optional<std::string> openInput(const FromNiftiOptions& options, const Sidecar& sidecar,
                                     Input& in) {
  if (auto why = inputUnfit(options.input)) return why;
  in.nim.reset(nifti_image_read(options.input.c_str(), 0));  // the header only
  if (!in.nim) return notUsable(options.input, "a NIfTI image (nor an Analyze pair)");
  const nifti_image& nim = *in.nim;
  if (auto why = unfit(nim, options.input)) return why;
  in.raw = rawHeader(nim);
  in.place = placementOf(nim, in.raw, in.warning);
  in.layout = {in.place.storedDims[0], in.place.storedDims[1], in.place.storedDims[2],
               static_cast<int>(sizeAlong(nim, 4))};
  return openData(options, sidecar, in);
}

// The set's voxel sizes: to-nifti places the voxels by them, so those of the affine where it
// gives other ones than pixdim (beyond rounding), and where the header gives a size at all.
std::array<double, 4> voxelOf(const Input& in) {
  const auto sizes = voxelSizes(*in.nim, in.raw);
  std::array<double, 4> voxel = sizes;
  if (!in.place.reorientation) return voxel;
  for (std::size_t s = 0; s < 3; ++s) {
    const double given = sizes[static_cast<std::size_t>(in.place.reorientation->source[s])];
    const double placing = in.place.reorientation->voxel[s];
    const bool other = std::fabs(placing - given) > 1e-6 * std::fabs(given);
    voxel[s] = given != 0 && other && placing <= FLT_MAX ? placing : given;
  }
  return voxel;
}

// The frame times from the sidecar, else from the header; what the summary says of them.
std::string timeFrames(KEST& kp, const Input& in, const Sidecar& sidecar) {
  describe(kp, sidecar);
  if (sidecar.contiguous) {
    return "contiguous frames from 0 s (the sidecar gives FrameDuration without "
           "FrameTimesStart)";
  }
  if (sidecar.starts) return "frame times from the sidecar";
  const auto frames = headerTiming(*in.nim, in.raw, in.layout.frames);
  if (!frames) return "no frame times";
  for (int f = 0; f < in.layout.frames; ++f) {
    SetTimeStart(kp.sdata, f, (*frames)[static_cast<std::size_t>(f)].first);
    SetTimeDura(kp.sdata, f, (*frames)[static_cast<std::size_t>(f)].second);
  }
  return "uniform frames from toffset and pixdim[4]";
}

// What the summary says of the values: exact, within some plane steps, or quantised.
std::string valuesNote(const Fidelity& fid, const Layout& layout) {
  const std::int64_t planes = std::int64_t{layout.planes} * layout.frames;
  if (!fid.integerInput || fid.quantisedPlanes >= planes) return "values quantised per plane";
  if (fid.worstSteps == 0 && fid.quantisedPlanes == 0) return "values exact";
  char steps[32];
  (void)std::snprintf(steps, sizeof steps, "%.3g", fid.worstSteps);
  std::string values = std::string("values within ") + steps + " plane steps";
  if (fid.quantisedPlanes > 0) {
    values += " (" + counted(fid.quantisedPlanes, "plane") + " quantised: wider than 16 bits)";
  }
  return values;
}

// What was not kept, on stderr.
void sayUnkept(const FromNiftiOptions& options, const Input& in, const Sidecar& sidecar) {
  const auto say = [](const std::string& file, const std::string& what) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, file.c_str(), what.c_str());
  };
  if (!in.warning.empty()) say(options.input, in.warning);
  if (const std::string fields = unkept(*in.nim, in.raw); !fields.empty()) {
    say(options.input, "not kept: " + fields);
  }
  if (!sidecar.notKept.empty()) {
    std::string keys;
    for (const auto& key : sidecar.notKept) keys += (keys.empty() ? "" : ", ") + key;
    say(options.sidecar, "kept in " + sidecarPath(namesOf(options.scan)) +
                             " only (a file set has no place for them): " + keys);
  }
}

// The summary line of the set written.
std::string summaryOf(const FromNiftiOptions& options, const Input& in, const Names& names,
                      const std::string& tail) {
  const Layout& layout = in.layout;
  return names.image + ": " + std::to_string(layout.dimX) + " x " + std::to_string(layout.dimY) +
         " pixels, " + counted(layout.planes, "plane") + ", " + counted(layout.frames, "frame") +
         " from " + options.input + " (" + nifti_datatype_string(in.nim->datatype) + "), " + tail +
         "\n";
}

// What the set is written from, besides the input.
struct Job {
  const FromNiftiOptions& options;
  const Sidecar& sidecar;
  const UnitChoice& unit;
  const Names& names;
};

struct Written {
  Fidelity fidelity;
  std::string timing;  // for the summary
};

// The set written from the open input into `staged`; on a failure, why.
std::optional<std::string> writeSet(const std::string& staged, const Job& job, Input& in,
                                    Written& out) {
  const Layout& layout = in.layout;
  Handle kp = openForWriting(staged, {.type = KESTim_FLOAT32,
                                      .dimX = layout.dimX,
                                      .dimY = layout.dimY,
                                      .planes = layout.planes,
                                      .frames = layout.frames,
                                      .voxel = voxelOf(in),
                                      .calibUnit = job.unit.code});
  if (!kp) return "cannot create the file set " + job.names.image;
  out.timing = timeFrames(*kp, in, job.sidecar);
  if (in.place.reorientation) {
    record(*kp->ana_db, in.place.reorientation->code, in.place.reorientation->origin);
  }
  Writer writer{.kp = kp.get(),
                .nim = *in.nim,
                .input = job.options.input,
                .place = in.place,
                .scale = Scaling(*in.nim, in.raw, job.unit.factor),
                .fidelity = {.integerInput = integral(in.nim->datatype)}};
  const auto failed = copyPlanes(in.fp->get(), writer, job.options.input, layout);
  kp->consign->type = KESTim_FLOAT32;
  out.fidelity = writer.fidelity;
  if (failed) {
    abandon(kp.release());  // not completed: its info file alone may be far larger than the input
    return failed;
  }
  if (KestClose(kp.release()) != 0) return "cannot complete the file set " + job.names.image;
  return std::nullopt;
}

// The outputs: the set's three files and its sidecar, unless that is the input's sidecar
// itself (a BIDS image's name.json beside a set called name), which the new one keeps whole.
std::vector<std::string> outputsOf(const FromNiftiOptions& options, const Names& names) {
  std::vector<std::string> outputs{names.image, names.header, names.info};
  if (options.sidecar.empty() || !isSetSidecar(names, options.sidecar)) {
    outputs.push_back(sidecarPath(names));
  }
  return outputs;
}

// The input sidecar as it is, for the keys SCAN.json keeps of it.
std::optional<std::string> keptKeys(const FromNiftiOptions& options, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  if (options.sidecar.empty()) return std::nullopt;
  return readJsonObject(options.sidecar, out);
}

}  // namespace

int runFromNifti(const FromNiftiOptions& options) {
  nifti_set_debug_level(0);  // the tool says what failed, in one line
  const Names names = namesOf(options.scan);
  if (auto why = inputIsOutput({options.sidecar, options.input},
                               {names.image, names.header, names.info})) {
    return unusable(kCommand, *why);
  }
  Sidecar sidecar;
  if (!options.sidecar.empty()) {
    if (auto why = readSidecar(options.sidecar, sidecar)) return unusable(kCommand, *why);
  }
  nlohmann::ordered_json kept;
  if (auto why = keptKeys(options, kept)) return unusable(kCommand, *why);
  UnitChoice unit;
  if (auto why = unitOf(options.unit, sidecar, options.sidecar, unit)) {
    return unusable(kCommand, *why);
  }
  Input in;
  if (auto why = openInput(options, sidecar, in)) return unusable(kCommand, *why);

  const Interruptible interruptible;
  if (auto refused = refuseToReplace(outputsOf(options, names), options.force)) {
    return unusable(kCommand, *refused);
  }
  std::string why;
  const auto staging = Staging::beside(names.image, why);
  if (!staging) return unusable(kCommand, why);
  const std::string staged = staging->stageAll({names.image, names.header, names.info});
  LibraryMessages::about(names.image);
  Written written;
  if (auto failed = writeSet(staged, {options, sidecar, unit, names}, in, written)) {
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  if (auto failed = stageSetSidecar(kept, names, staged, *staging)) {
    return unusable(kCommand, *failed);
  }
  const std::string summary = summaryOf(options, in, names,
                                        std::string("calibration ") + unitName(unit.code) + "; " +
                                            valuesNote(written.fidelity, in.layout) + "; " +
                                            in.place.note + "; " + written.timing);
  if (const int status = committed(kCommand, *staging, summary); status != kFine) return status;
  sayUnkept(options, in, sidecar);
  return kFine;
}

namespace {

void fromNiftiOptions(CLI::App& command, FromNiftiOptions& options) {
  command.add_option("IN", options.input, "The image to read")->required();
  command.add_option("SCAN", options.scan, "The file set to write")->required();
  command.add_option(
      "--sidecar", options.sidecar,
      "Its BIDS-PET sidecar: frame times, half-life, Units (the unit of the image's values) and "
      "device from there");
  command
      .add_option("--unit", options.unit,
                  "The file set's unit: the sidecar's values are converted to it; without a "
                  "sidecar unit, the unit of the image's values (none: no unit stated)")
      ->check(
          [](const std::string& unit) {
            return unitOfOption(unit) ? "" : "not a unit of a file set (" + unit + ")";
          },
          "Bq/cc (Bq/mL, BQML), nCi/ml (nCi/mL, nCi/cc) or none");
  command.add_flag("--force", options.force, kForceHelp);
  command.add_flag("--allow-large", options.allowLarge,
                   "Write a file set far larger than the input (above 64 MiB and 64 times its "
                   "size), which a header of a few bytes or a small compressed file may declare");
}

std::function<int()> fromNiftiCommand(CLI::App& command) {
  return declared(command, fromNiftiOptions, runFromNifti);
}

}  // namespace

constexpr Subcommand kFromNiftiSubcommand{
    "from-nifti",
    "A NIfTI-1 or NIfTI-2 image (.nii, .nii.gz) or an Analyze pair as a file set, integer values "
    "exactly where 16 bits per plane hold them",
    fromNiftiCommand};

}  // namespace kestio
