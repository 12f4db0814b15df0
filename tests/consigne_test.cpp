// KestConsigne: resets, keys, validation and the shared record.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using kest::test::PrintTo;

using kest::test::stderrOf;

// Each of the two texts is the whole of stderr for one failed check: the line of the check that
// refused, then KestConsigne's own line. Comparing for equality also shows that the other check
// printed nothing.
constexpr char kSizePair[] =
    "TestSize: parametre de dimension de l'image nul\nKestConsigne: consigne erronee\n";
constexpr char kTypePair[] = "TestType: decalage bit a bit nul\nKestConsigne: consigne erronee\n";

// Puts the shared record into a known valid state: the four dimensions are nonzero, as a write
// mode requires, and KESTim_FLOAT32 passes with the shift left at 0. Tests that need a known type
// call it first, because the type survives from the call before.
KEST_CONS* writeRecord() {
  return KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, 128,
                      KEST_CONS_DIMY, 128, KEST_CONS_PLANE, 47, KEST_CONS_FRAME, 1, KEST_CONS_VOXX,
                      2.0, KEST_CONS_VOXY, 2.0, KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, 3,
                      KEST_CONS_END);
}

TEST(KestConsigne, StoresEveryKeyOfTheTable) {
  // The values differ from one another, so a value stored under the wrong key shows up. The shift
  // of 7 is also needed for the call to succeed, since KESTim_INT32_SHIFTED with a shift of 0 is
  // refused.
  KEST_CONS* cons =
      KestConsigne(KEST_CONS_MODE, "r+", KEST_CONS_TYPE, KESTim_INT32_SHIFTED, KEST_CONS_DIMX, 3,
                   KEST_CONS_DIMY, 4, KEST_CONS_PLANE, 5, KEST_CONS_FRAME, 6, KEST_CONS_SHIFT, 7,
                   KEST_CONS_VOXX, 2.5, KEST_CONS_VOXY, 0.1, KEST_CONS_VOXZ, 3.375, KEST_CONS_VOXT,
                   9.0, KEST_CONS_CALIB, 2, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  EXPECT_STREQ(cons->mode, "r+");
  EXPECT_EQ(cons->type, KESTim_INT32_SHIFTED);
  EXPECT_EQ(cons->dim_x, 3);
  EXPECT_EQ(cons->dim_y, 4);
  EXPECT_EQ(cons->planes, 5);
  EXPECT_EQ(cons->frames, 6);
  EXPECT_EQ(cons->decalage, 7);
  EXPECT_EQ(cons->vox_x, 2.5F);
  EXPECT_EQ(cons->vox_y, static_cast<float>(0.1));  // the float nearest to 0.1
  EXPECT_EQ(cons->vox_z, 3.375F);
  EXPECT_EQ(cons->vox_t, 9.0F);
  EXPECT_EQ(cons->calib_unit, 2);
}

TEST(KestConsigne, ResetKeepsTypeVoxTAndCommonScale) {
  ASSERT_NE(
      KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32, KEST_CONS_DIMX, 1,
                   KEST_CONS_DIMY, 1, KEST_CONS_PLANE, 1, KEST_CONS_FRAME, 1, KEST_CONS_SHIFT, 3,
                   KEST_CONS_VOXX, 4.0, KEST_CONS_VOXT, 7.5, KEST_CONS_CALIB, 3, KEST_CONS_END),
      nullptr);
  // The reset leaves an empty mode and zero dimensions, which pass because the size check applies
  // to write modes, and the carried KESTim_FLOAT32 needs no shift.
  KEST_CONS* cons = KestConsigne(KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  cons->common_scale = 0.25F;  // only KestOpen's copy is ever given these
  cons->common_offset = -3.0F;
  // vox_t is given once, in the first call, so the 7.5 expected below has come through two resets.
  cons = KestConsigne(KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  EXPECT_STREQ(cons->mode, "");
  EXPECT_EQ(cons->dim_x, 0);
  EXPECT_EQ(cons->dim_y, 0);
  EXPECT_EQ(cons->planes, 0);
  EXPECT_EQ(cons->frames, 0);
  EXPECT_EQ(cons->decalage, 0);
  EXPECT_EQ(cons->calib_unit, 0);
  EXPECT_EQ(cons->vox_x, 1.0F);
  EXPECT_EQ(cons->vox_y, 1.0F);
  EXPECT_EQ(cons->vox_z, 1.0F);
  EXPECT_EQ(cons->vox_t, 7.5F);
  EXPECT_EQ(cons->type, KESTim_FLOAT32);
  EXPECT_EQ(cons->common_scale, 0.25F);
  EXPECT_EQ(cons->common_offset, -3.0F);
}

TEST(KestConsigne, EndAloneFailsWhenTheCarriedTypeNeedsAShift) {
  // This call passes with its shift of 1. The next one resets the shift to 0 but keeps
  // KESTim_INT32_SCALED, so the type check fails on a call that sets nothing.
  ASSERT_NE(KestConsigne(KEST_CONS_TYPE, KESTim_INT32_SCALED, KEST_CONS_SHIFT, 1, KEST_CONS_END),
            nullptr);
  KEST_CONS* cons = nullptr;
  EXPECT_EQ(stderrOf([&] { cons = KestConsigne(KEST_CONS_END); }), kTypePair);
  EXPECT_EQ(cons, nullptr);
}

struct UnknownKeyCase {
  const char* name;
  int key;
};
class UnknownKey : public testing::TestWithParam<UnknownKeyCase> {};

TEST_P(UnknownKey, PrintsTheKeyAndStopsAtOnce) {
  ASSERT_NE(writeRecord(), nullptr);
  KEST_CONS* cons = nullptr;
  // The keys before the bad one are stored, the ones after it are not read.
  const std::string err = stderrOf([&] {
    cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_DIMX, 9, GetParam().key, KEST_CONS_DIMY, 8,
                        KEST_CONS_END);
  });
  // One line exactly: the record now has mode w with dim_y, planes and frames at 0, which the size
  // check would refuse, so validation isn't reached after an unknown key.
  EXPECT_EQ(err, "KestConsigne: parametre inconnu " + std::to_string(GetParam().key) + "\n");
  EXPECT_EQ(cons, nullptr);
  // This call resets the record too, so of what the failed call left just the carried fields can
  // be seen here; FailedCallKeepsWhatWasStoredBeforeTheBadKey looks at the rest through an older
  // pointer.
  KEST_CONS* after = KestConsigne(KEST_CONS_END);  // look at the record left behind
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->type, KESTim_FLOAT32);  // from writeRecord, carried over
}
INSTANTIATE_TEST_SUITE_P(consigne, UnknownKey,
                         testing::Values(UnknownKeyCase{"Two", 2}, UnknownKeyCase{"MinusOne", -1},
                                         UnknownKeyCase{"Fourteen", 14},
                                         UnknownKeyCase{"Huge", 1 << 30}),
                         kest::test::caseName);

TEST(KestConsigne, FailedCallKeepsWhatWasStoredBeforeTheBadKey) {
  KEST_CONS* good = writeRecord();
  ASSERT_NE(good, nullptr);
  (void)stderrOf([] {
    EXPECT_EQ(
        KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_DIMX, 9, 2, KEST_CONS_DIMY, 8, KEST_CONS_END),
        nullptr);
  });
  // The address never changes, so the earlier pointer shows the failed call's state.
  EXPECT_STREQ(good->mode, "r");
  // 9 was stored before the bad key 2. dim_y is the 0 of the reset, neither the 128 of writeRecord
  // nor the 8 after the bad key; vox_x likewise fell from 2.0 to 1.0.
  EXPECT_EQ(good->dim_x, 9);
  EXPECT_EQ(good->dim_y, 0);
  EXPECT_EQ(good->vox_x, 1.0F);
}

struct ValidationCase {
  const char* name;
  const char* mode;
  // In the order x, y, planes, frames.
  int dims[4];
  int type;
  int shift;
  const char* messages;  // empty: the call succeeds
};
class Validation : public testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, ChecksSizeBeforeType) {
  const ValidationCase& c = GetParam();
  KEST_CONS* cons = nullptr;
  const std::string err = stderrOf([&] {
    cons = KestConsigne(KEST_CONS_MODE, c.mode, KEST_CONS_DIMX, c.dims[0], KEST_CONS_DIMY,
                        c.dims[1], KEST_CONS_PLANE, c.dims[2], KEST_CONS_FRAME, c.dims[3],
                        KEST_CONS_TYPE, c.type, KEST_CONS_SHIFT, c.shift, KEST_CONS_END);
  });
  EXPECT_EQ(err, c.messages);
  EXPECT_EQ(cons == nullptr, *c.messages != '\0');
}
// What counts as missing is exactly 0: negative dimensions and a shift of -1 pass. The size check
// runs for the modes w and wb+ and not for r, the type check for both w and r, and when both would
// fail the size messages alone appear because the call stops there.
INSTANTIATE_TEST_SUITE_P(
    consigne, Validation,
    testing::Values(
        ValidationCase{"WriteComplete", "w", {1, 2, 3, 4}, KESTim_FLOAT32, 0, ""},
        ValidationCase{"WriteNoPlanes", "w", {1, 2, 0, 4}, KESTim_FLOAT32, 0, kSizePair},
        ValidationCase{"WriteNoX", "wb+", {0, 2, 3, 4}, KESTim_FLOAT32, 0, kSizePair},
        ValidationCase{"WriteNoY", "w", {1, 0, 3, 4}, KESTim_FLOAT32, 0, kSizePair},
        ValidationCase{"WriteNoFrames", "w", {1, 2, 3, 0}, KESTim_FLOAT32, 0, kSizePair},
        ValidationCase{"ReadNoPlanes", "r", {1, 2, 0, 4}, KESTim_FLOAT32, 0, ""},
        ValidationCase{"WriteNegativeDims", "w", {-1, -2, -3, -4}, KESTim_FLOAT32, 0, ""},
        ValidationCase{"ScaledNoShift", "w", {1, 1, 1, 1}, KESTim_INT32_SCALED, 0, kTypePair},
        ValidationCase{"ShiftedNoShift", "r", {0, 0, 0, 0}, KESTim_INT32_SHIFTED, 0, kTypePair},
        ValidationCase{"ScaledNegativeShift", "w", {1, 1, 1, 1}, KESTim_INT32_SCALED, -1, ""},
        ValidationCase{"StoredNoShift", "w", {1, 1, 1, 1}, KESTim_INT16_STORED, 0, ""},
        ValidationCase{"BothFailSizeWins", "w", {0, 1, 1, 1}, KESTim_INT32_SCALED, 0, kSizePair}),
    kest::test::caseName);

TEST(KestConsigne, RepeatedKeysKeepTheLastValue) {
  // The last mode also decides the validation: had w stayed in force, the zero dim_y, planes and
  // frames would make the call fail. No type is named, so the carried one must pass with a shift
  // of 0.
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_MODE, "r", KEST_CONS_DIMX, 1,
                                 KEST_CONS_DIMX, 64, KEST_CONS_END);
  ASSERT_NE(cons, nullptr);
  EXPECT_STREQ(cons->mode, "r");
  EXPECT_EQ(cons->dim_x, 64);
}

TEST(KestConsigne, SameAddressEveryCall) {
  // Both calls hand out the one record, so reading through first shows the 5 of the second call
  // and not the 128 of writeRecord.
  KEST_CONS* first = writeRecord();
  KEST_CONS* second = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_DIMX, 5, KEST_CONS_END);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->dim_x, 5);
}

TEST(KestConsigne, RefusesAModeThatDoesNotFitAndWritesNothingPastIt) {
  constexpr char kBadMode[] = "KestConsigne: mode d'ouverture invalide\n";
  for (const char* mode : {"rb+x", "wwwwwwwwwwwwwwww", static_cast<const char*>(nullptr)}) {
    KEST_CONS* cons = writeRecord();
    ASSERT_NE(cons, nullptr);
    EXPECT_EQ(stderrOf([&] {
                EXPECT_EQ(KestConsigne(KEST_CONS_DIMX, 5, KEST_CONS_MODE, mode, KEST_CONS_END),
                          nullptr);
              }),
              kBadMode);
    EXPECT_STREQ(cons->mode, "");  // the reset, untouched by the long string
    EXPECT_EQ(cons->dim_x, 5);
    EXPECT_EQ(cons->dim_y, 0);  // the record keeps the reset beyond the mode field too
  }
  // Nothing after a mode that does not fit is read: the keys that follow it stay reset.
  KEST_CONS* cons = writeRecord();
  ASSERT_NE(cons, nullptr);
  EXPECT_EQ(stderrOf([&] {
              // The stray 2 is an unknown key: if reading went on past the mode, its message would
              // join kBadMode in the captured text.
              EXPECT_EQ(KestConsigne(KEST_CONS_MODE, "rb+x", KEST_CONS_DIMX, 7, KEST_CONS_VOXX, 2.5,
                                     2, KEST_CONS_END),
                        nullptr);
            }),
            kBadMode);
  EXPECT_EQ(cons->dim_x, 0);
  EXPECT_EQ(cons->vox_x, 1.0F);
  // The longest mode accepted here: three characters are stored whole, while the four of rb+x are
  // refused.
  KEST_CONS* three = KestConsigne(KEST_CONS_MODE, "rb+", KEST_CONS_END);
  ASSERT_NE(three, nullptr);
  EXPECT_STREQ(three->mode, "rb+");
}

}  // namespace
