// The per-frame and per-plane arrays of the slice-information record S_DATA, inline: the
// exported accessors (lowUtil.cpp) are these, and the library's loops over many planes call
// them without a call through the symbol table each time.
#pragma once

#include "kestIO.h"

#include <cstring>

namespace kest::detail {

// The arrays sit at byte positions inside the block; memcpy keeps the access free of
// alignment and aliasing assumptions, and compiles to a plain load or store.
template <typename T>
T loadAt(const S_DATA* sd, int pos, long long index) noexcept {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(sd) + pos + index * 4, sizeof value);
  return value;
}

template <typename T>
void storeAt(S_DATA* sd, int pos, long long index, T value) noexcept {
  std::memcpy(reinterpret_cast<unsigned char*>(sd) + pos + index * 4, &value, sizeof value);
}

inline long long planeIndex(const S_DATA* sd, int p, int f) noexcept {
  return static_cast<long long>(p) + static_cast<long long>(f) * sd->planes;
}

inline void setMinPl(S_DATA* sd, int p, int f, int value) noexcept {
  storeAt(sd, sd->min_pos, planeIndex(sd, p, f), value);
  sd->minmax_flag = 1;
}

inline void setMaxPl(S_DATA* sd, int p, int f, int value) noexcept {
  storeAt(sd, sd->max_pos, planeIndex(sd, p, f), value);
  sd->minmax_flag = 1;
}

inline void setCalib(S_DATA* sd, int p, int f, float value) noexcept {
  storeAt(sd, sd->calib_pos, planeIndex(sd, p, f), value);
}

inline void setOffset(S_DATA* sd, int p, int f, float value) noexcept {
  storeAt(sd, sd->offset_pos, planeIndex(sd, p, f), value);
}

}  // namespace kest::detail
