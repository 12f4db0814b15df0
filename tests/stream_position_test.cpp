// Planes land at their place and come back from it whatever the image stream did between two
// calls: the caller holds img_fp too (the handle is a public record) and may seek, read or
// write through it; and planes moved in order, out of order or again give the same files.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

// What the caller does to img_fp before a plane is moved; k is the plane's linear index.
using Move = std::function<void(std::FILE* fp, long place, int k)>;

const Move kNothing = [](std::FILE*, long, int) {};
const Move kToStart = [](std::FILE* fp, long, int) { (void)std::fseek(fp, 0, SEEK_SET); };
const Move kToEnd = [](std::FILE* fp, long, int) { (void)std::fseek(fp, 0, SEEK_END); };
const Move kAsksWhere = [](std::FILE* fp, long, int) { (void)std::ftell(fp); };
const Move kFlushes = [](std::FILE* fp, long, int) { (void)std::fflush(fp); };
// Three bytes of its own at the plane's place, which the plane then covers.
const Move kWritesThere = [](std::FILE* fp, long place, int) {
  (void)std::fseek(fp, place, SEEK_SET);
  (void)std::fwrite("xyz", 1, 3, fp);
};
// Reading moves a read stream's position, and its buffer's.
const Move kReadsAByte = [](std::FILE* fp, long, int) { (void)std::fgetc(fp); };
const Move kReadsBack = [](std::FILE* fp, long place, int k) {
  if (k == 0) return;
  char two[2];
  (void)std::fseek(fp, place - 2, SEEK_SET);
  (void)std::fread(two, 1, 2, fp);
};

std::int16_t storedValue(int k, int i, int round) {
  return static_cast<std::int16_t>((k * 977 + i * 13 + round * 5003) % 65536 - 32768);
}

std::string contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StreamPosition : public kest::test::TempDirTest {
 protected:
  static KEST_CONS* consign(const char* mode, int type, int dimX, int dimY, int planes,
                            int frames) {
    return KestConsigne(KEST_CONS_MODE, mode, KEST_CONS_TYPE, type, KEST_CONS_DIMX, dimX,
                        KEST_CONS_DIMY, dimY, KEST_CONS_PLANE, planes, KEST_CONS_FRAME, frames,
                        KEST_CONS_CALIB, 3, KEST_CONS_END);
  }

  // The set "set" written in order, value i of plane k being storedValue(k, i, 0).
  void writeStoredSet(int dimX, int dimY, int planes, int frames) {
    KEST* kp = KestOpen(path("set").c_str(),
                        consign("w", KESTim_INT16_STORED, dimX, dimY, planes, frames));
    ASSERT_NE(kp, nullptr);
    std::vector<std::int16_t> plane(static_cast<std::size_t>(dimX * dimY));
    for (int k = 0; k < planes * frames; ++k) {
      for (int i = 0; i < dimX * dimY; ++i) {
        plane[static_cast<std::size_t>(i)] = storedValue(k, i, 0);
      }
      ASSERT_EQ(KestWrite(plane.data(), k % planes, k / planes, kp), dimX * dimY);
    }
    ASSERT_EQ(KestClose(kp), 0);
  }
};

// ---- Writing ----

struct PlacesCase {
  const char* name;
  int dimX;
  int dimY;
  const char* mode;
  std::vector<int> order;  // linear indices of the planes, in the order moved
  Move move;               // before each plane
};

class WritePlaces : public StreamPosition, public testing::WithParamInterface<PlacesCase> {};

// The image file against a model of it: each plane's values at its place, in the order given,
// the caller's bytes where nothing covered them.
TEST_P(WritePlaces, EveryPlaneLandsAtItsPlace) {
  const PlacesCase& c = GetParam();
  constexpr int kPlanes = 3;
  constexpr int kFrames = 4;
  const int count = c.dimX * c.dimY;
  const long planeBytes = 2L * count;
  KEST* kp = KestOpen(path("set").c_str(),
                      consign(c.mode, KESTim_INT16_STORED, c.dimX, c.dimY, kPlanes, kFrames));
  ASSERT_NE(kp, nullptr);
  std::string model(static_cast<std::size_t>(planeBytes * kPlanes * kFrames), '\0');
  std::vector<int> rounds(kPlanes * kFrames, 0);
  std::vector<std::int16_t> plane(static_cast<std::size_t>(count));
  for (const int k : c.order) {
    const long place = planeBytes * k;
    c.move(kp->img_fp, place, k);
    for (int i = 0; i < count; ++i)
      plane[static_cast<std::size_t>(i)] = storedValue(k, i, rounds[k]);
    ++rounds[k];
    ASSERT_EQ(KestWrite(plane.data(), k % kPlanes, k / kPlanes, kp), count) << "plane " << k;
    std::memcpy(model.data() + place, plane.data(), static_cast<std::size_t>(planeBytes));
  }
  ASSERT_EQ(KestClose(kp), 0);
  const std::string image = contents(path("set.kimg"));
  ASSERT_EQ(image.size(), model.size());
  for (std::size_t at = 0; at < model.size(); at += static_cast<std::size_t>(planeBytes)) {
    ASSERT_TRUE(image.compare(at, static_cast<std::size_t>(planeBytes), model, at,
                              static_cast<std::size_t>(planeBytes)) == 0)
        << "plane " << at / static_cast<std::size_t>(planeBytes);
  }
}

const std::vector<int> kInOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<int> kReversed{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
const std::vector<int> kAgain{0, 1, 2, 3, 4, 5, 2, 3, 6, 7, 8, 9, 10, 11, 0};

// Small planes (below the stream's 4 KiB buffer) and large ones (a plane of several slices,
// the last one partial), in a stream that only writes and in one that reads too.
INSTANTIATE_TEST_SUITE_P(
    KestWrite, WritePlaces,
    testing::Values(PlacesCase{"SmallInOrder", 8, 8, "w", kInOrder, kNothing},
                    PlacesCase{"SmallReversed", 8, 8, "w", kReversed, kNothing},
                    PlacesCase{"SmallAgain", 8, 8, "w", kAgain, kNothing},
                    PlacesCase{"SmallCallerSeeksToStart", 8, 8, "w", kInOrder, kToStart},
                    PlacesCase{"SmallCallerSeeksToEnd", 32, 32, "w", kInOrder, kToEnd},
                    PlacesCase{"SmallCallerAsksWhere", 32, 32, "w", kInOrder, kAsksWhere},
                    PlacesCase{"SmallCallerFlushes", 32, 32, "w", kInOrder, kFlushes},
                    PlacesCase{"SmallCallerWritesThere", 8, 8, "w", kInOrder, kWritesThere},
                    PlacesCase{"SmallReadingStream", 8, 8, "w+", kAgain, kReadsBack},
                    PlacesCase{"OneSliceInOrder", 100, 77, "w", kInOrder, kNothing},
                    PlacesCase{"LargeInOrder", 200, 200, "w", kInOrder, kNothing},
                    PlacesCase{"LargeAgain", 200, 200, "w", kAgain, kNothing},
                    PlacesCase{"LargeCallerWritesThere", 200, 200, "w", kInOrder, kWritesThere},
                    PlacesCase{"LargeReadingStream", 200, 200, "w+", kAgain, kReadsBack}),
    kest::test::caseName);

// ---- Reading ----

class ReadPlaces : public StreamPosition, public testing::WithParamInterface<PlacesCase> {};

TEST_P(ReadPlaces, EveryPlaneComesFromItsPlace) {
  const PlacesCase& c = GetParam();
  constexpr int kPlanes = 3;
  constexpr int kFrames = 4;
  const int count = c.dimX * c.dimY;
  writeStoredSet(c.dimX, c.dimY, kPlanes, kFrames);
  std::vector<std::int16_t> plane(static_cast<std::size_t>(count));
  KEST* kp = KestOpen(path("set").c_str(),
                      consign(c.mode, KESTim_INT16_STORED, c.dimX, c.dimY, kPlanes, kFrames));
  ASSERT_NE(kp, nullptr);
  for (const int k : c.order) {
    c.move(kp->img_fp, 2L * count * k, k);
    ASSERT_EQ(KestRead(plane.data(), k % kPlanes, k / kPlanes, kp), count) << "plane " << k;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(plane[static_cast<std::size_t>(i)], storedValue(k, i, 0))
          << "plane " << k << ", value " << i;
    }
  }
  EXPECT_EQ(KestClose(kp), 0);
}

INSTANTIATE_TEST_SUITE_P(
    KestRead, ReadPlaces,
    testing::Values(PlacesCase{"SmallInOrder", 8, 8, "r", kInOrder, kNothing},
                    PlacesCase{"SmallReversed", 8, 8, "r", kReversed, kNothing},
                    PlacesCase{"SmallAgain", 32, 32, "r", kAgain, kNothing},
                    PlacesCase{"SmallCallerSeeksToStart", 8, 8, "r", kInOrder, kToStart},
                    PlacesCase{"SmallCallerSeeksToEnd", 8, 8, "r", kInOrder, kToEnd},
                    PlacesCase{"SmallCallerReadsAByte", 8, 8, "r", kInOrder, kReadsAByte},
                    PlacesCase{"SmallCallerReadsBack", 32, 32, "r", kInOrder, kReadsBack},
                    PlacesCase{"SmallWritingStream", 8, 8, "r+", kAgain, kReadsAByte},
                    PlacesCase{"LargeInOrder", 200, 200, "r", kInOrder, kNothing},
                    PlacesCase{"LargeCallerReadsAByte", 200, 200, "r", kAgain, kReadsAByte}),
    kest::test::caseName);

// A read that runs into the end of the file leaves the stream at its end; the planes before it
// still read whole afterwards, in order.
TEST_F(StreamPosition, PlanesReadWholeAfterAShortOne) {
  constexpr int kDim = 8;
  constexpr int kCount = kDim * kDim;
  writeStoredSet(kDim, kDim, 4, 1);
  std::vector<std::int16_t> plane(kCount);
  std::filesystem::resize_file(path("set.kimg"), 2 * kCount * 3 + 10);  // plane 3 cut short

  KEST* kp = KestOpen(path("set").c_str(), consign("r", KESTim_INT16_STORED, kDim, kDim, 4, 1));
  ASSERT_NE(kp, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestRead(plane.data(), 3, 0, kp), 0);
  (void)testing::internal::GetCapturedStderr();
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(KestRead(plane.data(), k, 0, kp), kCount) << "plane " << k;
    EXPECT_EQ(plane[5], storedValue(k, 5, 0)) << "plane " << k;
  }
  EXPECT_EQ(KestClose(kp), 0);
}

// Float planes go through the slice buffer: moved in order, or each after the caller has moved
// the stream away, the files and the values read back are the same.
TEST_F(StreamPosition, FloatSetsAreTheSameWhateverTheStreamDid) {
  for (const int dim : {8, 200}) {
    std::string images[2];
    std::string infos[2];
    std::vector<float> read[2];
    const int count = dim * dim;
    for (int variant = 0; variant < 2; ++variant) {
      const std::string base = path("float" + std::to_string(variant));
      KEST* kp = KestOpen(base.c_str(), consign("w", KESTim_FLOAT32, dim, dim, 3, 2));
      ASSERT_NE(kp, nullptr);
      std::vector<float> plane(static_cast<std::size_t>(count));
      for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < count; ++i) {
          plane[static_cast<std::size_t>(i)] =
              static_cast<float>((i * 37 + k * 101) % 1999) * 0.37F - 90.0F;
        }
        if (variant == 1) (void)std::fseek(kp->img_fp, 0, SEEK_END);
        ASSERT_EQ(KestWrite(plane.data(), k % 3, k / 3, kp), count);
      }
      ASSERT_EQ(KestClose(kp), 0);
      images[variant] = contents(base + ".kimg");
      infos[variant] = contents(base + ".kinfo");

      KEST* kr = KestOpen(base.c_str(), consign("r", KESTim_FLOAT32, dim, dim, 3, 2));
      ASSERT_NE(kr, nullptr);
      for (int k = 0; k < 6; ++k) {
        if (variant == 1) (void)std::fseek(kr->img_fp, 0, SEEK_SET);
        ASSERT_EQ(KestRead(plane.data(), k % 3, k / 3, kr), count);
        read[variant].insert(read[variant].end(), plane.begin(), plane.end());
      }
      EXPECT_EQ(KestClose(kr), 0);
    }
    EXPECT_TRUE(images[0] == images[1]) << dim << " x " << dim;
    EXPECT_EQ(infos[0], infos[1]) << dim << " x " << dim;
    EXPECT_TRUE(read[0] == read[1]) << dim << " x " << dim;
  }
}

}  // namespace
