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
#include "module.hpp"
#include "nifti.hpp"
#include "scan.hpp"
#include "sidecar.hpp"
#include "staging.hpp"

namespace kestio {
namespace dicom {
namespace {

// The decoders of the compressed transfer syntaxes, while a conversion runs.
struct Codecs {
  // DCMTK keeps its registered decoders in process-wide lists, so this object works by its
  // lifetime alone: runFromDicom makes it before the first file is read and keeps it until the
  // slices are gone.
  Codecs() {
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);  // the tool says what failed, in one line
    DcmRLEDecoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
  }
  // A copy's destructor would unregister the decoders while the first object still needs them.
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;
  ~Codecs() {
    DJLSDecoderRegistration::cleanup();
    DJDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
  }
};

// The file set's files, its sidecar SCAN.json and the copy --sidecar asks for.
struct Outputs {
  Names names;
  std::string sidecar;  // SCAN.json
  // outputsOf also empties it when it names SCAN.json itself, so later code has just the empty
  // case to test.
  std::string copy;     // empty for none
};

// Makes two spellings of a path comparable even when no such file exists: in /data, both "a.json"
// and "x/../a.json" become /data/a.json. The dots are resolved in the text alone, without
// following links; sidecarClash adds a check on the files themselves for that. If the working
// directory cannot be had, the name is compared as given.
std::filesystem::path where(const std::string& name) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(name, error);
  return (error ? std::filesystem::path(name) : absolute).lexically_normal();
}

Outputs outputsOf(const FromDicomOptions& options) {
  Outputs out{namesOf(options.scan), "", options.sidecar};
  out.sidecar = sidecarOfSet(out.names);
  // Without this, sidecarClash would refuse a --sidecar that merely repeats the default name,
  // since SCAN.json is among the names it compares.
  if (!out.copy.empty() && where(out.copy) == where(out.sidecar)) out.copy.clear();  // the same
  return out;
}

// The set's three files (and its sidecar), written whole into the staging directory.
std::optional<std::string> writeSet(const Plan& plan, const Outputs& out, Staging& staging,
                                    Written& written) {
  const Placement& placement = plan.placement;
  // The set is opened under its staged name, while the messages below give the final name, the one
  // the user asked for.
  const std::string staged = staging.stageAll({out.names.image, out.names.header, out.names.info});
  const auto& voxel = placement.voxelSizes;
  Handle kp = openForWriting(staged, {.type = plan.type,
                                      .dimX = placement.dims[0],
                                      .dimY = placement.dims[1],
                                      .planes = placement.dims[2],
                                      .frames = static_cast<int>(plan.geometry.frames.size()),
                                      .voxel = {voxel[0], voxel[1], voxel[2], 0.0},
                                      .calibUnit = plan.unit});
  if (!kp) return "cannot create the file set " + out.names.image;
  record(*kp->ana_db, placement.r.code, placement.r.origin);
  // Timing and planes go in through the same open handle and both fill `written`, from which
  // summaryOf later reports. The planes are not begun when the timing was refused.
  auto failed = writeTiming(kp->sdata, plan, written);
  if (!failed) failed = writePlanes(kp.get(), plan, written);
  if (failed) {
    abandon(kp.release());  // not completed: it goes with the staging directory
    return failed;
  }
  // Built while the set is still open, because KestClose takes the handle on the next line. The
  // study keys come from the plan and can follow the close.
  auto bids = sidecarFor(*kp);
  // release() gives up ownership before the status is known, so the handle is not closed a second
  // time when KestClose reports a failure. A failed close counts as a failed conversion even with
  // all planes written.
  if (KestClose(kp.release()) != 0) return "cannot complete the file set " + out.names.image;
  addStudyKeys(plan, bids);
  failed = writeJsonFile(bids, staging.stage(out.sidecar), out.sidecar);
  // Serves two cases: it returns the failure's text, or an empty result when no copy was asked
  // for.
  if (failed || out.copy.empty()) return failed;
  return writeJsonFile(bids, staging.stage(out.copy), out.copy);
}

std::string summaryOf(const Plan& plan, const Written& written, const Found& found,
                      const std::string& image, const std::string& uid) {
  const auto& dims = plan.placement.dims;
  // Relies on a plan that planSeries accepted: at least one frame, holding at least one slice. The
  // first slice speaks for the series here and in the Units note below.
  const Slice& first = *plan.geometry.frames.front().front();
  // Summed over the frames, so 2 frames of 47 slices are reported as 94 files.
  std::size_t files = 0;
  for (const auto& frame : plan.geometry.frames) files += frame.size();
  std::string summary = image + ": " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                        " pixels, " + counted(static_cast<std::size_t>(dims[2]), "plane") + ", " +
                        counted(plan.geometry.frames.size(), "frame") + " from " +
                        counted(files, "file") + " of series " + uid;
  if (!first.description.empty()) summary += " (" + first.description + ")";
  if (plan.type == KESTim_INT16_STORED) {
    summary += ", stored values unchanged";
    // Both stay at zero when the info file's six digits hold the numbers exactly, and then nothing
    // is said. Otherwise the larger of the two is printed: 2e-07 and 5e-07 give 5e-07.
    if (written.worstFactor > 0 || written.worstOffset > 0) {
      summary +=
          ", slopes rounded to the six significant digits of the info file (largest "
          "relative change " +
          number(std::max(written.worstFactor, written.worstOffset)) + ")";
    }
  } else {
    // throughFloats holds the reason in words; planSeries also uses it as the flag that picks the
    // float path.
    summary +=
        ", converted through floats (" + plan.throughFloats + "), values quantised per plane";
  }
  summary += std::string(", orientation ") + axesName(plan.placement.r.code);
  summary += std::string(", calibration ") + unitName(plan.unit);
  const std::string units = plan.info.units.empty() ? std::string("absent") : plan.info.units;
  // A series already in BQML gets no remark, because the calibration just named says it all.
  // Converted counts tell where the factor came from, and other units are named because the set
  // itself states none.
  if (plan.activity) {
    summary += " (" + units + " times the activity-concentration scale factor (7053,1009))";
  } else if (plan.unit != kBecquerelPerMl) {
    const bool scaled = plan.geometry.frames.front().front()->activityScale.has_value();
    summary += " (Units " + units + (scaled ? "; --activity converts them to Bq/mL" : "") + ")";
  }
  if (!written.untimed.empty()) summary += ", no frame timing (" + written.untimed + ")";
  if (!plan.info.clockNote.empty()) summary += ", " + plan.info.clockNote;
  // A deviation of 0.02 mm on a spacing of 2 mm reads as "within 0.02 mm (1 % of the spacing)"; a
  // perfectly even grid is not mentioned.
  if (plan.geometry.worstDeviation > 0) {
    summary += ", slice positions within " + mm(plan.geometry.worstDeviation) + " (" +
               number(100 * plan.geometry.worstDeviation / plan.geometry.spacing) +
               " % of the spacing) of an even grid";
  }
  if (found.skipped > 0)
    summary += "; " + counted(static_cast<std::size_t>(found.skipped), "other file") + " skipped";
  if (found.enhanced > 0) {
    summary += " (" + std::to_string(found.enhanced) + " of several images each, not read)";
  }
  return summary;
}

std::string notKeptLine(const Plan& plan, const Outputs& out) {
  // The list is never empty, since notKept ends it with "patient and study data" whatever the
  // series holds, so the sentence is complete even for a series that names no tracer or dose.
  const auto lost = notKept(plan);
  std::string kept = "not kept in the file set:";
  for (std::size_t i = 0; i < lost.size(); ++i) kept += (i == 0 ? " " : ", ") + lost[i];
  kept += " (BIDS-PET keys in " + out.sidecar + (out.copy.empty() ? "" : " and " + out.copy) + ")";
  return kept;
}

// What the series' files refuse on their own: a value named with its tag, an image given twice,
// pixel data shorter than declared. Checked before any buffer of the declared size is made.
std::optional<std::string> refusedSlice(const std::vector<Slice>& slices) {
  // Maps each SOP Instance UID to the first slice that has it. The pointers go into `slices`,
  // which stays unchanged during the loop.
  std::map<std::string, const Slice*> instances;
  for (const Slice& s : slices) {
    if (!s.refusal.empty()) return s.path + ": " + s.refusal;
    if (auto why = supportedFormat(s)) return why;
    if (auto why = shortPixelData(s)) return why;
    // Without a UID there is nothing to compare, so such a slice passes; two empty UIDs must not
    // count as a duplicate.
    if (s.instance.empty()) continue;
    // try_emplace leaves the earlier entry alone when the UID is known, which lets the message
    // name both files.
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
  // Keeps a folder full of broken files from flooding the terminal: of 7 damaged files, five are
  // named and the last line says "and 2 files more".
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
  if (out.copy.empty()) return std::nullopt;
  for (const auto& name : {out.names.image, out.names.header, out.names.info, out.sidecar}) {
    std::error_code error;
    // The path comparison works before the files exist; equivalent() catches a link to an existing
    // file of the set. Given an error code, it returns false instead of throwing when there is
    // nothing to compare.
    if (where(name) == where(out.copy) || std::filesystem::equivalent(name, out.copy, error)) {
      return "--sidecar " + out.copy + " is the file set's own " + name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Counts converted to Bq/mL: each slice's slope and intercept times its scale factor.
std::optional<std::string> toActivity(std::vector<Slice>& slices, const SeriesInfo& info) {
  if (info.units != "CNTS" && info.units != "PROPCPS") {
    return slices.front().path + ": --activity converts counts (Units CNTS or PROPCPS), not " +
           (info.units.empty() ? std::string("a series without Units") : "Units " + info.units);
  }
  for (Slice& s : slices) {
    if (!s.activityScale) {
      return s.path + ": no activity-concentration scale factor (7053,1009) to convert " +
             info.units + " to Bq/mL";
    }
    // A value is stored * slope + intercept, so both terms need the factor: slope 0.5 and scale
    // 2000 give 1000. The stored values are not touched. Call this once per series, as a second
    // call would multiply again; after a refusal the earlier slices are already scaled, and the
    // series must be dropped.
    s.slope *= *s.activityScale;
    s.intercept *= *s.activityScale;
  }
  return std::nullopt;
}

std::optional<std::string> planSeries(std::vector<Slice>& slices, bool activity, Plan& plan) {
  // `slices` must hold at least one slice, since front() is used below without a test.
  if (auto why = refusedSlice(slices)) return why;
  plan.info = seriesInfo(slices.front());
  // Besides giving each slice its time, this reads the tracer, dose, half-life and injection into
  // plan.info, which seriesInfo leaves unset.
  if (auto why = resolveClock(slices, plan.info)) return why;
  if (auto why = arrange(slices, plan.geometry)) return why;
  const Geometry& g = plan.geometry;
  const Slice& first = *g.frames.front().front();
  // Columns, rows, planes, frames: the order in which writeSet later hands the dimensions over.
  const int sizes[4] = {first.cols, first.rows, static_cast<int>(g.positions.size()),
                        static_cast<int>(g.frames.size())};
  if (auto why = unrepresentable(sizes)) return first.path + ": " + *why;
  double thickness = g.spacing;
  if (g.positions.size() == 1) thickness = plan.info.thickness.value_or(0.0);  // nothing to measure
  const auto placed = placeVoxels(g, thickness);
  if (!placed) return first.path + ": its geometry places no volume";
  plan.placement = *placed;
  plan.activity = activity;
  if (activity) {
    // Done before valuePath, which therefore judges the slopes that will be written, not the ones
    // in the files.
    if (auto why = toActivity(slices, plan.info)) return why;
  }
  // Stored values go in unchanged when every one is a 16-bit signed value and every plane of
  // the set is a slice of the series; otherwise through floats, quantised per plane.
  if (auto why = valuePath(slices, plan.throughFloats)) return why;
  plan.type = plan.throughFloats.empty() ? KESTim_INT16_STORED : KESTim_FLOAT32;
  // A count series without --activity ends as not stated; its own word, such as CNTS, still
  // reaches the sidecar through addStudyKeys.
  plan.unit = plan.info.units == "BQML" || activity ? kBecquerelPerMl : kUnitNotStated;
  return std::nullopt;
}

}  // namespace dicom

int runFromDicom(const FromDicomOptions& options) {
  using namespace dicom;
  // Declared first and so destroyed last, after `found` and the datasets its slices hold.
  const Codecs codecs;
  const Outputs out = outputsOf(options);
  std::vector<std::string> outputs{out.names.image, out.names.header, out.names.info, out.sidecar};
  if (!out.copy.empty()) outputs.push_back(out.copy);
  const Interruptible interruptible;
  if (auto clash = sidecarClash(out)) return unusable(kCommand, *clash);
  // Checked before any input is read, so a long scan of the files is not wasted on a name that is
  // taken.
  if (auto refused = refuseToReplace(outputs, options.force)) return unusable(kCommand, *refused);

  Found found;
  if (auto why = findSlices(options.inputs, found)) return unusable(kCommand, *why);
  sayDamaged(found.damaged);
  const std::string inputs = options.inputs.size() == 1 ? options.inputs.front() : "the inputs";
  const auto chosen = chooseSeries(inputs, options.series, found);
  if (!chosen) return kUnusable;
  Plan plan;
  // The plan's frames point to slices, so `found` must outlive `plan` and its series must stay
  // unchanged from here on.
  if (auto why = planSeries(found.series[*chosen], options.activity, plan))
    return unusable(kCommand, *why);

  std::string why;
  // Made after the plan is accepted, so a refused series leaves no staging directory behind.
  const auto staging = Staging::beside(out.names.image, why);
  if (!staging) return unusable(kCommand, why);
  Written written;
  if (auto failed = writeSet(plan, out, *staging, written)) {
    // An interruption makes the writing fail too, so it is asked about first; otherwise the user's
    // own stop would be reported as a write error.
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  // The summary is printed after this succeeds, so standard output never announces a set that was
  // not put in place.
  if (auto failed = staging->commit()) return unusable(kCommand, *failed);
  (void)std::printf("%s\n", summaryOf(plan, written, found, out.names.image, *chosen).c_str());
  (void)std::printf("%s\n", notKeptLine(plan, out).c_str());
  if (!plan.placement.warning.empty()) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, inputs.c_str(),
                       plan.placement.warning.c_str());
  }
  // printf may just fill a buffer, so a full disk or closed pipe shows up here. The file set is
  // already committed by then and stays.
  return std::fflush(stdout) == 0 ? kFine : unusable(kCommand, "cannot write the standard output");
}

}  // namespace kestio

KESTIO_MODULE_ENTRY(kestio::FromDicomOptions, kestio::runFromDicom)
