// The floor the library is measured against: the same per-plane rules as plain loops that the
// compiler vectorises for the default target, and the same fseek, fwrite and fread of the same
// bytes, with one plane buffer kept for the whole run.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kest::bench::yardstick {

// What one plane needs to be read back: real value = offset + factor * stored value, with max and
// min taken from the stored 16-bit values, not the real ones. The defaults describe unscaled data,
// and max and min start reversed, so a plane of no values leaves max below min.
struct Entry {
  float factor = 1.0F;
  float offset = 0.0F;
  int max = -32768;
  int min = 32767;
};

constexpr char kWriteRange[] =
    "libiokest : KestWrite :  Normalizing out of rounding error range.\n";
constexpr char kReadRange[] = "libkestio : kestread :  Normalizing out of rounding error range.\n";

// The compiler keeps a float maximum with NaN semantics scalar; four accumulators of the
// default target's four lanes keep it in vector registers, as a careful plain implementation
// would.
using Floats4 = float __attribute__((vector_size(16)));

struct FloatRange {
  float max;
  float min;
};

// Works through 16 values at a time and folds the accumulators into one pair; with n = 20, the
// last 4 go through the scalar loop. The maximum starts at FLT_MIN, the smallest positive normal
// float, so a plane without positive values reports that instead of its own maximum. A NaN fails
// both comparisons and leaves the range as it was.
inline FloatRange floatRange(const float* v, int n) {
  Floats4 hi[4];
  Floats4 lo[4];
  for (int k = 0; k < 4; ++k) {
    hi[k] = Floats4{} + FLT_MIN;
    lo[k] = Floats4{} + FLT_MAX;
  }
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 4; ++k) {
      Floats4 x;
      // The copy lets v have any float alignment; a direct vector load would need 16 bytes.
      std::memcpy(&x, v + i + 4 * k, sizeof x);
      hi[k] = x > hi[k] ? x : hi[k];
      lo[k] = x < lo[k] ? x : lo[k];
    }
  }
  FloatRange r{FLT_MIN, FLT_MAX};
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 4; ++j) {
      r.max = hi[k][j] > r.max ? hi[k][j] : r.max;
      r.min = lo[k][j] < r.min ? lo[k][j] : r.min;
    }
  }
  for (; i < n; ++i) {
    r.max = v[i] > r.max ? v[i] : r.max;
    r.min = v[i] < r.min ? v[i] : r.min;
  }
  return r;
}

inline void keepRange(const std::int16_t* s, int n, Entry& e) {
  std::int16_t hi = -32768;
  std::int16_t lo = 32767;
  for (int i = 0; i < n; ++i) {
    hi = s[i] > hi ? s[i] : hi;
    lo = s[i] < lo ? s[i] : lo;
  }
  e.max = hi;
  e.min = lo;
}

// A position below 0: the stream already stands there, as it does for planes moved in order.
inline void seekTo(std::FILE* fp, long pos) {
  if (pos >= 0) (void)std::fseek(fp, pos, SEEK_SET);
}

inline bool transfer(const std::int16_t* s, int n, std::FILE* fp, long pos) {
  seekTo(fp, pos);
  return std::fwrite(s, 2, static_cast<std::size_t>(n), fp) == static_cast<std::size_t>(n);
}

// Picks a factor that puts the value of largest magnitude at the end of the 16-bit range, then
// divides and truncates toward zero.
inline Entry writeFloat(const float* v, int n, std::int16_t* plane, std::FILE* fp, long pos) {
  const FloatRange r = floatRange(v, n);
  Entry e;
  // The constant is -1/32768. A range of -65536..100 gives factor 2 and stores -32768 for the
  // minimum; 0..65534 also gives 2 and stores 32767. An all-zero plane gets FLT_MIN / 32767, tiny
  // but not zero, so the division below yields 0 rather than NaN.
  e.factor = r.min < 0.0F && r.max <= -r.min ? static_cast<float>(r.min * -3.0517578125e-05)
                                             : static_cast<float>(r.max / 32767.0);
  int outside = 0;
  for (int i = 0; i < n; ++i) {
    const float t = v[i] / e.factor;
    // Counts only what truncation could not bring into range: 32767.5 becomes 32767 and passes,
    // 32768 counts.
    outside += static_cast<int>(t >= 32768.0F) | static_cast<int>(t <= -32769.0F);
    float c = t > 32767.0F ? 32767.0F : t;
    c = c < -32768.0F ? -32768.0F : c;
    // NaN slips through both clamps, and converting it to int would be undefined.
    c = c == c ? c : 0.0F;
    plane[i] = static_cast<std::int16_t>(static_cast<int>(c));
  }
  // One message per value outside, printed after the loop to keep calls out of it.
  for (; outside > 0; --outside) (void)std::fputs(kWriteRange, stderr);
  keepRange(plane, n, e);
  (void)transfer(plane, n, fp, pos);
  return e;
}

// Spreads the plane's own range over all 65536 stored values: for 0..65535 the scale is 1 and the
// offset 32768, so 0 is stored as -32768 and 65535 as 32767.
inline Entry writeScaled(const std::int32_t* v, int n, std::int16_t* plane, std::FILE* fp,
                         long pos) {
  std::int32_t hi = INT32_MIN;
  std::int32_t lo = INT32_MAX;
  for (int i = 0; i < n; ++i) {
    hi = v[i] > hi ? v[i] : hi;
    lo = v[i] < lo ? v[i] : lo;
  }
  // Widened before subtracting, since hi - lo can overflow 32 bits.
  const double scale = (static_cast<double>(hi) - lo) / 65535.0;
  const double offset = (static_cast<double>(lo) + hi + scale) * 0.5;
  for (int i = 0; i < n; ++i) {
    double q = (v[i] - offset) / scale;
    q = q > 32767.0 ? 32767.0 : q;
    q = q < -32768.0 ? -32768.0 : q;
    // A constant plane has scale 0 and gives 0 / 0 here; any stored value then reads back as the
    // offset, which is the constant.
    q = q == q ? q : -32768.0;
    plane[i] = static_cast<std::int16_t>(static_cast<int>(q));
  }
  Entry e{static_cast<float>(scale), static_cast<float>(offset)};
  keepRange(plane, n, e);
  (void)transfer(plane, n, fp, pos);
  return e;
}

// Drops the low k bits and records 2^k as the factor: with k = 4, 1000 is stored as 62 and reads
// back as 992. Negative values round down, not toward zero. k must lie in 0..30 for 1 << k to stay
// a positive int.
inline Entry writeShifted(const std::int32_t* v, int n, int k, std::int16_t* plane, std::FILE* fp,
                          long pos) {
  int outside = 0;
  for (int i = 0; i < n; ++i) {
    const std::int32_t s = v[i] >> k;
    const std::int32_t kept = s > 32767 ? 32767 : (s < -32768 ? -32768 : s);
    outside += static_cast<int>(kept != s);
    plane[i] = static_cast<std::int16_t>(kept);
  }
  for (; outside > 0; --outside) (void)std::fputs(kWriteRange, stderr);
  Entry e{static_cast<float>(1 << k), 0.0F};
  keepRange(plane, n, e);
  (void)transfer(plane, n, fp, pos);
  return e;
}

inline Entry writeStored(const std::int16_t* v, int n, std::FILE* fp, long pos) {
  Entry e;
  keepRange(v, n, e);
  (void)transfer(v, n, fp, pos);
  return e;
}

inline bool readStored(std::int16_t* out, int n, std::FILE* fp, long pos) {
  seekTo(fp, pos);
  return std::fread(out, 2, static_cast<std::size_t>(n), fp) == static_cast<std::size_t>(n);
}

// On a short read the conversion still covers all n values, using whatever plane held before, so
// out counts only when the result is true.
inline bool readFloat(float* out, int n, const Entry& e, std::int16_t* plane, std::FILE* fp,
                      long pos) {
  const bool complete = readStored(plane, n, fp, pos);
  const double factor = e.factor;
  const double offset = e.offset;
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(offset + factor * plane[i]);
  return complete;
}

// a and b re-express the plane on the image's scale; glmax and glmin bound the result.
inline bool readCommon(std::int16_t* out, int n, float a, float b, int glmax, int glmin,
                       std::FILE* fp, long pos) {
  // The stored values are rescaled in place, so each out[i] is still the stored one until its turn
  // in the loop.
  const bool complete = readStored(out, n, fp, pos);
  const float above = static_cast<float>(glmax) + 1.0F;  // floorf(x) > glmax
  const float below = static_cast<float>(glmin) - 1.0F;  // ceilf(x) < glmin
  int outside = 0;
  for (int i = 0; i < n; ++i) {
    const auto x = static_cast<float>(out[i] * static_cast<double>(a) + b);
    const bool keep = x >= above || x <= below;
    outside += static_cast<int>(keep);
    float c = x > 32767.0F ? 32767.0F : x;
    c = c < -32768.0F ? -32768.0F : c;
    // A value outside the bounds stays as stored, neither rescaled nor clamped. With glmax 100,
    // 100.9 becomes 100, while 101 is left alone and counted.
    out[i] = keep ? out[i] : static_cast<std::int16_t>(static_cast<int>(c));
  }
  for (; outside > 0; --outside) (void)std::fputs(kReadRange, stderr);
  return complete;
}

}  // namespace kest::bench::yardstick
