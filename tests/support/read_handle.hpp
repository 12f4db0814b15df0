// A handle built by hand for the plane reader: an image file on disk, the header, S_DATA and
// the open parameters in memory, as an opening would leave them, without going through it.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace kest::test {

struct HandleSpec {
  int dimX = 3;
  int dimY = 1;
  int planes = 1;
  int frames = 1;
  int type = KESTim_FLOAT32;
  const char* mode = "r";  // the handle's own mode; the stream always allows reading
  unsigned char calibUnit = 3;
  bool foreign = false;  // pixels in the other byte order, as a reader would find them
};

class HandBuiltHandle {
 public:
  // The stored values of the whole image, plane after plane, go into the file at kimg.
  HandBuiltHandle(const std::string& kimg, const HandleSpec& spec,
                  const std::vector<std::int16_t>& stored) {
    std::vector<unsigned char> bytes(stored.size() * 2);
    std::memcpy(bytes.data(), stored.data(), bytes.size());
    if (spec.foreign) {
      for (std::size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    }
    if (std::FILE* out = std::fopen(kimg.c_str(), "wb")) {
      (void)std::fwrite(bytes.data(), 1, bytes.size(), out);
      (void)std::fclose(out);
    }
    kest_.img_fp = std::fopen(kimg.c_str(), "r+b");
    EXPECT_NE(kest_.img_fp, nullptr);

    header_.hk.sizeof_hdr = 348;
    header_.hk.hkey_un0 = spec.foreign ? 1 : 0;
    header_.dime.dim[0] = 4;
    header_.dime.dim[1] = static_cast<short>(spec.dimX);
    header_.dime.dim[2] = static_cast<short>(spec.dimY);
    header_.dime.dim[3] = static_cast<short>(spec.planes);
    header_.dime.dim[4] = static_cast<short>(spec.frames);
    header_.dime.bitpix = 16;
    kest_.ana_db = &header_;

    EXPECT_EQ(SDataMalloc(spec.planes, spec.frames, &kest_.sdata), 0);
    kest_.sdata->calib_unit = spec.calibUnit;
    for (int f = 0; f < spec.frames; ++f) {
      for (int p = 0; p < spec.planes; ++p) SetCalib(kest_.sdata, p, f, 1.0F);
    }

    (void)std::snprintf(cons_.mode, sizeof cons_.mode, "%s", spec.mode);
    cons_.dim_x = spec.dimX;
    cons_.dim_y = spec.dimY;
    cons_.planes = spec.planes;
    cons_.frames = spec.frames;
    cons_.type = spec.type;
    cons_.common_scale = 1.0F;
    cons_.calib_unit = spec.calibUnit;
    kest_.consign = &cons_;
  }
  HandBuiltHandle(const HandBuiltHandle&) = delete;
  HandBuiltHandle& operator=(const HandBuiltHandle&) = delete;
  ~HandBuiltHandle() {
    if (kest_.img_fp != nullptr) (void)std::fclose(kest_.img_fp);
    std::free(kest_.sdata);
  }

  KEST* get() { return &kest_; }
  S_DATA* sd() { return kest_.sdata; }
  dsr& header() { return header_; }
  KEST_CONS& cons() { return cons_; }

  // Factor and offset of one plane, as the info file would give them.
  void calibrate(int p, int f, float factor, float offset) {
    SetCalib(kest_.sdata, p, f, factor);
    SetOffset(kest_.sdata, p, f, offset);
  }

 private:
  KEST kest_{};
  dsr header_{};
  KEST_CONS cons_{};
};

class ReadHandleTest : public TempDirTest {
 protected:
  std::unique_ptr<HandBuiltHandle> handle(const HandleSpec& spec,
                                          const std::vector<std::int16_t>& stored) {
    return std::make_unique<HandBuiltHandle>(path("scan.kimg"), spec, stored);
  }
};

}  // namespace kest::test
