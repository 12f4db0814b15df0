// What a set's info record states, read one way for the tool and the package.
#pragma once

#include "kestIO.h"

#include <optional>

namespace kestio {

// The decay section of the info file: absent (nothing) unless the set states one, whatever
// numbers the record holds meanwhile.
struct Decay {
  float halfLife;  // s
  float decay;
};
std::optional<Decay> decayOf(S_DATA* sd);

// A factor or offset as the info file gives it back: the float the library holds, written
// with six significant digits ("%1.5e", in the C locale's form) and read as a float.
float asKept(double value);

}  // namespace kestio
