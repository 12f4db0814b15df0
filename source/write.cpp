// write: KestWrite, one plane of the caller's values turned into stored 16-bit values.
#include "kestIO.h"

#include <sys/types.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "detail/loops.hpp"
#include "detail/memory.hpp"
#include "detail/plane.hpp"
#include "detail/position.hpp"
#include "detail/quantize.hpp"
#include "detail/report.hpp"
#include "detail/reserve.hpp"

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

using detail::kStoredMax;
using detail::kStoredMin;
using detail::pieceOf;

// A plane's entries, the number of its warning lines, and how its stored values are made,
// all known before the first value is written: the entries are recorded before the transfer,
// which then converts the plane a piece (most often the whole plane) at a time.
struct Plan {
  float factor = 1.0F;
  float offset = 0.0F;
  int max = kStoredMax;
  int min = kStoredMin;
  std::size_t saturated = 0;  // values beyond the 16-bit range, one warning line each
  bool zeros = false;         // every stored value is 0
  bool lowest = false;        // every stored value is -32768
  bool converted = false;     // the piece buffer holds the whole plane's stored values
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
  const detail::FloatSpan span = detail::writeLoops().floatSpan(in, n);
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
  const detail::IntSpan span = detail::writeLoops().intSpan(in, n);
  scale = (static_cast<double>(span.max) - static_cast<double>(span.min)) / 65535.0;
  offset = (static_cast<double>(span.min) + static_cast<double>(span.max) + scale) * 0.5;
  Plan plan;
  plan.factor = static_cast<float>(scale);
  plan.offset = static_cast<float>(offset);
  if (scale == 0.0) {  // all values equal: the offset alone carries them
    plan.lowest = true;
    plan.max = plan.min = kStoredMin;
  } else {
    plan.max = detail::storedFromScaled(span.max, scale, offset);
    plan.min = detail::storedFromScaled(span.min, scale, offset);
  }
  return plan;
}

// Arithmetic right shift by k (rounding toward minus infinity), saturated to 16 bits. The
// shift costs less than a range pass over the 32-bit values, so the extremes are taken from the
// stored values, piece by piece; a plane of one piece then goes out as converted here.
Plan planShifted(const std::int32_t* in, std::size_t n, int k, std::int16_t* piece) noexcept {
  Plan plan;
  plan.factor = static_cast<float>(1 << k);
  plan.max = kStoredMin;
  plan.min = kStoredMax;
  const detail::WriteLoops& run = detail::writeLoops();
  const std::size_t step = pieceOf(n);
  for (std::size_t first = 0; first < n; first += step) {
    const std::size_t m = std::min(step, n - first);
    run.storeShifted(in + first, piece, m, k);
    const detail::Extremes e = run.extremes(piece, m);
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
// values at a time, each piece given by convert(first value, values, piece buffer).
template <typename Convert>
int store(KEST& kp, int p, int f, const detail::PlaneSpan& span, const Plan& plan, std::size_t step,
          std::int16_t* piece, Convert convert) noexcept {
  for (std::size_t i = 0; i < plan.saturated; ++i) {
    detail::report(KEST_MSG_WARNING, kOutOfRange);
  }
  SetCalib(kp.sdata, p, f, plan.factor);
  SetOffset(kp.sdata, p, f, plan.offset);
  SetMaxPl(kp.sdata, p, f, plan.max);
  SetMinPl(kp.sdata, p, f, plan.min);
  // A small plane joins the stream's buffer when it follows the last; a larger one is written
  // past it. After a piece written past it, the buffer has room again, and the next piece would
  // reach the kernel as that room and the rest: a seek empties it first.
  const bool small = 2 * span.count < detail::kBufferedBelow;
  const bool placed = small ? detail::positionAt(kp.img_fp, span.place)
                            : fseeko(kp.img_fp, span.place, SEEK_SET) == 0;
  if (!placed) return detail::fail<int>(kNoSeek);
  detail::reserveAhead(kp.img_fp, span.place, span.place + static_cast<off_t>(2 * span.count),
                       span.imageEnd);
  for (std::size_t first = 0; first < span.count; first += step) {
    const std::size_t n = std::min(step, span.count - first);
    const auto at = static_cast<off_t>(span.place + static_cast<off_t>(2 * first));
    if (first > 0 && fseeko(kp.img_fp, at, SEEK_SET) != 0) return detail::fail<int>(kNoSeek);
    const std::int16_t* values = convert(first, n, piece);
    const int count = static_cast<int>(n);  // at most 32767 x 32767
    if (PuWrite(values, 2, count, kp.img_fp) != count) return detail::fail<int>(kShortWrite);
  }
  detail::transferred(kp.img_fp, span.place + static_cast<off_t>(2 * span.count));
  return static_cast<int>(span.count);
}

int writeConverted(KEST& kp, int p, int f, const detail::PlaneSpan& span, const void* data,
                   std::int16_t* piece) noexcept {
  const std::size_t n = span.count;
  const detail::WriteLoops& run = detail::writeLoops();
  switch (kp.consign->type) {
    case KESTim_FLOAT32: {
      const auto* in = static_cast<const float*>(data);
      const Plan plan = planFloats(in, n);
      return store(kp, p, f, span, plan, pieceOf(n), piece,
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
      return store(kp, p, f, span, plan, pieceOf(n), piece,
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
      const Plan plan = planShifted(in, n, k, piece);
      return store(kp, p, f, span, plan, pieceOf(n), piece,
                   [&](std::size_t at, std::size_t m, auto* out) {
                     if (!plan.converted) run.storeShifted(in + at, out, m, k);
                     return out;
                   });
    }
  }
}

}  // namespace
}  // namespace kest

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
    const detail::Extremes e = detail::writeLoops().extremes(values, span->count);
    kest::Plan plan;
    plan.max = e.max;
    plan.min = e.min;
    return kest::store(
        *kp, p, f, *span, plan, span->count, nullptr,
        [values](std::size_t at, std::size_t, std::int16_t*) { return values + at; });
  }
  // Every piece is converted in full before it is written: no need to clear the buffer.
  const detail::Block<std::int16_t> piece(static_cast<std::int16_t*>(
      detail::allocate(detail::pieceOf(span->count) * sizeof(std::int16_t))));
  if (!piece) return detail::fail<int>(kest::kNoBuffer);
  return kest::writeConverted(*kp, p, f, *span, data, piece.get());
}
