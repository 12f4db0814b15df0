// Heap blocks for the library's records and buffers. Every allocation of the library goes
// through here, so that a test build can make any one of them fail.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace kest::detail {

#ifdef KEST_FAULT_INJECTION
// Defined by the fault-injection test build: true when this allocation is to fail.
bool allocationFails() noexcept;
#else
constexpr bool allocationFails() noexcept { return false; }
#endif

inline void* allocate(std::size_t bytes) noexcept {
  return allocationFails() ? nullptr : std::malloc(bytes);
}

inline void* allocateZeroed(std::size_t count, std::size_t size) noexcept {
  return allocationFails() ? nullptr : std::calloc(count, size);
}

}  // namespace kest::detail
