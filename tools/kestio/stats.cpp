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

#include "common/pet.hpp"
#include "region.hpp"
#include "scan.hpp"
#include "sidecar.hpp"
#include "stats_output.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "stats";

struct StatsOptions {
  std::string scan;
  std::string mask;    // a NIfTI volume, empty for none
  std::string labels;  // an integer atlas, empty for none
  std::string names;   // the atlas's dseg.tsv, empty for none
  std::string box;     // "X0:X1,Y0:Y1,P0:P1", empty for the whole image
  std::string resample = "none";
  std::string tsv;  // OUT.tsv, empty for CSV or JSON on the standard output
  bool json = false;
  bool force = false;
};

struct Range {
  int low, high;  // inclusive
};

// X0:X1,Y0:Y1,P0:P1 within the image's sizes.
std::optional<std::string> parseBox(const std::string& text, const Layout& l,
                                    std::array<Range, 3>& box) {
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

// The file's name without its directory and its .nii or .nii.gz.
std::string stemOf(const std::string& name) {
  std::string base = name.substr(name.find_last_of('/') + 1);
  for (const char* ending : {".gz", ".nii", ".hdr", ".img"}) {
    if (base.ends_with(ending) && base.size() > std::strlen(ending)) {
      base.resize(base.size() - std::strlen(ending));
    }
  }
  return base;
}

// The regions, and what each is called.
std::optional<std::string> regionsFor(const StatsOptions& o, const KEST& kp, const Names& names,
                                      RegionMap& map, TacTable& table) {
  const Grid grid = gridOf(*kp.ana_db);
  const Resample resample = o.resample == "nearest" ? Resample::Nearest : Resample::None;
  table.labelled = !o.labels.empty();
  if (table.labelled) {
    if (auto why = readAtlas(o.labels, names.image, grid, resample, map)) return why;
  } else if (!o.mask.empty()) {
    if (auto why = readMask(o.mask, names.image, grid, resample, map)) return why;
  }
  std::map<std::int64_t, std::string> given;
  if (!o.names.empty()) {
    if (auto why = readLabelNames(o.names, given)) return why;
  }
  if (!table.labelled) {
    table.regions.push_back({0, "",
                             !o.mask.empty() ? stemOf(o.mask)
                             : o.box.empty() ? "image"
                                             : "box"});
    return std::nullopt;
  }
  for (const std::int64_t label : map.labels) {
    const auto at = given.find(label);
    const std::string name = at != given.end() ? at->second : "";
    table.regions.push_back({label, name, name.empty() ? "label_" + std::to_string(label) : name});
  }
  return std::nullopt;
}

// Each plane's regions within the box: the index of the region of its voxels, 0 outside.
std::vector<std::uint32_t> planeRegions(const RegionMap& map, const Layout& l,
                                        const std::array<Range, 3>& box, int p) {
  const auto n = static_cast<std::size_t>(l.planeValues());
  std::vector<std::uint32_t> out(n, 0);
  if (p < box[2].low || p > box[2].high) return out;
  for (int y = box[1].low; y <= box[1].high; ++y) {
    for (int x = box[0].low; x <= box[0].high; ++x) {
      const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(l.dimX) +
                     static_cast<std::size_t>(x);
      out[i] = map.index.empty() ? 1 : map.index[static_cast<std::size_t>(p) * n + i];
    }
  }
  return out;
}

// Each plane's runs of voxels of one region, and the regions it holds; none for a plane
// outside every region. The same for every frame.
std::vector<pet::PlaneRuns> runsOf(const RegionMap& map, const Layout& l,
                                   const std::array<Range, 3>& box) {
  std::vector<pet::PlaneRuns> planes;
  for (int p = 0; p < l.planes; ++p) {
    const auto r = planeRegions(map, l, box, p);
    planes.push_back(pet::planeRunsOf(r.data(), r.size()));
  }
  return planes;
}

// Every frame's sums for each region (index 0 unused), over the planes that hold a region,
// from the stored values: exact integer sums of each plane, then its factor and offset.
std::optional<std::string> measure(KEST* kp, const Names& names, const RegionMap& map,
                                   const std::array<Range, 3>& box, TacTable& table) {
  const Layout l = layoutOf(*kp->ana_db);
  const std::vector<pet::PlaneRuns> planes = runsOf(map, l, box);
  std::vector<std::int16_t> stored(static_cast<std::size_t>(l.planeValues()));
  std::vector<pet::StoredSums> plane(table.regions.size() + 1);
  Progress progress("kestio stats", std::int64_t{l.frames} * l.planes);
  S_DATA* sd = kp->sdata;
  for (int f = 0; f < l.frames; ++f) {
    table.frames.push_back({GetTimeStart(sd, f) / 1000.0, GetTimeDura(sd, f) / 1000.0});
    std::vector<pet::RegionSums> sums(table.regions.size() + 1);
    for (int p = 0; p < l.planes; ++p, progress.step()) {
      const pet::PlaneRuns& runs = planes[static_cast<std::size_t>(p)];
      if (runs.runs.empty()) continue;
      if (readAgainable(stored.data(), p, f, kp) != l.planeValues()) {
        return names.image + ": cannot read plane " + std::to_string(p) + " of frame " +
               std::to_string(f);
      }
      pet::addPlane(stored.data(), runs, GetCalib(sd, p, f), GetOffset(sd, p, f), plane, sums);
    }
    table.sums.push_back(std::move(sums));
  }
  return std::nullopt;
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
  if (!o.mask.empty() && !o.labels.empty()) return "--mask and --labels exclude each other";
  if (!o.names.empty() && o.labels.empty()) return "--names names the labels of --labels";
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
  std::array<Range, 3> box{Range{0, l.dimX - 1}, Range{0, l.dimY - 1}, Range{0, l.planes - 1}};
  if (!options.box.empty()) {
    if (auto failed = parseBox(options.box, l, box)) return unusable(kCommand, *failed);
  }
  RegionMap map;
  TacTable table;
  table.image = names.image;
  if (auto failed = regionsFor(options, *kp, names, map, table)) return unusable(kCommand, *failed);
  if (auto failed = measure(kp.get(), names, map, box, table)) return unusable(kCommand, *failed);
  if (!table.dropEmpty()) {
    const std::string where = options.labels.empty() && options.mask.empty() ? "--box"
                              : options.labels.empty() ? options.mask + " within --box"
                                                       : options.labels + " within --box";
    return unusable(kCommand, "the region holds no voxel (" + where + ")");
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
  command.add_option(
      "--mask", options.mask,
      "A NIfTI volume (.nii, .nii.gz) placed in the world by its sform or qform: the "
      "voxels where it is not 0");
  command.add_option("--labels", options.labels,
                     "An integer atlas (NIfTI volume): one curve for each label, 0 the background");
  command.add_option("--names", options.names,
                     "The atlas's table of names, BIDS dseg.tsv style: tab-separated columns index "
                     "and name");
  command.add_option(
      "--box", options.box,
      "X0:X1,Y0:Y1,P0:P1, the voxels from X0 to X1, Y0 to Y1 and plane P0 to P1, each "
      "range inclusive");
  command
      .add_option("--resample", options.resample,
                  "nearest: a mask or atlas on another grid takes, at each voxel of the set, the "
                  "value of its nearest voxel (none: refused)")
      ->check(CLI::IsMember({"none", "nearest"}))
      ->capture_default_str();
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
