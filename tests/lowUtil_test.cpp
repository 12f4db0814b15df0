// S_DATA: layout, accessors, flags, and the host byte order.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/sdata.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::stderrOf;

using kest::test::make;
using kest::test::SData;

// With 3 planes and 2 frames, the two time arrays take 2 × 4 = 8 bytes each, and the four
// per-plane arrays take 3 × 2 × 4 = 24 bytes each. The positions are byte distances from the start
// of the record, so each one is the previous position plus the previous array's size.
TEST(SDataMalloc, LaysOutTheArraysAfterTheHead) {
  // The positions below are written as literals from 184, so a change in the head's size stops the
  // build here.
  static_assert(sizeof(S_DATA) == 184);
  const SData sd = make(3, 2);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(GetPlane(sd.get()), 3);
  EXPECT_EQ(GetFrame(sd.get()), 2);
  EXPECT_EQ(sd->start_pos, 184);
  EXPECT_EQ(sd->dura_pos, 184 + 8);
  EXPECT_EQ(sd->min_pos, 184 + 16);
  EXPECT_EQ(sd->max_pos, 184 + 16 + 24);
  EXPECT_EQ(sd->calib_pos, 184 + 16 + 48);
  EXPECT_EQ(sd->offset_pos, 272);
  // The block ends right after the offsets: 296 bytes.
  EXPECT_EQ(sd->offset_pos + 4 * 3 * 2, 296);
  EXPECT_EQ(sd->device[0], '\0');
  EXPECT_EQ(sd->iso_flag, 0);
  EXPECT_EQ(sd->time_flag, 0);
  EXPECT_EQ(sd->minmax_flag, 0);
  EXPECT_EQ(sd->calib_unit, 0);
  EXPECT_EQ(GetIsoHalf(sd.get()), 0.0F);
  EXPECT_EQ(GetIsoDecay(sd.get()), 0.0F);
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(GetTimeStart(sd.get(), f), 0);
    EXPECT_EQ(GetTimeDura(sd.get(), f), 0);
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(GetMinPl(sd.get(), p, f), 0);
      EXPECT_EQ(GetMaxPl(sd.get(), p, f), 0);
      // Reads 1 because calib_unit is 0, not because 1 is stored.
      EXPECT_EQ(GetCalib(sd.get(), p, f), 1.0F);
      EXPECT_EQ(GetOffset(sd.get(), p, f), 0.0F);
    }
  }
}

// Every array's length is a multiple of the frame count, so with 0 frames they are all empty and
// share one position, even with 5 planes.
TEST(SDataMalloc, NoFramesGivesTheHeadAlone) {
  const SData sd = make(5, 0);
  ASSERT_NE(sd, nullptr);
  for (int pos :
       {sd->start_pos, sd->dura_pos, sd->min_pos, sd->max_pos, sd->calib_pos, sd->offset_pos}) {
    EXPECT_EQ(pos, 184);
  }
}

TEST(SDataMalloc, RefusesCountsThatCannotSizeABlock) {
  constexpr char kMessage[] = "SDataMalloc malloc : struct S_DATA not allocated\n";
  struct Counts {
    int planes, frames;
  };
  // Besides negative counts, the list holds products that wrap: 65536 × 65536 is 2^32, which is 0
  // in 32 bits, and INT_MIN × INT_MIN is positive before it wraps. One plane over INT_MAX frames
  // needs 24 bytes a frame, beyond what an int position can hold.
  for (const Counts c : {Counts{-1, 1}, Counts{1, -1}, Counts{65536, 65536}, Counts{1, INT_MAX},
                         Counts{INT_MAX, 1}, Counts{INT_MIN, INT_MIN}, Counts{INT_MAX, INT_MAX}}) {
    S_DATA sentinel{};
    // Starting from a non-null pointer proves that the failing call itself clears it.
    S_DATA* sd = &sentinel;  // must come back null
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(SDataMalloc(c.planes, c.frames, &sd), 1); }), kMessage);
    EXPECT_EQ(sd, nullptr);
  }
}

TEST(SData, CalibrationShowsOnlyWithAUnit) {
  const SData sd = make(2, 1);
  // The setters store their values even while the unit is 0; the getters hide them behind 1 and 0
  // until a unit is set.
  SetCalib(sd.get(), 1, 0, 2.5F);
  SetOffset(sd.get(), 1, 0, -4.0F);
  EXPECT_EQ(GetCalib(sd.get(), 1, 0), 1.0F);
  EXPECT_EQ(GetOffset(sd.get(), 1, 0), 0.0F);
  for (unsigned char unit : {1, 2, 3, 7, 255}) {
    sd->calib_unit = unit;
    EXPECT_EQ(GetCalib(sd.get(), 1, 0), 2.5F);
    EXPECT_EQ(GetOffset(sd.get(), 1, 0), -4.0F);
    EXPECT_EQ(GetCalib(sd.get(), 0, 0), 0.0F);  // a fresh factor is 0 once it shows
  }
  EXPECT_EQ(sd->iso_flag + sd->time_flag + sd->minmax_flag, 0);  // calibration has no flag
}

TEST(SData, SettersRaiseTheirFlagOnly) {
  const SData sd = make(2, 2);
  SetIsoDecay(sd.get(), 0.5F);
  EXPECT_EQ(sd->iso_flag, 1);
  EXPECT_EQ(GetIsoHalf(sd.get()), 0.0F);
  EXPECT_EQ(GetIsoDecay(sd.get()), 0.5F);
  EXPECT_EQ(sd->time_flag, 0);
  EXPECT_EQ(sd->minmax_flag, 0);

  // A fresh record, so that the flags raised here cannot come from the decay setter above.
  const SData other = make(2, 2);
  SetTimeDura(other.get(), 1, 900);
  EXPECT_EQ(other->time_flag, 1);
  EXPECT_EQ(GetTimeDura(other.get(), 1), 900);
  EXPECT_EQ(GetTimeStart(other.get(), 1), 0);
  SetMaxPl(other.get(), 1, 1, 310);
  EXPECT_EQ(other->minmax_flag, 1);
  EXPECT_EQ(other->iso_flag, 0);
}

TEST(SData, PerPlaneValuesUseTheCurrentStride) {
  const SData sd = make(2, 2);
  SetMinPl(sd.get(), 1, 0, -12);  // element 1
  SetMinPl(sd.get(), 0, 1, 40);   // element 2
  // Changes the count without moving any data. The index is plane + planes × frame, so with a
  // stride of 1 elements 1 and 2 are now found at frames 1 and 2 of plane 0.
  SetPlane(sd.get(), 1);
  EXPECT_EQ(GetMinPl(sd.get(), 0, 1), -12);  // element 0 + 1 × 1
  EXPECT_EQ(GetMinPl(sd.get(), 0, 2), 40);
  SetFrame(sd.get(), 1);
  EXPECT_EQ(GetFrame(sd.get()), 1);
}

TEST(SData, AByteCopyIsItselfARecord) {
  const SData sd = kest::test::exampleRecord();
  const auto& [factors, offsets, minima, maxima] = kest::test::kExampleValues;
  // The offsets are the last array, so the block ends after their 2 × 2 values of 4 bytes.
  const std::size_t size = static_cast<std::size_t>(sd->offset_pos) + 4 * 4;
  SData copy(static_cast<S_DATA*>(std::malloc(size)));
  // A plain byte copy is enough because the record locates its arrays by distance from its own
  // start, not by pointer.
  std::memcpy(copy.get(), sd.get(), size);
  std::memset(sd.get(), 0xA5, size);  // the copy must not lean on the original
  EXPECT_STREQ(copy->device, "scanner1");
  EXPECT_EQ(GetIsoHalf(copy.get()), 122.0F);
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(GetTimeStart(copy.get(), f), 600 * f);
    EXPECT_EQ(GetTimeDura(copy.get(), f), 600 + 300 * f);
    for (int p = 0; p < 2; ++p) {
      // Planes vary fastest: plane 1 of frame 1 is value 1 + 2 × 1 = 3.
      EXPECT_EQ(GetCalib(copy.get(), p, f), factors[p + 2 * f]);
      EXPECT_EQ(GetOffset(copy.get(), p, f), offsets[p + 2 * f]);
      EXPECT_EQ(GetMinPl(copy.get(), p, f), minima[p + 2 * f]);
      EXPECT_EQ(GetMaxPl(copy.get(), p, f), maxima[p + 2 * f]);
    }
  }
}

TEST(Machine, TellsTheHostByteOrder) {
  const std::uint16_t probe = 1;
  unsigned char first = 0;
  // The byte at the lowest address holds the 1 only on a little-endian host, for which machine()
  // returns 2.
  std::memcpy(&first, &probe, 1);
  EXPECT_EQ(machine(), first == 1 ? 2 : 1);
}

}  // namespace
