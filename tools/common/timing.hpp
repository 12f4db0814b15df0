// The rules of a set's frame times and half-life, one place for every input that gives them:
// a sidecar, a --meta object, a NIfTI header's pixdim[4], the Python package.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestio {

// A number of seconds as whole milliseconds, when the set's 32-bit field holds it (NaN and
// the infinities never).
std::optional<int> wholeMilliseconds(double seconds);

// Frame times as an input gives them, in seconds, and the names it gives them under
// (FrameTimesStart and FrameDuration in a sidecar).
struct GivenTiming {
  std::vector<double> starts, durations;
  std::string startsName = "FrameTimesStart";
  std::string durationsName = "FrameDuration";
};

// The frame times a set keeps and kestio check accepts, in milliseconds, or why not: as many
// starts as durations, each in the 32-bit field, each frame lasting at least 1 ms once
// rounded, none starting before the one before it. `frames`, when not negative, is the count
// the set has.
std::optional<std::string> frameTimesOf(const GivenTiming& given, int frames,
                                        std::vector<int>& starts, std::vector<int>& durations);

// Why a half-life of `seconds` cannot be a set's: not finite, not positive, or beyond a float.
std::optional<std::string> halfLifeFault(double seconds);

// The shortest text that reads back as `value` ("0.0004", "1e+300").
std::string secondsText(double value);

}  // namespace kestio
