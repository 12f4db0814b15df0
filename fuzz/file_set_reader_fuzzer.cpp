// A whole file set opened for reading: the input is split into the header, the info file and
// the image file, opened with each readable type (and a refused one), every plane read, and
// closed. No stream may stay open, a successful read delivers what its type promises, and a
// refusal is never a crash.
#include "kestIO.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "support/library_files.hpp"

namespace {

using kest::fuzz::check;

using kest::fuzz::kPartSeparator;

// Larger images are valid, only slow: the planes read and the records sized stay small.
constexpr long long kMostPlanes = 4096;
constexpr long long kMostValues = 1 << 16;
constexpr int kPlanesRead = 64;

const kest::fuzz::ScratchDir& scratch() {
  static const kest::fuzz::ScratchDir dir;
  return dir;
}

// The parts of the input, in order, and whether each is there: a part that is missing leaves its
// file missing too.
struct Parts {
  std::string_view part[3];
  bool present[3] = {false, false, false};
};

Parts split(std::string_view input) {
  Parts parts;
  for (int i = 0; i < 3; ++i) {
    parts.present[i] = true;
    const std::size_t at = i < 2 ? input.find(kPartSeparator) : std::string_view::npos;
    parts.part[i] = input.substr(0, at);
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kPartSeparator.size());
  }
  return parts;
}

// The header as the library will decode it, to keep the run within its bounds.
bool smallEnough(std::string_view header) {
  std::FILE* fp =
      kest::fuzz::memoryFile(reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
  dsr decoded{};
  const bool read = XdrRead(&decoded, fp) == 1;
  (void)std::fclose(fp);
  if (!read) return true;  // refused at open anyway
  const short* dim = decoded.dime.dim;
  return static_cast<long long>(dim[3]) * dim[4] <= kMostPlanes &&
         static_cast<long long>(dim[1]) * dim[2] <= kMostValues;
}

// A value within glmin..glmax. An image whose values pass what its info file records as their
// extremes has values just past a bound: x is tested with floorf(x) > glmax and ceilf(x) < glmin,
// and then truncated toward zero, so that x in (glmax, glmax + 1) gives glmax + 1 when glmax is
// negative (and x in (glmin - 1, glmin) gives glmin - 1 when glmin is positive).
bool onCommonRange(int v, int glmin, int glmax) {
  return (v >= glmin && v <= glmax) || (glmax < 0 && v == glmax + 1) ||
         (glmin > 0 && v == glmin - 1);
}

void readEveryPlane(KEST* kp, int type) {
  const short* dim = kp->ana_db->dime.dim;
  const int planes = kp->sdata->planes;
  const int frames = kp->sdata->frames;
  check(planes == dim[3] && frames == dim[4], "an opened set whose counts differ from the header");
  check(kp->hdr_fp == nullptr && kp->info_fp == nullptr, "a read handle keeps only the image");
  const int count = dim[1] * dim[2];
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>(count > 0 ? count : 1));
  const int total = planes * frames;
  if (type == KESTim_INT16_COMMON && total > 0) {
    check(kp->ana_db->dime.glmin <= kp->ana_db->dime.glmax,
          "a common range with glmin above glmax");
  }
  for (int index = 0; index < total; ++index) {
    if (index >= kPlanesRead && index != total - 1) continue;  // the first ones and the last
    const int p = index % planes;
    const int f = index / planes;
    std::memset(buffer.data(), 0, buffer.size() * sizeof buffer[0]);
    const int result = KestRead(buffer.data(), p, f, kp);
    check(result == 0 || result == count, "KestRead gives 0 or the plane's count");
    if (type == KESTim_INT32_SCALED) check(result == 0, "a refused type read a plane");
    if (type != KESTim_INT16_COMMON || result != count || count == 0) continue;
    std::vector<std::int16_t> values(static_cast<std::size_t>(count));
    std::memcpy(values.data(), buffer.data(), values.size() * sizeof values[0]);
    for (const std::int16_t v : values) {
      check(onCommonRange(v, kp->ana_db->dime.glmin, kp->ana_db->dime.glmax),
            "a common-scale value outside glmin..glmax");
    }
  }
  check(KestRead(buffer.data(), planes, frames - 1, kp) == 0, "read a plane past the image");
  if (static_cast<long long>(total) * count <= kMostValues) {
    void* image = KestAlloc(kp);  // every type read here has an element size
    check(image != nullptr || static_cast<long long>(total) * count == 0,
          "no buffer for a small image");
    std::free(image);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Parts parts = split(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!smallEnough(parts.part[0])) return 0;
  static constexpr const char* kNames[] = {"set.khdr", "set.kinfo", "set.kimg"};
  for (int i = 0; i < 3; ++i) {
    if (parts.present[i]) {
      scratch().write(kNames[i], reinterpret_cast<const std::uint8_t*>(parts.part[i].data()),
                      parts.part[i].size());
    } else {
      scratch().remove(kNames[i]);
    }
  }
  const std::string base = scratch().path("set");
  for (const int type :
       {KESTim_INT16_STORED, KESTim_INT16_COMMON, KESTim_FLOAT32, KESTim_INT32_SCALED}) {
    const int descriptors = kest::test::openDescriptors();
    KEST_CONS cons{};
    std::memcpy(cons.mode, "r", 2);
    cons.type = type;
    KEST* kp = KestOpen(base.c_str(), &cons);
    if (kp != nullptr) {
      readEveryPlane(kp, type);
      check(KestClose(kp) == 0, "closing a read handle fails");
    }
    check(kest::test::openDescriptors() == descriptors, "a stream left open");
  }
  return 0;
}
