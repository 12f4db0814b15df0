// lowUtil: the slice-information record S_DATA, its accessors, and the host byte order.
#include "kestIO.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detail/memory.hpp"
#include "detail/record.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kNotAllocated[] = "SDataMalloc malloc : struct S_DATA not allocated\n";
constexpr char kUnknownOrder[] = "Byte order : machine inconnue ...";

// The tables start right after the struct, so this size is the first table's position; 184 is also
// a multiple of 4, which keeps the 4-byte entries behind it aligned.
static_assert(sizeof(S_DATA) == 184);
constexpr long long kHead = sizeof(S_DATA);

using detail::loadAt;
using detail::planeIndex;
using detail::storeAt;

}  // namespace
}  // namespace kest

// Builds the record as one block: the struct, two tables with an entry per frame, then four with
// an entry per plane and frame. For 2 planes and 3 frames that is 184 + 24 + 96 = 304 bytes, with
// tables at 184, 196, 208, 232, 256 and 280. Zero counts are accepted and give empty tables.
// Returns 0, or 1 with *sdata null.
extern "C" int SDataMalloc(int planes, int frames, S_DATA** sdata) {
  using kest::kHead;
  *sdata = nullptr;
  // Positions are 32-bit in the record: a block they cannot address is refused.
  const long long f = frames;
  const long long pf = static_cast<long long>(planes) * frames;  // below 2^62: no overflow
  // Tested before it is multiplied again: 16 x INT_MAX x INT_MAX has no long long value.
  if (planes < 0 || frames < 0 || pf > (INT_MAX - kHead - 8 * f) / 16) {
    return kest::detail::fail<int>(kest::kNotAllocated, 1);
  }
  const auto size = static_cast<std::size_t>(kHead + 8 * f + 16 * pf);
  auto* sd = static_cast<S_DATA*>(kest::detail::allocateZeroed(1, size));
  *sdata = sd;
  if (sd == nullptr) return kest::detail::fail<int>(kest::kNotAllocated, 1);
  sd->planes = planes;
  sd->frames = frames;
  // Positions are byte offsets from the start of the record, not pointers; the accessors pass them
  // to loadAt and storeAt with an index.
  sd->start_pos = static_cast<int>(kHead);
  sd->dura_pos = static_cast<int>(kHead + 4 * f);
  sd->min_pos = static_cast<int>(kHead + 8 * f);
  sd->max_pos = static_cast<int>(kHead + 8 * f + 4 * pf);
  sd->calib_pos = static_cast<int>(kHead + 8 * f + 8 * pf);
  sd->offset_pos = static_cast<int>(kHead + 8 * f + 12 * pf);
  return 0;
}

extern "C" int GetPlane(S_DATA* sd) { return sd->planes; }
// Changes the count alone: the tables keep the size and positions SDataMalloc gave them.
extern "C" void SetPlane(S_DATA* sd, int value) { sd->planes = value; }
extern "C" int GetFrame(S_DATA* sd) { return sd->frames; }
extern "C" void SetFrame(S_DATA* sd, int value) { sd->frames = value; }

extern "C" int GetTimeStart(S_DATA* sd, int f) { return kest::loadAt<int>(sd, sd->start_pos, f); }
extern "C" void SetTimeStart(S_DATA* sd, int f, int value) {
  kest::storeAt(sd, sd->start_pos, f, value);
  // One flag serves both time tables, so setting either a start or a duration raises it.
  sd->time_flag = 1;
}
extern "C" int GetTimeDura(S_DATA* sd, int f) { return kest::loadAt<int>(sd, sd->dura_pos, f); }
extern "C" void SetTimeDura(S_DATA* sd, int f, int value) {
  kest::storeAt(sd, sd->dura_pos, f, value);
  sd->time_flag = 1;
}

extern "C" float GetIsoHalf(S_DATA* sd) { return sd->half_life; }
// Leaves decay as it was; the two fields are not derived from each other here.
extern "C" void SetIsoHalf(S_DATA* sd, float value) {
  sd->half_life = value;
  sd->iso_flag = 1;
}
extern "C" float GetIsoDecay(S_DATA* sd) { return sd->decay; }
extern "C" void SetIsoDecay(S_DATA* sd, float value) {
  sd->decay = value;
  sd->iso_flag = 1;
}

extern "C" int GetMinPl(S_DATA* sd, int p, int f) {
  return kest::loadAt<int>(sd, sd->min_pos, kest::planeIndex(sd, p, f));
}
extern "C" void SetMinPl(S_DATA* sd, int p, int f, int value) {
  kest::detail::setMinPl(sd, p, f, value);
}
extern "C" int GetMaxPl(S_DATA* sd, int p, int f) {
  return kest::loadAt<int>(sd, sd->max_pos, kest::planeIndex(sd, p, f));
}
extern "C" void SetMaxPl(S_DATA* sd, int p, int f, int value) {
  kest::detail::setMaxPl(sd, p, f, value);
}

extern "C" float GetCalib(S_DATA* sd, int p, int f) {
  // Unit 0 bypasses the table. With GetOffset giving 0 in the same case, offset + factor x stored
  // is the stored value itself.
  if (sd->calib_unit == 0) return 1.0F;
  return kest::loadAt<float>(sd, sd->calib_pos, kest::planeIndex(sd, p, f));
}
extern "C" void SetCalib(S_DATA* sd, int p, int f, float value) {
  kest::detail::setCalib(sd, p, f, value);
}
extern "C" float GetOffset(S_DATA* sd, int p, int f) {
  if (sd->calib_unit == 0) return 0.0F;
  return kest::loadAt<float>(sd, sd->offset_pos, kest::planeIndex(sd, p, f));
}
extern "C" void SetOffset(S_DATA* sd, int p, int f, float value) {
  kest::detail::setOffset(sd, p, f, value);
}

// Returns 1 on a big-endian host and 2 on a little-endian one. New headers record this code in
// `verified` and swapFlag compares it on reading, so the numbers are part of the file format.
extern "C" int machine(void) {
  const std::uint32_t probe = 0x41424344U;
  unsigned char bytes[4];
  std::memcpy(bytes, &probe, sizeof bytes);
  // 0x41 is 'A' and the most significant byte, so it comes first in memory only on a big-endian
  // host.
  if (std::memcmp(bytes, "ABCD", 4) == 0) return 1;
  if (std::memcmp(bytes, "DCBA", 4) == 0) return 2;
  (void)std::puts(kest::kUnknownOrder);  // puts adds the line feed
  // Ends the process instead of returning, so callers see only 1 or 2.
  std::exit(0);
}
