// Frame times and half-lives, as a set holds them.
#include "timing.hpp"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

namespace kestio {

// Turns seconds given as doubles into the whole 32-bit milliseconds a set keeps, and answers input
// that breaks the set's rules with a text saying why. frameTimesOf compares the counts, converts
// both lists, and only then checks lengths and order, so those two rules apply to the rounded
// numbers. An empty optional from wholeMilliseconds means the value does not fit, while from the
// checking functions it means the input passed. No state is kept between calls.
std::optional<int> wholeMilliseconds(double seconds) {
  const double ms = std::nearbyint(seconds * 1000.0);
  // The range is tested on the double, because casting a value that int cannot hold is undefined:
  // 2147483.647 s fits, 2147483.648 s does not.
  if (!(ms >= INT32_MIN && ms <= INT32_MAX)) return std::nullopt;  // NaN fails too
  return static_cast<int>(ms);
}

std::string secondsText(double value) {
  char text[64];
  // A number that came from a float (a NIfTI header's) is written as that float's shortest.
  const auto asFloat = static_cast<float>(value);
  // 0.1F widened to double is 0.10000000149011612; it takes the float branch and is written as
  // 0.1.
  const bool isFloat = std::fabs(value) <= FLT_MAX && static_cast<double>(asFloat) == value;
  // Fixed notation in this range alone keeps the text well inside the 64 characters; 1e300 written
  // that way would need 301.
  const bool plain = value == 0 || (std::fabs(value) >= 1e-5 && std::fabs(value) < 1e15);
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto end = isFloat ? std::to_chars(text, text + sizeof text, asFloat, format).ptr
                           : std::to_chars(text, text + sizeof text, value, format).ptr;
  return {text, end};
}

namespace {

std::string item(const std::string& list, std::size_t i) {
  return list + "[" + std::to_string(i) + "]";
}

std::optional<std::string> inMilliseconds(const std::vector<double>& seconds,
                                          const std::string& name, std::vector<int>& out) {
  out.clear();
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const auto ms = wholeMilliseconds(seconds[i]);
    if (!ms) {
      return item(name, i) + " is not a number of seconds that whole milliseconds in 32 bits " +
             "hold (" + secondsText(seconds[i]) + ")";
    }
    out.push_back(*ms);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> frameTimesOf(const GivenTiming& given, int frames,
                                        std::vector<int>& starts, std::vector<int>& durations) {
  if (given.starts.size() != given.durations.size()) {
    return std::to_string(given.starts.size()) + " " + given.startsName + " but " +
           std::to_string(given.durations.size()) + " " + given.durationsName;
  }
  if (frames >= 0 && given.starts.size() != static_cast<std::size_t>(frames)) {
    const auto counted = [](std::size_t n) {
      return std::to_string(n) + (n == 1 ? " frame" : " frames");
    };
    return given.startsName + " gives " + counted(given.starts.size()) + ", but the set has " +
           counted(static_cast<std::size_t>(frames));
  }
  // Both outputs are filled before the rules below are checked, so after a refusal they may hold
  // values that must not be used.
  if (auto why = inMilliseconds(given.starts, given.startsName, starts)) return why;
  if (auto why = inMilliseconds(given.durations, given.durationsName, durations)) return why;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // 0.0004 s is positive as given but rounds to 0 ms, so it is refused here.
    if (durations[i] <= 0) {
      return item(given.durationsName, i) + " is " + secondsText(given.durations[i]) + " s, " +
             (durations[i] == 0 ? "0 ms once rounded" : "not positive") +
             ": a frame lasts at least 1 ms";
    }
    // Only the order of the starts is compared: equal starts, gaps and overlapping frames pass.
    if (i > 0 && starts[i] < starts[i - 1]) {
      return item(given.startsName, i) + " is " + secondsText(given.starts[i]) + " s, before " +
             item(given.startsName, i - 1) + " (" + secondsText(given.starts[i - 1]) +
             " s): frames must not go back in time";
    }
  }
  return std::nullopt;
}

std::optional<std::string> halfLifeFault(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > FLT_MAX) {
    return "is not a number of seconds a float holds";
  }
  // 1e-50 is above zero as a double but becomes 0 as a float, so both forms are tested; the check
  // above keeps the cast in range.
  if (!(seconds > 0) || static_cast<float>(seconds) == 0.0F) {
    return "is " + secondsText(seconds) + " s: a half-life is positive";
  }
  return std::nullopt;
}

}  // namespace kestio
