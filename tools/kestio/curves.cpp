// The time-activity curves of kestio stats and kestio view.
#include "curves.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <map>

namespace kestio {
namespace {

// The file's name without its directory and its .nii or .nii.gz.
std::string stemOf(const std::string& name) {
  // With no slash in the name, find_last_of gives npos, and npos + 1 wraps to 0, so the whole name
  // is kept.
  std::string base = name.substr(name.find_last_of('/') + 1);
  // The order matters: .gz has to go first for the .nii beneath it to be seen, so atlas.nii.gz
  // becomes atlas.nii, then atlas.
  for (const char* ending : {".gz", ".nii", ".hdr", ".img"}) {
    // The size test keeps a file named just ".nii" from ending up with an empty stem.
    if (base.ends_with(ending) && base.size() > std::strlen(ending)) {
      base.resize(base.size() - std::strlen(ending));
    }
  }
  return base;
}

// Each plane's regions within the box: the index of the region of its voxels, 0 outside.
std::vector<std::uint32_t> planeRegions(const RegionMap& map, const Layout& l, const Box& box,
                                        int p) {
  const auto n = static_cast<std::size_t>(l.planeValues());
  std::vector<std::uint32_t> out(n, 0);
  // A plane outside the box stays all 0, and the mask or atlas is not looked at for it.
  if (p < box[2].low || p > box[2].high) return out;
  for (int y = box[1].low; y <= box[1].high; ++y) {
    for (int x = box[0].low; x <= box[0].high; ++x) {
      // x runs fastest: with dimX 128, the voxel x = 3, y = 2 is at 2 * 128 + 3 = 259. The same i
      // serves the plane and, after p * n values, the whole volume's index.
      const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(l.dimX) +
                     static_cast<std::size_t>(x);
      // An empty index means that neither mask nor atlas was read: every voxel of the box is then
      // region 1.
      out[i] = map.index.empty() ? 1 : map.index[static_cast<std::size_t>(p) * n + i];
    }
  }
  return out;
}

}  // namespace

void declareRegionOptions(CLI::App& command, RegionsAsked& asked) {
  command.add_option(
      "--mask", asked.mask,
      "A NIfTI volume (.nii, .nii.gz) placed in the world by its sform or qform: the "
      "voxels where it is not 0");
  command.add_option("--labels", asked.labels,
                     "An integer atlas (NIfTI volume): one curve for each label, 0 the background");
  command.add_option("--names", asked.names,
                     "The atlas's table of names, BIDS dseg.tsv style: tab-separated columns index "
                     "and name");
  command
      .add_option("--resample", asked.resample,
                  "nearest: a mask or atlas on another grid takes, at each voxel of the set, the "
                  "value of its nearest voxel (none: refused)")
      ->check(CLI::IsMember({"none", "nearest"}))
      ->capture_default_str();
}

// The combinations that the parser lets through, since declareRegionOptions ties no option to
// another. Returns the message, or nothing when the options agree.
std::optional<std::string> refusedRegions(const RegionsAsked& asked) {
  if (!asked.mask.empty() && !asked.labels.empty()) {
    return "--mask and --labels exclude each other";
  }
  if (!asked.names.empty() && asked.labels.empty()) return "--names names the labels of --labels";
  return std::nullopt;
}

// Both ends of a Range are inclusive, hence the - 1: planeRegions loops up to and including high.
Box wholeImage(const Layout& l) {
  return {Range{0, l.dimX - 1}, Range{0, l.dimY - 1}, Range{0, l.planes - 1}};
}

// Fills the map and the table's list of regions, which measure needs to size its sums. On failure
// the reason is returned and table.regions is left as it was.
std::optional<std::string> regionsFor(const RegionsAsked& asked, bool boxed, const KEST& kp,
                                      const Names& names, RegionMap& map, TacTable& table) {
  const Grid grid = gridOf(*kp.ana_db);
  table.labelled = !asked.labels.empty();
  if (table.labelled) {
    if (auto why = readAtlas(asked.labels, names.image, grid, asked.how(), map)) return why;
  } else if (!asked.mask.empty()) {
    if (auto why = readMask(asked.mask, names.image, grid, asked.how(), map)) return why;
  }
  std::map<std::int64_t, std::string> given;
  if (!asked.names.empty()) {
    if (auto why = readLabelNames(asked.names, given)) return why;
  }
  // Without an atlas there is one region, with label 0 and no name, titled after the mask's file,
  // the box or the whole image.
  if (!table.labelled) {
    table.regions.push_back({0, "",
                             !asked.mask.empty() ? stemOf(asked.mask)
                             : boxed             ? "box"
                                                 : "image"});
    return std::nullopt;
  }
  // The atlas decides which regions there are: a name given for a label it lacks is ignored, and a
  // label with no name, or an empty one, is titled by its number, such as label_17.
  for (const std::int64_t label : map.labels) {
    const auto at = given.find(label);
    const std::string name = at != given.end() ? at->second : "";
    table.regions.push_back({label, name, name.empty() ? "label_" + std::to_string(label) : name});
  }
  return std::nullopt;
}

PlaneRuns planeRunsOf(const std::vector<std::uint32_t>& region) {
  return pet::planeRunsOf(region.data(), region.size());
}

// The regions are the same in every frame, so the runs are worked out once, one entry for each
// plane of the set, and measure reuses them for all frames.
std::vector<PlaneRuns> runsOf(const RegionMap& map, const Layout& l, const Box& box) {
  std::vector<PlaneRuns> planes(static_cast<std::size_t>(l.planes));
  for (int p = 0; p < l.planes; ++p) {
    planes[static_cast<std::size_t>(p)] = planeRunsOf(planeRegions(map, l, box, p));
  }
  return planes;
}

// Expects table.regions filled and an entry in planes for each plane of the set. When a plane
// cannot be read it returns at once, with that frame's times already in the table but not its
// sums.
std::optional<std::string> measure(KEST* kp, const Names& names,
                                   const std::vector<PlaneRuns>& planes,
                                   const std::string& progress, TacTable& table) {
  const Layout l = layoutOf(*kp->ana_db);
  std::vector<std::int16_t> stored(static_cast<std::size_t>(l.planeValues()));
  // One slot more than there are regions, because index 0 stands for the voxels outside them all.
  std::vector<pet::StoredSums> plane(table.regions.size() + 1);
  Progress shown(progress, progress.empty() ? 0 : std::int64_t{l.frames} * l.planes);
  S_DATA* sd = kp->sdata;
  for (int f = 0; f < l.frames; ++f) {
    // Milliseconds to seconds: a start of 1500 becomes 1.5.
    table.frames.push_back({GetTimeStart(sd, f) / 1000.0, GetTimeDura(sd, f) / 1000.0});
    std::vector<pet::RegionSums> sums(table.regions.size() + 1);
    for (int p = 0; p < l.planes; ++p, shown.step()) {
      const PlaneRuns& runs = planes[static_cast<std::size_t>(p)];
      // A plane without a region's voxel is not read at all; the loop header still counts it as
      // progress.
      if (runs.runs.empty()) continue;
      if (readAgainable(stored.data(), p, f, kp) != l.planeValues()) {
        return names.image + ": cannot read plane " + std::to_string(p) + " of frame " +
               std::to_string(f);
      }
      // Factor and offset belong to one plane of one frame, so they are passed along with each
      // plane, not applied to the finished sums.
      pet::addPlane(stored.data(), runs, GetCalib(sd, p, f), GetOffset(sd, p, f), plane, sums);
    }
    table.sums.push_back(std::move(sums));
  }
  return std::nullopt;
}

std::optional<std::string> keepRegionsWithVoxels(const RegionsAsked& asked,
                                                 const std::string& within, TacTable& table) {
  if (table.dropEmpty()) return std::nullopt;
  // The message names what left no voxel: the atlas or the mask, followed by the caller's text, or
  // else the box.
  const std::string where = !asked.labels.empty() ? asked.labels + within
                            : !asked.mask.empty() ? asked.mask + within
                                                  : "--box";
  return "the region holds no voxel (" + where + ")";
}

}  // namespace kestio
