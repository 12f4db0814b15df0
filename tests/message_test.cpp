// message: the caller's handler takes every reported line in place of the error stream.
#include "kestIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kNoReadHandle[] = "KestRead: structure kest vide\n";
constexpr char kNoWriteHandle[] = "KestWrite: structure kest vide\n";

struct Received {
  std::vector<int> severities;
  std::string text;
};

void record(int severity, const char* message, void* context) {
  auto* received = static_cast<Received*>(context);
  received->severities.push_back(severity);
  received->text += message;
}

void otherHandler(int, const char*, void*) {}

// Restores the error stream after each test, whatever it installed.
class MessageHandler : public testing::Test {
 protected:
  void TearDown() override { (void)KestSetMessageHandler(nullptr, nullptr); }
};

TEST_F(MessageHandler, TakesTheLineInsteadOfTheErrorStreamUntilRemoved) {
  Received received;
  EXPECT_EQ(KestSetMessageHandler(record, &received), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestRead(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(received.text, kNoReadHandle);
  EXPECT_EQ(received.severities, std::vector<int>{KEST_MSG_ERROR});

  EXPECT_EQ(KestSetMessageHandler(otherHandler, nullptr), record);  // the previous one
  EXPECT_EQ(KestSetMessageHandler(nullptr, &received), otherHandler);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestWrite(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoWriteHandle);
  EXPECT_EQ(received.text, kNoReadHandle);  // nothing more arrived
}

// A handler may report through the library and replace itself without deadlock; the nested
// message goes to the handler installed at that moment.
Received* nestedSink = nullptr;
void replaceItself(int, const char* message, void*) {
  nestedSink->text += message;
  (void)KestSetMessageHandler(record, nestedSink);
  (void)KestWrite(nullptr, 0, 0, nullptr);
}

TEST_F(MessageHandler, HandlerMayReportAndInstall) {
  Received received;
  nestedSink = &received;
  (void)KestSetMessageHandler(replaceItself, nullptr);
  EXPECT_EQ(KestRead(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(received.text, std::string(kNoReadHandle) + kNoWriteHandle);
  EXPECT_EQ(received.severities, std::vector<int>{KEST_MSG_ERROR});  // only the nested one
}

// Installers swap heap contexts and free the old one as soon as the swap returns, while
// reporters hit messages: a handler still running with a freed context would read freed memory
// (AddressSanitizer) or see its mark cleared.
struct Context {
  std::atomic<unsigned> mark{0x6b657374};
  std::atomic<long> calls{0};
};
std::atomic<long> badContexts{0};
std::atomic<long> delivered{0};

void countCall(int severity, const char* message, void* context) {
  auto* c = static_cast<Context*>(context);
  if (c->mark.load() != 0x6b657374 || severity != KEST_MSG_ERROR ||
      std::string(message) != kNoReadHandle) {
    ++badContexts;
  }
  std::this_thread::yield();  // widen the window in which a swap can happen
  if (c->mark.load() != 0x6b657374) ++badContexts;
  ++c->calls;
  ++delivered;
}

TEST_F(MessageHandler, SwapsAreSafeWhileOtherThreadsReport) {
  constexpr int kReporters = 4;
  constexpr int kInstallers = 2;
  constexpr int kMessagesEach = 4000;
  constexpr int kSwapsEach = 2000;
  auto first = std::make_unique<Context>();
  (void)KestSetMessageHandler(countCall, first.get());
  std::atomic<Context*> live{first.release()};

  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kReporters; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kMessagesEach; ++i) (void)KestRead(nullptr, 0, 0, nullptr);
    });
  }
  std::mutex swapping;  // an installer owns the context it replaced only once both are paired
  for (int t = 0; t < kInstallers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSwapsEach; ++i) {
        auto fresh = std::make_unique<Context>();
        std::lock_guard<std::mutex> hold(swapping);
        (void)KestSetMessageHandler(countCall, fresh.get());
        std::unique_ptr<Context> old(live.exchange(fresh.release()));
        old->mark = 0;  // what freeing would leave, for builds without the sanitizer
      }
    });
  }
  for (std::thread& t : threads) t.join();
  (void)KestSetMessageHandler(nullptr, nullptr);
  delete live.load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(badContexts.load(), 0);
  EXPECT_EQ(delivered.load(), long{kReporters} * kMessagesEach);
}

}  // namespace
