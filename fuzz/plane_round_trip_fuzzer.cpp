// An arbitrary plane written with each writable type, closed, reopened and read back with each
// readable type. Besides crashes this finds arithmetic faults: the stored values must be those
// the type promises, and the real values read back must lie within the type's error bound.
#include "kestIO.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using kest::fuzz::check;

const kest::fuzz::ScratchDir& scratch() {
  static const kest::fuzz::ScratchDir dir;
  return dir;
}

struct Image {
  int dimX;
  int dimY;
  int planes;
  int frames;
  int p;  // the plane written
  int f;
  int shift;
  int calibUnit;                   // 1 to 3: the factors and offsets reach the info file
  std::vector<std::uint8_t> bits;  // 4 bytes per value, the values' own bytes
  int count() const { return dimX * dimY; }
};

template <typename T>
std::vector<T> valuesAs(const Image& image) {
  std::vector<T> values(static_cast<std::size_t>(image.count()));
  for (std::size_t i = 0; i < values.size(); ++i)
    std::memcpy(&values[i], &image.bits[4 * i], sizeof(T));
  return values;
}

KEST* open(const Image& image, const char* mode, int type) {
  KEST_CONS cons{};
  std::memcpy(cons.mode, mode, std::strlen(mode) + 1);
  cons.dim_x = image.dimX;
  cons.dim_y = image.dimY;
  cons.planes = image.planes;
  cons.frames = image.frames;
  cons.vox_x = cons.vox_y = cons.vox_z = cons.vox_t = 1.0F;
  cons.decalage = image.shift;
  cons.type = type;
  cons.calib_unit = image.calibUnit;
  return KestOpen(scratch().path("plane").c_str(), &cons);
}

// The plane's stored values and their calibration as the info file gives them back.
struct Stored {
  std::vector<std::int16_t> values;
  double factor;
  double offset;
};

Stored readStored(const Image& image) {
  KEST* kp = open(image, "r", KESTim_INT16_STORED);
  check(kp != nullptr, "the written set does not open");
  Stored stored{std::vector<std::int16_t>(static_cast<std::size_t>(image.count())),
                GetCalib(kp->sdata, image.p, image.f), GetOffset(kp->sdata, image.p, image.f)};
  check(KestRead(stored.values.data(), image.p, image.f, kp) == image.count(),
        "the stored values don't read back");
  const auto [low, high] = std::minmax_element(stored.values.begin(), stored.values.end());
  check(GetMinPl(kp->sdata, image.p, image.f) == *low, "the plane's minimum is not its own");
  check(GetMaxPl(kp->sdata, image.p, image.f) == *high, "the plane's maximum is not its own");
  check(KestClose(kp) == 0, "closing a read handle fails");
  return stored;
}

// Calibrated floats: exactly offset + factor x s, rounded once.
std::vector<float> readFloats(const Image& image, const Stored& stored) {
  KEST* kp = open(image, "r", KESTim_FLOAT32);
  check(kp != nullptr, "the written set does not open");
  std::vector<float> out(static_cast<std::size_t>(image.count()));
  check(KestRead(out.data(), image.p, image.f, kp) == image.count(), "the floats don't read back");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto expected = static_cast<float>(stored.offset + stored.factor * stored.values[i]);
    check(std::memcmp(&out[i], &expected, sizeof expected) == 0, "a float read is not s x a + b");
  }
  check(KestClose(kp) == 0, "closing a read handle fails");
  return out;
}

// One scale for the image: every value within glmin..glmax, and within two steps of the
// common scale of its real value.
void readCommon(const Image& image, const Stored& stored) {
  KEST* kp = open(image, "r", KESTim_INT16_COMMON);
  check(kp != nullptr, "the written set does not open");
  std::vector<std::int16_t> out(static_cast<std::size_t>(image.count()));
  check(KestRead(out.data(), image.p, image.f, kp) == image.count(),
        "the common-scale values don't read back");
  const double scale = kp->consign->common_scale;
  const double offset = kp->consign->common_offset;
  check(std::isfinite(scale) && scale > 0.0, "a common scale one can't divide by");
  // A real value beyond the float range has no float scale to be found from: the scale then
  // falls back to 1 and only the range is checked.
  bool representable = true;
  for (const std::int16_t s : stored.values) {
    representable =
        representable && std::isfinite(static_cast<float>(stored.offset + stored.factor * s));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    check(out[i] >= kp->ana_db->dime.glmin && out[i] <= kp->ana_db->dime.glmax,
          "a common-scale value outside glmin..glmax");
    if (!representable) continue;
    const double real = stored.offset + stored.factor * stored.values[i];
    // Two steps (truncation, and the clamp to glmin..glmax), the rounding of a and b, and a
    // subnormal scale's own rounding over 32768 steps.
    const double bound =
        2.0 * scale + 0x1p-20 * (std::fabs(real) + std::fabs(stored.offset)) + 0x1p-134;
    check(std::fabs(out[i] * scale + offset - real) <= bound, "a common-scale value is off");
  }
  check(KestClose(kp) == 0, "closing a read handle fails");
}

// What each writable type promises of the stored values and of the real values read back.
void checkInt16Stored(const Image& image, const Stored& stored, const std::vector<float>& real) {
  const auto values = valuesAs<std::int16_t>(image);
  check(stored.values == values, "stored values differ from the caller's");
  for (std::size_t i = 0; i < values.size(); ++i) {
    check(real[i] == static_cast<float>(values[i]), "a stored value reads back different");
  }
}

void checkShifted(const Image& image, const Stored& stored, const std::vector<float>& real) {
  const auto values = valuesAs<std::int32_t>(image);
  const double step = std::ldexp(1.0, image.shift);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int32_t shifted = values[i] >> image.shift;
    check(stored.values[i] == std::clamp(shifted, -32768, 32767), "a shifted value stored wrong");
    if (shifted != stored.values[i]) continue;  // saturated, with its warning
    // The factor 2^k keeps six digits in the info file.
    const double bound = step * (1.0 + 32768 * 5e-6) + 0x1p-22 * std::fabs(values[i]);
    check(std::fabs(real[i] - values[i]) <= bound, "a shifted value reads back off");
  }
}

void checkScaled(const Image& image, const Stored& stored, const std::vector<float>& real) {
  const auto values = valuesAs<std::int32_t>(image);
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double scale = (static_cast<double>(*high) - *low) / 65535.0;
  const double offset = (static_cast<double>(*low) + *high + scale) * 0.5;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (scale == 0.0) {
      check(stored.values[i] == -32768, "an even plane is not stored as -32768");
    } else {
      const double q = (values[i] - offset) / scale;  // the value in steps, from -32768 to 32767
      check(std::fabs(stored.values[i] - q) < 1.0 + 1e-9, "a scaled value stored off");
    }
    // A step of truncation, the factor and offset rounded to float and to six digits.
    const double bound = 1.25 * scale + 2e-5 * std::fabs(offset) + 0x1p-22 * std::fabs(values[i]);
    check(std::fabs(real[i] - values[i]) <= bound, "a scaled value reads back off");
  }
}

void checkFloat(const Image& image, const Stored& stored, const std::vector<float>& real,
                double factor) {
  const auto values = valuesAs<float>(image);
  check(factor > 0.0 && std::isfinite(factor), "a float plane's factor is not positive");
  // Without a finite value the plane has no range: it is stored as a plane of zeros.
  const bool anyFinite =
      std::any_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (std::isnan(v) || !anyFinite) {
      check(stored.values[i] == 0, "NaN, or a plane without a finite value, is not stored as 0");
    } else if (std::isinf(v)) {
      check(stored.values[i] == (v > 0 ? 32767 : -32768), "an infinity is not held at the end");
    } else {
      // A step of truncation, the factor's six digits in the info file, and a subnormal
      // factor's own rounding over 32768 steps.
      const double bound = 1.25 * factor + 0x1p-22 * std::fabs(v) + 0x1p-134;
      // At the end of the float range the six digits can round the factor up past it.
      const bool pastTheRange = std::isinf(real[i]) && std::signbit(real[i]) == std::signbit(v) &&
                                std::fabs(v) + bound > FLT_MAX;
      check(pastTheRange || std::fabs(static_cast<double>(real[i]) - v) <= bound,
            "a float reads back off");
    }
  }
}

void roundTrip(const Image& image, int type) {
  KEST* kp = open(image, "w", type);
  check(kp != nullptr, "write-open of a small image fails");
  const std::size_t bytes = type == KESTim_INT16_STORED ? 2 : 4;
  std::vector<std::uint8_t> plane(bytes * static_cast<std::size_t>(image.count()));
  for (std::size_t i = 0; i < plane.size() / bytes; ++i) {
    std::memcpy(&plane[bytes * i], &image.bits[4 * i], bytes);
  }
  check(KestWrite(plane.data(), image.p, image.f, kp) == image.count(), "KestWrite fails");
  const double factor = GetCalib(kp->sdata, image.p, image.f);
  check(KestClose(kp) == 0, "closing the written set fails");

  const Stored stored = readStored(image);
  const std::vector<float> real = readFloats(image, stored);
  readCommon(image, stored);
  switch (type) {
    case KESTim_INT16_STORED: checkInt16Stored(image, stored, real); break;
    case KESTim_INT32_SHIFTED: checkShifted(image, stored, real); break;
    case KESTim_INT32_SCALED: checkScaled(image, stored, real); break;
    default: checkFloat(image, stored, real, factor);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);  // the image's shape from the tail, its values from the rest
  Image image{};
  image.dimX = in.ConsumeIntegralInRange(1, 16);
  image.dimY = in.ConsumeIntegralInRange(1, 16);
  image.planes = in.ConsumeIntegralInRange(1, 3);
  image.frames = in.ConsumeIntegralInRange(1, 2);
  image.p = in.ConsumeIntegralInRange(0, image.planes - 1);
  image.f = in.ConsumeIntegralInRange(0, image.frames - 1);
  image.shift = in.ConsumeIntegralInRange(1, 30);
  image.calibUnit = in.ConsumeIntegralInRange(1, 3);
  image.bits = in.ConsumeRemainingBytes<std::uint8_t>();
  image.bits.resize(4 * static_cast<std::size_t>(image.count()), 0);  // short input: zeros
  for (const int type :
       {KESTim_INT32_SCALED, KESTim_INT32_SHIFTED, KESTim_INT16_STORED, KESTim_FLOAT32}) {
    roundTrip(image, type);
  }
  return 0;
}
