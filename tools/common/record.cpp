// Reading the info record's sections.
#include "record.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestio {

// Interprets a set's record for callers: the decay section counts only when its flag is set, a
// header is refused for non-positive counts or pixels not 16 bits wide, and numbers are rounded as
// the info file's text rounds them.
std::optional<Decay> decayOf(S_DATA* sd) {
  if (sd->iso_flag == 0) return std::nullopt;
  return Decay{GetIsoHalf(sd), GetIsoDecay(sd)};
}

std::optional<std::string> unreadableLayout(const dsr& header) {
  const auto& dime = header.dime;
  if (dime.dim[1] <= 0 || dime.dim[2] <= 0 || dime.dim[3] <= 0 || dime.dim[4] <= 0) {
    return "the header gives no planes to read (" + std::to_string(dime.dim[1]) + " x " +
           std::to_string(dime.dim[2]) + " pixels, " + std::to_string(dime.dim[3]) + " planes, " +
           std::to_string(dime.dim[4]) + " frames)";
  }
  if (dime.bitpix != 16) {
    return "the header gives " + std::to_string(dime.bitpix) + "-bit pixels, not 16-bit ones";
  }
  return std::nullopt;
}

// NaN and values beyond the float range are settled first, because converting such a double to
// float is undefined.
float asKept(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) > FLT_MAX)
    return std::copysign(std::numeric_limits<float>::infinity(),
                         static_cast<float>(value > 0 ? 1 : -1));
  char text[32];
  // Narrowing comes before printing, as in the file: 0.123456789 prints as 1.23457e-01 and reads
  // back as 0.123457.
  const auto held = static_cast<double>(static_cast<float>(value));
  const auto end = std::to_chars(text, text + sizeof text, held, std::chars_format::scientific, 5);
  float kept = 0;
  // Beyond the largest float once rounded to six digits: the library reads it as it can.
  if (std::from_chars(text, end.ptr, kept).ec != std::errc{}) return static_cast<float>(held);
  return kept;
}

}  // namespace kestio
