// kestio from-dicom's row of the subcommand table: its options (its work is in
// dicom_import.cpp, built as the module dicom.so), or, in a tool built without DCMTK, a run
// that says so.
#include "commands.hpp"
#include "module.hpp"
#include "scan.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

constexpr char kFromDicom[] = "from-dicom";

#ifdef KESTIO_DICOM
void fromDicomOptions(CLI::App& command, FromDicomOptions& options) {
  // One list, the last name being the file set: a list option would take every name.
  command
      .add_option("INPUT... SCAN", options.inputs,
                  "DICOM files and directories (searched recursively), then the file set to write")
      ->required()
      ->expected(2, CLI::detail::expected_max_vector_size);
  command.add_option("--series", options.series,
                     "The series instance UID to take when the inputs hold several");
  command.add_option("--sidecar", options.sidecar,
                     "A copy of the set's BIDS-PET sidecar SCAN.json, written here too");
  command.add_flag("--activity", options.activity,
                   "Counts (Units CNTS, PROPCPS) converted to Bq/mL by the series' "
                   "activity-concentration scale factor (7053,1009)");
  command.add_flag("--force", options.force, kForceHelp);
}

int fromDicom(const FromDicomOptions& parsed) {
  FromDicomOptions options = parsed;
  options.scan = options.inputs.back();
  options.inputs.pop_back();
  return runModule(kFromDicom, "dicom", &options);
}

std::function<int()> fromDicomCommand(CLI::App& command) {
  return declared(command, fromDicomOptions, fromDicom);
}
#else
std::function<int()> fromDicomCommand(CLI::App& command) {
  command.allow_extras();
  return [] {
    return unusable(kFromDicom,
                    "this kestio was built without DICOM support (DCMTK, Debian's libdcmtk-dev)");
  };
}
#endif

}  // namespace

constexpr Subcommand kFromDicomSubcommand{
    kFromDicom, "The PET images of one DICOM series as a file set, stored values unchanged",
    fromDicomCommand};

}  // namespace kestio
