// The smallest and largest of a plane's stored values: check reads every plane of a set, and
// this loop is what it does per value (storedRange in scan.hpp). As the library's pixel loops,
// it is written once (stored_range.inc) and compiled once per processor target
// (stored_range.cpp), the widest one this processor runs chosen at run time; every copy gives
// what std::minmax_element gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestio {

using StoredRange = std::pair<std::int16_t, std::int16_t>;  // the smallest, then the largest

enum class Target { portable, avx2, avx512 };
inline constexpr Target kTargets[] = {Target::portable, Target::avx2, Target::avx512};

// Whether this processor runs the target's copy; the AVX2 and AVX-512 (BW) copies exist on
// x86-64 only, and KEST_PORTABLE_ONLY leaves them out, as it does the library's AVX2 loops.
bool runs(Target target) noexcept;
// The widest target this processor runs, asked once.
Target fastestTarget() noexcept;

// The range by the target's copy (one that runs); 32767 and -32768 for no value at all.
StoredRange storedRange(Target target, const std::int16_t* values, std::size_t n) noexcept;

inline StoredRange storedRangeInLanes(const std::int16_t* values, std::size_t n) noexcept {
  return storedRange(fastestTarget(), values, n);
}

}  // namespace kestio
