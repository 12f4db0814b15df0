// Reading the info record's sections.
#include "record.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestio {

std::optional<Decay> decayOf(S_DATA* sd) {
  if (sd->iso_flag == 0) return std::nullopt;
  return Decay{GetIsoHalf(sd), GetIsoDecay(sd)};
}

float asKept(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) > FLT_MAX)
    return std::copysign(std::numeric_limits<float>::infinity(),
                         static_cast<float>(value > 0 ? 1 : -1));
  char text[32];
  const auto held = static_cast<double>(static_cast<float>(value));
  const auto end = std::to_chars(text, text + sizeof text, held, std::chars_format::scientific, 5);
  float kept = 0;
  // Beyond the largest float once rounded to six digits: the library reads it as it can.
  if (std::from_chars(text, end.ptr, kept).ec != std::errc{}) return static_cast<float>(held);
  return kept;
}

}  // namespace kestio
