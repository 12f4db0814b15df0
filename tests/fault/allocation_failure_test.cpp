// Every allocation of every entry point that allocates, failed in turn: each failure gives its
// message and its failure result, leaves no stream open and leaks nothing.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

constexpr char kNoHandle[] = "Erreur d''allocation de la structure kest\n";
constexpr char kNoCopy[] = "Erreur d''allocation de la structure kp->consign\n";
constexpr char kNoHeader[] = "Erreur d''allocation de la structure ana_db\n";
constexpr char kNoName[] =
    "SGiveFullHandler: le module d'ouverture kest                        ne peut allouer de "
    "memoire\n";
constexpr char kNoSData[] = "SDataMalloc malloc : struct S_DATA not allocated\n";
constexpr char kNoInfoBuffer[] = "FillStructSData : memoire insuffisante pour le fichier .kinfo\n";

// Leaks since the last look: the sanitizer build looks after every run, the others leave
// leaks to valgrind.
int leaksNow() {
#if defined(__SANITIZE_ADDRESS__)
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
std::vector<std::string> failEachAllocation(Call call, Check check) {
  constexpr long kMostAllocations = 100;
  std::vector<std::string> messages;
  for (long n = 1; n <= kMostAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const int descriptors = openDescriptors();
    testing::internal::CaptureStderr();
    kest::fault::failAllocation(n);
    auto result = call();
    const bool injected = kest::fault::failureInjected();
    kest::fault::failAllocation(0);
    const std::string text = testing::internal::GetCapturedStderr();
    check(result, injected);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(leaksNow(), 0);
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
    if (kp != nullptr) (void)KestClose(kp);
    return;
  }
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(KestClose(kp), 0);
}

const std::vector<std::string> kOpenSteps = {kNoHandle, kNoCopy, kNoHeader,
                                             kNoName,   kNoName, kNoName};

class AllocationFailure : public TempDirTest {
 protected:
  // A complete file set of 2 frames of 2 planes of 4 x 4, written by the library.
  std::string writtenFileSet(int type) {
    const std::string base = path("set");
    KEST_CONS cons = record("w", 4, 4, 2, 2, type);
    KEST* kp = KestOpen(base.c_str(), &cons);
    EXPECT_NE(kp, nullptr);
    if (kp != nullptr) {
      EXPECT_EQ(KestClose(kp), 0);
    }
    return base;
  }
};

TEST_F(AllocationFailure, WriteOpenFailsCleanlyAtEachAllocation) {
  const std::string base = path("new");
  std::vector<std::string> expected = kOpenSteps;
  expected.push_back(kNoSData);
  const auto messages = failEachAllocation(
      [&] {
        KEST_CONS cons = record("w", 4, 4, 2, 2);
        return KestOpen(base.c_str(), &cons);
      },
      expectHandleUnlessInjected);
  EXPECT_EQ(messages, expected);
}

class ReadOpenAllocationFailure : public AllocationFailure,
                                  public testing::WithParamInterface<int> {};

TEST_P(ReadOpenAllocationFailure, FailsCleanlyAtEachAllocation) {
  const std::string base = writtenFileSet(GetParam());
  std::vector<std::string> expected = kOpenSteps;
  expected.push_back(kNoSData);
  expected.push_back(kNoInfoBuffer);
  const auto messages = failEachAllocation(
      [&] {
        KEST_CONS cons = record("r", 0, 0, 0, 0, GetParam());
        return KestOpen(base.c_str(), &cons);
      },
      expectHandleUnlessInjected);
  EXPECT_EQ(messages, expected);
}

INSTANTIATE_TEST_SUITE_P(fault, ReadOpenAllocationFailure,
                         testing::Values(KESTim_INT16_STORED, KESTim_INT16_COMMON, KESTim_FLOAT32),
                         [](const auto& info) {
                           switch (info.param) {
                             case KESTim_INT16_STORED: return std::string("Int16Stored");
                             case KESTim_INT16_COMMON: return std::string("Int16Common");
                             default: return std::string("Float32");
                           }
                         });

TEST_F(AllocationFailure, SDataMallocReportsAndGivesNoRecord) {
  const auto messages = failEachAllocation(
      [] {
        static S_DATA stale;
        S_DATA* sd = &stale;  // a failure must not leave the caller's old pointer
        const int status = SDataMalloc(3, 2, &sd);
        return std::make_pair(status, sd);
      },
      [](std::pair<int, S_DATA*> result, bool injected) {
        EXPECT_EQ(result.first, injected ? 1 : 0);
        EXPECT_EQ(result.second == nullptr, injected);
        std::free(result.second);
      });
  EXPECT_EQ(messages, std::vector<std::string>{kNoSData});
}

TEST_F(AllocationFailure, FillStructSDataRefusesAndKeepsTheRecord) {
  writeFile("set.kinfo", "##KestInfo\n#Frames Planes\n1 2\n#Device\nscanner\n##EndKestInfo\n");
  S_DATA* sd = nullptr;
  ASSERT_EQ(SDataMalloc(2, 1, &sd), 0);
  const auto messages = failEachAllocation(
      [&] {
        const kest::test::File fp(std::fopen(path("set.kinfo").c_str(), "r"));
        return fp ? FillStructSData(sd, fp.get()) : -1;
      },
      [&](int status, bool injected) {
        EXPECT_EQ(status, injected ? 1 : 0);
        EXPECT_STREQ(sd->device, injected ? "" : "scanner");
      });
  std::free(sd);
  EXPECT_EQ(messages, std::vector<std::string>{kNoInfoBuffer});
}

}  // namespace
