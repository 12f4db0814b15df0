// Heap accounting for the benchmark: every malloc family call of the process, the library's
// included, passes through here, so that the peak of live bytes during a pass can be read.
#include "heap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>

extern "C" {
// These are glibc's own entry points; the replacements below allocate through them because calling
// malloc from within malloc would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace kest::bench {
namespace {

// Constant initialization makes both counters ready before any static object's constructor
// allocates.
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void* added(void* block) noexcept {
  if (block != nullptr) {
    const long long now = live += static_cast<long long>(malloc_usable_size(block));
    long long high = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads high: with now 500 and high 400, if another thread has stored 600,
    // high becomes 600 and the loop ends.
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
  }
  return block;
}

// Must run while the block is still allocated, since its size is read from the block itself.
void removed(void* block) noexcept {
  if (block != nullptr) live -= static_cast<long long>(malloc_usable_size(block));
}

}  // namespace

long long liveBytes() noexcept { return live.load(); }

long long resetPeak() noexcept {
  const long long now = live.load();
  peak.store(now);
  return now;
}

long long peakBytes() noexcept { return peak.load(); }

}  // namespace kest::bench

extern "C" {

void* malloc(std::size_t size) { return kest::bench::added(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) {
  return kest::bench::added(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) {
  // Uncounted first, as the call may release the block. With 1000 bytes live, growing 100 usable
  // bytes to 200 gives 900, then 1100.
  kest::bench::removed(block);
  void* moved = __libc_realloc(block, size);
  // A failed resize leaves the old block allocated, so it is counted again; with size 0, null
  // means it was freed.
  if (moved == nullptr && size != 0 && block != nullptr) return kest::bench::added(block);
  return kest::bench::added(moved);
}

void free(void* block) {
  kest::bench::removed(block);
  __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return kest::bench::added(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return kest::bench::added(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // Zero fails the first test; 24 fails the second, as 24 & 23 is 16.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* block = kest::bench::added(__libc_memalign(alignment, size));
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}

}  // extern "C"
