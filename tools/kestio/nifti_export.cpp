// kestio to-nifti: a file set as a 4-D NIfTI-1 image (x, y, planes, frames) placed in the world
// by a qform and an sform, with a BIDS-PET sidecar for what NIfTI has no field for: frame
// timing, unit, half-life and device. The values go out without loss unless int16 is forced.
#include "nifti_export.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands.hpp"
#include "nifti.hpp"
#include "nifti_output.hpp"
#include "orientation.hpp"
#include "scan.hpp"
#include "sidecar.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "to-nifti";

float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0F; }

std::string cannotWrite(const std::string& name, int error) {
  return "cannot write " + name +
         (error != 0 ? " (" + std::string(std::strerror(error)) + ")" : "");
}

// One int16 scale that holds every plane exactly: the planes share the factor (a plane of one
// value, such as one of zeros, needs only that value on the scale), and each plane's offset lies
// a whole number of steps from the scale's, small enough that its values shifted by it stay
// within 16 bits.
std::optional<std::vector<int>> exactShifts(S_DATA* sd, float& slope, float& inter) {
  const int planes = GetPlane(sd);
  const int frames = GetFrame(sd);
  slope = 1;
  inter = 0;
  for (int f = 0, found = 0; f < frames && found == 0; ++f) {
    for (int p = 0; p < planes && found == 0; ++p) {
      if (GetMinPl(sd, p, f) == GetMaxPl(sd, p, f)) continue;
      slope = GetCalib(sd, p, f);
      inter = GetOffset(sd, p, f);
      found = 1;
    }
  }
  if (!(std::isfinite(slope) && std::isfinite(inter) && slope != 0)) return std::nullopt;
  std::vector<int> shifts;
  for (int f = 0; f < frames; ++f) {
    for (int p = 0; p < planes; ++p) {
      const int low = GetMinPl(sd, p, f);
      const int high = GetMaxPl(sd, p, f);
      double steps = 0;
      if (GetCalib(sd, p, f) == slope) {
        steps = (double{GetOffset(sd, p, f)} - inter) / slope;
      } else if (low == high) {
        steps = (double{realValue(sd, p, f, low)} - inter) / slope - low;
      } else {
        return std::nullopt;
      }
      if (!(std::fabs(steps) <= 65535)) return std::nullopt;  // NaN too
      const int n = static_cast<int>(std::nearbyint(steps));
      // The shifted plane must read as the set reads it, value for value: checked at its
      // extremes here, where a mismatch of the offsets would show first, and at every value
      // as it is written.
      for (const int s : {low, high}) {
        const int q = s + n;
        if (q < -32768 || q > 32767) return std::nullopt;
        if (static_cast<float>(static_cast<double>(q) * slope + inter) != realValue(sd, p, f, s)) {
          return std::nullopt;
        }
      }
      shifts.push_back(n);
    }
  }
  return shifts;
}

enum class Encoding { Int16Exact, Int16Common, Float32 };

// The header of the image: the set's sizes and voxel sizes in mm and s, its placement as qform
// and sform, and the values' type and scaling.
Nifti headerFor(const KEST& kp, Encoding encoding, float slope, float inter,
                const std::string& path) {
  const auto& dime = kp.ana_db->dime;
  const std::int64_t dims[8] = {4, dime.dim[1], dime.dim[2], dime.dim[3], dime.dim[4], 1, 1, 1};
  Nifti nim(nifti_make_new_nim(dims, encoding == Encoding::Float32 ? DT_FLOAT32 : DT_INT16, 0));
  if (!nim) return nim;
  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  double* const steps[] = {&nim->dx, &nim->dy, &nim->dz, &nim->dt};
  for (int i = 1; i <= 4; ++i) *steps[i - 1] = nim->pixdim[i] = finiteOrZero(dime.pixdim[i]);
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->time_units = NIFTI_UNITS_SEC;
  nim->scl_slope = slope;
  nim->scl_inter = inter;

  const Affine a = affineOf(*kp.ana_db);
  nifti_dmat44 m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) m.m[r][c] = a.m[r][c];
  }
  m.m[3][3] = 1;
  // A set that records no orientation is placed by the Analyze convention: a placement, but
  // not one the scanner gave.
  const int code =
      orientationOf(*kp.ana_db).recorded() ? NIFTI_XFORM_SCANNER_ANAT : NIFTI_XFORM_ALIGNED_ANAT;
  nim->sform_code = nim->qform_code = code;
  nim->sto_xyz = m;
  nim->sto_ijk = nifti_dmat44_inverse(m);
  double voxel[3];
  nifti_dmat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                          &nim->qoffset_y, &nim->qoffset_z, &voxel[0], &voxel[1], &voxel[2],
                          &nim->qfac);
  nim->qto_xyz = m;
  nim->qto_ijk = nim->sto_ijk;
  if (nifti_set_filenames(nim.get(), path.c_str(), 0, 1) != 0) nim.reset();
  return nim;
}

// How far int16 on the common scale strays from the set's own values, in steps of each plane.
struct Loss {
  bool inexact = false;  // a value the one int16 scale did not hold after all
  double worstSteps = 0;
  int worstFrame = 0;
  void note(double steps, int f) {
    if (steps > worstSteps) {
      worstSteps = steps;
      worstFrame = f;
    }
  }
};

// The planes frame after frame, each as the encoding has it, after the header.
std::optional<std::string> writeImage(KEST* kp, KEST* floats, nifti_image* nim, Encoding encoding,
                                      const std::vector<int>& shifts,
                                      const std::vector<float>& steps, const Names& names,
                                      const std::string& output, const GzipOptions& gzip,
                                      Loss& loss) {
  const std::unique_ptr<NiftiOutput> fp = openNiftiOutput(nim, gzip);
  if (!fp) return cannotWrite(output, errno);
  const Layout layout = layoutOf(*kp->ana_db);
  const auto count = static_cast<std::size_t>(layout.planeValues());
  const bool asFloat = encoding == Encoding::Float32;
  std::vector<float> real(count);
  std::vector<std::int16_t> ints(count);
  void* plane = asFloat ? static_cast<void*>(real.data()) : static_cast<void*>(ints.data());
  const std::size_t bytes = count * (asFloat ? sizeof(float) : sizeof(std::int16_t));
  const auto cannotRead = [&](int p, int f) {
    return "cannot read plane " + std::to_string(p) + " of frame " + std::to_string(f) + " from " +
           names.image;
  };
  Progress progress("kestio to-nifti", std::int64_t{layout.planes} * layout.frames);
  std::size_t at = 0;
  for (int f = 0; f < layout.frames; ++f) {
    for (int p = 0; p < layout.planes; ++p, ++at, progress.step()) {
      if (Interruptible::interrupted()) return std::string("interrupted");
      if (KestRead(plane, p, f, kp) != layout.planeValues()) return cannotRead(p, f);
      if (encoding == Encoding::Int16Exact) {
        const int n = shifts[at];
        for (auto& v : ints) {
          const float wanted = realValue(kp->sdata, p, f, v);
          v = static_cast<std::int16_t>(v + n);  // in range: the plane's extremes are
          if (static_cast<float>(v * double{nim->scl_slope} + nim->scl_inter) != wanted) {
            loss.inexact = true;
            return std::nullopt;
          }
        }
      } else if (encoding == Encoding::Int16Common) {
        if (KestRead(real.data(), p, f, floats) != layout.planeValues()) return cannotRead(p, f);
        const double step = std::fabs(double{steps[at]});
        for (std::size_t i = 0; i < count; ++i) {
          const double back = ints[i] * nim->scl_slope + nim->scl_inter;
          if (step > 0) loss.note(std::fabs(back - real[i]) / step, f);
        }
      }
      if (!fp->write(plane, bytes)) return cannotWrite(output, errno);
    }
  }
  return fp->close() ? std::nullopt : std::optional(cannotWrite(output, errno));
}

}  // namespace

std::optional<std::string> exportNifti(const std::string& scan, const std::string& output,
                                       const std::string& sidecarPath, ValueType type,
                                       const GzipOptions& gzip, Staging& staging,
                                       std::string& summary, std::string& warning,
                                       const nlohmann::ordered_json* sidecar) {
  const Names names = namesOf(scan);
  std::string why;
  Handle kp = openForReading(names, KESTim_INT16_STORED, why);
  if (!kp) return why;
  const Layout layout = layoutOf(*kp->ana_db);
  if (auto unreadable = planeUnreadable(names, *kp, layout.planes - 1, layout.frames - 1)) {
    return unreadable;  // the last plane lies furthest in the image file
  }

  float slope = 1;
  float inter = 0;
  const auto shifts = exactShifts(kp->sdata, slope, inter);
  // Each plane's own step, frame after frame, from this handle's record: a common-scale or a
  // float read-open keeps other factors in its own.
  std::vector<float> steps;
  for (int f = 0; f < layout.frames; ++f) {
    for (int p = 0; p < layout.planes; ++p) steps.push_back(GetCalib(kp->sdata, p, f));
  }
  Encoding encoding = Encoding::Float32;
  std::string because;  // the encoding's reason, for the summary
  if (type == ValueType::Float) {
    because = "float32, as asked";
  } else if (shifts) {
    encoding = Encoding::Int16Exact;
    because = "int16: one scale holds every plane exactly (scl_slope " + shortest(slope) + ")";
  } else if (type == ValueType::Int16) {
    encoding = Encoding::Int16Common;
  } else {
    because = "float32: the planes' scales differ, and int16 on one scale would lose values";
  }
  Handle floats;
  if (encoding == Encoding::Int16Common) {
    kp = openForReading(names, KESTim_INT16_COMMON, why);
    if (kp) floats = openForReading(names, KESTim_FLOAT32, why);
    if (!kp || !floats) return why;
    slope = kp->consign->common_scale;
    inter = kp->consign->common_offset;
    because = "int16 on the common scale, as asked (scl_slope " + shortest(slope) + ")";
  } else if (encoding == Encoding::Float32) {
    kp = openForReading(names, KESTim_FLOAT32, why);
    if (!kp) return why;
    slope = 1;
    inter = 0;
  }

  const std::string stagedImage = staging.stage(output);
  const std::string stagedSidecar = staging.stage(sidecarPath);
  const Nifti nim = headerFor(*kp, encoding, slope, inter, stagedImage);
  if (!nim) return "cannot make a NIfTI-1 header for " + names.image;
  Loss loss;
  if (auto failed =
          writeImage(kp.get(), floats.get(), nim.get(), encoding,
                     shifts.value_or(std::vector<int>{}), steps, names, output, gzip, loss)) {
    return failed;
  }
  if (loss.inexact) {  // float32 after all, over what was written
    std::string reason;
    kp = openForReading(names, KESTim_FLOAT32, reason);
    if (!kp) return reason;
    const Nifti asFloat = headerFor(*kp, Encoding::Float32, 1, 0, stagedImage);
    if (!asFloat) return "cannot make a NIfTI-1 header for " + names.image;
    because = "float32: one int16 scale does not hold every value";
    if (auto failed = writeImage(kp.get(), nullptr, asFloat.get(), Encoding::Float32, {}, {}, names,
                                 output, gzip, loss)) {
      return failed;
    }
  }
  if (auto failed = writeJsonFile(sidecar != nullptr ? *sidecar : sidecarFor(*kp), stagedSidecar,
                                  sidecarPath)) {
    return failed;
  }
  if (loss.worstSteps > 1) {
    char worst[32];
    (void)std::snprintf(worst, sizeof worst, "%.3g", loss.worstSteps);
    warning = std::string("int16 on one scale loses up to ") + worst +
              " plane steps, the most in frame " + std::to_string(loss.worstFrame);
  }
  const Orientation o = orientationOf(*kp->ana_db);
  summary = std::to_string(layout.dimX) + " x " + std::to_string(layout.dimY) + " x " +
            std::to_string(layout.planes) + " x " + std::to_string(layout.frames) + ", " + because +
            "; " + axesName(o.code) +
            (o.recorded() ? "" : " (no orientation recorded: the Analyze convention)");
  return std::nullopt;
}

Nifti floatHeader(const KEST& kp, const std::string& path) {
  return headerFor(kp, Encoding::Float32, 1, 0, path);
}

int runToNifti(const ToNiftiOptions& options) {
  nifti_set_debug_level(0);  // the tool says what failed, in one line
  const auto sidecar = sidecarOf(options.output);
  if (!sidecar) {
    return unusable(kCommand, "OUT must end in .nii or .nii.gz, not '" + options.output + "'");
  }
  if (options.output.ends_with(".gz") && nifti_compiled_with_zlib() == 0) {
    return unusable(kCommand, "this NIfTI library writes no .nii.gz: give OUT.nii");
  }
  if (options.asFloat && options.asInt16) {
    return unusable(kCommand, "--float and --int16 exclude each other");
  }
  const Interruptible interruptible;
  if (auto refused = refuseToReplace({options.output, *sidecar}, options.force)) {
    return unusable(kCommand, *refused);
  }
  std::string why;
  const auto staging = Staging::beside(options.output, why);
  if (!staging) return unusable(kCommand, why);
  const ValueType type = options.asFloat   ? ValueType::Float
                         : options.asInt16 ? ValueType::Int16
                                           : ValueType::Lossless;
  std::string summary;
  std::string warning;
  if (auto failed = exportNifti(options.scan, options.output, *sidecar, type, options.gzip,
                                *staging, summary, warning)) {
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  if (auto failed = staging->commit()) return unusable(kCommand, *failed);
  if (!warning.empty()) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, options.output.c_str(),
                       warning.c_str());
  }
  emit(options.output + ": " + summary + "; sidecar " + *sidecar + "\n");
  return kFine;
}

}  // namespace kestio
