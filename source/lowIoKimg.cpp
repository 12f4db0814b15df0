// lowIoKimg: raw transfer of stored values between memory and the image file.
#include "kestIO.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "detail/raw_transfer.hpp"

namespace kest {
namespace {

// Exchanges the two bytes of each 16-bit value; an odd last byte has no partner and stays.
void swapPairs(unsigned char* bytes, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length / 2; ++i) {
    std::uint16_t value;
    std::memcpy(&value, bytes + 2 * i, sizeof value);
    value = static_cast<std::uint16_t>((value << 8) | (value >> 8));
    std::memcpy(bytes + 2 * i, &value, sizeof value);
  }
}

bool swaps(const dsr* header) noexcept {
  return header != nullptr && header->hk.hkey_un0 == 1 && header->dime.bitpix != 8;
}

bool transferable(const void* buf, int size, int count, const std::FILE* fp) noexcept {
  return buf != nullptr && fp != nullptr && size > 0 && count > 0;
}

}  // namespace
}  // namespace kest

std::size_t kest::detail::readValues(std::int16_t* buf, std::size_t count, std::FILE* fp,
                                     const dsr* header) noexcept {
  const std::size_t bytes = 2 * count;
  // By bytes, so that a last odd byte is counted and what follows it cleared.
  const std::size_t got = std::fread(buf, 1, bytes, fp);
  if (got < bytes) std::memset(reinterpret_cast<unsigned char*>(buf) + got, 0, bytes - got);
  if (swaps(header)) swapPairs(reinterpret_cast<unsigned char*>(buf), bytes);
  return got / 2;
}

extern "C" int PuWrite(const void* buf, int size, int count, FILE* fp) {
  if (!kest::transferable(buf, size, count, fp)) return 0;  // fwrite's count for nothing to do
  return static_cast<int>(
      std::fwrite(buf, static_cast<std::size_t>(size), static_cast<std::size_t>(count), fp));
}

extern "C" int PuRead(void* buf, int size, int count, FILE* fp, struct dsr* ana_db) {
  if (!kest::transferable(buf, size, count, fp)) return 0;
  const std::size_t read =
      std::fread(buf, static_cast<std::size_t>(size), static_cast<std::size_t>(count), fp);
  // The whole requested extent, also past a short read: the caller's buffer is converted
  // as one piece either way.
  if (kest::swaps(ana_db)) {
    kest::swapPairs(static_cast<unsigned char*>(buf),
                    static_cast<std::size_t>(size) * static_cast<std::size_t>(count));
  }
  return static_cast<int>(read);
}
