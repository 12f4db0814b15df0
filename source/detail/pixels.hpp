// The per-value loops of the plane writer and reader, compiled once for every processor and
// once for processors with AVX2, and the choice between them. Every target gives the same
// bits; only the width of the vectors differs.
#pragma once

#include "kestIO.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

inline Target fastestTarget() noexcept {
  return runs(Target::avx2) ? Target::avx2 : Target::portable;
}

// Largest and smallest value of a float plane leaving NaN out, infinities included.
struct FloatSpan {
  float max;
  float min;
  bool nan;
};

struct IntSpan {
  std::int32_t max;
  std::int32_t min;
};

struct Extremes {
  int max;
  int min;
};

// Converting loops write exactly n stored values and keep no running state.
struct WriteLoops {
  FloatSpan (*floatSpan)(const float* in, std::size_t n);
  // storedFromQuotient(in[i] / factor), the quotient rounded to float.
  void (*storeFloats)(const float* in, std::int16_t* out, std::size_t n, float factor);
  IntSpan (*intSpan)(const std::int32_t* in, std::size_t n);
  // (in[i] - offset) / scale in double, truncated toward zero within the 16-bit range.
  void (*storeScaled)(const std::int32_t* in, std::int16_t* out, std::size_t n, double scale,
                      double offset);
  // in[i] >> k, saturated to the 16-bit range.
  void (*storeShifted)(const std::int32_t* in, std::int16_t* out, std::size_t n, int k);
  Extremes (*extremes)(const std::int16_t* in, std::size_t n);
};

const WriteLoops& writeLoops(Target target) noexcept;

struct ReadLoops {
  // offset + factor × stored[i], rounded once to float.
  void (*calibrate)(const std::int16_t* stored, float* out, std::size_t n, double factor,
                    double offset);
  // values[i] × a + b rounded to float, truncated, held within glmin..glmax; gives how many
  // were held (or not a number).
  std::size_t (*rescale)(std::int16_t* values, std::size_t n, float a, float b, int glmin,
                         int glmax);
};

const ReadLoops& readLoops(Target target) noexcept;

// count stored values at the stream's position, as PuRead leaves them in a zero-filled
// buffer: what the stream held, zeros past its end, the byte order corrected as the header
// says over the whole extent. Gives the number of whole values read.
std::size_t readValues(std::int16_t* buf, std::size_t count, std::FILE* fp,
                       const dsr* header) noexcept;

}  // namespace kest::detail
