// The layout of an array in a set by the affine that places it, as from-nifti lays out a
// NIfTI image: the same reorient() of the shared layer.
#include "placement.hpp"

#include <pybind11/stl.h>

#include <array>

#include "common/orientation.hpp"

namespace py = pybind11;

namespace kestio {
namespace {

// For an array whose voxel (x, y, plane) `rows` (an affine's top three rows) places, of sizes
// `dims` (x, y, planes): the set's orientation code and origin, its voxel sizes, and for each
// stored axis (x, y, planes) the array's axis it runs along (0 x, 1 y, 2 planes) and whether
// from its far end; the rotation dropped to reach an axis-aligned orientation, in degrees.
py::dict placementFor(const std::array<std::array<double, 4>, 3>& rows,
                      const std::array<int, 3>& dims) {
  Affine affine;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) affine.m[r][c] = rows[r][c];
  }
  const auto placed = reorient(affine, dims);
  if (!placed) throw py::value_error("the affine places no volume (a voxel axis of length 0)");
  py::dict out;
  out["code"] = placed->code;
  out["origin"] = placed->origin;
  out["voxel"] = placed->voxel;
  out["source"] = placed->source;
  out["reversed"] = placed->reversed;
  out["dropped_degrees"] = placed->droppedDegrees;
  return out;
}

}  // namespace

void registerPlacement(py::module_& m) {
  m.def("placement_for", &placementFor, py::arg("rows"), py::arg("dims"));
}

}  // namespace kestio
