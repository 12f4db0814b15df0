// from-dicom: the slices of a series as frames of planes on one grid, and that grid placed in
// the world as a file set places it.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "dicom.hpp"

namespace kestio::dicom {
namespace {

// Slice positions closer than this along the normal are one position.
double positionTolerance(double spacing) { return std::max(1e-3, 1e-3 * spacing); }

// The order of the product sets the direction in which planes are counted: swapping the two would
// reverse every position along the normal. Rows along +x and columns along +y give +z.
Vec3 normalOf(const Slice& s) { return cross(s.rowDir, s.colDir); }

// Why a slice does not share the first one's grid and pixel format.
std::optional<std::string> sameGrid(const Slice& first, const Slice& s) {
  // Every slice is held to the first one because the later steps take directions, spacings and
  // size from a single slice for the whole series.
  if (!s.hasGeometry) return "no ImagePositionPatient, ImageOrientationPatient or PixelSpacing";
  if (s.rows != first.rows || s.cols != first.cols) {
    return std::to_string(s.cols) + " x " + std::to_string(s.rows) + " pixels, not " +
           std::to_string(first.cols) + " x " + std::to_string(first.rows) + " as " + first.path;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Direction cosines are compared by absolute difference, spacings below by relative
    // difference: at 4 mm between rows, 0.0004 mm is allowed.
    if (std::fabs(s.rowDir[i] - first.rowDir[i]) > 1e-4 ||
        std::fabs(s.colDir[i] - first.colDir[i]) > 1e-4) {
      return "its orientation differs from that of " + first.path;
    }
  }
  if (std::fabs(s.rowSpacing - first.rowSpacing) > 1e-4 * first.rowSpacing ||
      std::fabs(s.colSpacing - first.colSpacing) > 1e-4 * first.colSpacing) {
    return "its pixel spacing differs from that of " + first.path;
  }
  if (s.bitsAllocated != first.bitsAllocated || s.pixelRep != first.pixelRep ||
      s.bitsStored != first.bitsStored || s.highBit != first.highBit) {
    return "its pixel format differs from that of " + first.path;
  }
  return std::nullopt;
}

// Where a refusal points: the frame, the position along the normal and the file.
std::string at(std::size_t frame, const Slice& s) {
  // The position printed is the one arrange computes, so this is of use only after the slices have
  // been projected on the normal.
  return "frame " + std::to_string(frame) + ", slice at position " + mm(s.along) + " (" + s.path +
         ")";
}

// The first slice's normal, when its geometry makes one.
std::optional<std::string> normalFrom(const Slice& first, Geometry& g) {
  if (!first.hasGeometry) {
    return first.path + ": no ImagePositionPatient, ImageOrientationPatient or PixelSpacing";
  }
  if (first.rows < 1 || first.cols < 1) return first.path + ": no pixels";
  if (first.samples != 1) return first.path + ": not a single-channel image";
  g.normal = normalOf(first);
  const double length = std::sqrt(dot(g.normal, g.normal));
  // Written as a negated "less than" so that a length that is not a number is refused too. A
  // length of 0 also stops here, which keeps the division below from meeting it.
  if (!(std::fabs(length - 1.0) < 1e-3) || std::fabs(dot(first.rowDir, first.colDir)) > 1e-3) {
    return first.path + ": its ImageOrientationPatient is not two perpendicular unit vectors";
  }
  for (auto& c : g.normal) c /= length;
  return std::nullopt;
}

// Frames by acquisition time; within a frame, slices by position along the normal.
std::optional<std::string> groupFrames(const std::vector<Slice>& slices, Geometry& g) {
  // The frames hold pointers into the caller's vector, so that vector must not grow, shrink or be
  // reordered while the geometry is in use.
  std::vector<const Slice*> all;
  for (const Slice& s : slices) all.push_back(&s);
  const auto times = frameTimes(all);
  // The keys are the very values frameTimes returned, so the exact comparison of doubles finds
  // each slice's frame. Slices share a frame only when their times are equal to the last bit.
  std::map<std::optional<double>, std::size_t> frameOf;
  for (std::size_t f = 0; f < times.size(); ++f) frameOf[times[f]] = f;
  g.frames.assign(times.size(), {});
  for (const Slice* s : all) g.frames[frameOf[s->time]].push_back(s);
  // An empty time sorts first, so looking at the front is enough to find untimed slices. Alone
  // they form one valid frame; next to timed ones, as in none, 0 s, 60 s, they are refused because
  // their place in time is unknown. No frame is empty, since each time came from a slice.
  if (times.size() > 1 && !times.front()) {
    return g.frames.front().front()->path + ": no AcquisitionTime, which the other " +
           "frames have";
  }
  const Slice& first = slices.front();
  for (std::size_t f = 0; f < g.frames.size(); ++f) {
    auto& frame = g.frames[f];
    // Ascending order makes the first slice of the first frame the lowest one, which evenlySpaced
    // takes as its corner and placeVoxels as the origin of the grid.
    std::sort(frame.begin(), frame.end(),
              [](const Slice* a, const Slice* b) { return a->along < b->along; });
    for (const Slice* s : frame) {
      if (auto why = sameGrid(first, *s)) return at(f, *s) + ": " + *why;
    }
  }
  return std::nullopt;
}

// One slice per position in every frame.
std::optional<std::string> onePerPosition(const Geometry& g) {
  // Each slice goes to the nearest of the series' positions, then each position must have received
  // exactly one. With positions 0, 4 and 8 mm, a frame with slices at 0 and 4 only fails on the
  // third. Once this passes, slice k of every frame lies at position k.
  for (std::size_t f = 0; f < g.frames.size(); ++f) {
    std::vector<std::vector<const Slice*>> at(g.positions.size());
    for (const Slice* s : g.frames[f]) {
      const auto nearest = std::min_element(
          g.positions.begin(), g.positions.end(),
          [s](double a, double b) { return std::fabs(a - s->along) < std::fabs(b - s->along); });
      at[static_cast<std::size_t>(nearest - g.positions.begin())].push_back(s);
    }
    const std::string where = "frame " + std::to_string(f);
    for (std::size_t k = 0; k < at.size(); ++k) {
      // Asked before the plain duplicate below, because gates that share an acquisition time also
      // put several slices at one position and deserve the more useful message.
      if (at[k].size() > 1 && (at[k][0]->gated || at[k][0]->triggerTime != at[k][1]->triggerTime)) {
        return where + ": " + counted(g.frames[f].size(), "slice") + " at " +
               counted(g.positions.size(), "position") +
               " with one AcquisitionTime: a gated series (one volume per gate, told apart by "
               "TriggerTime), which from-dicom does not read; convert one gate at a time, its "
               "files in a directory of their own";
      }
      if (at[k].size() > 1) {
        return where + ": two slices at position " + mm(g.positions[k]) + " (" + at[k][0]->path +
               " and " + at[k][1]->path + ")";
      }
      if (at[k].empty()) {
        return where + ": no slice at position " + mm(g.positions[k]) + " (" +
               counted(g.frames[f].size(), "slice") + " where other frames have " +
               std::to_string(g.positions.size()) + ")";
      }
    }
  }
  return std::nullopt;
}

// Positions on an even grid, each within 5 % of the spacing of its place (positions written to
// 0.1 mm stray by a few per cent); a larger step is a missing slice or a spacing that varies.
constexpr double kStray = 0.05;

std::optional<std::string> evenSteps(Geometry& g) {
  const std::size_t n = g.positions.size();
  // The spacing is the mean step, so the first and last positions lie on the grid by construction
  // and only those between can stray. It needs at least two positions, which the caller checks.
  g.spacing = (g.positions.back() - g.positions.front()) / static_cast<double>(n - 1);
  if (!(g.spacing <= FLT_MAX)) {
    return "slice positions " + mm(g.positions.front()) + " to " + mm(g.positions.back()) +
           " (ImagePositionPatient) make a slice spacing beyond the range of a float";
  }
  // Two measures are kept: the largest distance from a grid place decides, while the step that
  // differs most from the mean only tells the message where to point. For 0, 4, 8 and 16 mm the
  // spacing is 5.33, the largest distance 2.67 (at 8 mm), and the step named is 8 to 16.
  std::size_t worstStep = 1;
  double worst = 0;
  for (std::size_t k = 1; k < n; ++k) {
    const double off =
        std::fabs(g.positions[k] - g.positions.front() - static_cast<double>(k) * g.spacing);
    worst = std::max(worst, off);
    const double step = g.positions[k] - g.positions[k - 1];
    const double worstSoFar = g.positions[worstStep] - g.positions[worstStep - 1];
    if (std::fabs(step - g.spacing) > std::fabs(worstSoFar - g.spacing)) worstStep = k;
  }
  if (worst > kStray * g.spacing) {
    const double step = g.positions[worstStep] - g.positions[worstStep - 1];
    return "slice positions " + mm(g.positions[worstStep - 1]) + " and " +
           mm(g.positions[worstStep]) + " are " + mm(step) + " apart, other slices " +
           mm(g.spacing) + ": a slice is missing in every frame, or the spacing varies";
  }
  // Smaller strays count as rounding and leave the field at 0. At 4 mm spacing, up to 0.004 mm is
  // ignored, up to 0.2 mm is accepted and recorded, and more has been refused above.
  if (worst > positionTolerance(g.spacing)) g.worstDeviation = worst;
  return std::nullopt;
}

// Every slice on the line through the first one's corner, within 5 % of a pixel.
std::optional<std::string> evenlySpaced(const Slice& first, Geometry& g) {
  // A single position has no step to measure; the spacing then stays as it was, 0 in a new
  // Geometry.
  if (g.positions.size() > 1) {
    if (auto why = evenSteps(g)) return why;
  }
  const Slice& corner = *g.frames.front().front();
  // For pixels of 2 mm and slices 4 mm apart this allows 0.004 + 0.1 = 0.104 mm.
  const double shift =
      positionTolerance(g.spacing) + kStray * std::min(first.rowSpacing, first.colSpacing);
  for (std::size_t f = 0; f < g.frames.size(); ++f) {
    for (const Slice* s : g.frames[f]) {
      Vec3 offset{};
      for (std::size_t i = 0; i < 3; ++i) offset[i] = s->position[i] - corner.position[i];
      // Only the parts of the offset along the rows and the columns are tested, as the part along
      // the normal is the slice's position. Offsets are taken from the corner and not from the
      // neighbouring slice, so a stack that leans a little more with each slice is caught once the
      // sum passes the limit.
      if (std::fabs(dot(offset, first.rowDir)) > shift ||
          std::fabs(dot(offset, first.colDir)) > shift) {
        return at(f, *s) + ": shifted within its plane from " + corner.path;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The set both sorts the times and drops repeats. Untimed slices add one empty entry at the front,
// however many there are, and groupFrames relies on that place.
std::vector<std::optional<double>> frameTimes(const std::vector<const Slice*>& slices) {
  std::set<double> times;
  bool untimed = false;
  for (const Slice* s : slices) {
    if (s->time) {
      times.insert(*s->time);
    } else {
      untimed = true;
    }
  }
  std::vector<std::optional<double>> out;
  if (untimed) out.emplace_back();
  out.insert(out.end(), times.begin(), times.end());
  return out;
}

std::vector<double> distinctPositions(std::vector<double> along) {
  std::sort(along.begin(), along.end());
  std::vector<double> out;
  for (const double d : along) {
    // Each value is compared with the last one kept, not the last one seen, so a chain of small
    // steps cannot merge into one position: 0, 0.0008 and 0.0016 mm give 0 and 0.0016. The spacing
    // is not known yet, so the tolerance is its floor of 0.001 mm.
    if (out.empty() || d - out.back() > positionTolerance(0)) out.push_back(d);
  }
  return out;
}

// Each step relies on the one before: the normal gives the positions, the positions order the
// slices within frames, and only frames with one slice per position can be tested for even
// spacing. The slices must not be empty, and their position along the normal is written here.
std::optional<std::string> arrange(std::vector<Slice>& slices, Geometry& g) {
  const Slice& first = slices.front();
  if (auto why = normalFrom(first, g)) return why;
  std::vector<double> along;
  for (Slice& s : slices) {
    s.along = dot(s.position, g.normal);
    along.push_back(s.along);
  }
  g.positions = distinctPositions(along);
  if (auto why = groupFrames(slices, g)) return why;
  if (auto why = onePerPosition(g)) return why;
  return evenlySpaced(first, g);
}

std::pair<std::size_t, std::size_t> Placement::source(std::size_t i, int p) const {
  const auto width = static_cast<std::size_t>(dims[0]);
  const int stored[3] = {static_cast<int>(i % width), static_cast<int>(i / width), p};
  int from[3] = {};
  for (int s = 0; s < 3; ++s) {
    from[static_cast<std::size_t>(r.source[static_cast<std::size_t>(s)])] =
        sourceIndex(r, s, stored[s], input);
  }
  return {static_cast<std::size_t>(from[1]) * static_cast<std::size_t>(input[0]) +
              static_cast<std::size_t>(from[0]),
          static_cast<std::size_t>(from[2])};
}

// The series' world placement (DICOM's patient frame, +x left and +y posterior, turned to the
// set's, +x right and +y anterior) and the set's layout of it; nothing when it places no volume.
std::optional<Placement> placeVoxels(const Geometry& g, double thickness) {
  const Slice& first = *g.frames.front().front();
  // The column spacing goes with the row direction: moving along a row steps from one column to
  // the next.
  const std::array<double, 3> sizes{first.colSpacing, first.rowSpacing, thickness};
  const std::array<int, 3> dims{first.cols, first.rows, static_cast<int>(g.positions.size())};
  Affine affine;
  for (std::size_t w = 0; w < 3; ++w) {
    const double sense = w < 2 ? -1.0 : 1.0;
    affine.m[w][0] = sense * first.rowDir[w] * sizes[0];
    affine.m[w][1] = sense * first.colDir[w] * sizes[1];
    // An unknown thickness of 0 would make this axis a zero vector without a direction, so a
    // length of 1 stands in until the voxel size is set back below.
    affine.m[w][2] = sense * g.normal[w] * (sizes[2] > 0 ? sizes[2] : 1.0);  // one slice: 1 mm
    affine.m[w][3] = sense * first.position[w];
  }
  const auto r = reorient(affine, dims);
  // The third axis of the set must still be the slices, since planes are only turned within
  // themselves; a layout that would cut across slices places nothing.
  if (!r || r->source[2] != 2) return std::nullopt;
  Placement out;
  out.r = *r;
  out.input = dims;
  for (std::size_t s = 0; s < 3; ++s) {
    // Sizes follow their axes: when x and y change places, a series of 4 columns and 3 rows
    // becomes a set 3 wide and 4 high.
    out.dims[s] = dims[static_cast<std::size_t>(r->source[s])];
    out.voxelSizes[s] = r->voxel[s];
  }
  if (!(sizes[2] > 0)) out.voxelSizes[2] = 0.0;  // not known: a set keeps 0
  if (r->droppedDegrees > 0) {
    char degrees[32];
    (void)std::snprintf(degrees, sizeof degrees, "%.3g", r->droppedDegrees);
    out.warning = std::string("the series is oblique: stored as the nearest axis-aligned ") +
                  "orientation, " + axesName(r->code) + ", dropping a rotation of " + degrees +
                  " degrees";
  }
  return out;
}

}  // namespace kestio::dicom
