// Handles for the plane reader: the image file holds the given stored values, in the host's
// byte order or in the other one, and the records are as a read-open would leave them.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/handle.hpp"

namespace kest::test {

class ReadHandleTest : public HandleTest {
 protected:
  // `stored` is the whole image, plane after plane; `foreign` swaps the bytes of every value
  // and raises the swap flag, as for a file set from a host of the other byte order. Every
  // plane starts at factor 1 and offset 0, the common scale at 1.
  KEST* readHandle(const HandleShape& layout, const std::vector<std::int16_t>& stored,
                   bool foreign = false) {
    std::string bytes(stored.size() * 2, '\0');
    std::memcpy(bytes.data(), stored.data(), bytes.size());
    if (foreign) {
      for (std::size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    }
    KEST* kp = nullptr;
    if (layout.mode[0] == 'r') {
      writeFile("image.kimg", bytes);
      kp = makeHandle(layout);
    } else {  // a write mode creates the file afresh: the values go in through the stream
      kp = makeHandle(layout);
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), kp->img_fp), bytes.size());
      (void)std::fflush(kp->img_fp);
    }
    kp->ana_db->hk.hkey_un0 = foreign ? 1 : 0;
    kp->consign->common_scale = 1.0F;
    for (int f = 0; f < layout.frames; ++f) {
      for (int p = 0; p < layout.planes; ++p) calibrate(kp, p, f, 1.0F, 0.0F);
    }
    return kp;
  }

  // Factor and offset of one plane, as the info file would give them.
  static void calibrate(KEST* kp, int p, int f, float factor, float offset) {
    SetCalib(kp->sdata, p, f, factor);
    SetOffset(kp->sdata, p, f, offset);
  }
};

}  // namespace kest::test
