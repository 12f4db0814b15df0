// Where the image stream stands, for the plane writer and reader: a plane that begins where
// the stream already stands needs no seek, and a large plane's slices reach the kernel whole.
#pragma once

#include "kestIO.h"

#include <stdio_ext.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace kest::detail {

// A plane smaller than this goes through the stream's buffer (a block of the file system, 4 KiB
// or more); a larger write goes past it to the kernel, whole, when the buffer holds nothing.
inline constexpr std::size_t kBufferedBelow = 4096;

// True when the image stream stands at `place` by its own account. ftello asks the kernel
// nothing once the stream has been positioned, and it counts whatever the caller did through
// the stream between two calls. Left to a seek: the image's first plane (a stream never
// positioned would ask the kernel at every call), a stream open for reading and for writing
// (switching from one to the other needs a seek), and one at its end or in error.
inline bool standsAt(std::FILE* fp, off_t place) noexcept {
  if (place == 0 || (__freadable(fp) != 0 && __fwritable(fp) != 0)) return false;
  return std::feof(fp) == 0 && std::ferror(fp) == 0 && ftello(fp) == place;
}

// The image stream at `place`, seeking only when it does not stand there; false when the seek
// fails.
inline bool positionAt(std::FILE* fp, off_t place) noexcept {
  return standsAt(fp, place) || fseeko(fp, place, SEEK_SET) == 0;
}

}  // namespace kest::detail
