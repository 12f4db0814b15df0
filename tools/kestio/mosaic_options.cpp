// kestio mosaic's row of the subcommand table: its options (its work is in mosaic.cpp).
#include "commands.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

void mosaicOptions(CLI::App& command, MosaicOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command.add_option("--frame", options.frame, "Frame index")->capture_default_str();
  command
      .add_option("-o,--output", options.output, "The PNG file to write; - for the standard output")
      ->required();
  command.add_option(
      "--window", options.window,
      "MIN:MAX, the real values shown black and white (default: the frame's minimum to its "
      "99.5th percentile, so that a small hot spot does not darken the rest)");
  command.add_option("--zoom", options.zoom, "Each pixel drawn as N x N pixels (1 to 16)")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> mosaicCommand(CLI::App& command) {
  return declared(command, mosaicOptions, runMosaic);
}

}  // namespace

constexpr Subcommand kMosaicSubcommand{
    "mosaic", "The planes of one frame tiled into a grayscale PNG", mosaicCommand};

}  // namespace kestio
