// Whole file sets written with every writable code and read back with every readable code:
// each value read lies within the error bound that its pair of codes implies.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::Handle;
using kest::test::record;
using kest::test::TempDirTest;

constexpr int kDimX = 5;
constexpr int kDimY = 4;
constexpr int kPlanes = 3;
constexpr int kFrames = 2;
constexpr int kCount = kDimX * kDimY;
constexpr int kShift = 3;

// The value of pixel i of plane (p, f) as written, for the caller's type of each code. Every
// plane has a range of its own, so a plane read from another place would not pass.
double sample(int type, int p, int f, int i) {
  const int k = p + kPlanes * f;
  const double wave = std::sin(0.7 * i + k);
  switch (type) {
    case KESTim_INT32_SCALED:
      // The last plane is flat: factor 0, and the value in the offset.
      return k == kPlanes * kFrames - 1 ? 1234.0 : std::round(150000.0 * k * wave - 40000.0 * k);
    case KESTim_INT32_SHIFTED: return std::round(200000.0 * wave + 1000.0 * k);
    case KESTim_INT16_STORED: return std::round(30000.0 * wave - 500.0 * k);
    default: return 2500.0 * (k + 1) * wave + 300.0 * k;  // KESTim_FLOAT32
  }
}

void writeImage(const std::string& base, int type) {
  KEST_CONS cons = record("w", kDimX, kDimY, kPlanes, kFrames, type);
  cons.decalage = kShift;
  cons.calib_unit = 3;  // the factors and offsets reach the info file
  const Handle kp(KestOpen(base.c_str(), &cons));
  ASSERT_NE(kp, nullptr);
  for (int f = 0; f < kFrames; ++f) {
    for (int p = 0; p < kPlanes; ++p) {
      std::vector<std::int32_t> ints(kCount);
      std::vector<std::int16_t> shorts(kCount);
      std::vector<float> floats(kCount);
      for (int i = 0; i < kCount; ++i) {  // each sample fits the type it is written with
        const double v = sample(type, p, f, i);
        if (type == KESTim_FLOAT32) {
          floats[i] = static_cast<float>(v);
        } else if (type == KESTim_INT16_STORED) {
          shorts[i] = static_cast<std::int16_t>(v);
        } else {
          ints[i] = static_cast<std::int32_t>(v);
        }
      }
      const void* data = type == KESTim_FLOAT32        ? static_cast<const void*>(floats.data())
                         : type == KESTim_INT16_STORED ? static_cast<const void*>(shorts.data())
                                                       : static_cast<const void*>(ints.data());
      ASSERT_EQ(KestWrite(data, p, f, kp.get()), kCount);
    }
  }
}

// The largest error one value may carry. Writing quantises to one step of the plane's factor,
// except for stored 16-bit values; the info file keeps factors and offsets to six significant
// digits (half a unit of the sixth is 5e-6 of the value); the float roundings on the way stay
// below 2^-8 of a step. Reading on the common scale quantises once more, by one common step.
double bound(int writeType, int readType, double written, double factor, double offset,
             double commonScale) {
  const double step = writeType == KESTim_INT16_STORED ? 0.0 : factor;
  const double info = (std::fabs(written) + 2.0 * std::fabs(offset)) * 6e-6;
  const double common = readType == KESTim_INT16_COMMON ? commonScale : 0.0;
  return (step + common) * (1.0 + 1.0 / 256.0) + info;
}

using Pair = std::tuple<int, int>;  // writing code, reading code

class RoundTrip : public TempDirTest, public testing::WithParamInterface<Pair> {};

TEST_P(RoundTrip, EveryValueLiesWithinItsBound) {
  const auto [writeType, readType] = GetParam();
  const std::string base = path("scan");
  writeImage(base, writeType);
  KEST_CONS cons = record("r", 0, 0, 0, 0, readType);
  const Handle kp(KestOpen(base.c_str(), &cons));
  ASSERT_NE(kp, nullptr);
  const double commonScale = kp->consign->common_scale;
  const double commonOffset = kp->consign->common_offset;
  for (int f = 0; f < kFrames; ++f) {
    for (int p = 0; p < kPlanes; ++p) {
      const double factor = GetCalib(kp->sdata, p, f);  // the plane's own, before the read
      const double offset = GetOffset(kp->sdata, p, f);
      std::vector<double> read(kCount);
      if (readType == KESTim_FLOAT32) {
        std::vector<float> out(kCount);
        ASSERT_EQ(KestRead(out.data(), p, f, kp.get()), kCount);
        read.assign(out.begin(), out.end());
      } else {
        std::vector<std::int16_t> out(kCount);
        ASSERT_EQ(KestRead(out.data(), p, f, kp.get()), kCount);
        for (int i = 0; i < kCount; ++i) {
          read[i] = readType == KESTim_INT16_STORED ? out[i] * factor + offset
                                                    : out[i] * commonScale + commonOffset;
          if (readType == KESTim_INT16_COMMON) {
            EXPECT_GE(out[i], kp->ana_db->dime.glmin);
            EXPECT_LE(out[i], kp->ana_db->dime.glmax);
          }
        }
      }
      for (int i = 0; i < kCount; ++i) {
        const double written = static_cast<float>(sample(writeType, p, f, i));
        const double limit = bound(writeType, readType, written, factor, offset, commonScale);
        const double error = std::fabs(read[i] - written);
        EXPECT_LE(error, limit) << "plane " << p << " frame " << f << " pixel " << i << ": wrote "
                                << written << ", read " << read[i];
      }
    }
  }
}

std::string codeName(int type) {
  switch (type) {
    case KESTim_INT32_SCALED: return "Int32Scaled";
    case KESTim_INT32_SHIFTED: return "Int32Shifted";
    case KESTim_INT16_COMMON: return "Int16Common";
    case KESTim_INT16_STORED: return "Int16Stored";
    default: return "Float32";
  }
}

INSTANTIATE_TEST_SUITE_P(roundtrip, RoundTrip,
                         testing::Combine(testing::Values(KESTim_INT32_SCALED, KESTim_INT32_SHIFTED,
                                                          KESTim_INT16_STORED, KESTim_FLOAT32),
                                          testing::Values(KESTim_INT16_STORED, KESTim_FLOAT32,
                                                          KESTim_INT16_COMMON)),
                         [](const auto& info) {
                           return codeName(std::get<0>(info.param)) + "To" +
                                  codeName(std::get<1>(info.param));
                         });

// Every plane of the image, read with one code, as bytes.
std::vector<unsigned char> readAll(const std::string& base, int type) {
  KEST_CONS cons = record("r", 0, 0, 0, 0, type);
  const Handle kp(KestOpen(base.c_str(), &cons));
  EXPECT_NE(kp, nullptr);
  if (!kp) return {};
  const std::size_t planeBytes = (type == KESTim_FLOAT32 ? 4U : 2U) * kCount;
  std::vector<unsigned char> all(planeBytes * kPlanes * kFrames);
  for (int f = 0; f < kFrames; ++f) {
    for (int p = 0; p < kPlanes; ++p) {
      EXPECT_EQ(KestRead(&all[planeBytes * (p + kPlanes * f)], p, f, kp.get()), kCount);
    }
  }
  return all;
}

class ForeignWriter : public TempDirTest, public testing::WithParamInterface<int> {};

TEST_P(ForeignWriter, ReadsAsTheSameImage) {
  // The same image as a host of the other byte order would have written it: its code in
  // `verified` and every stored value byte-swapped.
  const std::string native = path("native");
  const std::string foreign = path("foreign");
  writeImage(native, KESTim_FLOAT32);
  writeImage(foreign, KESTim_FLOAT32);
  dsr header{};
  {
    const kest::test::File in(std::fopen((foreign + ".khdr").c_str(), "rb"));
    ASSERT_EQ(XdrRead(&header, in.get()), 1);
  }
  header.dime.verified = machine() == 2 ? 1.0F : 2.0F;
  {
    const kest::test::File out(std::fopen((foreign + ".khdr").c_str(), "wb"));
    ASSERT_EQ(XdrWrite(&header, out.get()), 1);
  }
  std::string pixels = readFile("foreign.kimg");
  for (std::size_t i = 0; i + 1 < pixels.size(); i += 2) std::swap(pixels[i], pixels[i + 1]);
  writeFile("foreign.kimg", pixels);

  const std::vector<unsigned char> expected = readAll(native, GetParam());
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kCount * kPlanes * kFrames *
                                                      (GetParam() == KESTim_FLOAT32 ? 4 : 2)));
  EXPECT_EQ(readAll(foreign, GetParam()), expected);
}

INSTANTIATE_TEST_SUITE_P(roundtrip, ForeignWriter,
                         testing::Values(KESTim_INT16_STORED, KESTim_FLOAT32, KESTim_INT16_COMMON),
                         [](const auto& info) { return codeName(info.param); });

}  // namespace
