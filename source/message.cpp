// message: the caller's message handler and the one function every library message goes through.
#include "kestIO.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "detail/report.hpp"

namespace kest {
namespace {

// The installed pair, and the handler calls still running with a pair since replaced.
// A call copies the pair under the lock and runs the handler outside it, so that a handler
// may itself report, read or install; KestSetMessageHandler waits for the replaced pair's
// calls so that the caller may then release the old context.
struct Messages {
  std::mutex lock;
  std::condition_variable drained;
  KestMessageHandler handler = nullptr;
  void* context = nullptr;
  unsigned long generation = 0;  // bumped by each installation
  long current = 0;              // calls running with the installed pair
  long replaced = 0;             // calls running with a pair since replaced
};

// Never destroyed: a thread may report while the process exits.
Messages& messages() noexcept {
  alignas(Messages) static unsigned char storage[sizeof(Messages)];
  static auto* const state = new (storage) Messages;
  return *state;
}

thread_local int handlerDepth = 0;  // handler calls running on this thread

void deliver(int severity, const char* line) noexcept {
  Messages& m = messages();
  std::unique_lock<std::mutex> hold(m.lock);
  const KestMessageHandler handler = m.handler;
  void* const context = m.context;
  if (handler == nullptr) {
    hold.unlock();
    (void)std::fputs(line, stderr);
    return;
  }
  const unsigned long generation = m.generation;
  ++m.current;
  hold.unlock();

  ++handlerDepth;
  handler(severity, line, context);
  --handlerDepth;

  hold.lock();
  if (generation == m.generation) {
    --m.current;
  } else if (--m.replaced == 0) {
    m.drained.notify_all();
  }
}

}  // namespace
}  // namespace kest

void kest::detail::report(int severity, const char* line) noexcept { deliver(severity, line); }

// A printf format, so that the compiler checks each call against its arguments.
void kest::detail::reportf(int severity, const char* format,  // NOLINT(cert-dcl50-cpp)
                           ...) noexcept {
  char line[256];  // the library's formats give a few words and at most two integers
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  deliver(severity, line);
}

extern "C" KestMessageHandler KestSetMessageHandler(KestMessageHandler handler, void* context) {
  kest::Messages& m = kest::messages();
  std::unique_lock<std::mutex> hold(m.lock);
  const KestMessageHandler previous = m.handler;
  m.handler = handler;
  m.context = handler != nullptr ? context : nullptr;
  ++m.generation;
  m.replaced += m.current;
  m.current = 0;
  // From inside a handler the replaced calls include this thread's own, which cannot end
  // before this returns; waiting there could also deadlock two handlers installing at once.
  if (kest::handlerDepth == 0) {
    m.drained.wait(hold, [&m] { return m.replaced == 0; });
  }
  return previous;
}
