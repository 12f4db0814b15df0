// kestio: look inside a kestIO file set, check it, see it, and take it to NIfTI and back.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>

#include "commands.hpp"
#include "scan.hpp"

namespace {

constexpr char kScanHelp[] =
    "The file set: its base name (scan) or one of its files (scan.kimg, scan.khdr, scan.kinfo)";

int run(int argc, char** argv) {
  CLI::App app{
      "Look inside a kestIO file set (.kimg, .khdr, .kinfo), check it, see it, and take it to "
      "NIfTI-1 and back.",
      "kestio"};
  app.set_version_flag("--version", "kestio " KESTIO_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Planes and frames count from 0. Exit status: 0 fine, 1 problems found (check), "
      "2 usage, unreadable input or unwritable output.");

  // Every subcommand takes the file set as its one positional argument.
  const auto subcommand = [&app](const char* name, const char* description, std::string& scan) {
    CLI::App* command = app.add_subcommand(name, description);
    command->add_option("SCAN", scan, kScanHelp)->required();
    return command;
  };
  constexpr char kJsonHelp[] = "Print one JSON object instead of text";

  kestio::InfoOptions info;
  CLI::App* infoCommand = subcommand(
      "info", "Dimensions, voxel sizes, frames, decay, calibration and ranges of a file set",
      info.scan);
  infoCommand->add_flag("--json", info.json, kJsonHelp);
  infoCommand->add_flag("--planes", info.planes,
                        "Add each plane's factor, offset and stored minimum and maximum");

  kestio::CheckOptions check;
  CLI::App* checkCommand = subcommand(
      "check", "Check the file set as a whole and name every problem on its own line", check.scan);
  checkCommand->add_flag("--json", check.json, kJsonHelp);

  kestio::DumpOptions dump;
  CLI::App* dumpCommand =
      subcommand("dump", "One plane's values as text, one row of pixels per line", dump.scan);
  dumpCommand->add_option("--plane", dump.plane, "Plane index within the frame")->required();
  dumpCommand->add_option("--frame", dump.frame, "Frame index")->required();
  dumpCommand
      ->add_option("--as", dump.as,
                   "float: calibrated values; stored: the stored 16-bit values; common: 16-bit "
                   "values on one scale for the whole image")
      ->check(CLI::IsMember({"float", "stored", "common"}))
      ->capture_default_str();

  kestio::MosaicOptions mosaic;
  CLI::App* mosaicCommand =
      subcommand("mosaic", "The planes of one frame tiled into a grayscale PNG", mosaic.scan);
  mosaicCommand->add_option("--frame", mosaic.frame, "Frame index")->required();
  mosaicCommand->add_option("-o,--output", mosaic.output, "The PNG file to write")->required();
  mosaicCommand->add_option("--window", mosaic.window,
                            "MIN:MAX, the real values shown black and white (default: the "
                            "frame's own range)");

  kestio::ToNiftiOptions toNifti;
  CLI::App* toNiftiCommand = subcommand(
      "to-nifti", "The file set as a 4-D NIfTI-1 image with a BIDS-PET sidecar (OUT.json)",
      toNifti.scan);
  toNiftiCommand
      ->add_option("OUT", toNifti.output,
                   "The NIfTI-1 file to write: OUT.nii, or OUT.nii.gz compressed")
      ->required();
  toNiftiCommand->add_flag("--float", toNifti.asFloat,
                           "Calibrated float32 values instead of int16 on the image's common "
                           "scale (scl_slope)");

  kestio::FromNiftiOptions fromNifti;
  CLI::App* fromNiftiCommand = app.add_subcommand(
      "from-nifti", "A NIfTI-1 image (.nii, .nii.gz) as a file set written from floats");
  fromNiftiCommand->add_option("IN", fromNifti.input, "The NIfTI-1 image to read")->required();
  fromNiftiCommand->add_option("SCAN", fromNifti.scan, "The file set to write")->required();
  fromNiftiCommand->add_option(
      "--sidecar", fromNifti.sidecar,
      "Its BIDS-PET sidecar: frame times, half-life, Units and device from there");
  fromNiftiCommand
      ->add_option("--unit", fromNifti.unit,
                   "The calibration unit, over the sidecar's Units (none: no unit stated)")
      ->check(CLI::IsMember({"Bq/cc", "nCi/ml", "none"}));

  kestio::FromDicomOptions fromDicom;
  CLI::App* fromDicomCommand = app.add_subcommand(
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
  fromDicomCommand->add_flag("--force", fromDicom.force, "Replace outputs that exist");
#else
  fromDicomCommand->allow_extras();
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kestio::kFine : kestio::kUnusable;
  }
  if (*infoCommand) return kestio::runInfo(info);
  if (*checkCommand) return kestio::runCheck(check);
  if (*dumpCommand) return kestio::runDump(dump);
  if (*toNiftiCommand) return kestio::runToNifti(toNifti);
  if (*fromNiftiCommand) return kestio::runFromNifti(fromNifti);
  if (*fromDicomCommand) {
#ifdef KESTIO_DICOM
    fromDicom.scan = fromDicom.inputs.back();
    fromDicom.inputs.pop_back();
    return kestio::runFromDicom(fromDicom);
#else
    return kestio::unusable("from-dicom",
                            "this kestio was built without DICOM support (DCMTK, Debian's "
                            "libdcmtk-dev)");
#endif
  }
  return kestio::runMosaic(mosaic);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)std::fputs("kestio: out of memory\n", stderr);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "kestio: %s\n", e.what());
  }
  return kestio::kUnusable;
}
