// KestAlloc: the whole-image buffer, sized in 64 bits from the header.
#include "kestIO.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "detail/memory.hpp"

#include "support/case_name.hpp"
#include "support/library_files.hpp"
#include "support/temp_dir.hpp"

// The refused sizes below must come back as a null pointer under AddressSanitizer too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using kest::test::PrintTo;

using kest::test::libraryLines;
using kest::test::stderrOf;

using Buffer = kest::detail::Block<void>;

// A handle with just the parts set here: kest points at the hdr and cons beside it. A copy would
// still point into the object it was copied from, so the tests build each Image in place.
struct Image {
  dsr hdr;
  KEST_CONS cons{};
  KEST kest{};
  Image(int type, short x, short y, short planes, short frames)
      : hdr(kest::test::headerFor(x, y, planes, frames)) {
    cons.type = type;
    kest.ana_db = &hdr;
    kest.consign = &cons;
  }
};

struct AllocCase {
  const char* name;
  int type;
  short x, y, planes, frames;
  // Expected size as a 64-bit product; the ULL factor comes first in each case so that no step of
  // the multiplication is done in int.
  unsigned long long bytes;
};

class KestAllocSize : public testing::TestWithParam<AllocCase> {};

TEST_P(KestAllocSize, HoldsTheWholeImageInTheCallersType) {
  const AllocCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // Of the cases below, this skips Past2GiB under AddressSanitizer, at 2164260864 bytes against a
  // limit of 2147483648.
  if (c.bytes > (1ULL << 31)) GTEST_SKIP() << "too large for the sanitizer's allocator";
#endif
  Image image(c.type, c.x, c.y, c.planes, c.frames);
  std::string err;
  Buffer block;
  err = stderrOf([&] { block.reset(KestAlloc(&image.kest)); });
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(err, "");
  // The allocator may hand out more than was asked for, so the usable size is bounded from both
  // sides instead of compared for equality.
  const std::size_t usable = malloc_usable_size(block.get());
  EXPECT_GE(usable, c.bytes);
  EXPECT_LT(usable, c.bytes + 4096 + 64);  // the block's own rounding, no more
  // Writing shows that the memory can be used. Stopping at 1 MiB avoids touching the pages of the
  // 2 GiB case.
  std::memset(block.get(), 0x5A, static_cast<std::size_t>(std::min(c.bytes, 1ULL << 20)));
}

INSTANTIATE_TEST_SUITE_P(
    util, KestAllocSize,
    testing::Values(
        AllocCase{"Stored", KESTim_INT16_STORED, 128, 128, 47, 1, 2ULL * 128 * 128 * 47},
        AllocCase{"Common", KESTim_INT16_COMMON, 128, 128, 47, 1, 2ULL * 128 * 128 * 47},
        AllocCase{"Float", KESTim_FLOAT32, 128, 128, 47, 1, 4ULL * 128 * 128 * 47},
        AllocCase{"Scaled", KESTim_INT32_SCALED, 64, 32, 5, 3, 4ULL * 64 * 32 * 5 * 3},
        AllocCase{"Shifted", KESTim_INT32_SHIFTED, 7, 3, 1, 1, 4ULL * 7 * 3},
        // 2^31 + 2^24 bytes: past what a 32-bit size can say.
        AllocCase{"Past2GiB", KESTim_FLOAT32, 128, 128, 256, 129, 4ULL * 128 * 128 * 256 * 129}),
    kest::test::caseName);

TEST(KestAlloc, RefusesUnknownTypesAndImpossibleSizes) {
  constexpr char kUnknown[] = "KestAlloc: unknown KESTim type\n";
  constexpr char kNoMemory[] = "KestAlloc: Can't malloc\n";
  struct Refused {
    int type;
    short x, y, planes, frames;
    const char* message;
  };
  for (const Refused r : {Refused{0x40001, 4, 4, 1, 1, kUnknown}, Refused{0, 4, 4, 1, 1, kUnknown},
                          Refused{KESTim_FLOAT32, -4, 4, 1, 1, kNoMemory},
                          Refused{KESTim_INT16_STORED, 4, 4, 1, -1, kNoMemory},
                          // about 2^62 bytes: a size, but no memory for it
                          Refused{KESTim_FLOAT32, 32767, 32767, 32767, 32767, kNoMemory}}) {
    Image image(r.type, r.x, r.y, r.planes, r.frames);
    // Starts non-null, so the null check below can pass only if KestAlloc itself returned null.
    void* block = &image;
    EXPECT_EQ(libraryLines(stderrOf([&] { block = KestAlloc(&image.kest); })), r.message) << r.type;
    EXPECT_EQ(block, nullptr);
    // Freeing null does nothing. Should a size wrongly be granted, the failed expectation lets the
    // loop go on and the block is released here.
    std::free(block);
  }
}

TEST(KestAlloc, GivesNullSilentlyWithoutAHeader) {
  // Type and sizes are valid ones, which leaves the header pointer cleared below as the one reason
  // for the null result.
  Image image(KESTim_FLOAT32, 4, 4, 1, 1);
  image.kest.ana_db = nullptr;
  EXPECT_EQ(stderrOf([&] {
              EXPECT_EQ(KestAlloc(nullptr), nullptr);
              EXPECT_EQ(KestAlloc(&image.kest), nullptr);
            }),
            "");
}

}  // namespace
