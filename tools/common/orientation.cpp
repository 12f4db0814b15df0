// The orientation record of a file set's header, and its translation to and from an affine.
#include "orientation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestio {
namespace {

// The world axis (0 x, 1 y, 2 z) and the sense (+1 towards R, A or S) of each stored axis.
struct Direction {
  int world;
  int sense;
};
constexpr Direction kCodeAxes[kOrientCodes][3] = {
    {{0, -1}, {1, +1}, {2, +1}},  // 0 LAS
    {{0, -1}, {2, +1}, {1, +1}},  // 1 LSA
    {{1, +1}, {2, +1}, {0, -1}},  // 2 ASL
    {{0, -1}, {1, -1}, {2, +1}},  // 3 LPS
    {{0, -1}, {2, -1}, {1, +1}},  // 4 LIA
    {{1, +1}, {2, +1}, {0, +1}},  // 5 ASR
};
constexpr const char* kCodeNames[kOrientCodes] = {"LAS", "LSA", "ASL", "LPS", "LIA", "ASR"};

// pixdim[5] to [7]: dimensions a four-dimensional header has not.
constexpr int kOriginSlot = 5;

double columnNorm(const Affine& a, int j) { return std::hypot(a.m[0][j], a.m[1][j], a.m[2][j]); }

// The world axis and sense nearest each voxel axis, as one permutation: of the six, the one
// whose axes lie closest to the columns.
std::array<Direction, 3> nearestAxes(const double (&unit)[3][3]) {
  static constexpr int kPermutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                              {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const int* best = kPermutations[0];
  double bestFit = -1;
  for (const auto& p : kPermutations) {
    const double fit =
        std::fabs(unit[p[0]][0]) + std::fabs(unit[p[1]][1]) + std::fabs(unit[p[2]][2]);
    if (fit > bestFit) {
      bestFit = fit;
      best = p;
    }
  }
  std::array<Direction, 3> axes{};
  for (int j = 0; j < 3; ++j) axes[j] = {best[j], unit[best[j]][j] < 0 ? -1 : +1};
  return axes;
}

// Each column's length and direction; false when the affine places no volume (a number not
// finite, a column of zero).
bool columnsOf(const Affine& affine, double (&size)[3], double (&unit)[3][3]) {
  for (const auto& row : affine.m) {
    for (const double v : row) {
      if (!std::isfinite(v)) return false;
    }
  }
  for (int j = 0; j < 3; ++j) {
    size[j] = columnNorm(affine, j);
    if (!(size[j] > 0)) return false;
    for (int r = 0; r < 3; ++r) unit[r][j] = affine.m[r][j] / size[j];
  }
  return true;
}

// The rotation from the axis-aligned frame to the input's, in degrees: its angle from its
// trace, and 0 exactly when the columns lie along their axes.
double rotationOf(const Affine& affine, const double (&unit)[3][3],
                  const std::array<Direction, 3>& axes, bool& aligned) {
  double trace = 0;
  aligned = true;
  for (int j = 0; j < 3; ++j) {
    trace += unit[axes[j].world][j] * axes[j].sense;
    for (int r = 0; r < 3; ++r) aligned = aligned && (r == axes[j].world || affine.m[r][j] == 0);
  }
  return aligned ? 0.0
                 : std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// The axis-aligned affine: the input's own when it is one, else the nearest, turned about the
// centre of the volume so that the image stays where it was.
Affine flatOf(const Affine& affine, const std::array<Direction, 3>& axes, const double (&size)[3],
              const std::array<int, 3>& dims, bool aligned) {
  Affine flat;
  for (int j = 0; j < 3; ++j) flat.m[axes[j].world][j] = axes[j].sense * size[j];
  for (int r = 0; r < 3; ++r) flat.m[r][3] = affine.m[r][3];
  if (aligned) return flat;
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) {
      flat.m[r][3] += (affine.m[r][j] - flat.m[r][j]) * (dims[j] - 1) / 2.0;
    }
  }
  return flat;
}

// The code: the planes' world axis picks the pair, and of the two the one with fewer
// reversals (the unflipped one on a tie); with it, each stored axis's source and sense.
void chooseCode(const std::array<Direction, 3>& axes, const double (&size)[3], Reorientation& out) {
  int fewest = 4;
  for (int code = 0; code < kOrientCodes; ++code) {
    if (kCodeAxes[code][2].world != axes[2].world) continue;
    Reorientation candidate;
    candidate.code = code;
    int reversals = 0;
    for (int s = 0; s < 3; ++s) {
      const Direction want = kCodeAxes[code][s];
      int j = 2;
      if (s < 2) j = axes[0].world == want.world ? 0 : 1;
      candidate.source[s] = j;
      candidate.reversed[s] = axes[j].sense != want.sense;
      candidate.voxel[s] = size[j];
      reversals += candidate.reversed[s] ? 1 : 0;
    }
    if (reversals < fewest) {
      fewest = reversals;
      out.code = candidate.code;
      out.source = candidate.source;
      out.reversed = candidate.reversed;
      out.voxel = candidate.voxel;
    }
  }
}

// The world position of stored voxel 0, and from it the voxel at world 0 along each stored
// axis: world = w0 + sense × size × index along the code's axis.
void placeOrigin(const Affine& flat, const std::array<int, 3>& dims, Reorientation& out) {
  double w0[3];
  for (int r = 0; r < 3; ++r) {
    w0[r] = flat.m[r][3];
    for (int s = 0; s < 3; ++s) {
      if (out.reversed[s]) {
        const int j = out.source[s];
        w0[r] += flat.m[r][j] * (dims[j] - 1);
      }
    }
  }
  for (int s = 0; s < 3; ++s) {
    const Direction d = kCodeAxes[out.code][s];
    out.origin[s] = 1 - w0[d.world] / (d.sense * out.voxel[s]);
  }
}

}  // namespace

std::optional<Reorientation> reorient(const Affine& affine, const std::array<int, 3>& dims) {
  double size[3];
  double unit[3][3];
  if (!columnsOf(affine, size, unit)) return std::nullopt;
  const auto axes = nearestAxes(unit);
  Reorientation out;
  bool aligned = true;
  out.droppedDegrees = rotationOf(affine, unit, axes, aligned);
  chooseCode(axes, size, out);
  placeOrigin(flatOf(affine, axes, size, dims, aligned), dims, out);
  return out;
}

int sourceIndex(const Reorientation& r, int s, int index, const std::array<int, 3>& inputDims) {
  return r.reversed[s] ? inputDims[r.source[s]] - 1 - index : index;
}

Orientation orientationOf(const dsr& header) {
  Orientation out;
  const int code = static_cast<unsigned char>(header.hist.orient);  // a code past 127 is none
  out.code = code >= 0 && code < kOrientCodes ? code : 0;
  const float* slot = header.dime.pixdim + kOriginSlot;
  bool finite = true;
  bool any = false;
  for (int s = 0; s < 3; ++s) {
    finite = finite && std::isfinite(slot[s]);
    any = any || slot[s] != 0;
  }
  if (finite && any) out.origin = {{slot[0], slot[1], slot[2]}};
  return out;
}

void record(dsr& header, int code, const std::array<double, 3>& origin) {
  header.hist.orient = static_cast<char>(code);
  for (int s = 0; s < 3; ++s) {
    header.dime.pixdim[kOriginSlot + s] = static_cast<float>(origin[static_cast<std::size_t>(s)]);
  }
}

Affine affineOf(const dsr& header) {
  const Orientation o = orientationOf(header);
  Affine a;
  for (int s = 0; s < 3; ++s) {
    const float given = header.dime.pixdim[s + 1];
    const double size = std::isfinite(given) && given != 0 ? std::fabs(double{given}) : 1.0;
    const int dim = std::max<int>(header.dime.dim[s + 1], 1);
    const double origin = o.origin ? (*o.origin)[static_cast<std::size_t>(s)] : (dim + 1) / 2.0;
    const Direction d = kCodeAxes[o.code][s];
    a.m[d.world][s] = d.sense * size;
    a.m[d.world][3] = -d.sense * size * (origin - 1);
  }
  return a;
}

const char* axesName(int code) {
  return code >= 0 && code < kOrientCodes ? kCodeNames[code] : "LAS";
}

}  // namespace kestio
