// Helpers without GoogleTest, shared by the tests and the fuzz targets: the process's open
// descriptors and the header the library writes.
#pragma once

#include "kestIO.h"

#include <filesystem>
#include <system_error>

namespace kest::test {

// Descriptors the process holds: a stream left open by a failing call shows up here.
inline int openDescriptors() {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// A header as the library's writer lays it out, for the given counts.
inline dsr headerFor(short dimX, short dimY, short planes, short frames) {
  dsr header{};
  header.hk.sizeof_hdr = 348;
  header.hk.db_name[0] = ' ';
  header.hk.extents = 65384;
  header.hk.regular = 'r';
  header.dime.dim[0] = 4;
  header.dime.dim[1] = dimX;
  header.dime.dim[2] = dimY;
  header.dime.dim[3] = planes;
  header.dime.dim[4] = frames;
  header.dime.bitpix = 16;
  header.dime.verified = static_cast<float>(machine());
  return header;
}

}  // namespace kest::test
