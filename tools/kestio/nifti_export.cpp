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
#include "common/input.hpp"
#include "common/sidecar.hpp"
#include "nifti.hpp"
#include "nifti_output.hpp"
#include "orientation.hpp"
#include "scan.hpp"
#include "set_sidecar.hpp"
#include "sidecar.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "to-nifti";

float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0F; }

std::string cannotWrite(const std::string& name, int error) {
  return "cannot write " + name +
         (error != 0 ? " (" + std::string(std::strerror(error)) + ")" : "");
}

// The scale of the first plane of more than one value; false when it is no scale at all.
bool firstScale(S_DATA* sd, float& slope, float& inter) {
  slope = 1;
  inter = 0;
  for (int f = 0; f < GetFrame(sd); ++f) {
    for (int p = 0; p < GetPlane(sd); ++p) {
      if (GetMinPl(sd, p, f) == GetMaxPl(sd, p, f)) continue;
      slope = GetCalib(sd, p, f);
      inter = GetOffset(sd, p, f);
      return std::isfinite(slope) && std::isfinite(inter) && slope != 0;
    }
  }
  return true;
}

// The whole number of steps of (slope, inter) that plane (p, f)'s values shift by on that
// scale, when the shifted plane stays within 16 bits and reads as the set reads it.
std::optional<int> planeShift(S_DATA* sd, int p, int f, float slope, float inter) {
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
  if (!(std::fabs(steps) <= kStoredMax - kStoredMin)) return std::nullopt;  // NaN too
  const int n = static_cast<int>(std::nearbyint(steps));
  // Value for value: checked at the extremes here, where a mismatch of the offsets would show
  // first, and at every value as it is written.
  for (const int v : {low, high}) {
    const int q = v + n;
    if (q < kStoredMin || q > kStoredMax) return std::nullopt;
    if (static_cast<float>(static_cast<double>(q) * slope + inter) != realValue(sd, p, f, v)) {
      return std::nullopt;
    }
  }
  return n;
}

// One int16 scale that holds every plane exactly: the planes share the factor (a plane of one
// value, such as one of zeros, needs only that value on the scale), and each plane's offset lies
// a whole number of steps from the scale's, small enough that its values shifted by it stay
// within 16 bits.
std::optional<std::vector<int>> exactShifts(S_DATA* sd, float& slope, float& inter) {
  if (!firstScale(sd, slope, inter)) return std::nullopt;
  std::vector<int> shifts;
  for (int f = 0; f < GetFrame(sd); ++f) {
    for (int p = 0; p < GetPlane(sd); ++p) {
      const auto n = planeShift(sd, p, f, slope, inter);
      if (!n) return std::nullopt;
      shifts.push_back(*n);
    }
  }
  return shifts;
}

enum class Encoding { Int16Exact, Int16Common, Float32 };

// The frames' times where NIfTI has room for them, as from-nifti reads them back: toffset the
// first frame's start and, when the frames are uniform, pixdim[4] their duration.
void timeAxis(const KEST& kp, nifti_image& nim) {
  const auto axis = timeAxisOf(kp);
  if (!axis) return;  // the set states no timing
  nim.toffset = axis->toffset;
  if (axis->step && nim.ndim >= 4) nim.dt = nim.pixdim[4] = *axis->step;
}

// The header of the image: the set's sizes and voxel sizes in mm and s, its placement as qform
// and sform, and the values' type and scaling.
Nifti headerFor(const KEST& kp, Encoding encoding, float slope, float inter,
                const std::string& path) {
  const auto& dime = kp.ana_db->dime;
  // One frame is a volume: a 3-D image, as a reader of NIfTI expects one.
  const std::int64_t dims[8] = {
      dime.dim[4] == 1 ? 3 : 4, dime.dim[1], dime.dim[2], dime.dim[3], dime.dim[4], 1, 1, 1};
  Nifti nim(nifti_make_new_nim(dims, encoding == Encoding::Float32 ? DT_FLOAT32 : DT_INT16, 0));
  if (!nim) return nim;
  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  double* const steps[] = {&nim->dx, &nim->dy, &nim->dz, &nim->dt};
  for (int i = 1; i <= 4; ++i) *steps[i - 1] = nim->pixdim[i] = finiteOrZero(dime.pixdim[i]);
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->time_units = NIFTI_UNITS_SEC;
  nim->scl_slope = slope;
  nim->scl_inter = inter;
  timeAxis(kp, *nim);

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

// What the image is written from and to.
struct ImageJob {
  KEST* kp;      // read as the encoding has it
  KEST* floats;  // the calibrated values, for Int16Common's loss
  nifti_image* nim;
  Encoding encoding;
  const std::vector<int>& shifts;   // for Int16Exact, per plane frame after frame
  const std::vector<float>& steps;  // each plane's own step, for Int16Common's loss
  const Names& names;
  const std::string& output;
  const GzipOptions& gzip;
};

// One plane's buffers: the calibrated values, the int16 ones.
struct PlaneBuffers {
  std::vector<float> real;
  std::vector<std::int16_t> ints;
};

// Plane (p, f), the at-th, read and made the encoding's in `b`; false with `loss.inexact` when
// the one int16 scale does not hold it exactly after all, or on a failed read.
bool encodePlane(const ImageJob& job, int p, int f, std::size_t at, PlaneBuffers& b, Loss& loss) {
  const auto values = static_cast<int>(b.ints.size());
  const bool asFloat = job.encoding == Encoding::Float32;
  if (KestRead(asFloat ? static_cast<void*>(b.real.data()) : b.ints.data(), p, f, job.kp) !=
      values) {
    return false;
  }
  if (job.encoding == Encoding::Int16Exact) {
    const int n = job.shifts[at];
    for (auto& v : b.ints) {
      const float wanted = realValue(job.kp->sdata, p, f, v);
      v = static_cast<std::int16_t>(v + n);  // in range: the plane's extremes are
      if (static_cast<float>(v * double{job.nim->scl_slope} + job.nim->scl_inter) != wanted) {
        loss.inexact = true;
        return false;
      }
    }
  } else if (job.encoding == Encoding::Int16Common) {
    if (KestRead(b.real.data(), p, f, job.floats) != values) return false;
    const double step = std::fabs(double{job.steps[at]});
    for (std::size_t i = 0; i < b.ints.size(); ++i) {
      const double back = b.ints[i] * job.nim->scl_slope + job.nim->scl_inter;
      if (step > 0) loss.note(std::fabs(back - b.real[i]) / step, f);
    }
  }
  return true;
}

// The planes frame after frame, each as the encoding has it, after the header.
std::optional<std::string> writeImage(const ImageJob& job, Loss& loss) {
  const std::unique_ptr<NiftiOutput> fp = openNiftiOutput(job.nim, job.gzip);
  if (!fp) return cannotWrite(job.output, errno);
  const Layout layout = layoutOf(*job.kp->ana_db);
  const auto count = static_cast<std::size_t>(layout.planeValues());
  const bool asFloat = job.encoding == Encoding::Float32;
  PlaneBuffers b{std::vector<float>(count), std::vector<std::int16_t>(count)};
  const void* plane = asFloat ? static_cast<void*>(b.real.data()) : b.ints.data();
  const std::size_t bytes = count * (asFloat ? sizeof(float) : sizeof(std::int16_t));
  Progress progress("kestio to-nifti", std::int64_t{layout.planes} * layout.frames);
  std::size_t at = 0;
  for (int f = 0; f < layout.frames; ++f) {
    for (int p = 0; p < layout.planes; ++p, ++at, progress.step()) {
      if (Interruptible::interrupted()) return std::string("interrupted");
      if (!encodePlane(job, p, f, at, b, loss)) {
        if (loss.inexact) return std::nullopt;
        return "cannot read plane " + std::to_string(p) + " of frame " + std::to_string(f) +
               " from " + job.names.image;
      }
      if (!fp->write(plane, bytes)) return cannotWrite(job.output, errno);
    }
  }
  return fp->close() ? std::nullopt : std::optional(cannotWrite(job.output, errno));
}

// How the values are written, and the reason the summary gives.
struct Choice {
  Encoding encoding = Encoding::Float32;
  float slope = 1, inter = 0;
  std::optional<std::vector<int>> shifts;
  std::vector<float> steps;  // each plane's own step, frame after frame
  std::string because;
};

Choice choose(KEST& kp, ValueType type) {
  Choice c;
  c.shifts = exactShifts(kp.sdata, c.slope, c.inter);
  // From this handle's record: a common-scale or a float read-open keeps other factors.
  for (int f = 0; f < GetFrame(kp.sdata); ++f) {
    for (int p = 0; p < GetPlane(kp.sdata); ++p) c.steps.push_back(GetCalib(kp.sdata, p, f));
  }
  if (type == ValueType::Float) {
    c.because = "float32, as asked";
  } else if (c.shifts) {
    c.encoding = Encoding::Int16Exact;
    c.because = "int16: one scale holds every plane exactly (scl_slope " + shortest(c.slope) + ")";
  } else if (type == ValueType::Int16) {
    c.encoding = Encoding::Int16Common;
  } else {
    c.because = "float32: the planes' scales differ, and int16 on one scale would lose values";
  }
  return c;
}

// The set opened again as the choice reads it: on the common scale (with a float handle for the
// loss) or as floats.
std::optional<std::string> reopen(const Names& names, Choice& c, Handle& kp, Handle& floats) {
  std::string why;
  if (c.encoding == Encoding::Int16Common) {
    kp = openForReading(names, KESTim_INT16_COMMON, why);
    if (kp) floats = openForReading(names, KESTim_FLOAT32, why);
    if (!kp || !floats) return why;
    c.slope = kp->consign->common_scale;
    c.inter = kp->consign->common_offset;
    c.because = "int16 on the common scale, as asked (scl_slope " + shortest(c.slope) + ")";
  } else if (c.encoding == Encoding::Float32) {
    kp = openForReading(names, KESTim_FLOAT32, why);
    if (!kp) return why;
    c.slope = 1;
    c.inter = 0;
  }
  return std::nullopt;
}

std::string summaryOf(const KEST& kp, const std::string& because) {
  const Layout layout = layoutOf(*kp.ana_db);
  const Orientation o = orientationOf(*kp.ana_db);
  return std::to_string(layout.dimX) + " x " + std::to_string(layout.dimY) + " x " +
         std::to_string(layout.planes) + " x " + std::to_string(layout.frames) + ", " + because +
         "; " + axesName(o.code) +
         (o.recorded() ? "" : " (no orientation recorded: the Analyze convention)");
}

std::string lossWarning(const Loss& loss) {
  if (loss.worstSteps <= 1) return "";
  char worst[32];
  (void)std::snprintf(worst, sizeof worst, "%.3g", loss.worstSteps);
  return std::string("int16 on one scale loses up to ") + worst +
         " plane steps, the most in frame " + std::to_string(loss.worstFrame);
}

// The outputs to-nifti may not replace unforced: the image, and its sidecar unless that is the
// set's own SCAN.json (to-nifti pet pet.nii.gz), which the new one holds whole.
std::vector<std::string> toNiftiOutputs(const ToNiftiOptions& options, const std::string& sidecar) {
  if (isSetSidecar(namesOf(options.scan), sidecar)) return {options.output};
  return {options.output, sidecar};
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
  Choice c = choose(*kp, type);
  Handle floats;
  if (auto failed = reopen(names, c, kp, floats)) return failed;

  const std::string stagedImage = staging.stage(output);
  const std::string stagedSidecar = staging.stage(sidecarPath);
  const Nifti nim = headerFor(*kp, c.encoding, c.slope, c.inter, stagedImage);
  if (!nim) return "cannot make a NIfTI-1 header for " + names.image;
  Loss loss;
  const std::vector<int> shifts = c.shifts.value_or(std::vector<int>{});
  if (auto failed = writeImage(
          {kp.get(), floats.get(), nim.get(), c.encoding, shifts, c.steps, names, output, gzip},
          loss)) {
    return failed;
  }
  if (loss.inexact) {  // float32 after all, over what was written
    c = Choice{};
    c.because = "float32: one int16 scale does not hold every value";
    if (auto failed = reopen(names, c, kp, floats)) return failed;
    const Nifti asFloat = headerFor(*kp, Encoding::Float32, 1, 0, stagedImage);
    if (!asFloat) return "cannot make a NIfTI-1 header for " + names.image;
    if (auto failed = writeImage(
            {kp.get(), nullptr, asFloat.get(), Encoding::Float32, {}, {}, names, output, gzip},
            loss)) {
      return failed;
    }
  }
  if (auto failed = writeJsonFile(sidecar != nullptr ? *sidecar : sidecarFor(*kp), stagedSidecar,
                                  sidecarPath)) {
    return failed;
  }
  warning = lossWarning(loss);
  summary = summaryOf(*kp, c.because);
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
  nlohmann::ordered_json travelling;
  std::vector<std::string> notes;
  if (auto why = travellingSidecar(options.scan, travelling, notes)) {
    return unusable(kCommand, *why);
  }
  const Names names = namesOf(options.scan);
  if (auto why =
          inputIsOutput({names.image, names.header, names.info}, {options.output, *sidecar})) {
    return unusable(kCommand, *why);
  }
  const Interruptible interruptible;
  if (auto refused = refuseToReplace(toNiftiOutputs(options, *sidecar), options.force)) {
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
                                *staging, summary, warning, &travelling)) {
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  const std::string said = options.output + ": " + summary + "; sidecar " + *sidecar + "\n";
  if (const int status = committed(kCommand, *staging, said); status != kFine) return status;
  sayNotes(kCommand, notes);
  if (!warning.empty()) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, options.output.c_str(),
                       warning.c_str());
  }
  return kFine;
}

namespace {

void toNiftiOptions(CLI::App& command, ToNiftiOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command
      .add_option("OUT", options.output,
                  "The NIfTI-1 file to write: OUT.nii, or OUT.nii.gz compressed")
      ->required();
  command.add_flag("--float", options.asFloat,
                   "Calibrated float32 values, even where int16 on one scale holds them");
  command.add_flag("--int16", options.asInt16,
                   "int16 values on the image's common scale (scl_slope), even where that loses "
                   "values (it says how many plane steps)");
  command
      .add_option("--level", options.gzip.level,
                  "OUT.nii.gz's compression, 0 fastest to 3 smallest")
      ->check(CLI::Range(0, kGzipLevelMax))
      ->capture_default_str();
  command
      .add_option("--threads", options.gzip.threads,
                  "Threads compressing OUT.nii.gz (default: one a core, at most 8; 1: none beside "
                  "the reading)")
      ->check(CLI::Range(0U, 256U));
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> toNiftiCommand(CLI::App& command) {
  return declared(command, toNiftiOptions, runToNifti);
}

}  // namespace

constexpr Subcommand kToNiftiSubcommand{
    "to-nifti", "The file set as a 4-D NIfTI-1 image with a BIDS-PET sidecar (OUT.json)",
    toNiftiCommand};

}  // namespace kestio
