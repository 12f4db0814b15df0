// kestio view's file sets, read through the library under one lock.
#include "view_study.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "nifti_export.hpp"

namespace kestio {
namespace {

// A sidecar larger than this is no sidecar: the panel shows its keys, not a data file.
constexpr std::uintmax_t kMaxSidecarBytes = 1 << 20;

// SCAN.json beside the set, when it is there and is a JSON object; null otherwise.
nlohmann::ordered_json sidecarBeside(const Names& names) {
  // The base name's .kimg gives way to .json: scan.kimg becomes scan.json. A name without that
  // ending just gets .json added.
  std::string base = names.image;
  if (base.ends_with(".kimg")) base.resize(base.size() - 5);
  const std::string path = base + ".json";
  std::error_code error;
  // When file_size fails it returns the largest uintmax_t, so such a file is refused as too large
  // even before error is looked at. A file of exactly 1048576 bytes is still read.
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) > kMaxSidecarBytes || error) {
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  // The false turns exceptions off: text that is not JSON gives a discarded value, which is no
  // object and so ends as null like a missing file.
  auto json = nlohmann::ordered_json::parse(in, nullptr, false);
  return json.is_object() ? json : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json affineJson(const Affine& a) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Four numbers in braces become one JSON array, so the result is an array of rows, the offset
  // last in each.
  for (const auto& row : a.m) rows.push_back({row[0], row[1], row[2], row[3]});
  return rows;
}

// World millimetres of voxel (i, j, k).
std::array<double, 3> worldOf(const Affine& a, const std::array<int, 3>& v) {
  std::array<double, 3> mm{};
  for (std::size_t r = 0; r < 3; ++r) {
    // The fourth column is the position of voxel 0,0,0. With 2, 0, 0, -90 in the first row, voxel
    // 10 along the first axis lies at 2 * 10 - 90 = -70 mm.
    mm[r] = a.m[r][0] * v[0] + a.m[r][1] * v[1] + a.m[r][2] * v[2] + a.m[r][3];
  }
  return mm;
}

// Millimetres along stored axis c per voxel step.
double stepOf(const Affine& a, int c) {
  const auto i = static_cast<std::size_t>(c);
  // The length of the matrix's column c, so a tilted axis still gives its true spacing: a column
  // of 0, 3, 4 is a step of 5 mm.
  return std::hypot(a.m[0][i], a.m[1][i], a.m[2][i]);
}

// Region r's curve (from 1): each frame's middle, duration and mean, as kestio stats --json
// gives them.
nlohmann::ordered_json curveOf(const TacTable& table, std::size_t r) {
  nlohmann::ordered_json mid = nlohmann::ordered_json::array();
  nlohmann::ordered_json duration = nlohmann::ordered_json::array();
  nlohmann::ordered_json mean = nlohmann::ordered_json::array();
  for (std::size_t f = 0; f < table.frames.size(); ++f) {
    // A frame that starts at 10 and lasts 20 has its middle at 20.
    mid.push_back(table.frames[f].start + table.frames[f].duration / 2);
    duration.push_back(table.frames[f].duration);
    mean.push_back(tidy(static_cast<float>(table.sums[f][r].meanOrNan())));
  }
  // The voxel count is taken from the first frame, as the same voxels are measured in every frame;
  // a table without frames gives 0.
  return {{"voxels", table.sums.empty() ? 0 : table.sums[0][r].count},
          {"mid_s", mid},
          {"duration_s", duration},
          {"mean", mean}};
}

}  // namespace

// Opens the set twice: kp gives values as float for the images and the value under a point, stored
// gives the 16-bit values that the curves are measured from. On a refusal the scan is left partly
// filled, and open drops it.
std::optional<std::string> Study::openScan(const std::string& given, Scan& scan) {
  scan.given = given;
  scan.names = namesOf(given);
  std::string why;
  scan.kp = openForReading(scan.names, KESTim_FLOAT32, why);
  if (!scan.kp) return why;
  scan.layout = layoutOf(*scan.kp->ana_db);
  const Layout& l = scan.layout;
  if (auto reason = planeUnreadable(scan.names, *scan.kp, l.planes - 1, l.frames - 1)) {
    return reason;  // the last plane lies furthest in the image file
  }
  scan.stored = openForReading(scan.names, KESTim_INT16_STORED, why);
  if (!scan.stored) return why;
  // The two handles were opened one after the other. If the files were replaced in between, the
  // images would come from one set and the curves from another.
  if (!sameFiles(*scan.kp, *scan.stored)) {
    return scan.names.image + ": replaced while it was being opened";
  }
  scan.affine = affineOf(*scan.kp->ana_db);
  scan.sidecar = sidecarBeside(scan.names);
  return std::nullopt;
}

// Measures the curves of the mask's or atlas's regions once, when the study is opened. The table
// goes through the calls in turn: regionsFor sets up the map and the regions, measure fills the
// sums over the runs of that map, and only then can the curves be read from it.
std::optional<std::string> Study::regionCurves(const RegionsAsked& asked, Scan& scan) {
  // Labels win over a mask when both are given. With neither, the source is an empty string and
  // the list of regions stays empty, so the record has the same keys in each case.
  scan.regions = {{"source", !asked.labels.empty() ? asked.labels : asked.mask},
                  {"labelled", !asked.labels.empty()},
                  {"regions", nlohmann::ordered_json::array()}};
  if (asked.mask.empty() && asked.labels.empty()) return std::nullopt;
  RegionMap map;
  TacTable table;
  if (auto why = regionsFor(asked, false, *scan.stored, scan.names, map, table)) return why;
  const std::vector<PlaneRuns> runs = runsOf(map, scan.layout, wholeImage(scan.layout));
  if (auto why = measure(scan.stored.get(), scan.names, runs, "kestio view", table)) return why;
  if (auto why = keepRegionsWithVoxels(asked, "", table)) return why;
  for (std::size_t r = 0; r < table.regions.size(); ++r) {
    const TacRegion& region = table.regions[r];
    // A mask's region has no label: it gets null, and its column serves as the name.
    nlohmann::ordered_json curve = {
        {"label", table.labelled ? nlohmann::ordered_json(region.label) : nullptr},
        {"name", table.labelled ? region.name : region.column}};
    // table.regions counts from 0 but the sums' regions from 1, so region 0 takes its curve from
    // column 1. The curve's keys are added after label and name.
    curve.update(curveOf(table, r + 1));
    scan.regions["regions"].push_back(std::move(curve));
  }
  return std::nullopt;
}

// Stops at the first set that is refused, leaving those before it in the study. It takes no lock:
// runView calls it before the server's threads start, and they use the study only after that.
std::optional<std::string> Study::open(const std::vector<std::string>& scans,
                                       const RegionsAsked& regions, Study& study) {
  for (const auto& given : scans) {
    Scan scan{};
    if (auto why = openScan(given, scan)) return why;
    if (auto why = regionCurves(regions, scan)) return why;
    study.scans_.push_back(std::move(scan));
  }
  return std::nullopt;
}

// Describes the sets from their headers and from what openScan kept. No plane is read and no lock
// is taken.
nlohmann::ordered_json Study::info() const {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& scan : scans_) {
    S_DATA* sd = scan.kp->sdata;
    const Layout& l = scan.layout;
    const auto& dime = scan.kp->ana_db->dime;
    const Orientation o = orientationOf(*scan.kp->ana_db);
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (int f = 0; f < l.frames; ++f) {
      // The library's times are in milliseconds and the page's in seconds. Dividing by 1000.0
      // keeps the fraction: 1500 becomes 1.5.
      const double start = GetTimeStart(sd, f) / 1000.0;
      const double duration = GetTimeDura(sd, f) / 1000.0;
      frames.push_back(
          {{"start_s", start}, {"duration_s", duration}, {"mid_s", start + duration / 2}});
    }
    all.push_back({{"scan", scan.given},
                   {"image", scan.names.image},
                   {"shape", {l.dimX, l.dimY, l.planes, l.frames}},
                   {"voxel_mm", {tidy(dime.pixdim[1]), tidy(dime.pixdim[2]), tidy(dime.pixdim[3])}},
                   {"unit", unitName(sd->calib_unit)},
                   {"orientation", {{"axes", axesName(o.code)}, {"recorded", o.recorded()}}},
                   {"affine", affineJson(scan.affine)},
                   {"half_life_s", tidy(GetIsoHalf(sd))},
                   {"frames", frames},
                   {"sidecar", scan.sidecar}});
  }
  return {{"scans", all}, {"colour_maps", colourMapsJson()}, {"views", viewsJson()}};
}

std::optional<std::string> Study::window(std::size_t s, int f, const std::string& asked,
                                         nlohmann::ordered_json& out) {
  // Held to the end of the call, since windowOf reads planes through the handle that the other
  // requests share.
  const std::lock_guard lock(mutex_);
  Scan& scan = scans_.at(s);
  const Layout& l = scan.layout;
  // The request's parser lets any frame number from 0 up through, so the upper limit is checked
  // here.
  if (f < 0 || f >= l.frames) return "no frame " + std::to_string(f);
  std::optional<WindowAsked> wanted;
  // An empty text leaves wanted empty, so windowOf gets no wish; a text that parseWindow cannot
  // read is refused instead of being taken as no wish.
  if (!asked.empty() && !(wanted = parseWindow(asked))) {
    return "a window is LOW:HIGH or P1:P2% with the first below the second, not '" + asked + "'";
  }
  // Presents frame f as a set of one volume, so the volume number the callback gets is ignored.
  // The callback holds references to scan and f, and must not be used after this call.
  Volumes volumes{l.dimX, l.dimY, l.planes, 1, [&](int, int p, std::vector<float>& values) {
                    return planeOf(scan, p, f, values);
                  }};
  Window w{};
  std::string rule;
  if (auto why = windowOf(
          volumes, wanted, [] { return false; }, w, rule))
    return why;
  out = {{"low", tidy(static_cast<float>(w.low))},
         {"high", tidy(static_cast<float>(w.high))},
         {"rule", rule}};
  return std::nullopt;
}

// Reads one plane as float through kp. It takes no lock itself: window, frameImage and point call
// it with mutex_ held. The buffer is sized here, so a caller can pass the same vector for plane
// after plane.
std::optional<std::string> Study::planeOf(Scan& scan, int p, int f, std::vector<float>& values) {
  values.resize(static_cast<std::size_t>(scan.layout.planeValues()));
  // Anything but a full plane of values counts as a failure, and what values then holds must not
  // be used.
  if (readAgainable(values.data(), p, f, scan.kp.get()) == scan.layout.planeValues()) {
    return std::nullopt;
  }
  return scan.names.image + ": cannot read plane " + std::to_string(p) + " of frame " +
         std::to_string(f);
}

// Builds a single-file NIfTI-1 image of one frame in memory: the set's header cut down to three
// dimensions, then the planes in order. If a plane fails, bytes is already sized and partly
// filled, so the caller must drop it.
std::optional<std::string> Study::frameImage(std::size_t s, int f, std::string& bytes) {
  const std::lock_guard lock(mutex_);
  Scan& scan = scans_.at(s);
  const Layout& l = scan.layout;
  if (f < 0 || f >= l.frames) return "no frame " + std::to_string(f);
  const Nifti nim = floatHeader(*scan.kp, "frame.nii");
  if (!nim) return std::string("cannot describe the frame as NIfTI-1");
  // The header describes the whole set, so its fourth dimension is cut to 1 and the number of
  // dimensions to 3, in the array and in the named fields alike.
  nim->dim[4] = nim->nt = 1;
  nim->dim[0] = nim->ndim = 3;
  nifti_1_header header{};
  // The update must come first: it works out the sizes and the voxel count again from dim, and the
  // conversion copies the result into the header.
  if (nifti_update_dims_from_array(nim.get()) != 0 ||
      nifti_convert_nim2n1hdr(nim.get(), &header) != 0) {
    return std::string("cannot describe the frame as NIfTI-1");
  }
  // 348 + 4 = 352 bytes. The four bytes after the header stay zero from the assign below, which
  // tells a reader that no extension follows.
  constexpr std::size_t kOffset = sizeof header + 4;  // the header, then no extension
  header.vox_offset = kOffset;
  const auto planeBytes = static_cast<std::size_t>(l.planeValues()) * sizeof(float);
  bytes.assign(kOffset + planeBytes * static_cast<std::size_t>(l.planes), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::vector<float> values;
  for (int p = 0; p < l.planes; ++p) {
    if (auto why = planeOf(scan, p, f, values)) return why;
    // Planes lie end to end after the header. With 16384 values a plane takes 65536 bytes, so
    // plane 2 starts at 352 + 2 * 65536 = 131424.
    std::memcpy(bytes.data() + kOffset + static_cast<std::size_t>(p) * planeBytes, values.data(),
                planeBytes);
  }
  return std::nullopt;
}

// Finds the voxels whose centres lie within the radius, in two steps: a box of whole voxel steps
// around the chosen voxel, cut to the image, then the distance in millimetres for each voxel in
// the box. The voxel must be inside the image, as point has checked.
std::vector<PlaneRuns> Study::sphereRuns(const Scan& scan, const Region& region) {
  const Layout& l = scan.layout;
  const int sizes[] = {l.dimX, l.dimY, l.planes};
  std::array<int, 3> low{}, high{};
  for (int c = 0; c < 3; ++c) {
    const auto i = static_cast<std::size_t>(c);
    // The whole steps that fit in the radius: 5 mm at 2 mm a step gives 2. Around voxel 1 the box
    // would then run from -1 to 3, and is cut to start at 0.
    const double reach = std::floor(region.radiusMm / stepOf(scan.affine, c));
    // Capped at the axis's size before the cast, as a large radius over a tiny step could give a
    // number that int cannot hold.
    const int steps = static_cast<int>(std::min(reach, static_cast<double>(sizes[c])));
    low[i] = std::max(0, region.voxel[i] - steps);
    high[i] = std::min(sizes[c] - 1, region.voxel[i] + steps);
  }
  const std::array<double, 3> centre = worldOf(scan.affine, region.voxel);
  const double r2 = region.radiusMm * region.radiusMm;
  // One entry for each plane of the image, since the index is the plane number; planes outside the
  // box keep an empty entry.
  std::vector<PlaneRuns> planes(static_cast<std::size_t>(l.planes));
  std::vector<std::uint32_t> inside;
  for (int k = low[2]; k <= high[2]; ++k) {
    // Cleared for each plane, or the marks of the plane before would be counted again.
    inside.assign(static_cast<std::size_t>(l.planeValues()), 0);
    for (int j = low[1]; j <= high[1]; ++j) {
      for (int i = low[0]; i <= high[0]; ++i) {
        const std::array<double, 3> at = worldOf(scan.affine, {i, j, k});
        const double d2 = (at[0] - centre[0]) * (at[0] - centre[0]) +
                          (at[1] - centre[1]) * (at[1] - centre[1]) +
                          (at[2] - centre[2]) * (at[2] - centre[2]);
        // Squares are compared, which saves the root. A voxel exactly at the radius counts, and
        // with radius 0 the chosen voxel, at distance 0, is still in. The mark 1 is the region's
        // number, which point reads back with curveOf(table, 1).
        if (d2 <= r2) {
          inside[static_cast<std::size_t>(j) * static_cast<std::size_t>(l.dimX) +
                 static_cast<std::size_t>(i)] = 1;
        }
      }
    }
    planes[static_cast<std::size_t>(k)] = planeRunsOf(inside);
  }
  return planes;
}

// Gives the value of one voxel in frame f, and the curve of the sphere around it over the frames
// of the set: f selects the value but has no effect on the curve. out is set only when both reads
// have succeeded.
std::optional<std::string> Study::point(std::size_t s, int f, const Region& region,
                                        nlohmann::ordered_json& out) {
  const std::lock_guard lock(mutex_);
  Scan& scan = scans_.at(s);
  const Layout& l = scan.layout;
  const auto [x, y, p] = region.voxel;
  // Checked before anything is read, because the index into values and the box in sphereRuns both
  // rely on it.
  if (x < 0 || x >= l.dimX || y < 0 || y >= l.dimY || p < 0 || p >= l.planes || f < 0 ||
      f >= l.frames) {
    return "voxel " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(p) +
           " of frame " + std::to_string(f) + " is outside the image";
  }
  std::vector<float> values;
  if (auto why = planeOf(scan, p, f, values)) return why;
  // Rows of dimX values follow each other: with dimX 128, voxel 5 of row 2 is value 2 * 128 + 5 =
  // 261.
  const float value = values[static_cast<std::size_t>(y) * static_cast<std::size_t>(l.dimX) +
                             static_cast<std::size_t>(x)];
  TacTable table;
  // A single region, the one that sphereRuns marks with 1.
  table.regions.resize(1);
  if (auto why = measure(scan.stored.get(), scan.names, sphereRuns(scan, region), "", table)) {
    return why;
  }
  nlohmann::ordered_json curve = curveOf(table, 1);
  const auto mm = worldOf(scan.affine, region.voxel);
  out = {
      {"voxel", {x, y, p}},
      {"world_mm", {mm[0], mm[1], mm[2]}},
      {"value", tidy(value)},
      {"voxels", curve["voxels"]},
      {"tac",
       {{"mid_s", curve["mid_s"]}, {"duration_s", curve["duration_s"]}, {"mean", curve["mean"]}}}};
  return std::nullopt;
}

}  // namespace kestio
