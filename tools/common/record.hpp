// What a set's info record states, read one way for the tool and the package.
#pragma once

#include "kestIO.h"

#include <optional>
#include <string>

namespace kestio {

// The decay section of the info file: absent (nothing) unless the set states one, whatever
// numbers the record holds meanwhile.
struct Decay {
  float halfLife;  // s
  float decay;
};
std::optional<Decay> decayOf(S_DATA* sd);

// Why the planes a header describes can't be read (counts not positive, not 16-bit pixels),
// or nothing when they can.
std::optional<std::string> unreadableLayout(const dsr& header);

// A factor or offset as the info file gives it back: the float the library holds, written
// with six significant digits ("%1.5e", in the C locale's form) and read as a float.
float asKept(double value);

}  // namespace kestio
