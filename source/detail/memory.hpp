// Heap blocks for the library's records and buffers. Every allocation of the library goes
// through here, so that a test build can make any one of them fail.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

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

// An owner of a block until it is released into a record, freeing it on failure paths.
struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
template <typename T>
using Block = std::unique_ptr<T, FreeDeleter>;

}  // namespace kest::detail
