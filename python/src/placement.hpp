// Where save lays out the caller's voxels: the shared layer's reorientation, for an affine
// that places them in any axis-aligned way (nibabel's RAS one among them).
#pragma once

#include <pybind11/pybind11.h>

namespace kestio {

// placement_for(rows, dims), for kestio.save.
void registerPlacement(pybind11::module_& m);

}  // namespace kestio
