// The .khdr decoder on arbitrary bytes. Whatever it accepts must encode again, and the
// encoding of a decoded record must be a fixed point of decoding and encoding.
#include "kestIO.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using kest::fuzz::check;

// A record filled with a pattern: the fields a short stream leaves alone keep it.
dsr patterned() {
  dsr record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

std::vector<std::uint8_t> encoded(dsr record) {
  std::FILE* fp = kest::fuzz::memoryFile(nullptr, 0);
  check(XdrWrite(&record, fp) == 1, "a decoded record must encode");
  std::vector<std::uint8_t> bytes = kest::fuzz::contentsOf(fp);
  (void)std::fclose(fp);
  return bytes;
}

bool decoded(const std::vector<std::uint8_t>& bytes, dsr& record) {
  std::FILE* fp = kest::fuzz::memoryFile(bytes.data(), bytes.size());
  const int result = XdrRead(&record, fp);
  (void)std::fclose(fp);
  check(result == 0 || result == 1, "XdrRead gives 0 or 1");
  return result == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dsr first = patterned();
  if (!decoded(std::vector<std::uint8_t>(data, data + size), first)) return 0;
  const std::vector<std::uint8_t> once = encoded(first);
  dsr second = patterned();
  check(decoded(once, second), "an encoded record must decode");
  check(encoded(second) == once, "decoding and encoding again changes the stream");
  return 0;
}
