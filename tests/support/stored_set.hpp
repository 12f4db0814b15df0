// A complete file set on disk, as a writer would have left it: the header, the info file of a
// filled record and the stored values, in the host's byte order or in the other one.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace kest::test {

// The stored values of every plane, plane after plane; `foreign` writes each one byte-swapped.
inline void writeStoredSet(const std::string& base, dsr header, S_DATA* sd,
                           const std::vector<std::int16_t>& stored, bool foreign = false) {
  std::vector<unsigned char> bytes(stored.size() * 2);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(stored[i]);
    std::memcpy(&bytes[2 * i], &value, 2);
    if (foreign) std::swap(bytes[2 * i], bytes[2 * i + 1]);
  }
  const File img(std::fopen((base + ".kimg").c_str(), "wb"));
  const File hdr(std::fopen((base + ".khdr").c_str(), "wb"));
  const File info(std::fopen((base + ".kinfo").c_str(), "wb"));
  ASSERT_TRUE(img && hdr && info);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), img.get()), bytes.size());
  ASSERT_EQ(XdrWrite(&header, hdr.get()), 1);
  (void)SWAllKinfo(sd, info.get());
}

}  // namespace kest::test
