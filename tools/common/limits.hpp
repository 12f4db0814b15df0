// What a file set can hold, as the library's format fixes it: one place for the numbers that
// the tool and the Python package check their inputs against.
#pragma once

#include <cstdint>

namespace kestio {

// Each of x, y, planes and frames is a 16-bit signed field of the header.
constexpr int kLargestDimension = 32767;
// The device name is one line of the info file, read into a 128-byte field with its NUL.
constexpr int kDeviceBytes = 127;
// The stored values of every plane.
constexpr int kStoredMin = INT16_MIN;
constexpr int kStoredMax = INT16_MAX;

// The calibration unit codes of the info file (its "#Calibration" line).
constexpr int kNoCalibration = 0;   // stored values are the values: factor 1, offset 0
constexpr int kUnitNotStated = 1;   // calibrated, in a unit the set does not name
constexpr int kNanocuriePerMl = 2;  // nCi/ml
constexpr int kBecquerelPerMl = 3;  // Bq/cc
constexpr int kLargestUnitCode = kBecquerelPerMl;

}  // namespace kestio
