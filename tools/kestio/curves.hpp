// The time-activity curves of kestio stats and kestio view, computed one way for both: the
// regions asked for (a box, a mask, an atlas, a sphere) as runs of voxels in each plane, then
// every frame's exact integer sums of the stored values in them, calibrated plane by plane.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pet.hpp"
#include "region.hpp"
#include "scan.hpp"
#include "stats_output.hpp"

namespace CLI {
class App;
}

namespace kestio {

struct Range {
  int low, high;  // inclusive
};
using Box = std::array<Range, 3>;  // x, y, planes
Box wholeImage(const Layout& l);

// A mask or an atlas (with its table of names) to lay on the set, as --mask, --labels,
// --names and --resample give them; none when both are empty.
struct RegionsAsked {
  std::string mask, labels, names;
  std::string resample = "none";  // or nearest
  Resample how() const { return resample == "nearest" ? Resample::Nearest : Resample::None; }
};
// The four options, declared on a subcommand.
void declareRegionOptions(CLI::App& command, RegionsAsked& asked);
// Why the options asked for exclude each other.
std::optional<std::string> refusedRegions(const RegionsAsked& asked);

// The regions asked for on the set's grid (map) and what each is called (table.regions and
// table.labelled); `boxed` names the one region of no mask "box" rather than "image".
std::optional<std::string> regionsFor(const RegionsAsked& asked, bool boxed, const KEST& kp,
                                      const Names& names, RegionMap& map, TacTable& table);

// One plane's runs of voxels of one region, and the regions it holds (in increasing order).
using PlaneRuns = pet::PlaneRuns;
// The runs of a plane whose voxel i lies in region[i] (0 for none).
PlaneRuns planeRunsOf(const std::vector<std::uint32_t>& region);
// Each plane's runs of the map's regions within the box (an empty map: the box as region 1).
std::vector<PlaneRuns> runsOf(const RegionMap& map, const Layout& l, const Box& box);

// Every frame's times and sums for each region of table.regions (index 0 unused) over the
// planes' runs, from a handle that reads the stored values (KESTim_INT16_STORED). `progress`
// labels the progress shown on a terminal; none for an empty one.
std::optional<std::string> measure(KEST* kp, const Names& names,
                                   const std::vector<PlaneRuns>& planes,
                                   const std::string& progress, TacTable& table);

// Leaves out the regions without a voxel, or says that none is left: "the region holds no
// voxel (M`within`)", M the mask or the atlas, else --box.
std::optional<std::string> keepRegionsWithVoxels(const RegionsAsked& asked,
                                                 const std::string& within, TacTable& table);

}  // namespace kestio
