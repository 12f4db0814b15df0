// kestio stats' row of the subcommand table: its options (its work is in stats.cpp).
#include "commands.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Declares the command line of kestio stats and its row in the subcommand table. The row names
// statsCommand, which hands declared both the function that adds the options and runStats, which
// does the work. Parsed values reach runStats through StatsOptions, and SCAN is the one option
// that must be given.
void statsOptions(CLI::App& command, StatsOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command.add_option(
      "--mask", options.mask,
      "A NIfTI-1 image (.nii, .nii.gz) of the set's x, y and planes: the voxels where it is not 0");
  command.add_option("--box", options.box,
                     "X0:X1,Y0:Y1,P0:P1, the voxels from X0 to X1, Y0 to Y1 and plane P0 to P1, "
                     "each range inclusive");
  command.add_flag("--json", options.json, "Print JSON instead of CSV");
}

std::function<int()> statsCommand(CLI::App& command) {
  return declared(command, statsOptions, runStats);
}

}  // namespace

constexpr Subcommand kStatsSubcommand{
    "stats",
    "Per frame, the mean, minimum, maximum and voxel count of the calibrated values in a region "
    "(the time-activity curve), as CSV",
    statsCommand};

}  // namespace kestio
