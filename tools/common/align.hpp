// Two volumes combined voxel by voxel (a mask or an atlas on a set, an overlay in a viewer) are
// combined in world space: the overlay's voxels are found through both affines. Where the grids
// coincide up to the order and the sense of the axes, the overlay is reordered exactly; where
// they do not (other voxel sizes, a shift of no whole number of voxels, a rotation), it is
// refused with how far apart they lie, unless nearest-neighbour resampling is asked for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orientation.hpp"

namespace kestio {

// A volume's voxels in the world: the sizes of its three axes (x fastest in memory) and the
// affine that places voxel centres in mm (RAS+).
struct Grid {
  Affine affine;
  std::array<int, 3> dims{1, 1, 1};
};

enum class Resample { None, Nearest };

// How the overlay's voxels lie on the set's grid.
struct Alignment {
  bool exact = false;         // the grids coincide up to axis order and sense
  std::array<int, 3> axis{};  // exact: the overlay axis that runs along each set axis
  std::array<bool, 3> reversed{};
  Affine toOverlay;  // set voxel (i, j, k) to overlay voxel coordinates
  std::array<int, 3> setDims{}, overlayDims{};

  // The overlay's index (x fastest) of the voxel at set voxel (i, j, k), or -1 where that lies
  // outside the overlay: the exact one, or the nearest voxel centre.
  std::int64_t source(int i, int j, int k) const;
};

// How far the overlay's grid lies from the set's, along the axes matched to each other.
struct GridDifference {
  double voxelMm = 0;  // the largest difference of voxel sizes
  double degrees = 0;  // the rotation between the two sets of axes
  double shiftMm = 0;  // how far the overlay's grid is shifted from where it would coincide
  double shiftVoxels = 0;
  bool sameShape = true;  // the same sizes up to axis order
};
GridDifference differenceOf(const Grid& set, const Grid& overlay);

// The overlay `name` aligned on the set `setName`'s grid, or the one-line reason it is not:
// an affine that places no volume, grids that do not coincide (by how much, in mm and
// degrees) without Resample::Nearest.
std::optional<std::string> align(const Grid& set, const Grid& overlay, Resample resample,
                                 const std::string& name, const std::string& setName,
                                 Alignment& out);

// The overlay's values (its own order, x fastest) on the set's grid (x fastest), `outside`
// where a set voxel lies outside the overlay; the overlay itself when it is in the set's order.
template <typename T>
std::vector<T> onSetGrid(const Alignment& a, std::vector<T> overlay, T outside) {
  if (a.exact && a.axis == std::array<int, 3>{0, 1, 2} && !a.reversed[0] && !a.reversed[1] &&
      !a.reversed[2]) {
    return overlay;  // stored in the set's own order
  }
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(a.setDims[0]) * static_cast<std::size_t>(a.setDims[1]) *
              static_cast<std::size_t>(a.setDims[2]));
  for (int k = 0; k < a.setDims[2]; ++k) {
    for (int j = 0; j < a.setDims[1]; ++j) {
      if (a.exact) {  // a row of the set is a line of the overlay, walked by a stride
        const std::int64_t first = a.source(0, j, k);
        const std::int64_t stride = a.setDims[0] > 1 ? a.source(1, j, k) - first : 0;
        for (int i = 0; i < a.setDims[0]; ++i) {
          out.push_back(overlay[static_cast<std::size_t>(first + stride * i)]);
        }
        continue;
      }
      for (int i = 0; i < a.setDims[0]; ++i) {
        const std::int64_t s = a.source(i, j, k);
        out.push_back(s < 0 ? outside : overlay[static_cast<std::size_t>(s)]);
      }
    }
  }
  return out;
}

}  // namespace kestio
