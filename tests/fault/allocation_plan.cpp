// The counter behind the library's allocation hook in the fault-injection build.
#include "allocation_plan.hpp"

#include "detail/memory.hpp"

namespace kest {
namespace {

long planned = 0;  // the library has no threads: plain counters will do
long seen = 0;
bool injected = false;

}  // namespace

namespace detail {

bool allocationFails() noexcept {
  if (planned == 0) return false;
  if (++seen != planned) return false;
  injected = true;
  return true;
}

}  // namespace detail

namespace fault {

void failAllocation(long n) noexcept {
  planned = n;
  seen = 0;
  injected = false;
}

bool failureInjected() noexcept { return injected; }

}  // namespace fault
}  // namespace kest
