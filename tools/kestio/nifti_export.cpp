// kestio to-nifti: a file set as a 4-D NIfTI-1 image (x, y, planes, frames) with a BIDS-PET
// sidecar for what NIfTI has no field for: frame timing, unit, half-life and device.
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
#include "scan.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "to-nifti";

float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0F; }

std::string cannotWrite(const std::string& name, int error) {
  return "cannot write " + name +
         (error != 0 ? " (" + std::string(std::strerror(error)) + ")" : "");
}

// The header of the image: the set's sizes and voxel sizes in mm and s, with int16 values on
// the image's common scale (scl_slope, scl_inter) or calibrated float32 values. No orientation
// is stated (qform_code and sform_code 0): the file set records none.
Nifti headerFor(const KEST& kp, bool asFloat, const std::string& path) {
  const auto& dime = kp.ana_db->dime;
  const int dims[8] = {4, dime.dim[1], dime.dim[2], dime.dim[3], dime.dim[4], 1, 1, 1};
  Nifti nim(nifti_make_new_nim(dims, asFloat ? DT_FLOAT32 : DT_INT16, 0));
  if (!nim) return nim;
  float* const steps[] = {&nim->dx, &nim->dy, &nim->dz, &nim->dt};
  for (int i = 1; i <= 4; ++i) *steps[i - 1] = nim->pixdim[i] = finiteOrZero(dime.pixdim[i]);
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->time_units = NIFTI_UNITS_SEC;
  nim->scl_slope = asFloat ? 1.0F : kp.consign->common_scale;
  nim->scl_inter = asFloat ? 0.0F : kp.consign->common_offset;
  if (nifti_set_filenames(nim.get(), path.c_str(), 0, 1) != 0) nim.reset();
  return nim;
}

// The planes frame after frame, each as the library reads it, after the header.
std::optional<std::string> writeImage(KEST* kp, nifti_image* nim, bool asFloat, const Names& names,
                                      const std::string& output, const GzipOptions& gzip) {
  const std::unique_ptr<NiftiOutput> fp = openNiftiOutput(nim, gzip);
  if (!fp) return cannotWrite(output, errno);
  const Layout layout = layoutOf(*kp->ana_db);
  const auto count = static_cast<std::size_t>(layout.planeValues());
  std::vector<float> real(asFloat ? count : 0);
  std::vector<std::int16_t> common(asFloat ? 0 : count);
  void* plane = asFloat ? static_cast<void*>(real.data()) : static_cast<void*>(common.data());
  const std::size_t bytes = count * (asFloat ? sizeof(float) : sizeof(std::int16_t));
  Progress progress("kestio to-nifti", std::int64_t{layout.planes} * layout.frames);
  for (int f = 0; f < layout.frames; ++f) {
    for (int p = 0; p < layout.planes; ++p, progress.step()) {
      if (Interruptible::interrupted()) return std::string("interrupted");
      if (KestRead(plane, p, f, kp) != layout.planeValues()) {
        return "cannot read plane " + std::to_string(p) + " of frame " + std::to_string(f) +
               " from " + names.image;
      }
      if (!fp->write(plane, bytes)) return cannotWrite(output, errno);
    }
  }
  return fp->close() ? std::nullopt : std::optional(cannotWrite(output, errno));
}

// A file set without timing reads back with frame f starting at f ms and lasting 1 ms: that
// is no timing to pass on.
bool timingStated(S_DATA* sd) {
  if (sd->time_flag == 0) return false;
  for (int f = 0; f < GetFrame(sd); ++f) {
    if (GetTimeStart(sd, f) != f || GetTimeDura(sd, f) != 1) return true;
  }
  return false;
}

// What the sidecar can say: each entry only when the file set states it.
nlohmann::ordered_json sidecarFor(const KEST& kp) {
  S_DATA* sd = kp.sdata;
  nlohmann::ordered_json sidecar = nlohmann::ordered_json::object();
  const std::string device(sd->device, strnlen(sd->device, sizeof sd->device));
  if (!device.empty()) sidecar["ManufacturersModelName"] = device;
  if (const char* units = sidecarUnit(sd->calib_unit)) sidecar["Units"] = units;
  if (sd->iso_flag != 0) sidecar["RadionuclideHalfLife"] = tidy(GetIsoHalf(sd));
  if (timingStated(sd)) {
    auto starts = nlohmann::ordered_json::array();
    auto durations = nlohmann::ordered_json::array();
    for (int f = 0; f < GetFrame(sd); ++f) {
      starts.push_back(GetTimeStart(sd, f) / 1000.0);
      durations.push_back(GetTimeDura(sd, f) / 1000.0);
    }
    sidecar["FrameTimesStart"] = std::move(starts);
    sidecar["FrameDuration"] = std::move(durations);
  }
  return sidecar;
}

std::optional<std::string> writeSidecar(const KEST& kp, const std::string& path,
                                        const std::string& output) {
  const std::string text = jsonText(sidecarFor(kp));
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? std::nullopt : std::optional(cannotWrite(output, errno));
}

}  // namespace

int runToNifti(const ToNiftiOptions& options) {
  nifti_set_debug_level(0);  // the tool says what failed, in one line
  const auto sidecar = sidecarOf(options.output);
  if (!sidecar) {
    return unusable(kCommand, "OUT must end in .nii or .nii.gz, not '" + options.output + "'");
  }
  if (options.output.ends_with(".gz") && nifti_compiled_with_zlib() == 0) {
    return unusable(kCommand, "this NIfTI library writes no .nii.gz: give OUT.nii");
  }
  const Names names = namesOf(options.scan);
  std::string why;
  const Handle kp =
      openForReading(names, options.asFloat ? KESTim_FLOAT32 : KESTim_INT16_COMMON, why);
  if (!kp) return unusable(kCommand, why);
  const Layout layout = layoutOf(*kp->ana_db);
  if (const auto reason = planeUnreadable(names, *kp, layout.planes - 1, layout.frames - 1)) {
    return unusable(kCommand, *reason);  // the last plane lies furthest in the image file
  }

  const Interruptible interruptible;
  if (auto refused = refuseToReplace({options.output, *sidecar}, options.force)) {
    return unusable(kCommand, *refused);
  }
  const auto staging = Staging::beside(options.output, why);
  if (!staging) return unusable(kCommand, why);
  const std::string stagedImage = staging->stage(options.output);
  const std::string stagedSidecar = staging->stage(*sidecar);
  const Nifti nim = headerFor(*kp, options.asFloat, stagedImage);
  if (!nim) return unusable(kCommand, "cannot make a NIfTI-1 header for " + names.image);
  if (auto failed =
          writeImage(kp.get(), nim.get(), options.asFloat, names, options.output, options.gzip)) {
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  if (auto failed = writeSidecar(*kp, stagedSidecar, *sidecar)) return unusable(kCommand, *failed);
  if (auto failed = staging->commit()) return unusable(kCommand, *failed);

  const std::string encoding =
      options.asFloat ? "float32"
                      : "int16 on the common scale (scl_slope " + shortest(nim->scl_slope) + ")";
  emit(options.output + ": " + std::to_string(layout.dimX) + " x " + std::to_string(layout.dimY) +
       " x " + std::to_string(layout.planes) + " x " + std::to_string(layout.frames) + ", " +
       encoding + "; sidecar " + *sidecar + "\n");
  return kFine;
}

}  // namespace kestio
