// The tables of the plane writer's and reader's per-value loops, one table per target
// (source/loops.cpp, from source/loop_kernels.inc), and the slice they go through a plane by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "detail/target.hpp"

namespace kest::detail {

// Values converted a slice at a time, so that a slice and its converted values stay in the
// processor's cache however large the plane.
inline constexpr std::size_t kSlice = 16384;

constexpr std::size_t sliceOf(std::size_t count) noexcept { return std::min(count, kSlice); }

// The writer converts a plane into one buffer and hands it to the kernel in one write(2), up to
// this many values (2 MiB stored, a plane of 1024 x 1024); a larger plane goes in pieces of it.
// A file system's page cache takes large writes in fewer, larger steps: 32 KiB writes of a
// 210 MB image took 1.33-1.48 x as long on ext4 as 1 MiB writes, 512 KiB ones 0.93-1.05 x.
inline constexpr std::size_t kPiece = std::size_t{1} << 20;

constexpr std::size_t pieceOf(std::size_t count) noexcept { return std::min(count, kPiece); }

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

struct ReadLoops {
  // offset + factor × stored[i], rounded once to float.
  void (*calibrate)(const std::int16_t* stored, float* out, std::size_t n, double factor,
                    double offset);
  // values[i] × a + b rounded to float, truncated, held within glmin..glmax; gives how many
  // were held (or not a number).
  std::size_t (*rescale)(std::int16_t* values, std::size_t n, float a, float b, int glmin,
                         int glmax);
};

// The loops of a target, by default the fastest this processor runs.
const WriteLoops& writeLoops(Target target = fastestTarget()) noexcept;
const ReadLoops& readLoops(Target target = fastestTarget()) noexcept;

}  // namespace kest::detail
