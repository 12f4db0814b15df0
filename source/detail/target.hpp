// The processors the pixel loops are compiled for, and the choice among them at run time.
#pragma once

namespace kest::detail {

enum class Target { portable, avx2 };
inline constexpr Target kTargets[] = {Target::portable, Target::avx2};

// The AVX2 copies exist on x86-64 only; KEST_PORTABLE_ONLY leaves them out, so that the library
// runs as on a processor without AVX2.
#if defined(__x86_64__) && !defined(KEST_PORTABLE_ONLY)
#  define KEST_AVX2_LOOPS 1
#else
#  define KEST_AVX2_LOOPS 0
#endif

inline bool runs(Target target) noexcept {
#if KEST_AVX2_LOOPS
  __builtin_cpu_init();  // also when called before the constructors have run
  return target == Target::portable || __builtin_cpu_supports("avx2");
#else
  return target == Target::portable;
#endif
}

// The widest target this processor runs, asked once.
inline Target fastestTarget() noexcept {
  static const Target fastest = runs(Target::avx2) ? Target::avx2 : Target::portable;
  return fastest;
}

}  // namespace kest::detail
