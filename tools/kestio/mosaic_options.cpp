// kestio mosaic's row of the subcommand table: its options (its work is in mosaic.cpp).
#include "commands.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// The mosaic is always a PNG: a name that says otherwise (out.jpg) would mislabel the file.
std::string pngName(const std::string& name) {
  // CLI11 takes an empty string from a check as acceptance and any other text as the error to
  // show.
  if (name == "-") return {};
  // More than four characters, so a bare ".png" is refused while "a.png" passes; mixed case such
  // as "a.Png" is refused too.
  const bool png = name.size() > 4 && (name.ends_with(".png") || name.ends_with(".PNG"));
  return png ? std::string{} : name + " does not end in .png: the mosaic is a PNG file";
}

void mosaicOptions(CLI::App& command, MosaicOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command.add_option("--frame", options.frame, "Frame index")->capture_default_str();
  // When given, this overrides --frame. framesOf parses it only once the scan is open, since the
  // bounds depend on its frame count.
  command.add_option("--frames", options.frames,
                     "A:B, frames A to B, each a block of tiles (or a tile, for --view mip)");
  command
      .add_option("-o,--output", options.output, "The PNG file to write; - for the standard output")
      ->required()
      ->check(pngName, "OUT.png");
  command.add_option(
      "--window", options.window,
      "LOW:HIGH, the values shown at the colour map's two ends, or P1:P2%, two percentiles of the "
      "frames' values (default: the minimum to the hottest 3 x 3 x 3 voxels' mean, so that the "
      "hottest region is not clipped and one hot voxel of noise does not darken the rest)");
  // No default is captured: an empty view makes runMosaic choose one from the set's affine.
  command
      .add_option("--view", options.view,
                  "axial, coronal or sagittal slices, or mip: the maximum along anterior to "
                  "posterior (the patient's right on the left, as radiologists view images; "
                  "default: the view across the set's own planes, axial for a transverse set)")
      ->check(CLI::IsMember({"axial", "coronal", "sagittal", "mip"}));
  // These names must stay in step with colourMapNamed, as optionsOf refuses a map it does not
  // find.
  command.add_option("--map", options.map, "The colour map: grey, inverted or hot")
      ->check(CLI::IsMember({"grey", "inverted", "hot"}))
      ->capture_default_str();
  // optionsOf copies the zoom unchecked, so this range is what bounds it: at 16, a tile 128 pixels
  // wide takes 2048.
  command.add_option("--zoom", options.zoom, "Each pixel drawn as N x N pixels (1 to 16)")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  // Margin, header and footer all stay 0, so blocks of several frames follow one another without a
  // gap.
  command.add_flag("--no-labels", options.noLabels,
                   "The tiles alone: no numbers, letters or colour bar");
  command.add_flag("--force", options.force, kForceHelp);
}

// runMosaic returns kFine only after the output is committed.
std::function<int()> mosaicCommand(CLI::App& command) {
  return declared(command, mosaicOptions, runMosaic);
}

}  // namespace

constexpr Subcommand kMosaicSubcommand{
    "mosaic", "Slices of a frame (or of several) tiled into a PNG, labelled", mosaicCommand};

}  // namespace kestio
