// Test helpers for whole file sets: open parameters, descriptor counts, hand-made sets on disk.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace kest::test {

// A handle closed at the end of the test, whatever its assertions did.
struct HandleCloser {
  void operator()(KEST* kp) const noexcept { (void)KestClose(kp); }
};
using Handle = std::unique_ptr<KEST, HandleCloser>;

// An open-parameter record filled by hand, so that tests reach values KestConsigne refuses.
inline KEST_CONS record(const char* mode, int dimX, int dimY, int planes, int frames,
                        int type = KESTim_FLOAT32) {
  KEST_CONS cons{};
  std::strncpy(cons.mode, mode, sizeof cons.mode - 1);
  cons.dim_x = dimX;
  cons.dim_y = dimY;
  cons.planes = planes;
  cons.frames = frames;
  cons.vox_x = cons.vox_y = cons.vox_z = 1.0F;
  cons.type = type;
  return cons;
}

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

// The names of the entries of a directory.
inline std::set<std::string> entriesOf(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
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

// Writes base.khdr from the header and base.kinfo from a fresh record of the given counts,
// and an empty base.kimg.
inline void writeFileSet(const std::string& base, dsr header, int infoPlanes, int infoFrames) {
  const File img(std::fopen((base + ".kimg").c_str(), "wb"));
  const File hdr(std::fopen((base + ".khdr").c_str(), "wb"));
  const File info(std::fopen((base + ".kinfo").c_str(), "wb"));
  ASSERT_TRUE(img && hdr && info);
  ASSERT_EQ(XdrWrite(&header, hdr.get()), 1);
  S_DATA* sd = nullptr;
  ASSERT_EQ(SDataMalloc(infoPlanes, infoFrames, &sd), 0);
  (void)SWAllKinfo(sd, info.get());
  std::free(sd);
}

}  // namespace kest::test
