// kestio: look inside a kestIO file set, check it, see it, and take it to NIfTI and back.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "scan.hpp"
#include "view.hpp"

namespace {

constexpr char kScanHelp[] =
    "The file set: its base name (scan) or one of its files (scan.kimg, scan.khdr, scan.kinfo)";
constexpr char kScansHelp[] =
    "The file sets, each by its base name or one of its files; each is reported in turn";
constexpr char kJsonHelp[] = "Print JSON instead of text (one array for several file sets)";
constexpr char kForceHelp[] = "Replace outputs that are there already";

// Edits (insertions, deletions, substitutions, swaps of neighbours) between two words.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The candidate nearest to `word`, when it is near enough to be what was meant.
std::string nearest(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const auto& candidate : candidates) {
    const std::size_t d = distance(word, candidate);
    const bool prefix = word.size() >= 3 && candidate.starts_with(word);
    if (prefix || d < bestDistance) {
      best = candidate;
      bestDistance = prefix ? 0 : d;
    }
  }
  return best;
}

std::vector<std::string> optionNames(const CLI::App& command) {
  std::vector<std::string> names{"--help"};
  for (const CLI::Option* option : command.get_options()) {
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    for (const auto& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// One line on stderr for a command line that could not be parsed, naming what was wrong.
int parseFailure(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  const CLI::App* command = nullptr;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return s->parsed(); })) {
    command = sub;
  }
  const std::string prefix = command ? "kestio " + command->get_name() + ": " : "kestio: ";
  std::string message = e.what();
  std::vector<std::string> extras = command ? command->remaining() : std::vector<std::string>{};
  if (extras.empty()) extras = app.remaining(true);
  if (!command && argc > 1 && argv[1][0] != '-') extras = {argv[1]};  // not a subcommand
  const bool extra = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  if ((extra || !command) && !extras.empty()) {
    // An unknown option first: a value after it is the option's.
    const auto option = std::find_if(extras.begin(), extras.end(), [](const std::string& w) {
      return w.size() > 1 && w[0] == '-';
    });
    const std::string& word = option != extras.end() ? *option : extras.front();
    const bool isOption = word.size() > 1 && word[0] == '-';
    std::vector<std::string> candidates;
    if (isOption) {
      candidates = optionNames(command ? *command : app);
    } else if (!command) {
      for (const CLI::App* sub : app.get_subcommands({})) candidates.push_back(sub->get_name());
    }
    const std::string word0 = isOption ? word.substr(0, word.find('=')) : word;
    message = (isOption  ? "unknown option "
               : command ? "unexpected argument "
                         : "unknown subcommand ") +
              ("'" + word0 + "'");
    if (const std::string guess = nearest(word0, candidates); !guess.empty()) {
      message += " (did you mean " + guess + "?)";
    }
  } else if (!command) {
    message = "a subcommand is needed";
  }
  const std::string help = command ? "kestio " + command->get_name() + " --help" : "kestio --help";
  (void)std::fprintf(stderr, "%s%s; %s tells more\n", prefix.c_str(), message.c_str(),
                     help.c_str());
  return kestio::kUnusable;
}

// The subcommand that runs, for a message that reaches main.
const char* gRunning = nullptr;

// A subcommand run with the library's messages in the tool's words, its output checked.
template <typename Options>
int runCommand(const char* name, int (*command)(const Options&), const Options& options) {
  gRunning = name;
  int status = 0;
  {
    const kestio::LibraryMessages messages(name);
    status = command(options);
  }
  return kestio::finishOutput(name, status);
}

int run(int argc, char** argv) {
  CLI::App app{
      "Look inside a kestIO file set (.kimg, .khdr, .kinfo), check it, see it, measure it, and "
      "take it to NIfTI-1 and back.",
      "kestio"};
  app.set_version_flag("--version", "kestio " KESTIO_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Planes and frames count from 0. Exit status: 0 fine, 1 problems found (check), "
      "2 usage, unreadable input or unwritable output, 128 + N when stopped by signal N "
      "(130 for Ctrl-C), its outputs then left as they were.");

  // Each subcommand runs from its own callback, which leaves its exit status here.
  int status = kestio::kUnusable;
  const auto command = [&app](const char* name, const char* description) {
    return app.add_subcommand(name, description);
  };

  kestio::InfoOptions info;
  CLI::App* infoCommand = command(
      "info", "Dimensions, voxel sizes, frames, decay, calibration and ranges of file sets");
  infoCommand->add_option("SCAN", info.scans, kScansHelp)->required();
  infoCommand->add_flag("--json", info.json, kJsonHelp);
  infoCommand->add_flag("--planes", info.planes,
                        "Add each plane's factor, offset and stored minimum and maximum");
  infoCommand->callback([&] { status = runCommand("info", kestio::runInfo, info); });

  kestio::CheckOptions check;
  CLI::App* checkCommand =
      command("check", "Check file sets as a whole and name every problem on its own line");
  checkCommand->add_option("SCAN", check.scans, kScansHelp)->required();
  checkCommand->add_flag("--json", check.json, kJsonHelp);
  checkCommand->callback([&] { status = runCommand("check", kestio::runCheck, check); });

  kestio::DumpOptions dump;
  CLI::App* dumpCommand = command("dump", "One plane's values as text, one row of pixels per line");
  dumpCommand->add_option("SCAN", dump.scan, kScanHelp)->required();
  dumpCommand->add_option("--plane", dump.plane, "Plane index within the frame")->required();
  dumpCommand->add_option("--frame", dump.frame, "Frame index")->required();
  dumpCommand
      ->add_option("--as", dump.as,
                   "float: calibrated values; stored: the stored 16-bit values; common: 16-bit "
                   "values on one scale for the whole image")
      ->check(CLI::IsMember({"float", "stored", "common"}))
      ->capture_default_str();
  dumpCommand->callback([&] { status = runCommand("dump", kestio::runDump, dump); });

  kestio::MosaicOptions mosaic;
  CLI::App* mosaicCommand =
      command("mosaic", "Slices of a frame (or of several) tiled into a PNG, labelled");
  mosaicCommand->add_option("SCAN", mosaic.scan, kScanHelp)->required();
  mosaicCommand->add_option("--frame", mosaic.frame, "Frame index")->capture_default_str();
  mosaicCommand->add_option(
      "--frames", mosaic.frames,
      "A:B, frames A to B, each a block of tiles (or a tile, for --view mip)");
  mosaicCommand
      ->add_option("-o,--output", mosaic.output, "The PNG file to write; - for the standard output")
      ->required();
  mosaicCommand->add_option(
      "--window", mosaic.window,
      "LOW:HIGH, the values shown at the colour map's two ends, or P1:P2%, two percentiles of the "
      "frames' values (default: the minimum to the hottest 3 x 3 x 3 voxels' mean, so that the "
      "hottest region is not clipped and one hot voxel of noise does not darken the rest)");
  mosaicCommand
      ->add_option("--view", mosaic.view,
                   "axial, coronal or sagittal slices, or mip: the maximum along anterior to "
                   "posterior (the patient's right on the left, as radiologists view images)")
      ->check(CLI::IsMember({"axial", "coronal", "sagittal", "mip"}))
      ->capture_default_str();
  mosaicCommand->add_option("--map", mosaic.map, "The colour map: grey, inverted or hot")
      ->check(CLI::IsMember({"grey", "inverted", "hot"}))
      ->capture_default_str();
  mosaicCommand->add_option("--zoom", mosaic.zoom, "Each pixel drawn as N x N pixels (1 to 16)")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  mosaicCommand->add_flag("--no-labels", mosaic.noLabels,
                          "The tiles alone: no numbers, letters or colour bar");
  mosaicCommand->add_flag("--force", mosaic.force, kForceHelp);
  mosaicCommand->callback(
      [&] { status = kestio::finishOutput("mosaic", kestio::runMosaic(mosaic)); });

  kestio::StatsOptions stats;
  CLI::App* statsCommand = command(
      "stats",
      "Per frame, the mean, minimum, maximum and voxel count of the calibrated values in a region "
      "(the time-activity curve), as CSV");
  statsCommand->add_option("SCAN", stats.scan, kScanHelp)->required();
  statsCommand->add_option(
      "--mask", stats.mask,
      "A NIfTI-1 image (.nii, .nii.gz) of the set's x, y and planes: the voxels where it is not 0");
  statsCommand->add_option("--box", stats.box,
                           "X0:X1,Y0:Y1,P0:P1, the voxels from X0 to X1, Y0 to Y1 and plane P0 to "
                           "P1, each range inclusive");
  statsCommand->add_flag("--json", stats.json, "Print JSON instead of CSV");
  statsCommand->callback([&] { status = runCommand("stats", kestio::runStats, stats); });

  kestio::ToNiftiOptions toNifti;
  CLI::App* toNiftiCommand =
      command("to-nifti", "The file set as a 4-D NIfTI-1 image with a BIDS-PET sidecar (OUT.json)");
  toNiftiCommand->add_option("SCAN", toNifti.scan, kScanHelp)->required();
  toNiftiCommand
      ->add_option("OUT", toNifti.output,
                   "The NIfTI-1 file to write: OUT.nii, or OUT.nii.gz compressed")
      ->required();
  toNiftiCommand->add_flag("--float", toNifti.asFloat,
                           "Calibrated float32 values, even where int16 on one scale holds them");
  toNiftiCommand->add_flag("--int16", toNifti.asInt16,
                           "int16 values on the image's common scale (scl_slope), even where "
                           "that loses values (it says how many plane steps)");
  toNiftiCommand
      ->add_option("--level", toNifti.gzip.level,
                   "OUT.nii.gz's compression, 0 fastest to 3 smallest")
      ->check(CLI::Range(0, kestio::kGzipLevelMax))
      ->capture_default_str();
  toNiftiCommand
      ->add_option(
          "--threads", toNifti.gzip.threads,
          "Threads compressing OUT.nii.gz (default: one a core, at most 8; 1: none beside the "
          "reading)")
      ->check(CLI::Range(0U, 256U));
  toNiftiCommand->add_flag("--force", toNifti.force, kForceHelp);
  toNiftiCommand->callback(
      [&] { status = kestio::finishOutput("to-nifti", kestio::runToNifti(toNifti)); });

  kestio::FromNiftiOptions fromNifti;
  CLI::App* fromNiftiCommand =
      command("from-nifti",
              "A NIfTI-1 or NIfTI-2 image (.nii, .nii.gz) or an Analyze pair as a file set, "
              "integer values exactly where 16 bits per plane hold them");
  fromNiftiCommand->add_option("IN", fromNifti.input, "The image to read")->required();
  fromNiftiCommand->add_option("SCAN", fromNifti.scan, "The file set to write")->required();
  fromNiftiCommand->add_option(
      "--sidecar", fromNifti.sidecar,
      "Its BIDS-PET sidecar: frame times, half-life, Units (the unit of the image's values) and "
      "device from there");
  fromNiftiCommand
      ->add_option("--unit", fromNifti.unit,
                   "The file set's unit: the sidecar's values are converted to it; without a "
                   "sidecar unit, the unit of the image's values (none: no unit stated)")
      ->check(CLI::IsMember({"Bq/cc", "nCi/ml", "none"}));
  fromNiftiCommand->add_flag("--force", fromNifti.force, kForceHelp);
  fromNiftiCommand->callback(
      [&] { status = kestio::finishOutput("from-nifti", kestio::runFromNifti(fromNifti)); });

  kestio::FromDicomOptions fromDicom;
  CLI::App* fromDicomCommand = command(
      "from-dicom", "The PET images of one DICOM series as a file set, stored values unchanged");
#ifdef KESTIO_DICOM
  // One list, the last name being the file set: a list option would take every name.
  fromDicomCommand
      ->add_option("INPUT... SCAN", fromDicom.inputs,
                   "DICOM files and directories (searched recursively), then the file set to "
                   "write")
      ->required()
      ->expected(2, CLI::detail::expected_max_vector_size);
  fromDicomCommand->add_option("--series", fromDicom.series,
                               "The series instance UID to take when the inputs hold several");
  fromDicomCommand->add_option("--sidecar", fromDicom.sidecar,
                               "Also write a BIDS-PET sidecar with what the set cannot hold");
  fromDicomCommand->add_flag("--force", fromDicom.force, kForceHelp);
  fromDicomCommand->callback([&] {
    fromDicom.scan = fromDicom.inputs.back();
    fromDicom.inputs.pop_back();
    status = kestio::finishOutput("from-dicom", kestio::runFromDicom(fromDicom));
  });
#else
  fromDicomCommand->allow_extras();
  fromDicomCommand->callback([&] {
    status = kestio::unusable("from-dicom",
                              "this kestio was built without DICOM support (DCMTK, Debian's "
                              "libdcmtk-dev)");
  });
#endif

  kestio::ToBidsOptions toBids;
  CLI::App* toBidsCommand = command(
      "to-bids", "The file set as the PET image of a subject in a BIDS dataset, with its sidecar");
  toBidsCommand->add_option("SCAN", toBids.scan, kScanHelp)->required();
  toBidsCommand->add_option("ROOT", toBids.root, "The dataset's directory")->required();
  toBidsCommand->add_option("--sub", toBids.subject, "The subject's label")->required();
  toBidsCommand->add_option("--ses", toBids.session, "The session's label");
  toBidsCommand->add_option("--trc", toBids.tracer, "The tracer's label");
  toBidsCommand->add_option("--rec", toBids.reconstruction, "The reconstruction's label");
  toBidsCommand->add_option("--meta", toBids.meta,
                            "A JSON object of the sidecar's other keys (tracer, injection, "
                            "reconstruction): BIDS-PET requires them");
  toBidsCommand->add_flag("--force", toBids.force, kForceHelp);
  toBidsCommand->callback(
      [&] { status = kestio::finishOutput("to-bids", kestio::runToBids(toBids)); });

  kestio::ViewOptions view;
  CLI::App* viewCommand = command(
      "view",
      "A page in the browser showing file sets, served on 127.0.0.1 under a secret address");
  kestio::declareViewOptions(*viewCommand, view);
  viewCommand->callback([&] { status = runCommand("view", kestio::runView, view); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return parseFailure(app, e, argc, argv);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return kestio::unusable(gRunning != nullptr ? gRunning : "", "out of memory");
  } catch (const std::exception& e) {
    return kestio::unusable(gRunning != nullptr ? gRunning : "", e.what());
  }
}
