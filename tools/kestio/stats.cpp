// kestio stats: per frame and region, the calibrated values inside the region (a box, a NIfTI
// mask, each label of an atlas, or the whole image): the time-activity curves that a PET
// analysis starts from. Masks and atlases are aligned on the set in world space.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "curves.hpp"
#include "sidecar.hpp"
#include "stats_output.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Reduces each frame of a file set to the mean, minimum, maximum and voxel count of one region,
// and emits them as CSV or JSON. runStats opens the set, settles the region from parseBox and
// readMask before it reads any image plane, then accumulates one FrameStats per frame. A voxel
// counts when it lies inside the box and, where a mask is given, its mask byte is 1; without
// options the region is the whole image. Mask and image planes share one index order, so the same
// offset addresses both. Refusals go through unusable() before any result is emitted.
constexpr char kCommand[] = "stats";

struct StatsOptions {
  std::string scan;
  RegionsAsked regions;  // --mask, --labels, --names, --resample
  std::string box;       // "X0:X1,Y0:Y1,P0:P1", empty for the whole image
  std::string tsv;       // OUT.tsv, empty for CSV or JSON on the standard output
  bool json = false;
  bool force = false;
};

// X0:X1,Y0:Y1,P0:P1 within the image's sizes.
std::optional<std::string> parseBox(const std::string& text, const Layout& l, Box& box) {
  const char* axes[] = {"x", "y", "plane"};
  const int sizes[] = {l.dimX, l.dimY, l.planes};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    Range r{};
    auto parsed = std::from_chars(at, end, r.low);
    if (parsed.ec != std::errc{} || parsed.ptr == end || *parsed.ptr != ':') break;
    parsed = std::from_chars(parsed.ptr + 1, end, r.high);
    if (parsed.ec != std::errc{}) break;
    if (r.high < r.low) {
      return std::string("--box: the ") + axes[i] + " range " + std::to_string(r.low) + ":" +
             std::to_string(r.high) + " is reversed: its first end is the lower (" +
             std::to_string(r.high) + ":" + std::to_string(r.low) + ")";
    }
    if (r.low < 0 || r.high >= sizes[i]) {
      return std::string("--box: the ") + axes[i] + " range " + std::to_string(r.low) + ":" +
             std::to_string(r.high) + " is not within 0:" + std::to_string(sizes[i] - 1);
    }
    box[static_cast<std::size_t>(i)] = r;
    at = parsed.ptr;
    if (i < 2) {
      if (at == end || *at != ',') break;
      ++at;
    } else if (at == end) {
      return std::nullopt;
    }
  }
  return "--box takes X0:X1,Y0:Y1,P0:P1, three inclusive ranges of whole numbers, not '" + text +
         "'";
}

// The unit of the values as info names it, and as BIDS does: the set's, or the sidecar's
// where the set states none (an SUV image).
void unitsOf(const KEST& kp, const Names& names, TacTable& table) {
  const int code = kp.sdata->calib_unit;
  table.unit = unitName(code);
  const char* bids = sidecarUnit(code);
  table.bidsUnit = bids != nullptr ? bids : "arbitrary";
  PetSidecar sidecar;
  if (bids == nullptr && !readPetSidecar(sidecarOfSet(names), sidecar) && sidecar.units) {
    table.unit = table.bidsUnit = *sidecar.units;
  }
}

std::optional<std::string> refusedCombination(const StatsOptions& o) {
  if (auto why = refusedRegions(o.regions)) return why;
  if (o.json && !o.tsv.empty()) return "--json and --tsv exclude each other";
  if (!o.tsv.empty() && !o.tsv.ends_with(".tsv")) {
    return "--tsv takes a name ending in .tsv, not '" + o.tsv + "'";
  }
  return std::nullopt;
}

int runStats(const StatsOptions& options) {
  if (auto why = refusedCombination(options)) return unusable(kCommand, *why);
  const Names names = namesOf(options.scan);
  std::string why;
  const Handle kp = openForReading(names, KESTim_INT16_STORED, why);
  if (!kp) return unusable(kCommand, why);
  const Layout l = layoutOf(*kp->ana_db);
  if (const auto reason = planeUnreadable(names, *kp, l.planes - 1, l.frames - 1)) {
    return unusable(kCommand, *reason);  // the last plane lies furthest in the image file
  }
  Box box = wholeImage(l);
  if (!options.box.empty()) {
    if (auto failed = parseBox(options.box, l, box)) return unusable(kCommand, *failed);
  }
  const RegionsAsked& asked = options.regions;
  RegionMap map;
  TacTable table;
  table.image = names.image;
  if (auto failed = regionsFor(asked, !options.box.empty(), *kp, names, map, table)) {
    return unusable(kCommand, *failed);
  }
  if (auto failed = measure(kp.get(), names, runsOf(map, l, box), "kestio stats", table)) {
    return unusable(kCommand, *failed);
  }
  if (auto failed = keepRegionsWithVoxels(asked, " within --box", table)) {
    return unusable(kCommand, *failed);
  }
  const Grid grid = gridOf(*kp->ana_db);
  table.voxelMl = 1e-3;  // mm³ to mL
  for (int s = 0; s < 3; ++s) {
    table.voxelMl *= std::hypot(grid.affine.m[0][s], grid.affine.m[1][s], grid.affine.m[2][s]);
  }
  unitsOf(*kp, names, table);
  if (!options.tsv.empty()) {
    if (auto failed = writeTacTsv(table, options.tsv, options.force)) {
      return unusable(kCommand, *failed);
    }
    return kFine;
  }
  emit(options.json ? tacJson(table) : tacCsv(table));
  return kFine;
}

void statsOptions(CLI::App& command, StatsOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  declareRegionOptions(command, options.regions);
  command.add_option(
      "--box", options.box,
      "X0:X1,Y0:Y1,P0:P1, the voxels from X0 to X1, Y0 to Y1 and plane P0 to P1, each "
      "range inclusive");
  command.add_flag("--json", options.json, "Print JSON instead of CSV");
  command.add_option("--tsv", options.tsv,
                     "Write OUT.tsv, the BIDS-PET derivatives table of the curves (frame_start, "
                     "frame_end, one column for each region), and OUT.json with its units");
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> statsCommand(CLI::App& command) {
  return declared(command, statsOptions, runStats);
}

}  // namespace

constexpr Subcommand kStatsSubcommand{
    "stats",
    "Per frame and region, the mean, SD, minimum, maximum, voxel count and volume of the "
    "calibrated values (the time-activity curves), as CSV",
    statsCommand};

}  // namespace kestio
