// The lazy array proxy's part of the extension: calibration of memory-mapped stored values,
// and the check that a set just written gives its values back.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestio {

// A stored value as the library's float read delivers it: offset + factor x stored in double
// (the product of a float and a 16-bit value is exact there), rounded once to float.
inline float calibrated(std::int16_t stored, double factor, double offset) noexcept {
  return static_cast<float>(offset + factor * static_cast<double>(stored));
}

// Adds calibrate() to the module.
void bindDataobj(pybind11::module_& m);

// Why the set just written at `image` (not yet in place) would not give back what it was
// written from: the first plane whose recorded extreme stored values read back as an infinity
// or, for float values (`values`, (frames, planes, y, x); null for stored ones), further from
// the plane's extreme values than its 16-bit steps. Nothing when every plane holds.
std::optional<std::string> unheld(const std::string& image, const float* values);

}  // namespace kestio
