// Every allocation of every entry point that allocates, failed in turn: each failure gives its
// message and its failure result, leaves no stream open and leaks nothing.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "allocation_plan.hpp"
#include "support/file_set.hpp"
#include "support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
#  include <sanitizer/lsan_interface.h>
#endif

namespace {

using kest::test::openDescriptors;
using kest::test::record;
using kest::test::TempDirTest;

// These texts are matched byte for byte, doubled apostrophes and runs of spaces included.
constexpr char kNoHandle[] = "Erreur d''allocation de la structure kest\n";
constexpr char kNoCopy[] = "Erreur d''allocation de la structure kp->consign\n";
constexpr char kNoHeader[] = "Erreur d''allocation de la structure ana_db\n";
constexpr char kNoName[] =
    "SGiveFullHandler: le module d'ouverture kest                        ne peut allouer de "
    "memoire\n";
constexpr char kNoSData[] = "SDataMalloc malloc : struct S_DATA not allocated\n";
constexpr char kNoInfoBuffer[] = "FillStructSData : memoire insuffisante pour le fichier .kinfo\n";
constexpr char kNoWriteBuffer[] = "KestWrite: Erreur d'allocation du buffer intermediaire\n";
constexpr char kNoReadBuffer[] = "KestRead: Erreur d'allocation du buffer intermediaire\n";
constexpr char kNoImageBuffer[] = "KestAlloc: Can't malloc\n";

// The open steps that allocate, in order: handle, copy, header, the three names.
const std::vector<std::string> kOpenSteps = {kNoHandle, kNoCopy, kNoHeader,
                                             kNoName,   kNoName, kNoName};

using Messages = std::vector<std::string>;

Messages operator+(Messages head, const Messages& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Leaks since the last look: the sanitizer build looks after every run, the others leave
// leaks to valgrind.
int leaksNow() {
#if defined(__SANITIZE_ADDRESS__)
  // Reports leaks without ending the process and gives nonzero when it finds some.
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

// For n = 1, 2, ...: runs `call` with its nth allocation failing and hands its result to
// `check` with whether an allocation failed; stops after the first run in which none did.
// Gives the messages of the failing runs in order. No run may leave a descriptor open or
// memory behind.
template <typename Call, typename Check>
Messages failEachAllocation(Call call, Check check) {
  // Bounds the loop in case an injected failure is reported on each run.
  constexpr long kMostAllocations = 100;
  Messages messages;
  for (long n = 1; n <= kMostAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    // Counted before the call and compared after check, which closes the handle or frees the
    // memory that a successful run returns.
    const int descriptors = openDescriptors();
    std::optional<decltype(call())> result;
    bool injected = false;
    const std::string text = kest::test::stderrOf([&] {
      // Armed just before the call and turned off with 0 straight after it, so that the
      // allocations of check and of the test framework go through. The flag is read while the
      // injection is still set.
      kest::fault::failAllocation(n);
      result.emplace(call());
      injected = kest::fault::failureInjected();
      kest::fault::failAllocation(0);
    });
    check(*result, injected);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(leaksNow(), 0);
    // The run that needed fewer than n allocations ends the search and must be silent. A write
    // open is expected to allocate seven times, so runs 1 to 7 fail and run 8 succeeds.
    if (!injected) {
      EXPECT_EQ(text, "");
      return messages;
    }
    messages.push_back(text);
  }
  ADD_FAILURE() << "more than " << kMostAllocations << " allocations";
  return messages;
}

// A handle's result: null when an allocation failed, a handle that closes cleanly otherwise.
void expectHandleUnlessInjected(KEST* kp, bool injected) {
  if (injected) {
    EXPECT_EQ(kp, nullptr);
    // Closes a handle that shouldn't be there, so that this one error doesn't also show up as a
    // leak and an open descriptor.
    if (kp != nullptr) (void)KestClose(kp);
    return;
  }
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(KestClose(kp), 0);
}

// 2 frames of 2 planes of 4 x 4, calibrated, with a shift of 4.
KEST_CONS parameters(const char* mode, int type) {
  KEST_CONS cons = record(mode, 4, 4, 2, 2, type);
  cons.calib_unit = 3;  // so that the entries read back as they are stored
  cons.decalage = 4;
  return cons;
}
constexpr int kValues = 16;

std::string typeName(int type) {
  switch (type) {
    case KESTim_INT32_SCALED: return "Int32Scaled";
    case KESTim_INT32_SHIFTED: return "Int32Shifted";
    case KESTim_INT16_COMMON: return "Int16Common";
    case KESTim_INT16_STORED: return "Int16Stored";
    case KESTim_FLOAT32: return "Float32";
    // These names become test names, which must be unique in a suite, so a new type needs its own
    // case.
    default: return "Other";
  }
}

struct TypeName {
  std::string operator()(const testing::TestParamInfo<int>& info) const {
    return typeName(info.param);
  }
};

// An entry point of a given type, with the messages of its allocations in order.
struct TypeCase {
  int type;
  // Empty when the entry allocates nothing for this type, in which case the first run already
  // succeeds.
  Messages messages;
};
std::string caseName(const testing::TestParamInfo<TypeCase>& info) {
  return typeName(info.param.type);
}
// Found by the test framework when it prints a parameter; otherwise it would dump the raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << typeName(c.type); }

class AllocationFailure : public TempDirTest {
 protected:
  std::string base() const { return path("set"); }

  KEST* openSet(const char* mode, int type) const {
    // The parameters end with this function, so the handle can't lean on them afterwards and works
    // from its own copy.
    KEST_CONS cons = parameters(mode, type);
    return KestOpen(base().c_str(), &cons);
  }

  // The whole set written with floats, every plane different.
  void writeSet() const {
    KEST* kp = openSet("w", KESTim_FLOAT32);
    ASSERT_NE(kp, nullptr);
    for (int f = 0; f < 2; ++f) {
      for (int p = 0; p < 2; ++p) {
        std::vector<float> plane(kValues);
        // The planes start at 0 and -1.5 in frame 0, then at 3.5 and 2 in frame 1, so reading the
        // wrong plane gives other values.
        for (int i = 0; i < kValues; ++i) plane[i] = 0.5F * static_cast<float>(i - 3 * p + 7 * f);
        ASSERT_EQ(KestWrite(plane.data(), p, f, kp), kValues);
      }
    }
    ASSERT_EQ(KestClose(kp), 0);
  }
};

TEST_F(AllocationFailure, WriteOpenFailsCleanlyAtEachAllocation) {
  const Messages messages =
      failEachAllocation([&] { return openSet("w", KESTim_FLOAT32); }, expectHandleUnlessInjected);
  // Order matters as well as content: the nth failing run must give the message of the nth
  // allocation.
  const Messages expected = kOpenSteps + Messages{kNoSData};
  EXPECT_EQ(messages, expected);
}

class ReadOpenAllocationFailure : public AllocationFailure,
                                  public testing::WithParamInterface<int> {};

TEST_P(ReadOpenAllocationFailure, FailsCleanlyAtEachAllocation) {
  // Done before any injection, since a read open needs the files of a finished set. That open
  // allocates one buffer more than a write open, for the .kinfo text.
  writeSet();
  const Messages messages =
      failEachAllocation([&] { return openSet("r", GetParam()); }, expectHandleUnlessInjected);
  const Messages expected = kOpenSteps + Messages{kNoSData, kNoInfoBuffer};
  EXPECT_EQ(messages, expected);
}

INSTANTIATE_TEST_SUITE_P(fault, ReadOpenAllocationFailure,
                         testing::Values(KESTim_INT16_STORED, KESTim_INT16_COMMON, KESTim_FLOAT32),
                         TypeName());

TEST_F(AllocationFailure, SDataMallocReportsAndGivesNoRecord) {
  const Messages messages = failEachAllocation(
      [] {
        static S_DATA stale;
        S_DATA* sd = &stale;  // a failure must not leave the caller's old pointer
        const int status = SDataMalloc(3, 2, &sd);
        return std::make_pair(status, sd);
      },
      [](std::pair<int, S_DATA*> result, bool injected) {
        EXPECT_EQ(result.first, injected ? 1 : 0);
        EXPECT_EQ(result.second == nullptr, injected);
        // Releases the record of the successful run; on a failed one the pointer is null and free
        // does nothing.
        std::free(result.second);
      });
  EXPECT_EQ(messages, Messages{kNoSData});
}

TEST_F(AllocationFailure, FillStructSDataRefusesAndKeepsTheRecord) {
  writeFile("set.kinfo", "##KestInfo\n#Frames Planes\n1 2\n#Device\nscanner\n##EndKestInfo\n");
  S_DATA* sd = nullptr;
  ASSERT_EQ(SDataMalloc(2, 1, &sd), 0);
  const Messages messages = failEachAllocation(
      [&] {
        // Opened anew in each run, so reading starts at the top, and closed as the lambda ends,
        // before the descriptors are counted. A file that can't be opened gives -1, which matches
        // neither expected status.
        const kest::test::File fp(std::fopen(path("set.kinfo").c_str(), "r"));
        return fp ? FillStructSData(sd, fp.get()) : -1;
      },
      [&](int status, bool injected) {
        EXPECT_EQ(status, injected ? 1 : 0);
        // sd is shared by the runs, so the empty name holds because the failing run comes before
        // the one that fills it.
        EXPECT_STREQ(sd->device, injected ? "" : "scanner");
      });
  std::free(sd);
  EXPECT_EQ(messages, Messages{kNoInfoBuffer});
}

class WriteAllocationFailure : public AllocationFailure,
                               public testing::WithParamInterface<TypeCase> {};

// A failed plane records nothing and writes nothing; the next attempt goes through.
TEST_P(WriteAllocationFailure, RecordsAndWritesNothing) {
  KEST* kp = openSet("w", GetParam().type);
  ASSERT_NE(kp, nullptr);
  // One buffer of 64 bytes serves all the types: KESTim_INT16_STORED takes its first 16 shorts,
  // KESTim_FLOAT32 reads the same bits as a NaN and very small numbers.
  const std::vector<std::int32_t> plane = {-7, 0, 5, 9, 100, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 40};
  const Messages messages = failEachAllocation(
      [&] { return KestWrite(plane.data(), 1, 1, kp); },
      [&](int written, bool injected) {
        EXPECT_EQ(written, injected ? 0 : kValues);
        // The factor is needed beside the maximum: by floatRule in tests/fastpath_test.cpp these
        // bits read as floats all store as 0, leaving the maximum at 0, while the factor is
        // 0x1p-141F.
        const bool recorded = GetMaxPl(kp->sdata, 1, 1) != 0 || GetCalib(kp->sdata, 1, 1) != 0.0F;
        EXPECT_EQ(recorded, !injected);
        (void)std::fflush(kp->img_fp);
        // Plane 1 of frame 1 is the last of four planes of 32 bytes, so writing it alone extends
        // the file to 3 * 32 + 32 = 128. The failing runs come first and find it still empty.
        EXPECT_EQ(std::filesystem::file_size(path("set.kimg")), injected ? 0U : 128U);
      });
  EXPECT_EQ(KestClose(kp), 0);
  EXPECT_EQ(messages, GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(fault, WriteAllocationFailure,
                         testing::Values(TypeCase{KESTim_INT32_SCALED, {kNoWriteBuffer}},
                                         TypeCase{KESTim_INT32_SHIFTED, {kNoWriteBuffer}},
                                         TypeCase{KESTim_INT16_STORED, {}},
                                         TypeCase{KESTim_FLOAT32, {kNoWriteBuffer}}),
                         caseName);

class ReadAllocationFailure : public AllocationFailure,
                              public testing::WithParamInterface<TypeCase> {};

// A failed read delivers nothing and leaves the plane's calibration as it was.
TEST_P(ReadAllocationFailure, DeliversAndChangesNothing) {
  writeSet();
  KEST* kp = openSet("r", GetParam().type);
  ASSERT_NE(kp, nullptr);
  const float factor = GetCalib(kp->sdata, 1, 1);
  const float offset = GetOffset(kp->sdata, 1, 1);
  // A fill value whose survival in all 16 elements shows that a failed read wrote nothing.
  constexpr std::uint32_t kUntouched = 0xDEADBEEF;
  std::vector<std::uint32_t> plane(kValues, kUntouched);  // room for floats too
  const Messages messages =
      failEachAllocation([&] { return KestRead(plane.data(), 1, 1, kp); },
                         [&](int read, bool injected) {
                           EXPECT_EQ(read, injected ? 0 : kValues);
                           // The one successful run comes last and fills plane, so the checks
                           // below apply to the failed runs before it.
                           if (!injected) return;
                           EXPECT_EQ(plane, std::vector<std::uint32_t>(kValues, kUntouched));
                           EXPECT_EQ(GetCalib(kp->sdata, 1, 1), factor);
                           EXPECT_EQ(GetOffset(kp->sdata, 1, 1), offset);
                         });
  EXPECT_EQ(KestClose(kp), 0);
  EXPECT_EQ(messages, GetParam().messages);
}

// A plane of 16 values is read through the stack: no read of these allocates.
INSTANTIATE_TEST_SUITE_P(fault, ReadAllocationFailure,
                         testing::Values(TypeCase{KESTim_INT16_STORED, {}},
                                         TypeCase{KESTim_INT16_COMMON, {}},
                                         TypeCase{KESTim_FLOAT32, {}}),
                         caseName);

// A float plane too large for the stack takes a heap block for its stored values: when that
// fails, nothing is delivered.
TEST_F(AllocationFailure, ALargeFloatReadDeliversNothingWithoutItsBuffer) {
  constexpr int kSide = 64;
  constexpr int kLarge = kSide * kSide;
  KEST_CONS cons = record("w", kSide, kSide, 1, 1, KESTim_FLOAT32);
  KEST* kp = KestOpen(base().c_str(), &cons);
  ASSERT_NE(kp, nullptr);
  const std::vector<float> values(kLarge, 2.5F);
  ASSERT_EQ(KestWrite(values.data(), 0, 0, kp), kLarge);
  ASSERT_EQ(KestClose(kp), 0);
  cons = record("r", kSide, kSide, 1, 1, KESTim_FLOAT32);
  kp = KestOpen(base().c_str(), &cons);
  ASSERT_NE(kp, nullptr);
  constexpr std::uint32_t kUntouched = 0xDEADBEEF;
  std::vector<std::uint32_t> plane(kLarge, kUntouched);
  const Messages messages =
      failEachAllocation([&] { return KestRead(plane.data(), 0, 0, kp); },
                         [&](int read, bool injected) {
                           EXPECT_EQ(read, injected ? 0 : kLarge);
                           if (!injected) return;
                           EXPECT_EQ(plane, std::vector<std::uint32_t>(kLarge, kUntouched));
                         });
  EXPECT_EQ(KestClose(kp), 0);
  EXPECT_EQ(messages, Messages{kNoReadBuffer});
}

class AllocAllocationFailure : public AllocationFailure, public testing::WithParamInterface<int> {};

TEST_P(AllocAllocationFailure, GivesNullWithItsMessage) {
  KEST* kp = openSet("w", GetParam());
  ASSERT_NE(kp, nullptr);
  // The handle stays usable across the runs, and the image belongs to the caller, who releases it
  // with free.
  const Messages messages = failEachAllocation([&] { return KestAlloc(kp); },
                                               [](void* image, bool injected) {
                                                 EXPECT_EQ(image == nullptr, injected);
                                                 std::free(image);
                                               });
  EXPECT_EQ(KestClose(kp), 0);
  EXPECT_EQ(messages, Messages{kNoImageBuffer});
}

INSTANTIATE_TEST_SUITE_P(fault, AllocAllocationFailure,
                         testing::Values(KESTim_INT32_SCALED, KESTim_INT32_SHIFTED,
                                         KESTim_INT16_COMMON, KESTim_INT16_STORED, KESTim_FLOAT32),
                         TypeName());

}  // namespace
