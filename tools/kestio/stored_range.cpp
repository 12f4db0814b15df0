// check's min/max loop, one copy per target, and the choice among them.
#include "stored_range.hpp"

#if defined(__x86_64__) && !defined(KEST_PORTABLE_ONLY)
#  define KESTIO_AVX2_LOOPS 1
#else
#  define KESTIO_AVX2_LOOPS 0
#endif

#define KESTIO_TARGET portable
#define KESTIO_TARGET_FN
#define KESTIO_VECTOR_BYTES 16
#include "stored_range.inc"
#undef KESTIO_TARGET
#undef KESTIO_TARGET_FN
#undef KESTIO_VECTOR_BYTES

#if KESTIO_AVX2_LOOPS
#  define KESTIO_TARGET avx2
#  define KESTIO_TARGET_FN [[gnu::target("avx2")]]
#  define KESTIO_VECTOR_BYTES 32
#  include "stored_range.inc"
#  undef KESTIO_TARGET
#  undef KESTIO_TARGET_FN
#  undef KESTIO_VECTOR_BYTES
#endif

namespace kestio {

bool runs(Target target) noexcept {
#if KESTIO_AVX2_LOOPS
  __builtin_cpu_init();  // also when called before the constructors have run
  return target == Target::portable || __builtin_cpu_supports("avx2");
#else
  return target == Target::portable;
#endif
}

Target fastestTarget() noexcept {
  static const Target fastest = runs(Target::avx2) ? Target::avx2 : Target::portable;
  return fastest;
}

StoredRange storedRange(Target target, const std::int16_t* values, std::size_t n) noexcept {
#if KESTIO_AVX2_LOOPS
  if (target == Target::avx2) return avx2::storedRange(values, n);
#endif
  (void)target;
  return portable::storedRange(values, n);
}

}  // namespace kestio
