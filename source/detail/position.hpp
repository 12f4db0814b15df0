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

// The state of a stream that fixes where it stands: its flags, its buffer's pointers and the
// descriptor's offset as the stream last knew it. ftello computes the position from these and
// nothing else, so while they are unchanged the position is too.
struct StreamState {
  int flags = 0;
  const char* readPtr = nullptr;
  const char* readEnd = nullptr;
  const char* writeBase = nullptr;
  const char* writePtr = nullptr;
  const char* saveBase = nullptr;
  const char* saveEnd = nullptr;
  long long offset = -1;
};

inline bool sameState(const StreamState& a, const StreamState& b) noexcept {
  return a.flags == b.flags && a.readPtr == b.readPtr && a.readEnd == b.readEnd &&
         a.writeBase == b.writeBase && a.writePtr == b.writePtr && a.saveBase == b.saveBase &&
         a.saveEnd == b.saveEnd && a.offset == b.offset;
}

#if defined(__GLIBC__)
inline StreamState stateOf(const std::FILE* fp) noexcept {
  return {fp->_flags,        fp->_IO_read_ptr,  fp->_IO_read_end, fp->_IO_write_base,
          fp->_IO_write_ptr, fp->_IO_save_base, fp->_IO_save_end, fp->_offset};
}
#endif

// Where the library's last plane transfer on this thread left a stream, with the stream's state
// then. For many small planes, asking ftello each time was a tenth of a plane's read.
struct Transfer {
  StreamState state;
  off_t end = -1;
};
inline thread_local Transfer lastTransfer;

// After a whole plane moved through the stream: it stands at `end`.
inline void transferred(std::FILE* fp, off_t end) noexcept {
#if defined(__GLIBC__)
  lastTransfer = {stateOf(fp), end};
  if (lastTransfer.state.offset < 0) lastTransfer.end = -1;  // ftello would ask the kernel
#else
  (void)fp;
  (void)end;
#endif
}

// True when the image stream stands at `place` by its own account: where the last transfer left
// it when nothing has touched it since, else as ftello gives it. ftello asks the kernel nothing
// once the stream has been positioned, and it counts whatever the caller did through the stream
// between two calls. Left to a seek: the image's first plane (a stream never positioned would
// ask the kernel at every call), a stream open for reading and for writing (switching from one
// to the other needs a seek), and one at its end or in error.
inline bool standsAt(std::FILE* fp, off_t place) noexcept {
  if (place == 0 || (__freadable(fp) != 0 && __fwritable(fp) != 0)) return false;
  if (feof_unlocked(fp) != 0 || ferror_unlocked(fp) != 0) return false;
#if defined(__GLIBC__)
  if (lastTransfer.end >= 0 && sameState(lastTransfer.state, stateOf(fp))) {
    return lastTransfer.end == place;
  }
#endif
  return ftello(fp) == place;
}

// The image stream at `place`, seeking only when it does not stand there; false when the seek
// fails.
inline bool positionAt(std::FILE* fp, off_t place) noexcept {
  return standsAt(fp, place) || fseeko(fp, place, SEEK_SET) == 0;
}

}  // namespace kest::detail
