// kestio from-nifti: a NIfTI-1 image of 2 to 4 dimensions, with its BIDS-PET sidecar when
// given, as a file set written plane by plane from calibrated floats.
#include <array>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands.hpp"
#include "nifti.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "from-nifti";

// Why a file could not be used: missing, unreadable, or not what it should be.
std::string notUsable(const std::string& name, const std::string& notWhat) {
  std::error_code error;
  if (!std::filesystem::exists(name, error)) return "cannot read " + name + " (no such file)";
  errno = 0;
  if (!std::ifstream(name, std::ios::binary)) {
    return "cannot read " + name + " (" + std::strerror(errno) + ")";
  }
  return name + " is not " + notWhat;
}

template <typename Count>
std::string counted(Count n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// What a sidecar gives; each entry only when it is there.
struct Sidecar {
  std::optional<std::vector<int>> starts, durations;  // milliseconds
  std::optional<float> halfLife;                      // seconds
  std::optional<std::string> units;
  std::optional<std::string> device;
};

// A number of seconds as whole milliseconds, when a file set can hold it.
std::optional<int> milliseconds(const nlohmann::json& seconds) {
  if (!seconds.is_number()) return std::nullopt;
  const double ms = std::nearbyint(seconds.get<double>() * 1000.0);
  if (!(ms >= INT32_MIN && ms <= INT32_MAX)) return std::nullopt;  // NaN fails too
  return static_cast<int>(ms);
}

std::optional<std::string> frameTimes(const nlohmann::json& sidecar, const char* key,
                                      std::optional<std::vector<int>>& out) {
  if (!sidecar.contains(key)) return std::nullopt;
  const auto& list = sidecar[key];
  if (!list.is_array()) return std::string(key) + " is not a list of seconds";
  out.emplace();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto ms = milliseconds(list[i]);
    if (!ms) {
      return std::string(key) + "[" + std::to_string(i) + "] is not a number of seconds " +
             "that whole milliseconds in 32 bits hold";
    }
    out->push_back(*ms);
  }
  return std::nullopt;
}

// Frame times a file set keeps and kestio check accepts: each frame lasting at least 1 ms
// once rounded to whole milliseconds, and none starting before the one before it.
std::optional<std::string> untimely(const nlohmann::json& json, const Sidecar& out) {
  if (!out.starts) return std::nullopt;
  for (std::size_t i = 0; i < out.durations->size(); ++i) {
    if ((*out.durations)[i] <= 0) {
      return "FrameDuration[" + std::to_string(i) + "] is " + json["FrameDuration"][i].dump() +
             " s, " + ((*out.durations)[i] == 0 ? "0 ms once rounded" : "not positive") +
             ": a frame lasts at least 1 ms";
    }
    if (i > 0 && (*out.starts)[i] < (*out.starts)[i - 1]) {
      return "FrameTimesStart[" + std::to_string(i) + "] is " + json["FrameTimesStart"][i].dump() +
             " s, before FrameTimesStart[" + std::to_string(i - 1) + "] (" +
             json["FrameTimesStart"][i - 1].dump() + " s): frames must not go back in time";
    }
  }
  return std::nullopt;
}

// The device name goes into one line of the info file, of at most 127 characters.
std::optional<std::string> deviceName(const nlohmann::json& name, std::optional<std::string>& out) {
  if (!name.is_string()) return "ManufacturersModelName is not a text";
  const auto text = name.get<std::string>();
  if (text.size() > 127) {
    return "ManufacturersModelName has " + std::to_string(text.size()) +
           " bytes, more than the 127 of a file set's device name";
  }
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return "ManufacturersModelName holds a control character";
  }
  out = text;
  return std::nullopt;
}

std::optional<std::string> parseSidecar(const nlohmann::json& json, Sidecar& out) {
  if (!json.is_object()) return "not a JSON object";
  if (auto why = frameTimes(json, "FrameTimesStart", out.starts)) return why;
  if (auto why = frameTimes(json, "FrameDuration", out.durations)) return why;
  if (out.starts.has_value() != out.durations.has_value()) {
    return out.starts ? "FrameTimesStart without FrameDuration"
                      : "FrameDuration without FrameTimesStart";
  }
  if (out.starts && out.starts->size() != out.durations->size()) {
    return std::to_string(out.starts->size()) + " FrameTimesStart but " +
           std::to_string(out.durations->size()) + " FrameDuration";
  }
  if (auto why = untimely(json, out)) return why;
  if (json.contains("RadionuclideHalfLife")) {
    const auto& half = json["RadionuclideHalfLife"];
    if (!half.is_number() || !(std::fabs(half.get<double>()) <= FLT_MAX)) {
      return "RadionuclideHalfLife is not a number of seconds";
    }
    out.halfLife = static_cast<float>(half.get<double>());
  }
  if (json.contains("Units")) {
    if (!json["Units"].is_string()) return "Units is not a text";
    out.units = json["Units"].get<std::string>();
  }
  if (json.contains("ManufacturersModelName")) {
    if (auto why = deviceName(json["ManufacturersModelName"], out.device)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> readSidecar(const std::string& path, Sidecar& out) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + " (" + std::strerror(errno) + ")";
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded()) return path + ": not JSON";
  if (auto why = parseSidecar(json, out)) return path + ": " + *why;
  return std::nullopt;
}

// The calibration unit: --unit first, then the sidecar's Units; "not stated" otherwise.
std::optional<std::string> unitOf(const std::string& option, const Sidecar& sidecar,
                                  const std::string& sidecarPath, int& unit) {
  unit = 1;
  if (!option.empty()) {
    unit = unitOfOption(option).value_or(1);
  } else if (sidecar.units) {
    const auto code = unitOfSidecar(*sidecar.units);
    if (!code) {
      return sidecarPath + ": Units \"" + *sidecar.units +
             "\" is neither Bq/mL nor nCi/mL (--unit chooses the file set's unit)";
    }
    unit = *code;
  }
  return std::nullopt;
}

// The size along dimension i (1 to 7); dimensions past the image's count have size 1.
int sizeAlong(const nifti_image& nim, int i) { return i <= nim.ndim ? nim.dim[i] : 1; }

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
  const int sizes[4] = {sizeAlong(nim, 1), sizeAlong(nim, 2), sizeAlong(nim, 3), sizeAlong(nim, 4)};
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

// A voxel size a float holds, 0 for anything else.
double voxelSize(float size, double factor) {
  const double value = static_cast<double>(size) * factor;
  return std::fabs(value) <= FLT_MAX ? value : 0.0;
}

struct HeaderFree {
  void operator()(nifti_1_header* header) const noexcept { std::free(header); }
};

// The voxel sizes in mm and the time step in s, as the file gives them: the library's image
// record has every size of 0 turned into 1, and a file set keeps 0 for a size not given.
std::array<double, 4> voxelSizes(const std::string& input, const nifti_image& nim) {
  int swapped = 0;
  const std::unique_ptr<nifti_1_header, HeaderFree> raw(
      nifti_read_header(input.c_str(), &swapped, 0));
  const float* sizes = raw ? raw->pixdim : nim.pixdim;
  const double space = spatialFactor(nim.xyz_units);
  return {voxelSize(sizes[1], space), voxelSize(sizes[2], space), voxelSize(sizes[3], space),
          nim.ndim >= 4 ? voxelSize(sizes[4], timeFactor(nim.time_units)) : 0.0};
}

// The NIfTI scaling, value × scl_slope + scl_inter, where a slope of 0 means none.
struct Scaling {
  double slope = 1.0;
  double inter = 0.0;
  explicit Scaling(const nifti_image& nim) {
    if (nim.scl_slope != 0.0F && std::isfinite(nim.scl_slope)) {
      slope = nim.scl_slope;
      inter = std::isfinite(nim.scl_inter) ? nim.scl_inter : 0.0F;
    }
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

// The values as floats; the index of the first beyond a float's range, or count.
template <typename T>
std::size_t toReal(const unsigned char* raw, float* out, std::size_t count, const Scaling& scale) {
  std::size_t beyond = count;
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, raw + i * sizeof(T), sizeof(T));
    if (!scale(static_cast<double>(value), out[i]) && beyond == count) beyond = i;
  }
  return beyond;
}

std::size_t toReal(int datatype, const unsigned char* raw, float* out, std::size_t count,
                   const Scaling& scale) {
  switch (datatype) {
    case DT_UINT8: return toReal<std::uint8_t>(raw, out, count, scale);
    case DT_INT8: return toReal<std::int8_t>(raw, out, count, scale);
    case DT_INT16: return toReal<std::int16_t>(raw, out, count, scale);
    case DT_UINT16: return toReal<std::uint16_t>(raw, out, count, scale);
    case DT_INT32: return toReal<std::int32_t>(raw, out, count, scale);
    case DT_UINT32: return toReal<std::uint32_t>(raw, out, count, scale);
    case DT_INT64: return toReal<std::int64_t>(raw, out, count, scale);
    case DT_UINT64: return toReal<std::uint64_t>(raw, out, count, scale);
    case DT_FLOAT32: return toReal<float>(raw, out, count, scale);
    default: return toReal<double>(raw, out, count, scale);
  }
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

// Every plane read from the NIfTI data, scaled, and written by the library.
std::optional<std::string> copyPlanes(znzFile fp, const nifti_image& nim, KEST* kp,
                                      const std::string& input, const Layout& layout) {
  const auto count = static_cast<std::size_t>(layout.planeValues());
  const std::size_t bytes = count * static_cast<std::size_t>(nim.nbyper);
  std::vector<unsigned char> raw(bytes);
  std::vector<float> real(count);
  const Scaling scale(nim);
  Progress progress("kestio from-nifti", std::int64_t{layout.planes} * layout.frames);
  for (int f = 0; f < layout.frames; ++f) {
    for (int p = 0; p < layout.planes; ++p, progress.step()) {
      if (Interruptible::interrupted()) return std::string("interrupted");
      // nifti_read_buffer swaps the bytes of a foreign file, as the NIfTI library's readers do.
      if (nifti_read_buffer(fp, raw.data(), bytes, const_cast<nifti_image*>(&nim)) != bytes) {
        return input + " ends before plane " + std::to_string(p) + " of frame " + std::to_string(f);
      }
      if (const std::size_t i = toReal(nim.datatype, raw.data(), real.data(), count, scale);
          i < count) {
        return input + ": the value at x " +
               std::to_string(i % static_cast<std::size_t>(layout.dimX)) + ", y " +
               std::to_string(i / static_cast<std::size_t>(layout.dimX)) + " of plane " +
               std::to_string(p) + " of frame " + std::to_string(f) +
               " lies beyond the range of a float (3.4e38), which a file set cannot hold";
      }
      if (KestWrite(real.data(), p, f, kp) != layout.planeValues()) {
        return "cannot write plane " + std::to_string(p) + " of frame " + std::to_string(f);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int runFromNifti(const FromNiftiOptions& options) {
  nifti_set_debug_level(0);  // the tool says what failed, in one line
  Sidecar sidecar;
  if (!options.sidecar.empty()) {
    if (auto why = readSidecar(options.sidecar, sidecar)) return unusable(kCommand, *why);
  }
  int unit = 1;
  if (auto why = unitOf(options.unit, sidecar, options.sidecar, unit)) {
    return unusable(kCommand, *why);
  }

  std::error_code error;
  if (std::filesystem::exists(options.input, error)) {
    if (auto why = notAFile(options.input)) return unusable(kCommand, *why);
  }
  const Nifti nim(nifti_image_read(options.input.c_str(), 0));  // the header only
  if (!nim) {
    return unusable(kCommand, notUsable(options.input, "a NIfTI-1 image (nor an Analyze pair)"));
  }
  if (auto why = unfit(*nim, options.input)) return unusable(kCommand, *why);
  const Layout layout{sizeAlong(*nim, 1), sizeAlong(*nim, 2), sizeAlong(*nim, 3),
                      sizeAlong(*nim, 4)};
  if (sidecar.starts && sidecar.starts->size() != static_cast<std::size_t>(layout.frames)) {
    return unusable(kCommand, options.sidecar + ": frame times for " +
                                  counted(sidecar.starts->size(), "frame") + ", but " +
                                  options.input + " has " + counted(layout.frames, "frame"));
  }
  // The data, in the same file after the header or in the .img of a pair.
  if (auto why = notAFile(nim->iname)) return unusable(kCommand, *why);
  if (auto why = tooShort(*nim, layout)) return unusable(kCommand, *why);
  Znz fp(znzopen(nim->iname, "rb", nifti_is_gzfile(nim->iname)));
  if (!fp || znzseek(fp.get(), nim->iname_offset, SEEK_SET) < 0) {
    return unusable(kCommand, notUsable(nim->iname, "readable image data"));
  }

  const Names names = namesOf(options.scan);
  const Interruptible interruptible;
  if (auto refused = refuseToReplace({names.image, names.header, names.info}, options.force)) {
    return unusable(kCommand, *refused);
  }
  std::string why;
  const auto staging = Staging::beside(names.image, why);
  if (!staging) return unusable(kCommand, why);
  const std::string staged = staging->stage(names.image);
  staging->stage(names.header);
  staging->stage(names.info);
  LibraryMessages::about(names.image);
  const auto voxel = voxelSizes(options.input, *nim);
  KEST_CONS* cons = KestConsigne(
      KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, layout.dimX,
      KEST_CONS_DIMY, layout.dimY, KEST_CONS_PLANE, layout.planes, KEST_CONS_FRAME, layout.frames,
      KEST_CONS_VOXX, voxel[0], KEST_CONS_VOXY, voxel[1], KEST_CONS_VOXZ, voxel[2], KEST_CONS_VOXT,
      voxel[3], KEST_CONS_CALIB, unit, KEST_CONS_END);
  Handle kp(cons != nullptr ? KestOpen(staged.c_str(), cons) : nullptr);
  if (!kp) return unusable(kCommand, "cannot create the file set " + names.image);
  describe(*kp, sidecar);
  if (auto failed = copyPlanes(fp.get(), *nim, kp.get(), options.input, layout)) {
    abandon(kp.release());  // not completed: its info file alone may be far larger than the input
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  if (KestClose(kp.release()) != 0) {
    return unusable(kCommand, "cannot complete the file set " + names.image);
  }
  if (auto failed = staging->commit()) return unusable(kCommand, *failed);

  (void)std::printf("%s: %d x %d pixels, %s, %s from %s (%s), calibration %s%s\n",
                    names.image.c_str(), layout.dimX, layout.dimY,
                    counted(layout.planes, "plane").c_str(),
                    counted(layout.frames, "frame").c_str(), options.input.c_str(),
                    nifti_datatype_string(nim->datatype), unitName(unit),
                    sidecar.starts ? ", frame times from the sidecar" : "");
  return kFine;
}

}  // namespace kestio
