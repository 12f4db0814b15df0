// The .kinfo reader on arbitrary text, into records of small arbitrary counts. Nothing may be
// stored past the record, and a file the reader accepts with the record's own counts must
// survive the writer and the reader again.
#include "kestIO.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using kest::fuzz::check;

constexpr std::size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// A fresh record of the counts followed by guard bytes, in one block.
struct GuardedRecord {
  std::vector<unsigned char> block;
  std::size_t size = 0;

  GuardedRecord(int planes, int frames) {
    S_DATA* sd = nullptr;
    check(SDataMalloc(planes, frames, &sd) == 0, "SDataMalloc of small counts");
    size = static_cast<std::size_t>(sd->offset_pos) +
           4 * static_cast<std::size_t>(planes) * static_cast<std::size_t>(frames);
    block.assign(size + kGuard, kGuardByte);
    std::memcpy(block.data(), sd, size);
    std::free(sd);
  }
  S_DATA* get() { return reinterpret_cast<S_DATA*>(block.data()); }

  bool guardIntact() const {
    for (std::size_t i = size; i < block.size(); ++i) {
      if (block[i] != kGuardByte) return false;
    }
    return true;
  }
};

int fill(GuardedRecord& record, const std::vector<std::uint8_t>& text) {
  std::FILE* fp = kest::fuzz::memoryFile(text.data(), text.size(), "w+");
  const int result = FillStructSData(record.get(), fp);
  (void)std::fclose(fp);
  check(record.guardIntact(), "FillStructSData stored past the record");
  check(result == 0 || result == 1, "FillStructSData gives 0 or 1");
  return result;
}

std::vector<std::uint8_t> written(GuardedRecord& record) {
  std::FILE* fp = kest::fuzz::memoryFile(nullptr, 0, "w+");
  (void)SWAllKinfo(record.get(), fp);
  std::vector<std::uint8_t> text = kest::fuzz::contentsOf(fp);
  (void)std::fclose(fp);
  check(record.guardIntact(), "the writer stored past the record");
  return text;
}

bool sameValues(S_DATA* a, S_DATA* b) {
  if (a->planes != b->planes || a->frames != b->frames || a->calib_unit != b->calib_unit ||
      a->iso_flag != b->iso_flag) {
    return false;
  }
  // A flag raised while the file's counts were larger than the final ones covers no value at
  // all; written out, its section has no data line, and read back it stays down.
  if (a->frames > 0 && a->time_flag != b->time_flag) return false;
  if (a->frames > 0 && a->planes > 0 && a->minmax_flag != b->minmax_flag) return false;
  for (int f = 0; f < a->frames; ++f) {
    if (GetTimeStart(a, f) != GetTimeStart(b, f) || GetTimeDura(a, f) != GetTimeDura(b, f)) {
      return false;
    }
    for (int p = 0; p < a->planes && a->minmax_flag != 0; ++p) {
      if (GetMinPl(a, p, f) != GetMinPl(b, p, f) || GetMaxPl(a, p, f) != GetMaxPl(b, p, f)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int planes = in.ConsumeIntegralInRange(0, 64);  // counts from the tail, text from the rest
  const int frames = in.ConsumeIntegralInRange(0, 16);
  const std::vector<std::uint8_t> text = in.ConsumeRemainingBytes<std::uint8_t>();

  GuardedRecord first(planes, frames);
  if (fill(first, text) != 0) return 0;
  if (first.get()->planes != planes || first.get()->frames != frames) return 0;  // open refuses

  // Written and read back, the record keeps its values and its device; written again, the text
  // is a fixed point (factors keep the six digits "%1.5e" writes).
  const std::vector<std::uint8_t> once = written(first);
  GuardedRecord second(planes, frames);
  check(fill(second, once) == 0, "the reader refuses what the writer wrote");
  check(sameValues(first.get(), second.get()), "a written record reads back different");
  // The device line's carriage return before its line feed is taken for a CRLF file's: a
  // device that ends in one loses it at each reading, and only then.
  std::string device = first.get()->device;
  if (!device.empty() && device.back() == '\r') device.pop_back();
  check(device == second.get()->device, "a written device reads back different");
  if (!device.empty() && device.back() == '\r') return 0;
  const std::vector<std::uint8_t> twice = written(second);
  GuardedRecord third(planes, frames);
  check(fill(third, twice) == 0, "the reader refuses what the writer wrote");
  check(written(third) == twice, "writing and reading again changes the text");
  return 0;
}
