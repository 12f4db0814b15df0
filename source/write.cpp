// write: KestWrite, one plane of the caller's values turned into stored 16-bit values.
#include "kestIO.h"

#include <sys/types.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "detail/file.hpp"
#include "detail/memory.hpp"
#include "detail/plane.hpp"
#include "detail/quantize.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kNoBuffer[] = "KestWrite: Erreur d'allocation du buffer intermediaire\n";
constexpr char kUnknownMode[] = "KestWrite: mode d'ecriture non repertorie\n";
constexpr char kShortWrite[] = "KestWrite: nombre de valeurs ecrites erronees\n";
constexpr char kRangeFormat[] = "%s %s\n";
constexpr char kRangeWho[] = "libiokest : KestWrite :";
constexpr char kRangeWhat[] = " Normalizing out of rounding error range.";
constexpr char kNoHandle[] = "KestWrite: structure kest vide\n";
constexpr char kNoData[] = "KestWrite: buffer de donnees vide\n";
constexpr char kOutside[] = "KestWrite: plan ou trame hors de l'image\n";
constexpr char kBadShift[] = "KestWrite: decalage bit a bit hors limites\n";
constexpr char kNoSeek[] = "KestWrite: positionnement impossible dans le fichier image\n";

constexpr int kStoredMax = 32767;
constexpr int kStoredMin = -32768;

// What a conversion leaves for the plane's entries, besides the stored values.
struct Quantised {
  float factor;
  float offset;
  std::size_t saturated;  // values beyond the 16-bit range, one warning line each
};

// Linear over the whole 16-bit range: the plane's minimum to -32768, its maximum to 32767.
Quantised scaled(const std::int32_t* in, std::int16_t* out, std::size_t n) noexcept {
  std::int32_t max = INT32_MIN;
  std::int32_t min = INT32_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    max = std::max(max, in[i]);
    min = std::min(min, in[i]);
  }
  const double scale = (static_cast<double>(max) - static_cast<double>(min)) / 65535.0;
  const double offset = (static_cast<double>(min) + static_cast<double>(max) + scale) * 0.5;
  if (scale == 0.0) {  // all values equal: the offset alone carries them
    std::fill(out, out + n, static_cast<std::int16_t>(kStoredMin));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Rounding leaves the quotient within a step of the range; the clamp only makes the
      // truncation defined, it changes no value.
      const double q = std::clamp((static_cast<double>(in[i]) - offset) / scale, -32768.0, 32767.0);
      out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(q));
    }
  }
  return {static_cast<float>(scale), static_cast<float>(offset), 0};
}

// Arithmetic right shift by k (rounding toward minus infinity), saturated to 16 bits.
Quantised shifted(const std::int32_t* in, std::int16_t* out, std::size_t n, int k) noexcept {
  std::uint32_t saturated = 0;  // 32-bit like the values, so that the loop vectorises
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t s = in[i] >> k;
    const std::int32_t kept = std::clamp(s, kStoredMin, kStoredMax);
    saturated += static_cast<std::uint32_t>(kept != s);
    out[i] = static_cast<std::int16_t>(kept);
  }
  return {static_cast<float>(1 << k), 0.0F, saturated};
}

// Scaled so that the largest finite magnitude fills the 16-bit range.
Quantised floats(const float* in, std::int16_t* out, std::size_t n) noexcept {
  float max = FLT_MIN;  // not -FLT_MAX: the factor is never zero
  float min = FLT_MAX;
  unsigned anyFinite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    const bool finite = std::fabs(v) <= FLT_MAX;  // false for NaN and the infinities
    anyFinite |= static_cast<unsigned>(finite);
    max = finite && v > max ? v : max;
    min = finite && v < min ? v : min;
  }
  const double wide = min < 0.0F && max <= -min ? static_cast<double>(min) * -3.0517578125e-05
                                                : static_cast<double>(max) / 32767.0;
  const auto factor = static_cast<float>(wide);  // one rounding, used to convert and recorded
  if (anyFinite == 0) return {factor, 0.0F, 0};  // the buffer's zeros stand, as for zeros
  std::uint32_t saturated = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = in[i] / factor;
    saturated += static_cast<std::uint32_t>(detail::aboveStored(t)) +
                 static_cast<std::uint32_t>(detail::belowStored(t));
    out[i] = detail::storedFromQuotient(t);
  }
  return {factor, 0.0F, saturated};
}

struct Extremes {
  int max;
  int min;
};

Extremes extremes(const std::int16_t* values, std::size_t n) noexcept {
  int max = kStoredMin;
  int min = kStoredMax;
  for (std::size_t i = 0; i < n; ++i) {
    max = std::max<int>(max, values[i]);
    min = std::min<int>(min, values[i]);
  }
  return {max, min};
}

bool writable(int type) noexcept {
  return type == KESTim_INT32_SCALED || type == KESTim_INT32_SHIFTED ||
         type == KESTim_INT16_STORED || type == KESTim_FLOAT32;
}

// Records the plane's entries, then puts its stored values at the plane's place.
int store(KEST& kp, int p, int f, const detail::PlaneSpan& span, const std::int16_t* values,
          const Quantised& q) noexcept {
  for (std::size_t i = 0; i < q.saturated; ++i) {
    (void)std::fprintf(stderr, kRangeFormat, kRangeWho, kRangeWhat);
  }
  const Extremes e = extremes(values, span.count);
  SetCalib(kp.sdata, p, f, q.factor);
  SetOffset(kp.sdata, p, f, q.offset);
  SetMaxPl(kp.sdata, p, f, e.max);
  SetMinPl(kp.sdata, p, f, e.min);
  if (fseeko(kp.img_fp, span.place, SEEK_SET) != 0) return detail::fail<int>(kNoSeek);
  const int count = static_cast<int>(span.count);  // at most 32767 x 32767
  if (PuWrite(values, 2, count, kp.img_fp) != count) return detail::fail<int>(kShortWrite);
  return count;
}

}  // namespace
}  // namespace kest

extern "C" int KestWrite(const void* data, int p, int f, KEST* kp) {
  namespace detail = kest::detail;
  if (!detail::usable(kp)) return detail::fail<int>(kest::kNoHandle);
  if (data == nullptr) return detail::fail<int>(kest::kNoData);
  const std::optional<detail::PlaneSpan> span = detail::planeSpan(*kp, p, f);
  if (!span) return detail::fail<int>(kest::kOutside);
  const int type = kp->consign->type;
  if (!kest::writable(type)) {
    (void)std::fputs(kest::kUnknownMode, stderr);  // nothing was written: the count is wrong too
    return detail::fail<int>(kest::kShortWrite);
  }
  const int shift = kp->consign->decalage;
  // 1 << 31 has no int value, and a shift of 32 or more, or below 0, no meaning.
  if (type == KESTim_INT32_SHIFTED && (shift < 1 || shift > 30)) {
    return detail::fail<int>(kest::kBadShift);
  }
  if (type == KESTim_INT16_STORED) {  // the caller's values go out as they are
    return kest::store(*kp, p, f, *span, static_cast<const std::int16_t*>(data), {1.0F, 0.0F, 0});
  }
  const detail::Block<std::int16_t> buffer(
      static_cast<std::int16_t*>(detail::allocateZeroed(span->count, sizeof(std::int16_t))));
  if (!buffer) return detail::fail<int>(kest::kNoBuffer);
  std::int16_t* out = buffer.get();
  const std::size_t n = span->count;
  const kest::Quantised q =
      type == KESTim_FLOAT32 ? kest::floats(static_cast<const float*>(data), out, n)
      : type == KESTim_INT32_SCALED
          ? kest::scaled(static_cast<const std::int32_t*>(data), out, n)
          : kest::shifted(static_cast<const std::int32_t*>(data), out, n, shift);
  return kest::store(*kp, p, f, *span, out, q);
}
