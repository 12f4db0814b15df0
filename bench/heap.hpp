// Live heap bytes of the whole process, counted by the malloc family defined in heap.cpp.
#pragma once

namespace kest::bench {

long long liveBytes() noexcept;
// Starts a new peak at the bytes live now, and gives them.
long long resetPeak() noexcept;
long long peakBytes() noexcept;

}  // namespace kest::bench
