// S_DATA records for tests: an owning holder and a filled record of 2 frames of 2 planes.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstring>

#include "detail/memory.hpp"

namespace kest::test {

using SData = detail::Block<S_DATA>;

inline SData make(int planes, int frames) {
  S_DATA* sd = nullptr;
  EXPECT_EQ(SDataMalloc(planes, frames, &sd), 0);
  return SData(sd);
}

// Per-plane values of the example record, plane p of frame f at p + 2f.
struct ExampleValues {
  float factors[4];
  float offsets[4];
  int minima[4];
  int maxima[4];
};
inline constexpr ExampleValues kExampleValues{
    {0.5F, 0.25F, 1.5F, 2.0F}, {0.0F, -10.0F, 0.0F, 0.0F}, {0, -12, 0, 0}, {32767, 200, 150, 310}};

// Device scanner1, unit code 3, frames at 0 and 600 ms lasting 600 and 900 ms, half-life 122 s
// with decay value 0.5, and the values above.
inline SData exampleRecord() {
  SData sd = make(2, 2);
  std::strcpy(sd->device, "scanner1");
  sd->calib_unit = 3;
  const ExampleValues& v = kExampleValues;
  for (int f = 0; f < 2; ++f) {
    SetTimeStart(sd.get(), f, 600 * f);
    SetTimeDura(sd.get(), f, 600 + 300 * f);
    for (int p = 0; p < 2; ++p) {
      SetCalib(sd.get(), p, f, v.factors[p + 2 * f]);
      SetOffset(sd.get(), p, f, v.offsets[p + 2 * f]);
      SetMinPl(sd.get(), p, f, v.minima[p + 2 * f]);
      SetMaxPl(sd.get(), p, f, v.maxima[p + 2 * f]);
    }
  }
  SetIsoHalf(sd.get(), 122.0F);
  SetIsoDecay(sd.get(), 0.5F);
  return sd;
}

}  // namespace kest::test
