// write: KestWrite, one plane of the caller's values turned into stored 16-bit values.
#include "kestIO.h"

#include <sys/types.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "detail/file.hpp"
#include "detail/memory.hpp"
#include "detail/pixels.hpp"
#include "detail/plane.hpp"
#include "detail/quantize.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kNoBuffer[] = "KestWrite: Erreur d'allocation du buffer intermediaire\n";
constexpr char kUnknownMode[] = "KestWrite: mode d'ecriture non repertorie\n";
constexpr char kShortWrite[] = "KestWrite: nombre de valeurs ecrites erronees\n";
constexpr char kOutOfRange[] =
    "libiokest : KestWrite :  Normalizing out of rounding error range.\n";
constexpr char kNoHandle[] = "KestWrite: structure kest vide\n";
constexpr char kNoData[] = "KestWrite: buffer de donnees vide\n";
constexpr char kReadHandle[] = "KestWrite: image ouverte en lecture\n";
constexpr char kOutside[] = "KestWrite: plan ou trame hors de l'image\n";
constexpr char kBadShift[] = "KestWrite: decalage bit a bit hors limites\n";
constexpr char kNoSeek[] = "KestWrite: positionnement impossible dans le fichier image\n";

constexpr int kStoredMax = 32767;
constexpr int kStoredMin = -32768;

// The loops, written once: each target's copy below inlines them, and the compiler
// vectorises them for it. They are plain loops over the values, but for the span of a float
// plane: the compiler keeps a maximum with NaN semantics scalar, so that one is written in
// GCC vector types, as wide as the target's registers.
struct Lanes128 {
  using Floats = float __attribute__((vector_size(16)));
  using Ints = std::int32_t __attribute__((vector_size(16)));
};
struct Lanes256 {
  using Floats = float __attribute__((vector_size(32)));
  using Ints = std::int32_t __attribute__((vector_size(32)));
};

// x > max ? x : max is what the processor's maximum instruction does with NaN: it keeps max.
// Four accumulators hide the instruction's latency.
template <typename Lanes>
[[gnu::always_inline]] inline detail::FloatSpan floatSpanLoop(const float* in,
                                                              std::size_t n) noexcept {
  using Floats = typename Lanes::Floats;
  using Ints = typename Lanes::Ints;
  constexpr std::size_t kWidth = sizeof(Floats) / sizeof(float);
  constexpr std::size_t kStep = 4 * kWidth;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Floats max[4];
  Floats min[4];
  for (int k = 0; k < 4; ++k) {
    max[k] = Floats{} - kInf;
    min[k] = Floats{} + kInf;
  }
  Ints nan{};
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (std::size_t k = 0; k < 4; ++k) {
      Floats x;
      std::memcpy(&x, in + i + k * kWidth, sizeof x);
      max[k] = x > max[k] ? x : max[k];
      min[k] = x < min[k] ? x : min[k];
      nan |= x != x;  // NOLINT(misc-redundant-expression): the NaN test
    }
  }
  detail::FloatSpan span{-kInf, kInf, false};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t lane = 0; lane < kWidth; ++lane) {
      span.max = max[k][lane] > span.max ? max[k][lane] : span.max;
      span.min = min[k][lane] < span.min ? min[k][lane] : span.min;
      span.nan = span.nan || nan[lane] != 0;
    }
  }
  for (; i < n; ++i) {
    const float x = in[i];
    span.max = x > span.max ? x : span.max;
    span.min = x < span.min ? x : span.min;
    span.nan = span.nan || x != x;
  }
  return span;
}

[[gnu::always_inline]] inline void storeFloatsLoop(const float* in, std::int16_t* out,
                                                   std::size_t n, float factor) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = detail::storedFromQuotient(in[i] / factor);
}

[[gnu::always_inline]] inline detail::IntSpan intSpanLoop(const std::int32_t* in,
                                                          std::size_t n) noexcept {
  detail::IntSpan span{INT32_MIN, INT32_MAX};
  for (std::size_t i = 0; i < n; ++i) {
    span.max = std::max(span.max, in[i]);
    span.min = std::min(span.min, in[i]);
  }
  return span;
}

// Rounding leaves the quotient within a step of the range; the clamp only makes the
// truncation defined, it changes no value.
constexpr std::int16_t storedFromScaled(std::int32_t v, double scale, double offset) noexcept {
  const double q = std::clamp((static_cast<double>(v) - offset) / scale, -32768.0, 32767.0);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(q));
}

[[gnu::always_inline]] inline void storeScaledLoop(const std::int32_t* in, std::int16_t* out,
                                                   std::size_t n, double scale,
                                                   double offset) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = storedFromScaled(in[i], scale, offset);
}

constexpr std::int16_t storedFromShifted(std::int32_t v, int k) noexcept {
  return static_cast<std::int16_t>(std::clamp(v >> k, kStoredMin, kStoredMax));
}

// The clamp to 16 bits is what the processor's saturating pack does; the compiler does not
// see it through the clamp, so on x86 the pack is asked for by name, eight or sixteen values
// at a time. In vector registers the shift of each lane is the arithmetic one.
[[gnu::always_inline]] inline void storeShiftedLoop(const std::int32_t* in, std::int16_t* out,
                                                    std::size_t n, int k,
                                                    std::size_t done = 0) noexcept {
  for (std::size_t i = done; i < n; ++i) out[i] = storedFromShifted(in[i], k);
}

#if defined(__SSE2__)
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Shorts8 = std::int16_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void storeShiftedPacked(const std::int32_t* in, std::int16_t* out,
                                                      std::size_t n, int k) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Ints4 low;
    Ints4 high;
    std::memcpy(&low, in + i, sizeof low);
    std::memcpy(&high, in + i + 4, sizeof high);
    const Shorts8 packed = __builtin_ia32_packssdw128(low >> k, high >> k);
    std::memcpy(out + i, &packed, sizeof packed);
  }
  storeShiftedLoop(in, out, n, k, i);
}
#endif

// 16-bit accumulators: eight or sixteen values an instruction.
[[gnu::always_inline]] inline detail::Extremes extremesLoop(const std::int16_t* in,
                                                            std::size_t n) noexcept {
  std::int16_t max = kStoredMin;
  std::int16_t min = kStoredMax;
  for (std::size_t i = 0; i < n; ++i) {
    max = std::max(max, in[i]);
    min = std::min(min, in[i]);
  }
  return {max, min};
}

namespace portable {
detail::FloatSpan floatSpan(const float* in, std::size_t n) noexcept {
  return floatSpanLoop<Lanes128>(in, n);
}
void storeFloats(const float* in, std::int16_t* out, std::size_t n, float factor) noexcept {
  storeFloatsLoop(in, out, n, factor);
}
detail::IntSpan intSpan(const std::int32_t* in, std::size_t n) noexcept {
  return intSpanLoop(in, n);
}
void storeScaled(const std::int32_t* in, std::int16_t* out, std::size_t n, double scale,
                 double offset) noexcept {
  storeScaledLoop(in, out, n, scale, offset);
}
void storeShifted(const std::int32_t* in, std::int16_t* out, std::size_t n, int k) noexcept {
#if defined(__SSE2__)
  storeShiftedPacked(in, out, n, k);
#else
  storeShiftedLoop(in, out, n, k);
#endif
}
detail::Extremes extremes(const std::int16_t* in, std::size_t n) noexcept {
  return extremesLoop(in, n);
}
}  // namespace portable

#if KEST_AVX2_LOOPS
namespace avx2 {
[[gnu::target("avx2")]] detail::FloatSpan floatSpan(const float* in, std::size_t n) noexcept {
  return floatSpanLoop<Lanes256>(in, n);
}
[[gnu::target("avx2")]] void storeFloats(const float* in, std::int16_t* out, std::size_t n,
                                         float factor) noexcept {
  storeFloatsLoop(in, out, n, factor);
}
[[gnu::target("avx2")]] detail::IntSpan intSpan(const std::int32_t* in, std::size_t n) noexcept {
  return intSpanLoop(in, n);
}
[[gnu::target("avx2")]] void storeScaled(const std::int32_t* in, std::int16_t* out, std::size_t n,
                                         double scale, double offset) noexcept {
  storeScaledLoop(in, out, n, scale, offset);
}
[[gnu::target("avx2")]] void storeShifted(const std::int32_t* in, std::int16_t* out, std::size_t n,
                                          int k) noexcept {
  storeShiftedPacked(in, out, n, k);
}
[[gnu::target("avx2")]] detail::Extremes extremes(const std::int16_t* in, std::size_t n) noexcept {
  return extremesLoop(in, n);
}
}  // namespace avx2
#endif

constexpr detail::WriteLoops kPortableLoops{portable::floatSpan,    portable::storeFloats,
                                            portable::intSpan,      portable::storeScaled,
                                            portable::storeShifted, portable::extremes};
#if KEST_AVX2_LOOPS
constexpr detail::WriteLoops kAvx2Loops{avx2::floatSpan,   avx2::storeFloats,  avx2::intSpan,
                                        avx2::storeScaled, avx2::storeShifted, avx2::extremes};
#else
constexpr detail::WriteLoops kAvx2Loops = kPortableLoops;  // never chosen: runs() says no
#endif

const detail::WriteLoops& loops() noexcept {
  static const detail::WriteLoops& chosen = detail::writeLoops(detail::fastestTarget());
  return chosen;
}

// Values converted and written a slice at a time, so that a slice and its stored values stay
// in the processor's cache however large the plane.
constexpr std::size_t kSlice = 16384;

std::size_t sliceOf(std::size_t count) noexcept { return std::min(count, kSlice); }

// A plane's entries, the number of its warning lines, and how its stored values are made,
// all known before the first value is written: the entries are recorded before the transfer,
// which then converts the plane a slice at a time.
struct Plan {
  float factor = 1.0F;
  float offset = 0.0F;
  int max = kStoredMax;
  int min = kStoredMin;
  std::size_t saturated = 0;  // values beyond the 16-bit range, one warning line each
  bool zeros = false;         // every stored value is 0
  bool lowest = false;        // every stored value is -32768
  bool converted = false;     // the slice buffer holds the whole plane's stored values
};

// The finite range and the count of infinities, for the rare plane that holds an infinity.
struct FiniteSpan {
  float max = -std::numeric_limits<float>::infinity();
  float min = std::numeric_limits<float>::infinity();
  std::size_t infinities = 0;
};

FiniteSpan finiteSpan(const float* in, std::size_t n) noexcept {
  FiniteSpan span;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    const bool finite = std::fabs(v) <= FLT_MAX;  // false for NaN and the infinities
    span.infinities += static_cast<std::size_t>(!finite && v == v);
    span.max = finite && v > span.max ? v : span.max;
    span.min = finite && v < span.min ? v : span.min;
  }
  return span;
}

std::size_t floatsOutside(const float* in, std::size_t n, float factor) noexcept {
  std::size_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = in[i] / factor;
    outside += static_cast<std::size_t>(detail::aboveStored(t) || detail::belowStored(t));
  }
  return outside;
}

// Scaled so that the largest finite magnitude fills the 16-bit range. The stored value is
// a non-decreasing function of the value, NaN apart (stored 0): the extremes of the plane's
// stored values are those of its extreme values, and a plane whose extreme values stay
// within the range has no value beyond it but its infinities.
Plan planFloats(const float* in, std::size_t n) noexcept {
  const detail::FloatSpan span = loops().floatSpan(in, n);
  const bool plusInf = span.max == std::numeric_limits<float>::infinity();
  const bool minusInf = span.min == -std::numeric_limits<float>::infinity();
  FiniteSpan finite{span.max, span.min, 0};
  if (plusInf || minusInf) finite = finiteSpan(in, n);  // an empty span (all NaN) stays empty
  const bool anyFinite = finite.max >= finite.min;
  // The running maximum starts at FLT_MIN, not at -FLT_MAX, so the factor is never zero; the
  // running minimum at FLT_MAX.
  const float max = anyFinite && finite.max > FLT_MIN ? finite.max : FLT_MIN;
  const float min = anyFinite && finite.min < FLT_MAX ? finite.min : FLT_MAX;
  const double wide = min < 0.0F && max <= -min ? static_cast<double>(min) * -3.0517578125e-05
                                                : static_cast<double>(max) / 32767.0;
  Plan plan;
  plan.factor = static_cast<float>(wide);  // one rounding, used to convert and recorded
  if (!anyFinite) {                        // stored as a plane of zeros would be
    plan.zeros = true;
    plan.max = plan.min = 0;
    return plan;
  }
  const float tMax = finite.max / plan.factor;
  const float tMin = finite.min / plan.factor;
  plan.saturated = detail::aboveStored(tMax) || detail::belowStored(tMin)
                       ? floatsOutside(in, n, plan.factor)
                       : finite.infinities;
  plan.max = plusInf ? kStoredMax : detail::storedFromQuotient(tMax);
  plan.min = minusInf ? kStoredMin : detail::storedFromQuotient(tMin);
  if (span.nan) {
    plan.max = std::max(plan.max, 0);
    plan.min = std::min(plan.min, 0);
  }
  return plan;
}

// Linear over the whole 16-bit range: the plane's minimum to -32768, its maximum to 32767.
// Both steps of the conversion keep the order of the values.
Plan planScaled(const std::int32_t* in, std::size_t n, double& scale, double& offset) noexcept {
  const detail::IntSpan span = loops().intSpan(in, n);
  scale = (static_cast<double>(span.max) - static_cast<double>(span.min)) / 65535.0;
  offset = (static_cast<double>(span.min) + static_cast<double>(span.max) + scale) * 0.5;
  Plan plan;
  plan.factor = static_cast<float>(scale);
  plan.offset = static_cast<float>(offset);
  if (scale == 0.0) {  // all values equal: the offset alone carries them
    plan.lowest = true;
    plan.max = plan.min = kStoredMin;
  } else {
    plan.max = storedFromScaled(span.max, scale, offset);
    plan.min = storedFromScaled(span.min, scale, offset);
  }
  return plan;
}

// Arithmetic right shift by k (rounding toward minus infinity), saturated to 16 bits. The
// shift costs less than a range pass over the 32-bit values, so the extremes are taken from the
// stored values, slice by slice; a plane of one slice then goes out as converted here.
Plan planShifted(const std::int32_t* in, std::size_t n, int k, std::int16_t* slice) noexcept {
  Plan plan;
  plan.factor = static_cast<float>(1 << k);
  plan.max = kStoredMin;
  plan.min = kStoredMax;
  const std::size_t step = sliceOf(n);
  for (std::size_t first = 0; first < n; first += step) {
    const std::size_t m = std::min(step, n - first);
    loops().storeShifted(in + first, slice, m, k);
    const detail::Extremes e = loops().extremes(slice, m);
    plan.max = std::max(plan.max, e.max);
    plan.min = std::min(plan.min, e.min);
  }
  plan.converted = n <= step;
  // A value beyond the range is stored as its bound: without a bound there is none.
  if (plan.max == kStoredMax || plan.min == kStoredMin) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t s = in[i] >> k;
      plan.saturated += static_cast<std::size_t>(s > kStoredMax || s < kStoredMin);
    }
  }
  return plan;
}

bool writable(int type) noexcept {
  return type == KESTim_INT32_SCALED || type == KESTim_INT32_SHIFTED ||
         type == KESTim_INT16_STORED || type == KESTim_FLOAT32;
}

// Warns, records the plane's entries, then puts its stored values at the plane's place, step
// values at a time, each slice given by convert(first value, values, slice buffer).
template <typename Convert>
int store(KEST& kp, int p, int f, const detail::PlaneSpan& span, const Plan& plan, std::size_t step,
          std::int16_t* slice, Convert convert) noexcept {
  for (std::size_t i = 0; i < plan.saturated; ++i) {
    detail::report(KEST_MSG_WARNING, kOutOfRange);
  }
  SetCalib(kp.sdata, p, f, plan.factor);
  SetOffset(kp.sdata, p, f, plan.offset);
  SetMaxPl(kp.sdata, p, f, plan.max);
  SetMinPl(kp.sdata, p, f, plan.min);
  if (fseeko(kp.img_fp, span.place, SEEK_SET) != 0) return detail::fail<int>(kNoSeek);
  for (std::size_t first = 0; first < span.count; first += step) {
    const std::size_t n = std::min(step, span.count - first);
    const std::int16_t* values = convert(first, n, slice);
    const int count = static_cast<int>(n);  // at most 32767 x 32767
    if (PuWrite(values, 2, count, kp.img_fp) != count) return detail::fail<int>(kShortWrite);
  }
  return static_cast<int>(span.count);
}

int writeConverted(KEST& kp, int p, int f, const detail::PlaneSpan& span, const void* data,
                   std::int16_t* slice) noexcept {
  const std::size_t n = span.count;
  const detail::WriteLoops& run = loops();
  switch (kp.consign->type) {
    case KESTim_FLOAT32: {
      const auto* in = static_cast<const float*>(data);
      const Plan plan = planFloats(in, n);
      return store(kp, p, f, span, plan, sliceOf(n), slice,
                   [&](std::size_t at, std::size_t m, auto* out) {
                     if (plan.zeros) {
                       std::fill(out, out + m, std::int16_t{0});
                     } else {
                       run.storeFloats(in + at, out, m, plan.factor);
                     }
                     return out;
                   });
    }
    case KESTim_INT32_SCALED: {
      const auto* in = static_cast<const std::int32_t*>(data);
      double scale = 0.0;
      double offset = 0.0;
      const Plan plan = planScaled(in, n, scale, offset);
      return store(kp, p, f, span, plan, sliceOf(n), slice,
                   [&](std::size_t at, std::size_t m, auto* out) {
                     if (plan.lowest) {
                       std::fill(out, out + m, static_cast<std::int16_t>(kStoredMin));
                     } else {
                       run.storeScaled(in + at, out, m, scale, offset);
                     }
                     return out;
                   });
    }
    default: {
      const auto* in = static_cast<const std::int32_t*>(data);
      const int k = kp.consign->decalage;
      const Plan plan = planShifted(in, n, k, slice);
      return store(kp, p, f, span, plan, sliceOf(n), slice,
                   [&](std::size_t at, std::size_t m, auto* out) {
                     if (!plan.converted) run.storeShifted(in + at, out, m, k);
                     return out;
                   });
    }
  }
}

}  // namespace
}  // namespace kest

const kest::detail::WriteLoops& kest::detail::writeLoops(Target target) noexcept {
  return target == Target::avx2 ? kAvx2Loops : kPortableLoops;
}

extern "C" int KestWrite(const void* data, int p, int f, KEST* kp) {
  namespace detail = kest::detail;
  if (!detail::usable(kp)) return detail::fail<int>(kest::kNoHandle);
  if (data == nullptr) return detail::fail<int>(kest::kNoData);
  // A read handle's info file is never rewritten: a plane put there would read back wrong.
  if (kp->consign->mode[0] != 'w') return detail::fail<int>(kest::kReadHandle);
  const std::optional<detail::PlaneSpan> span = detail::planeSpan(*kp, p, f);
  if (!span) return detail::fail<int>(kest::kOutside);
  const int type = kp->consign->type;
  if (!kest::writable(type)) {
    detail::report(KEST_MSG_ERROR,
                   kest::kUnknownMode);  // nothing was written: the count is wrong too
    return detail::fail<int>(kest::kShortWrite);
  }
  const int shift = kp->consign->decalage;
  // 1 << 31 has no int value, and a shift of 32 or more, or below 0, no meaning.
  if (type == KESTim_INT32_SHIFTED && (shift < 1 || shift > 30)) {
    return detail::fail<int>(kest::kBadShift);
  }
  if (type == KESTim_INT16_STORED) {  // the caller's values go out as they are
    const auto* values = static_cast<const std::int16_t*>(data);
    const detail::Extremes e = kest::loops().extremes(values, span->count);
    kest::Plan plan;
    plan.max = e.max;
    plan.min = e.min;
    return kest::store(
        *kp, p, f, *span, plan, span->count, nullptr,
        [values](std::size_t at, std::size_t, std::int16_t*) { return values + at; });
  }
  // Every slice is converted in full before it is written: no need to clear the buffer.
  const detail::Block<std::int16_t> slice(static_cast<std::int16_t*>(
      detail::allocate(kest::sliceOf(span->count) * sizeof(std::int16_t))));
  if (!slice) return detail::fail<int>(kest::kNoBuffer);
  return kest::writeConverted(*kp, p, f, *span, data, slice.get());
}
