// unheld: a set read back right after it was written, before it replaces anything. A float
// plane is stored on a 16-bit scale whose factor is a float: values near float32's largest
// can read back as an infinity, and values below its normal range as 0. Only the extremes
// of each plane need looking at: the stored value is a non-decreasing function of the value.
#include "kestIO.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/handle.hpp"
#include "dataobj.hpp"

namespace kestio {
namespace {

// A float as the shortest text that reads back as it, whatever the caller's locale.
std::string shortest(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return {text, written.ptr};
}

struct Span {
  float min, max;
};

Span spanOf(const float* values, std::int64_t count) {
  const auto [low, high] = std::minmax_element(values, values + count);
  return {*low, *high};
}

// Whether `back` stands for `value` within the steps of a plane whose largest magnitude is
// `largest`: one step of the scale for the truncation, two for the margin, and the info file's
// six significant digits of the factor.
bool near(double back, double value, double largest) {
  return std::isfinite(back) && std::fabs(back - value) <= 2.0 * largest / 32767.0 + 1e-5 * largest;
}

std::string planeOf(int p, int f) {
  return "plane " + std::to_string(p) + " of frame " + std::to_string(f) + ": ";
}

}  // namespace

std::optional<std::string> unheld(const std::string& image, const float* values) {
  const Handle kp = openForReading(image, KESTim_INT16_STORED);
  if (!kp) return "the set just written cannot be read back";
  S_DATA* sd = kp->sdata;
  const auto& dim = kp->ana_db->dime.dim;
  const std::int64_t count = std::int64_t{dim[1]} * dim[2];
  for (int f = 0; f < sd->frames; ++f) {
    for (int p = 0; p < sd->planes; ++p) {
      const double factor = GetCalib(sd, p, f);
      const double offset = GetOffset(sd, p, f);
      const std::int16_t stored[2] = {static_cast<std::int16_t>(GetMinPl(sd, p, f)),
                                      static_cast<std::int16_t>(GetMaxPl(sd, p, f))};
      const float back[2] = {calibrated(stored[0], factor, offset),
                             calibrated(stored[1], factor, offset)};
      if (values == nullptr) {
        for (int k = 0; k < 2; ++k) {
          if (!std::isfinite(back[k])) {
            return planeOf(p, f) + "the stored value " + std::to_string(stored[k]) +
                   " would read back as " + shortest(back[k]);
          }
        }
        continue;
      }
      const Span span = spanOf(values + (std::int64_t{f} * sd->planes + p) * count, count);
      const double largest = std::max(std::fabs(span.min), std::fabs(span.max));
      const float extreme[2] = {span.min, span.max};
      for (int k = 0; k < 2; ++k) {
        if (!near(back[k], extreme[k], largest)) {
          return planeOf(p, f) + "the value " + shortest(extreme[k]) + " would read back as " +
                 shortest(back[k]);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestio
