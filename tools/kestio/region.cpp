// Masks and atlases read plane by plane from NIfTI, then laid on the set's grid through their
// affines.
#include "region.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <unordered_map>

#include "common/orientation.hpp"
#include "nifti.hpp"

namespace kestio {
namespace {

// Brings a mask or atlas from its NIfTI file to region numbers on the set's grid. readMask and
// readAtlas both go through openOverlay, which refuses a bad header before voxel data is read,
// then readPlanes, which hands one decoded plane at a time to a callback that appends a region per
// voxel, and last aligned, which resamples those regions onto the set. Most functions return a
// reason as text on failure and nothing on success, so each step runs only if the one before gave
// no reason. readLabelNames stands apart and parses the table of label names.
double spatialFactor(int units) {
  if (units == NIFTI_UNITS_METER) return 1000.0;
  if (units == NIFTI_UNITS_MICRON) return 0.001;
  return 1.0;
}

std::string dimsText(const std::array<int, 3>& d) {
  return std::to_string(d[0]) + " x " + std::to_string(d[1]) + " x " + std::to_string(d[2]);
}

template <typename T>
void decodeAs(const unsigned char* raw, std::size_t count, double* out) {
  for (std::size_t i = 0; i < count; ++i) {
    T v;
    // Copied through memcpy because the byte buffer promises no alignment for T, and reading it
    // through a cast pointer would be undefined.
    std::memcpy(&v, raw + i * sizeof v, sizeof v);
    out[i] = static_cast<double>(v);
  }
}

// The stored values of a plane as doubles (nothing for a null `raw`), or false for a type
// this reads not.
bool decode(int datatype, const unsigned char* raw, std::size_t count, double* out) {
  // The type is settled before any data is touched, so a call with a null `raw` works as a test of
  // the type alone; openOverlay uses it that way.
  void (*all)(const unsigned char*, std::size_t, double*) = nullptr;
  switch (datatype) {
    case DT_UINT8: all = decodeAs<std::uint8_t>; break;
    case DT_INT8: all = decodeAs<std::int8_t>; break;
    case DT_INT16: all = decodeAs<std::int16_t>; break;
    case DT_UINT16: all = decodeAs<std::uint16_t>; break;
    case DT_INT32: all = decodeAs<std::int32_t>; break;
    case DT_UINT32: all = decodeAs<std::uint32_t>; break;
    case DT_INT64: all = decodeAs<std::int64_t>; break;
    case DT_UINT64: all = decodeAs<std::uint64_t>; break;
    case DT_FLOAT32: all = decodeAs<float>; break;
    case DT_FLOAT64: all = decodeAs<double>; break;
    default: return false;
  }
  if (raw != nullptr) all(raw, count, out);
  return true;
}

// Values of these types are whole numbers that a double holds exactly.
bool exactWholes(int datatype) {
  // The 64-bit integers are left out because a double holds whole numbers exactly only up to 2^53,
  // and the float types because they can hold fractions. readAtlas skips its check of each label
  // on the strength of this answer.
  return datatype == DT_UINT8 || datatype == DT_INT8 || datatype == DT_INT16 ||
         datatype == DT_UINT16 || datatype == DT_INT32 || datatype == DT_UINT32;
}

// A NIfTI volume's header, checked to be one volume of a type read here, and its grid.
struct Overlay {
  Nifti nim;
  Grid grid;
};

std::optional<std::string> placementOf(const nifti_image& nim, const std::string& name,
                                       Grid& grid) {
  // The sform wins when both codes are set; the qform is used only when the sform code is 0 or
  // less.
  const nifti_dmat44* m = nim.sform_code > 0   ? &nim.sto_xyz
                          : nim.qform_code > 0 ? &nim.qto_xyz
                                               : nullptr;
  if (m == nullptr) {
    return name + ": no placement in the world (its qform and sform codes are 0), so it " +
           "cannot be aligned with the set";
  }
  const double mm = spatialFactor(nim.xyz_units);
  for (int r = 0; r < 3; ++r) {
    // The factor applies to the offset column as well as to the three axes, so the whole affine
    // ends in millimetres: a step of 0.002 in metres becomes 2, an offset of -0.09 becomes -90.
    for (int c = 0; c < 4; ++c) grid.affine.m[r][c] = m->m[r][c] * mm;
  }
  return std::nullopt;
}

std::optional<std::string> openOverlay(const std::string& name, const Grid& set, Overlay& out) {
  // Asked before the library opens the name, so a missing file or a FIFO gets its own message.
  if (auto why = notAFile(name)) return why;
  // Keeps the NIfTI library from printing its own complaints on stderr; failures are told through
  // the returned reason.
  nifti_set_debug_level(0);
  out.nim.reset(nifti_image_read(name.c_str(), 0));  // the header only
  if (!out.nim) return name + ": not a NIfTI image";
  const nifti_image& nim = *out.nim;
  // dim has entries 0 to 7, so this bound must hold before the loop below indexes it by ndim.
  if (nim.ndim < 1 || nim.ndim > 7) return name + ": its header gives no sizes (dim[0])";
  std::string sizes;
  bool oneVolume = true;
  for (int i = 1; i <= nim.ndim; ++i) {
    sizes += (i == 1 ? "" : " x ") + std::to_string(nim.dim[i]);
    // The first three sizes must lie in 1 .. kMaxDimension and any further one must be 1: 91 x 109
    // x 91 x 1 passes, 91 x 109 x 91 x 2 does not. The loop goes on after a bad size so that the
    // message lists them all.
    const bool ok = i <= 3 ? nim.dim[i] >= 1 && nim.dim[i] <= kMaxDimension : nim.dim[i] == 1;
    oneVolume = oneVolume && ok;
  }
  if (!oneVolume) {
    return name + ": " + sizes + " voxels, not one volume of the set's " + dimsText(set.dims);
  }
  // Axes the header does not count become 1, so a 2-D image is a volume of one plane. The cast to
  // int loses nothing, as the sizes were checked above.
  for (int i = 0; i < 3; ++i)
    out.grid.dims[i] = i < nim.ndim ? static_cast<int>(nim.dim[i + 1]) : 1;
  if (!decode(nim.datatype, nullptr, 0, nullptr)) {
    return name + ": values of type " + nifti_datatype_string(nim.datatype) +
           ", not integers or floats";
  }
  if (auto why = tooShort(nim, {out.grid.dims[0], out.grid.dims[1], out.grid.dims[2], 1})) {
    return why;
  }
  return placementOf(nim, name, out.grid);
}

// Each plane's stored values in turn, given to `use` with the index of its first voxel.
std::optional<std::string> readPlanes(
    const Overlay& o,
    const std::function<std::optional<std::string>(const double*, std::size_t, std::size_t)>& use) {
  nifti_image& nim = *o.nim;
  // nifti_is_gzfile decides from the name whether the stream is decompressed while it is read.
  Znz fp(znzopen(nim.iname, "rb", nifti_is_gzfile(nim.iname)));
  if (!fp || znzseek(fp.get(), static_cast<long>(nim.iname_offset), SEEK_SET) < 0) {
    return std::string(nim.iname) + ": cannot be read";
  }
  // Each factor is widened before the product, so a large plane does not overflow int.
  const auto count =
      static_cast<std::size_t>(o.grid.dims[0]) * static_cast<std::size_t>(o.grid.dims[1]);
  std::vector<unsigned char> raw(count * static_cast<std::size_t>(nim.nbyper));
  std::vector<double> values(count);
  for (int k = 0; k < o.grid.dims[2]; ++k) {
    const auto want = static_cast<std::int64_t>(raw.size());
    // The library also swaps the bytes when the file's order differs from the machine's, so decode
    // can take them as native values. A short count means the data ended early.
    if (nifti_read_buffer(fp.get(), raw.data(), want, &nim) != want) {
      return std::string(nim.iname) + " ends before plane " + std::to_string(k);
    }
    // The result needs no test here: openOverlay already refused the types that decode does not
    // know.
    decode(nim.datatype, raw.data(), count, values.data());
    // A reason from the callback ends the reading at once. The index passed on counts voxels over
    // the whole volume: with planes of 4 x 3, plane 2 starts at 24.
    if (auto why = use(values.data(), count, static_cast<std::size_t>(k) * count)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> aligned(const Overlay& o, const std::string& name,
                                   const std::string& setName, const Grid& set, Resample resample,
                                   std::vector<std::uint32_t> values, RegionMap& out) {
  Alignment a;
  if (auto why = align(set, o.grid, resample, name, setName, a)) return why;
  // The 0 handed over is the region number for none. The index is replaced only once align has
  // succeeded; the labels are the caller's to set.
  out.index = onSetGrid<std::uint32_t>(a, std::move(values), 0);
  return std::nullopt;
}

// Gives each label its region, in increasing order of label.
void numberByLabel(std::vector<std::uint32_t>& regions, std::vector<std::int64_t>& labels) {
  // Covers an empty list too, which leaves the regions untouched.
  if (std::is_sorted(labels.begin(), labels.end())) return;  // met in their order already
  std::vector<std::uint32_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Sorts positions instead of the labels, so that each label's old region number stays known.
  // Labels are distinct, as readAtlas adds each one once.
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return labels[a] < labels[b]; });
  std::vector<std::uint32_t> renumber(labels.size() + 1, 0);
  std::vector<std::int64_t> sorted;
  for (std::size_t r = 0; r < order.size(); ++r) {
    // Regions count from 1 and positions from 0, hence both additions. Labels met as 7, 3, 5 give
    // the order 1, 2, 0, so old region 2 becomes 1, 3 becomes 2 and 1 becomes 3, with the labels
    // now 3, 5, 7. renumber[0] stays 0, so voxels of no region keep none.
    renumber[order[r] + 1] = static_cast<std::uint32_t>(r + 1);
    sorted.push_back(labels[order[r]]);
  }
  for (auto& v : regions) v = renumber[v];
  labels = std::move(sorted);
}

// Only the end is trimmed, which also removes the carriage return of a CRLF line; blanks in front
// stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Empty cells are kept so that columns stay in step with the heading: a line ending in a tab has
// an empty last cell, and an empty line gives one empty cell.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    cells.push_back(trimmed(line.substr(at, tab == std::string::npos ? tab : tab - at)));
    if (tab == std::string::npos) return cells;
    at = tab + 1;
  }
}

}  // namespace

Grid gridOf(const dsr& header) {
  Grid g;
  g.affine = affineOf(header);
  // dim[0] is the number of dimensions, so the sizes start at dim[1]; a size of 0 or less counts
  // as 1.
  for (int i = 0; i < 3; ++i) g.dims[i] = std::max<int>(header.dime.dim[i + 1], 1);
  return g;
}

std::optional<std::string> readMask(const std::string& name, const std::string& setName,
                                    const Grid& set, Resample resample, RegionMap& out) {
  Overlay o;
  if (auto why = openOverlay(name, set, o)) return why;
  std::vector<std::uint32_t> inside;
  if (auto why = readPlanes(o, [&](const double* v, std::size_t n, std::size_t) {
        // Planes arrive in order, so appending keeps x fastest, then y, then planes.
        for (std::size_t i = 0; i < n; ++i) inside.push_back(v[i] != 0 ? 1 : 0);  // -0 is 0
        return std::optional<std::string>{};
      })) {
    return why;
  }
  // Region 1 exists even when no voxel of the mask is set.
  out.labels = {1};
  return aligned(o, name, setName, set, resample, std::move(inside), out);
}

std::optional<std::string> readAtlas(const std::string& name, const std::string& setName,
                                     const Grid& set, Resample resample, RegionMap& out) {
  Overlay o;
  if (auto why = openOverlay(name, set, o)) return why;
  const double slope = o.nim->scl_slope;
  // A slope of 0 means no scaling in NIfTI, and slope 1 with intercept 0 changes nothing, so both
  // keep the stored values. Otherwise a stored 3 with slope 2 and intercept 1 is label 7.
  const bool scaled = slope != 0 && std::isfinite(slope) && (slope != 1 || o.nim->scl_inter != 0);
  std::vector<std::uint32_t> regions;
  regions.reserve(static_cast<std::size_t>(o.grid.dims[0]) *
                  static_cast<std::size_t>(o.grid.dims[1]) *
                  static_cast<std::size_t>(o.grid.dims[2]));
  // Label 0 is entered beforehand as region 0, so it is never added to the labels.
  std::unordered_map<std::int64_t, std::uint32_t> regionOf{{0, 0}};  // 0 is none
  std::int64_t lastLabel = 0;
  const bool wholes = !scaled && exactWholes(o.nim->datatype);
  std::uint32_t lastRegion = 0;
  // Must be empty before reading, as its size gives the next region number.
  out.labels.clear();
  const auto use = [&](const double* v, std::size_t n, std::size_t first) {
    for (std::size_t i = 0; i < n; ++i) {
      const double label = scaled ? v[i] * slope + o.nim->scl_inter : v[i];
      // The comparison is negated so that NaN, which fails every comparison, is refused too. The
      // bound is 2^53, which also keeps the cast to int64 below within range; 2.5 fails the second
      // test.
      if (!wholes &&
          (!(std::fabs(label) <= 9007199254740992.0) || std::nearbyint(label) != label)) {
        return std::optional<std::string>(name + ": voxel " + std::to_string(first + i) +
                                          " holds " + shortest(static_cast<float>(label)) +
                                          ", not a whole-numbered label");
      }
      const auto l = static_cast<std::int64_t>(label);
      // The starting pair, label 0 with region 0, agrees with the map's first entry, so a volume
      // that begins with background needs no look-up.
      if (l != lastLabel) {  // neighbours mostly share their label: one look-up a run
        // The number is taken before the label is appended: the first new label gets region 1 and
        // becomes labels[0], which keeps labels[r - 1] true for region r.
        auto [it, added] =
            regionOf.try_emplace(l, static_cast<std::uint32_t>(out.labels.size() + 1));
        if (added) out.labels.push_back(l);
        lastLabel = l;
        lastRegion = it->second;
      }
      regions.push_back(lastRegion);
    }
    return std::optional<std::string>{};
  };
  if (auto why = readPlanes(o, use)) return why;
  // So far regions are numbered in the order their labels were met; they must be renumbered before
  // the values are moved into the alignment.
  numberByLabel(regions, out.labels);
  return aligned(o, name, setName, set, resample, std::move(regions), out);
}

std::optional<std::string> readLabelNames(const std::string& name,
                                          std::map<std::int64_t, std::string>& out) {
  if (auto why = notAFile(name)) return why;
  std::ifstream in(name, std::ios::binary);
  std::string line;
  // An empty file ends here as well, since it has no first line to get.
  if (!in || !std::getline(in, line)) return name + ": cannot be read";
  const auto heading = cellsOf(line);
  const auto column = [&](const char* want) {
    // A heading without the column gives heading.size(), which the test below catches.
    return std::find(heading.begin(), heading.end(), want) - heading.begin();
  };
  const auto indexAt = static_cast<std::size_t>(column("index"));
  const auto nameAt = static_cast<std::size_t>(column("name"));
  if (indexAt >= heading.size() || nameAt >= heading.size()) {
    return name + ": its first line names no columns index and name (tab-separated)";
  }
  for (int number = 2; std::getline(in, line); ++number) {
    if (trimmed(line).empty()) continue;
    const auto cells = cellsOf(line);
    std::int64_t index = 0;
    // The conditional makes a string of its own, kept alive by the reference, so the pointers into
    // it below stay valid. A row too short for the index column gives an empty text, which is
    // refused.
    const std::string& text = indexAt < cells.size() ? cells[indexAt] : std::string();
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), index);
    // from_chars stops at the first character it cannot use, so the end is compared as well: "3x"
    // would otherwise pass as 3. A number too large for int64 sets ec.
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || text.empty()) {
      return name + ": line " + std::to_string(number) + ": index '" + text +
             "' is not a whole number";
    }
    // try_emplace leaves an existing entry alone and says so, which exposes a duplicate. A row
    // without a name cell gets an empty name.
    if (!out.try_emplace(index, nameAt < cells.size() ? cells[nameAt] : "").second) {
      return name + ": line " + std::to_string(number) + ": index " + text + " named twice";
    }
  }
  return std::nullopt;
}

}  // namespace kestio
