// World-space alignment of an overlay (a mask, an atlas) on a set's voxel grid.
#include "align.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace kestio {
namespace {

// Below these the grids are taken to coincide: a NIfTI sform holds floats, whose rounding of
// a position a metre from the origin is some 1e-4 mm, far below a thousandth of a voxel.
constexpr double kVoxelTolerance = 1e-3;  // voxels, at every corner of the set's grid
constexpr double kMmShown = 1e-4;
constexpr double kDegreesShown = 1e-3;

double columnNorm(const Affine& a, int j) { return std::hypot(a.m[0][j], a.m[1][j], a.m[2][j]); }

// The inverse of an affine, when its linear part is invertible.
std::optional<Affine> inverse(const Affine& a) {
  const auto& m = a.m;
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  if (!std::isfinite(det) || det == 0) return std::nullopt;
  Affine inv;
  const double adj[3][3] = {
      {c00, m[0][2] * m[2][1] - m[0][1] * m[2][2], m[0][1] * m[1][2] - m[0][2] * m[1][1]},
      {c01, m[0][0] * m[2][2] - m[0][2] * m[2][0], m[0][2] * m[1][0] - m[0][0] * m[1][2]},
      {c02, m[0][1] * m[2][0] - m[0][0] * m[2][1], m[0][0] * m[1][1] - m[0][1] * m[1][0]}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) inv.m[r][c] = adj[r][c] / det;
  }
  for (int r = 0; r < 3; ++r) {
    inv.m[r][3] = -(inv.m[r][0] * m[0][3] + inv.m[r][1] * m[1][3] + inv.m[r][2] * m[2][3]);
  }
  return inv;
}

// a after b.
Affine compose(const Affine& a, const Affine& b) {
  Affine out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      double v = c == 3 ? a.m[r][3] : 0.0;
      for (int k = 0; k < 3; ++k) v += a.m[r][k] * b.m[k][c];
      out.m[r][c] = v;
    }
  }
  return out;
}

// The overlay axis, and its sense, nearest in direction to each set axis: of the six
// permutations, the one whose axes lie closest.
struct Match {
  std::array<int, 3> axis{0, 1, 2};
  std::array<int, 3> sense{1, 1, 1};
  double trace = 3;  // of the rotation between the matched axes
};

Match nearestMatch(const Grid& set, const Grid& overlay) {
  double cosine[3][3];  // [overlay axis][set axis]
  for (int a = 0; a < 3; ++a) {
    for (int s = 0; s < 3; ++s) {
      double dot = 0;
      for (int r = 0; r < 3; ++r) dot += overlay.affine.m[r][a] * set.affine.m[r][s];
      cosine[a][s] = dot / (columnNorm(overlay.affine, a) * columnNorm(set.affine, s));
    }
  }
  static constexpr std::array<std::array<int, 3>, 6> kPermutations{
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  Match best;
  double bestFit = -1;
  for (const auto& p : kPermutations) {
    const double fit =
        std::fabs(cosine[p[0]][0]) + std::fabs(cosine[p[1]][1]) + std::fabs(cosine[p[2]][2]);
    if (fit <= bestFit) continue;
    bestFit = fit;
    best.axis = p;
    best.trace = fit;
    for (int s = 0; s < 3; ++s) best.sense[s] = cosine[p[s]][s] < 0 ? -1 : 1;
  }
  return best;
}

// Where set voxel `c` would lie in the overlay were the grids to coincide under `m`.
std::array<double, 3> expected(const Match& m, const std::array<int, 3>& overlayDims,
                               const std::array<double, 3>& c) {
  std::array<double, 3> out{};
  for (int s = 0; s < 3; ++s) {
    const int a = m.axis[s];
    out[a] = m.sense[s] > 0 ? c[s] : overlayDims[a] - 1 - c[s];
  }
  return out;
}

std::array<double, 3> apply(const Affine& a, const std::array<double, 3>& c) {
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r)
    out[r] = a.m[r][0] * c[0] + a.m[r][1] * c[1] + a.m[r][2] * c[2] + a.m[r][3];
  return out;
}

// The farthest a corner of the set's grid maps from where it would map were the grids to
// coincide, in overlay voxels.
double cornerDeviation(const Grid& set, const Grid& overlay, const Match& m, const Affine& to) {
  double worst = 0;
  for (int corner = 0; corner < 8; ++corner) {
    std::array<double, 3> c{};
    for (int s = 0; s < 3; ++s) c[s] = (corner >> s & 1) != 0 ? set.dims[s] - 1 : 0;
    const auto got = apply(to, c);
    const auto want = expected(m, overlay.dims, c);
    for (int a = 0; a < 3; ++a) worst = std::max(worst, std::fabs(got[a] - want[a]));
  }
  return worst;
}

std::string number(double v) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

std::string sizesText(const Grid& g, const char* unit) {
  std::string out;
  for (int j = 0; j < 3; ++j) {
    out += (j == 0 ? "" : " x ") +
           (unit != nullptr ? number(columnNorm(g.affine, j)) : std::to_string(g.dims[j]));
  }
  return unit != nullptr ? out + " " + unit : out;
}

// What differs between the grids, as "voxels of ...; turned by ...; shifted by ...".
std::string differenceText(const Grid& set, const Grid& overlay, const GridDifference& d,
                           double deviation) {
  std::vector<std::string> parts;
  if (!d.sameShape) {
    parts.push_back(sizesText(overlay, nullptr) + " voxels, not the set's " +
                    sizesText(set, nullptr) + " in any axis order");
  }
  if (d.voxelMm > kMmShown) {
    parts.push_back("voxels of " + sizesText(overlay, "mm") + ", not the set's " +
                    sizesText(set, "mm") + " (up to " + number(d.voxelMm) + " mm apart)");
  }
  if (d.degrees > kDegreesShown)
    parts.push_back("axes turned by " + number(d.degrees) + " degrees");
  if (d.shiftMm > kMmShown) {
    const bool sameVoxels = d.voxelMm <= kMmShown && d.degrees <= kDegreesShown;
    parts.push_back("centres " + number(d.shiftMm) + " mm apart" +
                    (sameVoxels ? " (" + number(d.shiftVoxels) + " voxels)" : ""));
  }
  if (parts.empty()) parts.push_back("up to " + number(deviation) + " voxels off at its corners");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

std::int64_t Alignment::source(int i, int j, int k) const {
  const std::array<double, 3> c{double(i), double(j), double(k)};
  std::array<std::int64_t, 3> at{};
  if (exact) {
    for (int s = 0; s < 3; ++s) {
      const int a = axis[s];
      at[a] = reversed[s] ? overlayDims[a] - 1 - static_cast<int>(c[s]) : static_cast<int>(c[s]);
    }
  } else {
    const auto x = apply(toOverlay, c);
    for (int a = 0; a < 3; ++a) {
      if (!(x[a] >= -0.5 && x[a] < overlayDims[a] - 0.5)) return -1;  // NaN too
      at[a] = static_cast<std::int64_t>(std::floor(x[a] + 0.5));
    }
  }
  return (at[2] * overlayDims[1] + at[1]) * overlayDims[0] + at[0];
}

GridDifference differenceOf(const Grid& set, const Grid& overlay) {
  GridDifference d;
  const Match m = nearestMatch(set, overlay);
  for (int s = 0; s < 3; ++s) {
    const int a = m.axis[s];
    d.voxelMm =
        std::max(d.voxelMm, std::fabs(columnNorm(set.affine, s) - columnNorm(overlay.affine, a)));
    d.sameShape = d.sameShape && overlay.dims[a] == set.dims[s];
  }
  d.degrees = std::acos(std::clamp((m.trace - 1) / 2, -1.0, 1.0)) * 180.0 / std::numbers::pi;
  // The shift: how far apart the centres of the two volumes lie.
  const auto centre = [](const Grid& g) {
    return apply(g.affine, {(g.dims[0] - 1) / 2.0, (g.dims[1] - 1) / 2.0, (g.dims[2] - 1) / 2.0});
  };
  const auto cs = centre(set);
  const auto co = centre(overlay);
  d.shiftMm = std::hypot(cs[0] - co[0], cs[1] - co[1], cs[2] - co[2]);
  if (const auto inv = inverse(overlay.affine)) {
    std::array<double, 3> voxels{};
    for (int a = 0; a < 3; ++a) {
      for (int r = 0; r < 3; ++r) voxels[a] += inv->m[a][r] * (cs[r] - co[r]);
    }
    d.shiftVoxels = std::hypot(voxels[0], voxels[1], voxels[2]);
  }
  return d;
}

std::optional<std::string> align(const Grid& set, const Grid& overlay, Resample resample,
                                 const std::string& name, const std::string& setName,
                                 Alignment& out) {
  const auto inv = inverse(overlay.affine);
  if (!inv || !inverse(set.affine)) return name + ": its affine places no volume";
  out = Alignment{};
  out.setDims = set.dims;
  out.overlayDims = overlay.dims;
  out.toOverlay = compose(*inv, set.affine);
  const Match m = nearestMatch(set, overlay);
  const GridDifference d = differenceOf(set, overlay);
  const double deviation = cornerDeviation(set, overlay, m, out.toOverlay);
  if (d.sameShape && deviation <= kVoxelTolerance) {
    out.exact = true;
    out.axis = m.axis;
    for (int s = 0; s < 3; ++s) out.reversed[s] = m.sense[s] < 0;
    return std::nullopt;
  }
  if (resample == Resample::Nearest) return std::nullopt;
  return name + " does not lie on the voxel grid of " + setName + ": " +
         differenceText(set, overlay, d, deviation) +
         " (--resample nearest takes the nearest voxel)";
}

}  // namespace kestio
