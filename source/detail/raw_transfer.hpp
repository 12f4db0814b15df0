// The raw transfer of stored values from the image file, for the plane reader's slices.
#pragma once

#include "kestIO.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kest::detail {

// count stored values at the stream's position, as PuRead leaves them in a zero-filled
// buffer: what the stream held, zeros past its end, the byte order corrected as the header
// says over the whole extent. Gives the number of whole values read.
std::size_t readValues(std::int16_t* buf, std::size_t count, std::FILE* fp,
                       const dsr* header) noexcept;

}  // namespace kest::detail
