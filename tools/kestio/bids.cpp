// kestio to-bids: a file set as the PET image of one subject (and session) in a BIDS dataset:
// ROOT/sub-L/[ses-S/]pet/sub-L[_ses-S][_trc-T][_rec-R]_pet.nii.gz with its sidecar, and the
// dataset's description when there is none yet.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "common/input.hpp"
#include "common/sidecar.hpp"
#include "nifti_export.hpp"
#include "scan.hpp"
#include "set_sidecar.hpp"
#include "sidecar.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Converts one file set into a compressed NIfTI image and a JSON sidecar at their BIDS paths.
// runToBids first checks the labels, META, the merged sidecar and existing outputs, all before it
// creates anything. Then MadeDirectories creates the folders, and the outputs are staged and
// committed together; a return before the commit leaves its destructor to remove new folders that
// are empty. The helpers return a reason on failure and nullopt on success.
constexpr char kCommand[] = "to-bids";

namespace fs = std::filesystem;

// A BIDS label is letters and digits only; that also keeps it one name inside ROOT.
std::optional<std::string> badLabel(const char* option, const std::string& label) {
  if (label.empty()) return std::string(option) + " is empty";
  for (const unsigned char c : label) {
    if (!std::isalnum(c)) {
      return std::string(option) + " " + label + ": a BIDS label is letters and digits only";
    }
  }
  return std::nullopt;
}

std::optional<std::string> readMeta(const std::string& path, nlohmann::ordered_json& out) {
  std::string text;
  if (auto why = readJsonText(path, text)) return why;
  out = nlohmann::ordered_json::parse(text, nullptr, false);
  if (out.is_discarded()) return path + ": not JSON";
  if (!out.is_object()) return path + ": not a JSON object";
  return std::nullopt;
}

// The sidecar: the set's own (SCAN.json with what the set holds), then META's keys added or put
// over SCAN.json's, each override named in `notes`. A key the set itself holds must say the
// same: the image is written with the set's values.
std::optional<std::string> merged(nlohmann::ordered_json& sidecar,
                                  const nlohmann::ordered_json& meta, const std::string& path,
                                  std::vector<std::string>& notes) {
  std::string overridden;
  for (const auto& item : meta.items()) {
    const auto it = sidecar.find(item.key());
    if (it != sidecar.end() && *it != item.value()) {
      if (setHolds(item.key())) {
        return path + ": " + item.key() + " is " + item.value().dump() + ", but the file set has " +
               it->dump();
      }
      overridden += (overridden.empty() ? "" : ", ") + item.key() + " (" + it->dump() + " there)";
    }
    sidecar[item.key()] = item.value();
  }
  if (!overridden.empty()) {
    notes.push_back(path + " overrides the set's sidecar on " + overridden);
  }
  return std::nullopt;
}

// The frame times and half-life that --meta gives, by the rules of a set's: where the set has
// none, they are the sidecar's.
std::optional<std::string> untimely(const nlohmann::ordered_json& meta, int frames,
                                    const std::string& path) {
  Sidecar timing;
  // The same keys and values, in the type that the sidecar's rules read.
  if (auto why = parseTiming(nlohmann::json::parse(meta.dump()), frames, timing)) {
    return path + ": " + *why;
  }
  return std::nullopt;
}

// BIDS-PET's TimeZero is hh:mm:ss; one with a fraction of a second (from-dicom keeps
// SeriesTime's) is written down to the whole second, and every time counted from it moved by
// that fraction, so that no time changes. Said in `notes`.
void wholeSecondTimeZero(nlohmann::ordered_json& sidecar, std::vector<std::string>& notes) {
  const auto zero = sidecar.find("TimeZero");
  if (zero == sidecar.end() || !zero->is_string()) return;
  const std::string clock = zero->get<std::string>();
  if (clock.size() < 10 || clock[8] != '.') return;
  double fraction = 0;
  const char* last = clock.data() + clock.size();
  const auto [end, error] = std::from_chars(clock.data() + 8, last, fraction);
  if (error != std::errc() || end != last || !(fraction >= 0 && fraction < 1)) return;
  const auto later = [fraction](nlohmann::ordered_json& time) {
    if (time.is_number()) time = std::round((time.get<double>() + fraction) * 1e6) / 1e6;
  };
  for (const char* key : {"ScanStart", "InjectionStart", "ImageDecayCorrectionTime"}) {
    if (sidecar.contains(key)) later(sidecar[key]);
  }
  if (sidecar.contains("FrameTimesStart") && sidecar["FrameTimesStart"].is_array()) {
    for (auto& start : sidecar["FrameTimesStart"]) later(start);
  }
  *zero = clock.substr(0, 8);
  notes.push_back("TimeZero " + clock + " written as " + clock.substr(0, 8) +
                  " (BIDS-PET's whole seconds), the times counted from it " + clock.substr(8) +
                  " s later");
}

// The directories made for the outputs, removed again (when still empty) unless kept.
class MadeDirectories {
 public:
  std::optional<std::string> make(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code error;
    // Climbs to the nearest existing folder, deepest first. With only ROOT there,
    // ROOT/sub-01/ses-a/pet lists pet, ses-a, sub-01, and the reverse walk below creates parents
    // before children.
    for (fs::path d = dir; !d.empty() && !fs::exists(d, error); d = d.parent_path()) {
      missing.push_back(d);
      // A root directory is its own parent, so the climb would not end without this.
      if (d == d.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // False without an error means that the directory is already there, which is no failure.
      if (!fs::create_directory(*it, error) && error) {
        return "cannot make " + it->string() + " (" + error.message() + ")";
      }
      made_.push_back(*it);
    }
    return std::nullopt;
  }
  void keep() { made_.clear(); }
  ~MadeDirectories() {
    // Deepest first, so that a parent has lost its new subfolder by the time its turn comes.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ignored;
      fs::remove(*it, ignored);  // only an empty directory goes
    }
  }

 private:
  std::vector<fs::path> made_;
};

std::optional<std::string> badLabels(const ToBidsOptions& options) {
  for (const auto& [option, label] :
       {std::pair{"--sub", options.subject}, std::pair{"--ses", options.session},
        std::pair{"--trc", options.tracer}, std::pair{"--rec", options.reconstruction}}) {
    if (option == std::string("--sub") || !label.empty()) {
      if (auto why = badLabel(option, label)) return why;
    }
  }
  return std::nullopt;
}

// Where the image, its sidecar and the dataset's description go.
struct Paths {
  fs::path dir;
  std::string image, sidecar, description;
};

Paths pathsOf(const ToBidsOptions& options) {
  std::string stem = "sub-" + options.subject;
  fs::path dir = fs::path(options.root) / ("sub-" + options.subject);
  if (!options.session.empty()) {
    stem += "_ses-" + options.session;
    dir /= "ses-" + options.session;
  }
  dir /= "pet";
  if (!options.tracer.empty()) stem += "_trc-" + options.tracer;
  if (!options.reconstruction.empty()) stem += "_rec-" + options.reconstruction;
  return {dir, (dir / (stem + "_pet.nii.gz")).string(), (dir / (stem + "_pet.json")).string(),
          (fs::path(options.root) / "dataset_description.json").string()};
}

// The sidecar, the set's keys with --meta's: a missing key refuses before anything is written.
std::optional<std::string> sidecarOf(const ToBidsOptions& options, nlohmann::ordered_json& out,
                                     std::vector<std::string>& notes) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  if (!options.meta.empty()) {
    if (auto why = readMeta(options.meta, meta)) return why;
  }
  std::string why;
  int frames = 0;
  {
    const Names names = namesOf(options.scan);
    const Handle kp = openForReading(names, KESTim_INT16_STORED, why);
    if (!kp) return why;
    if (auto failed = travellingSidecar(names, *kp, out, notes)) return failed;
    frames = GetFrame(kp->sdata);
  }
  if (auto conflict = merged(out, meta, options.meta, notes)) return conflict;
  if (auto fault = untimely(meta, frames, options.meta)) return fault;
  std::string missing;
  for (const auto& key : requiredPetKeys()) {
    if (!out.contains(key)) missing += (missing.empty() ? "" : ", ") + key;
  }
  if (missing.empty()) {
    wholeSecondTimeZero(out, notes);
    return std::nullopt;
  }
  return "BIDS-PET requires what neither the file set nor " +
         (options.meta.empty() ? std::string("a --meta file") : options.meta) +
         " gives: " + missing;
}

// A dataset's description, staged; one that is there already is left as it is.
std::optional<std::string> describe(const ToBidsOptions& options, const std::string& description,
                                    Staging& staging) {
  const nlohmann::ordered_json about = {{"Name", fs::path(namesOf(options.scan).image).stem()},
                                        {"BIDSVersion", "1.8.0"},
                                        {"DatasetType", "raw"},
                                        {"GeneratedBy", {{{"Name", "kestio"}}}}};
  return writeJsonFile(about, staging.stage(description), description);
}

}  // namespace

int runToBids(const ToBidsOptions& options) {
  nifti_set_debug_level(0);
  if (auto why = badLabels(options)) return unusable(kCommand, *why);
  const Paths paths = pathsOf(options);
  const Names names = namesOf(options.scan);
  if (auto why = inputIsOutput({options.meta, names.image, names.header, names.info},
                               {paths.image, paths.sidecar, paths.description})) {
    return unusable(kCommand, *why);
  }
  nlohmann::ordered_json sidecar;
  std::vector<std::string> notes;
  if (auto why = sidecarOf(options, sidecar, notes)) return unusable(kCommand, *why);

  const Interruptible interruptible;
  std::error_code error;
  const bool described = fs::exists(paths.description, error);
  if (auto refused = refuseToReplace({paths.image, paths.sidecar}, options.force)) {
    return unusable(kCommand, *refused);
  }
  MadeDirectories made;
  if (auto failed = made.make(paths.dir)) return unusable(kCommand, *failed);
  std::string why;
  const auto staging = Staging::beside(paths.image, why);
  if (!staging) return unusable(kCommand, why);
  std::string summary;
  std::string warning;
  if (auto failed = exportNifti(options.scan, paths.image, paths.sidecar, ValueType::Lossless,
                                GzipOptions{}, *staging, summary, warning, &sidecar)) {
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  if (!described) {
    if (auto failed = describe(options, paths.description, *staging)) {
      return unusable(kCommand, *failed);
    }
  }
  const std::string said = paths.image + ": " + summary + "; sidecar " + paths.sidecar +
                           (described ? std::string() : "; " + paths.description) + "\n";
  if (const int status = committed(kCommand, *staging, said); status != kFine) return status;
  made.keep();
  sayNotes(kCommand, notes);
  if (!warning.empty()) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, paths.image.c_str(),
                       warning.c_str());
  }
  return kFine;
}

namespace {

void toBidsOptions(CLI::App& command, ToBidsOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command.add_option("ROOT", options.root, "The dataset's directory")->required();
  command.add_option("--sub", options.subject, "The subject's label")->required();
  command.add_option("--ses", options.session, "The session's label");
  command.add_option("--trc", options.tracer, "The tracer's label");
  command.add_option("--rec", options.reconstruction, "The reconstruction's label");
  command.add_option("--meta", options.meta,
                     "A JSON object of the sidecar's other keys (tracer, injection, "
                     "reconstruction): BIDS-PET requires them");
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> toBidsCommand(CLI::App& command) {
  return declared(command, toBidsOptions, runToBids);
}

}  // namespace

constexpr Subcommand kToBidsSubcommand{
    "to-bids", "The file set as the PET image of a subject in a BIDS dataset, with its sidecar",
    toBidsCommand};

}  // namespace kestio
