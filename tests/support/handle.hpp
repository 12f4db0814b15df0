// A handle built by hand over a real image file, for the pixel functions' tests: the records
// are plain, so a test sets what it needs without opening a whole file set.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kest::test {

struct HandleShape {
  int type = KESTim_INT16_STORED;
  int dimX = 4;
  int dimY = 1;
  int planes = 1;
  int frames = 1;
  int decalage = 0;
  unsigned char calibUnit = 1;  // not 0, so that GetCalib and GetOffset give what is stored
  const char* mode = "w+b";     // at most three characters, as in KEST_CONS
};

// The stream and the S_DATA block are owned; header, open parameters and handle live inside,
// so the object stays where it was made.
class ManualHandle {
 public:
  ManualHandle(const std::string& imagePath, const HandleShape& layout)
      : fp_(std::fopen(imagePath.c_str(), layout.mode)) {
    hdr_.hk.sizeof_hdr = 348;
    hdr_.dime.dim[0] = 4;
    hdr_.dime.dim[1] = static_cast<short>(layout.dimX);
    hdr_.dime.dim[2] = static_cast<short>(layout.dimY);
    hdr_.dime.dim[3] = static_cast<short>(layout.planes);
    hdr_.dime.dim[4] = static_cast<short>(layout.frames);
    hdr_.dime.bitpix = 16;
    std::strncpy(cons_.mode, layout.mode, sizeof cons_.mode - 1);
    cons_.dim_x = layout.dimX;
    cons_.dim_y = layout.dimY;
    cons_.planes = layout.planes;
    cons_.frames = layout.frames;
    cons_.decalage = layout.decalage;
    cons_.type = layout.type;
    cons_.calib_unit = layout.calibUnit;
    if (SDataMalloc(layout.planes, layout.frames, &sd_) == 0) sd_->calib_unit = layout.calibUnit;
    kest_ = KEST{fp_, nullptr, nullptr, &hdr_, sd_, &cons_};
  }
  ~ManualHandle() {
    if (fp_ != nullptr) (void)std::fclose(fp_);
    std::free(sd_);
  }
  ManualHandle(const ManualHandle&) = delete;
  ManualHandle& operator=(const ManualHandle&) = delete;

  bool ok() const { return fp_ != nullptr && sd_ != nullptr; }
  KEST* get() { return &kest_; }

 private:
  std::FILE* fp_;
  S_DATA* sd_ = nullptr;
  dsr hdr_{};
  KEST_CONS cons_{};
  KEST kest_{};
};

class HandleTest : public TempDirTest {
 protected:
  void TearDown() override {
    handles_.clear();
    TempDirTest::TearDown();
  }

  KEST* makeHandle(const HandleShape& layout, const std::string& name = "image.kimg") {
    handles_.push_back(std::make_unique<ManualHandle>(path(name), layout));
    EXPECT_TRUE(handles_.back()->ok()) << name;
    return handles_.back()->get();
  }

  // n stored values of the image file from byte `from` on, once the stream is flushed.
  std::vector<std::int16_t> storedAt(KEST* kp, long long from, std::size_t n,
                                     const std::string& name = "image.kimg") const {
    (void)std::fflush(kp->img_fp);
    std::vector<std::int16_t> values(n);
    std::ifstream in(path(name), std::ios::binary);
    in.seekg(from);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(2 * n));
    EXPECT_TRUE(in) << "fewer than " << n << " values at " << from;
    return values;
  }

  std::vector<std::unique_ptr<ManualHandle>> handles_;
};

// The whole S_DATA block, to show that a refused call left it as it was.
inline std::string sdataBytes(const S_DATA* sd) {
  const auto* bytes = reinterpret_cast<const char*>(sd);
  return {bytes, bytes + sd->offset_pos + 4LL * sd->planes * sd->frames};
}

}  // namespace kest::test
