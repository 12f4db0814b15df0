// The lazy array proxy's part of the extension: calibration of memory-mapped stored values.
#pragma once

#include <pybind11/pybind11.h>

namespace kestio {

// Adds calibrate() to the module.
void bindDataobj(pybind11::module_& m);

}  // namespace kestio
