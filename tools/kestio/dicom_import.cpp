// kestio from-dicom: the PET images of one DICOM series as a file set that keeps the scanner's
// stored values, each slice's rescale slope and intercept as its plane's factor and offset, the
// frame timing, the half-life and the units. DCMTK reads the files and decodes their pixel data.
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "dicom.hpp"
#include "nifti.hpp"
#include "scan.hpp"
#include "sidecar.hpp"
#include "staging.hpp"

namespace kestio {
namespace dicom {
namespace {

// The decoders of the compressed transfer syntaxes, while a conversion runs.
struct Codecs {
  Codecs() {
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);  // the tool says what failed, in one line
    DcmRLEDecoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
  }
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;
  ~Codecs() {
    DJLSDecoderRegistration::cleanup();
    DJDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
  }
};

// The file set's files and where the sidecar goes.
struct Outputs {
  Names names;
  std::string sidecar;  // empty for none
};

// The set's three files (and its sidecar), written whole into the staging directory.
std::optional<std::string> writeSet(const Plan& plan, const Outputs& out, Staging& staging,
                                    Written& written) {
  const Placement& placement = plan.placement;
  const std::string staged = staging.stageAll({out.names.image, out.names.header, out.names.info});
  const auto& voxel = placement.voxelSizes;
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, plan.type, KEST_CONS_DIMX,
                                 placement.dims[0], KEST_CONS_DIMY, placement.dims[1],
                                 KEST_CONS_PLANE, placement.dims[2], KEST_CONS_FRAME,
                                 static_cast<int>(plan.geometry.frames.size()), KEST_CONS_VOXX,
                                 voxel[0], KEST_CONS_VOXY, voxel[1], KEST_CONS_VOXZ, voxel[2],
                                 KEST_CONS_VOXT, 0.0, KEST_CONS_CALIB, plan.unit, KEST_CONS_END);
  Handle kp(cons != nullptr ? KestOpen(staged.c_str(), cons) : nullptr);
  if (!kp) return "cannot create the file set " + out.names.image;
  record(*kp->ana_db, placement.r.code, placement.r.origin);
  auto failed = writeTiming(kp->sdata, plan, written);
  if (!failed) failed = writePlanes(kp.get(), plan, written);
  if (failed) {
    abandon(kp.release());  // not completed: it goes with the staging directory
    return failed;
  }
  auto bids = sidecarFor(*kp);
  if (KestClose(kp.release()) != 0) return "cannot complete the file set " + out.names.image;
  if (out.sidecar.empty()) return std::nullopt;
  addStudyKeys(plan, written, bids);
  return writeJsonFile(bids, staging.stage(out.sidecar), out.sidecar);
}

std::string summaryOf(const Plan& plan, const Written& written, const Found& found,
                      const std::string& image, const std::string& uid) {
  const auto& dims = plan.placement.dims;
  const Slice& first = *plan.geometry.frames.front().front();
  std::size_t files = 0;
  for (const auto& frame : plan.geometry.frames) files += frame.size();
  std::string summary = image + ": " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                        " pixels, " + counted(dims[2], "plane") + ", " +
                        counted(plan.geometry.frames.size(), "frame") + " from " +
                        counted(files, "file") + " of series " + uid;
  if (!first.description.empty()) summary += " (" + first.description + ")";
  if (plan.type == KESTim_INT16_STORED) {
    summary += ", stored values unchanged";
    if (written.worstFactor > 0 || written.worstOffset > 0) {
      summary +=
          ", slopes rounded to the six significant digits of the info file (largest "
          "relative change " +
          number(std::max(written.worstFactor, written.worstOffset)) + ")";
    }
  } else {
    summary +=
        ", converted through floats (" + plan.throughFloats + "), values quantised per plane";
  }
  summary += std::string(", orientation ") + axesName(plan.placement.r.code);
  summary += std::string(", calibration ") + unitName(plan.unit);
  if (plan.unit != kBecquerelPerMl) {
    summary +=
        " (Units " + (plan.info.units.empty() ? std::string("absent") : plan.info.units) + ")";
  }
  if (!written.untimed.empty()) summary += ", no frame timing (" + written.untimed + ")";
  if (found.skipped > 0) summary += "; " + counted(found.skipped, "other file") + " skipped";
  if (found.enhanced > 0) {
    summary += " (" + std::to_string(found.enhanced) + " of several images each, not read)";
  }
  return summary;
}

std::string notKeptLine(const Plan& plan, const std::string& sidecar) {
  const auto lost = notKept(plan);
  std::string kept = "not kept in the file set:";
  for (std::size_t i = 0; i < lost.size(); ++i) kept += (i == 0 ? " " : ", ") + lost[i];
  kept += sidecar.empty() ? " (--sidecar OUT.json writes the BIDS-PET keys)"
                          : " (BIDS-PET keys in " + sidecar + ")";
  return kept;
}

// What the series' files refuse on their own: a value named with its tag, an image given twice,
// pixel data shorter than declared. Checked before any buffer of the declared size is made.
std::optional<std::string> refusedSlice(const std::vector<Slice>& slices) {
  std::map<std::string, const Slice*> instances;
  for (const Slice& s : slices) {
    if (!s.refusal.empty()) return s.path + ": " + s.refusal;
    if (auto why = supportedFormat(s)) return why;
    if (auto why = shortPixelData(s)) return why;
    if (s.instance.empty()) continue;
    const auto [it, fresh] = instances.try_emplace(s.instance, &s);
    if (!fresh) {
      return it->second->path + " and " + s.path + " are the same image (SOP Instance UID " +
             s.instance + "): give one copy of the series";
    }
  }
  return std::nullopt;
}

// One line for each damaged file skipped (the first few), on stderr.
void sayDamaged(const std::vector<std::string>& damaged) {
  constexpr std::size_t kNamed = 5;
  for (std::size_t i = 0; i < damaged.size() && i < kNamed; ++i) {
    (void)std::fprintf(stderr, "kestio %s: %s: ends early or does not parse as DICOM, skipped\n",
                       kCommand, damaged[i].c_str());
  }
  if (damaged.size() > kNamed) {
    (void)std::fprintf(stderr, "kestio %s: and %s more that end early or do not parse, skipped\n",
                       kCommand, counted(damaged.size() - kNamed, "file").c_str());
  }
}

// Why --sidecar may not be used: it names one of the set's own files.
std::optional<std::string> sidecarClash(const Outputs& out) {
  if (out.sidecar.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  const auto where = [](const std::string& name) {
    std::error_code error;
    const auto absolute = fs::absolute(name, error);
    return (error ? fs::path(name) : absolute).lexically_normal();
  };
  for (const auto& name : {out.names.image, out.names.header, out.names.info}) {
    std::error_code error;
    if (where(name) == where(out.sidecar) || fs::equivalent(name, out.sidecar, error)) {
      return "--sidecar " + out.sidecar + " is the file set's own " + name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> planSeries(std::vector<Slice>& slices, Plan& plan) {
  if (auto why = refusedSlice(slices)) return why;
  if (auto why = arrange(slices, plan.geometry)) return why;
  const Geometry& g = plan.geometry;
  const Slice& first = *g.frames.front().front();
  if (auto why = supportedFormat(first)) return why;
  plan.info = seriesInfo(first);
  const int sizes[4] = {first.cols, first.rows, static_cast<int>(g.positions.size()),
                        static_cast<int>(g.frames.size())};
  if (auto why = unrepresentable(sizes)) return first.path + ": " + *why;
  double thickness = g.spacing;
  if (g.positions.size() == 1) thickness = plan.info.thickness.value_or(0.0);  // nothing to measure
  const auto placed = placeVoxels(g, thickness);
  if (!placed) return first.path + ": its geometry places no volume";
  plan.placement = *placed;
  // Stored values go in unchanged when every one is a 16-bit signed value and every plane of
  // the set is a slice of the series; otherwise through floats, quantised per plane.
  if (auto why = valuePath(slices, plan.throughFloats)) return why;
  plan.type = plan.throughFloats.empty() ? KESTim_INT16_STORED : KESTim_FLOAT32;
  plan.unit = plan.info.units == "BQML" ? kBecquerelPerMl : kUnitNotStated;
  return std::nullopt;
}

}  // namespace dicom

int runFromDicom(const FromDicomOptions& options) {
  using namespace dicom;
  const Codecs codecs;
  const Outputs out{namesOf(options.scan), options.sidecar};
  std::vector<std::string> outputs{out.names.image, out.names.header, out.names.info};
  if (!out.sidecar.empty()) outputs.push_back(out.sidecar);
  const Interruptible interruptible;
  if (auto clash = sidecarClash(out)) return unusable(kCommand, *clash);
  if (auto refused = refuseToReplace(outputs, options.force)) return unusable(kCommand, *refused);

  Found found;
  if (auto why = findSlices(options.inputs, found)) return unusable(kCommand, *why);
  sayDamaged(found.damaged);
  const std::string inputs = options.inputs.size() == 1 ? options.inputs.front() : "the inputs";
  const auto chosen = chooseSeries(inputs, options.series, found);
  if (!chosen) return kUnusable;
  Plan plan;
  if (auto why = planSeries(found.series[*chosen], plan)) return unusable(kCommand, *why);

  std::string why;
  const auto staging = Staging::beside(out.names.image, why);
  if (!staging) return unusable(kCommand, why);
  Written written;
  if (auto failed = writeSet(plan, out, *staging, written)) {
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  if (auto failed = staging->commit()) return unusable(kCommand, *failed);
  (void)std::printf("%s\n", summaryOf(plan, written, found, out.names.image, *chosen).c_str());
  (void)std::printf("%s\n", notKeptLine(plan, out.sidecar).c_str());
  if (!plan.placement.warning.empty()) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, inputs.c_str(),
                       plan.placement.warning.c_str());
  }
  return std::fflush(stdout) == 0 ? kFine : unusable(kCommand, "cannot write the standard output");
}

}  // namespace kestio
