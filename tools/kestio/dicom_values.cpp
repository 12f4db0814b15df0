// from-dicom: the stored values of the slices, decoded once each, checked, and laid into the
// set's planes with each slice's rescale slope and intercept as its plane's factor and offset.
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "common/record.hpp"
#include "dicom.hpp"
#include "scan.hpp"
#include "staging.hpp"

namespace kestio::dicom {
namespace {

bool fitsFloat(double value) { return std::fabs(value) <= FLT_MAX; }

// The slice's pixel data as 8- or 16-bit words, decoded from its transfer syntax in memory.
// The decoded copy of a compressed slice is dropped again by release().
class Pixels {
 public:
  explicit Pixels(const Slice& s) : s_(s) {}
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  ~Pixels() {
    if (pixelData_ != nullptr) pixelData_->removeAllButOriginalRepresentations();
  }

  std::optional<std::string> decode() {
    DcmDataset& ds = *s_.file->getDataset();
    const std::string syntax = DcmXfer(ds.getOriginalXfer()).getXferName();
    if (ds.getOriginalXfer() == EXS_JPEG2000LosslessOnly || ds.getOriginalXfer() == EXS_JPEG2000) {
      return jpeg2000(syntax);
    }
    // Native pixel data is in memory in this machine's byte order already; compressed pixel
    // data is decoded in place.
    const bool encapsulated = DcmXfer(ds.getOriginalXfer()).isEncapsulated();
    if (encapsulated && (ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
                         !ds.canWriteXfer(EXS_LittleEndianExplicit))) {
      return s_.path + ": its pixel data (" + syntax + ") cannot be decoded";
    }
    DcmElement* element = s_.pixelData;
    if (element == nullptr) return s_.path + ": no pixel data";
    if (element->ident() == EVR_PixelData) pixelData_ = static_cast<DcmPixelData*>(element);
    const int bytes = s_.bitsAllocated / 8;
    if (element->getLength() / static_cast<Uint32>(bytes) < count()) {
      return s_.path + ": its pixel data is shorter than " + std::to_string(s_.cols) + " x " +
             std::to_string(s_.rows) + " pixels";
    }
    const bool got = bytes == 1 ? element->getUint8Array(bytes_).good() && bytes_ != nullptr
                                : element->getUint16Array(words_).good() && words_ != nullptr;
    if (!got) return s_.path + ": no pixel data";
    return std::nullopt;
  }

  [[nodiscard]] std::size_t count() const {
    return static_cast<std::size_t>(s_.rows) * static_cast<std::size_t>(s_.cols);
  }
  // 16-bit words holding 16 stored bits: the set's stored values as they are.
  [[nodiscard]] bool plain16() const { return s_.bitsAllocated == 16 && s_.bitsStored == 16; }
  [[nodiscard]] const Uint16* words() const { return words_; }

  // Stored value i as an integer, sign-extended when the pixel representation says so.
  [[nodiscard]] std::int64_t value(std::size_t i) const {
    const int shift = s_.highBit + 1 - s_.bitsStored;
    const std::uint64_t mask = (std::uint64_t{1} << s_.bitsStored) - 1;
    std::uint64_t word = 0;
    if (bytes_ != nullptr) {
      word = bytes_[i];
    } else if (s_.bitsAllocated == 16) {
      word = words_[i];
    } else {  // 32-bit values arrive as two 16-bit words, the low one first
      word = words_[2 * i] | (std::uint64_t{words_[2 * i + 1]} << 16);
    }
    const std::uint64_t bits = (word >> shift) & mask;
    const bool negative = s_.pixelRep == 1 && ((bits >> (s_.bitsStored - 1)) & 1U) != 0;
    return negative ? static_cast<std::int64_t>(bits) - static_cast<std::int64_t>(mask) - 1
                    : static_cast<std::int64_t>(bits);
  }

 private:
  std::optional<std::string> jpeg2000(const std::string& syntax) {
#ifdef KESTIO_OPENJPEG
    (void)syntax;
    if (auto why = decodeJpeg2000(s_, decoded_)) return why;
    words_ = decoded_.data();
    return std::nullopt;
#else
    return s_.path + ": its pixel data (" + syntax + ") cannot be decoded: this kestio was " +
           "built without OpenJPEG (Debian's libopenjp2-7-dev)";
#endif
  }

  const Slice& s_;
  std::vector<std::uint16_t> decoded_;
  DcmPixelData* pixelData_ = nullptr;
  Uint8* bytes_ = nullptr;
  Uint16* words_ = nullptr;
};

// The stored values of a slice as the set keeps them (every one within 16 bits: checked).
std::optional<std::string> storedInt16(const Slice& s, std::int16_t* out) {
  Pixels pixels(s);
  if (auto why = pixels.decode()) return why;
  if (pixels.plain16()) {
    std::memcpy(out, pixels.words(), pixels.count() * sizeof(std::int16_t));
    return std::nullopt;
  }
  for (std::size_t i = 0; i < pixels.count(); ++i) {
    out[i] = static_cast<std::int16_t>(pixels.value(i));
  }
  return std::nullopt;
}

// The rescaled values of a slice as floats.
std::optional<std::string> rescaled(const Slice& s, float* out) {
  Pixels pixels(s);
  if (auto why = pixels.decode()) return why;
  for (std::size_t i = 0; i < pixels.count(); ++i) {
    const std::int64_t v = pixels.value(i);
    const double real = static_cast<double>(v) * s.slope + s.intercept;
    if (!fitsFloat(real)) {
      return s.path + ": the value " + std::to_string(v) + " rescales beyond the range of a float";
    }
    out[i] = static_cast<float>(real);
  }
  return std::nullopt;
}

// Set plane p from the frame's slices (one after another, `pixels` values each): each row of
// the plane is a row or a column of one slice, read forwards or backwards.
template <typename T>
void placePlane(const Placement& placement, int p, const T* frame, std::size_t pixels, T* out) {
  const auto width = static_cast<std::size_t>(placement.dims[0]);
  const auto height = static_cast<std::size_t>(placement.dims[1]);
  for (std::size_t y = 0; y < height; ++y) {
    const auto [start, slice] = placement.source(y * width, p);
    const std::ptrdiff_t step =
        width > 1 ? static_cast<std::ptrdiff_t>(placement.source(y * width + 1, p).first) -
                        static_cast<std::ptrdiff_t>(start)
                  : 1;
    const T* from = frame + slice * pixels + start;
    T* to = out + y * width;
    if (step == 1) {
      std::memcpy(to, from, width * sizeof(T));
    } else {
      for (std::size_t x = 0; x < width; ++x) to[x] = from[static_cast<std::ptrdiff_t>(x) * step];
    }
  }
}

// A frame's slices decoded into one buffer, slice after slice, as the set's type.
template <typename T>
std::optional<std::string> decodeFrame(const std::vector<const Slice*>& frame, std::size_t pixels,
                                       std::vector<T>& out) {
  out.resize(frame.size() * pixels);
  for (std::size_t k = 0; k < frame.size(); ++k) {
    if (Interruptible::interrupted()) return std::string("interrupted");
    std::optional<std::string> failed;
    if constexpr (std::is_same_v<T, float>) {
      failed = rescaled(*frame[k], out.data() + k * pixels);
    } else {
      failed = storedInt16(*frame[k], out.data() + k * pixels);
    }
    if (failed) return failed;
  }
  return std::nullopt;
}

// The slice's slope and intercept as the factor and offset of plane (p, f).
void calibrate(S_DATA* sd, int p, int f, const Slice& slice, Written& w) {
  SetCalib(sd, p, f, static_cast<float>(slice.slope));
  SetOffset(sd, p, f, static_cast<float>(slice.intercept));
  w.worstFactor = std::max(w.worstFactor,
                           std::fabs(asKept(slice.slope) - slice.slope) / std::fabs(slice.slope));
  if (slice.intercept != 0.0) {
    w.worstOffset = std::max(w.worstOffset, std::fabs(asKept(slice.intercept) - slice.intercept) /
                                                std::fabs(slice.intercept));
  }
}

template <typename T>
std::optional<std::string> writeAs(KEST* kp, const Plan& plan, Written& w) {
  const Placement& placement = plan.placement;
  const Slice& first = *plan.geometry.frames.front().front();
  const auto pixels = static_cast<std::size_t>(first.rows) * static_cast<std::size_t>(first.cols);
  const int frames = static_cast<int>(plan.geometry.frames.size());
  std::vector<T> frameValues;
  std::vector<T> plane(static_cast<std::size_t>(placement.dims[0]) *
                       static_cast<std::size_t>(placement.dims[1]));
  Progress progress("kestio from-dicom", std::int64_t{placement.dims[2]} * frames);
  for (int f = 0; f < frames; ++f) {
    const auto& frame = plan.geometry.frames[static_cast<std::size_t>(f)];
    if (auto failed = decodeFrame(frame, pixels, frameValues)) return failed;
    for (int p = 0; p < placement.dims[2]; ++p, progress.step()) {
      placePlane(placement, p, frameValues.data(), pixels, plane.data());
      if (KestWrite(plane.data(), p, f, kp) !=
          std::int64_t{placement.dims[0]} * placement.dims[1]) {
        return "cannot write plane " + std::to_string(p) + " of frame " + std::to_string(f);
      }
      if constexpr (std::is_same_v<T, std::int16_t>) {
        calibrate(kp->sdata, p, f, *frame[placement.source(0, p).second], w);
      }
    }
  }
  return std::nullopt;
}

// The largest magnitude of a stored value in the slice's format.
double largestStored(const Slice& s) {
  return s.pixelRep == 1 ? std::ldexp(1.0, s.bitsStored - 1) : std::ldexp(1.0, s.bitsStored) - 1;
}

// Why the slice's slope and intercept are no factor and offset a set can hold: each value must
// read back as what the series means, not as 0 or infinity.
std::optional<std::string> unfitFactor(const Slice& s) {
  if (!fitsFloat(s.intercept)) {
    return "RescaleIntercept " + number(s.intercept) + " is beyond the range of a float";
  }
  if (s.slope == 0.0) return std::string("RescaleSlope 0 makes every value 0");
  if (std::fabs(s.slope) < FLT_MIN) {
    return "RescaleSlope " + number(s.slope) +
           " is below the smallest factor a file set holds: every value would read 0";
  }
  if (std::fabs(s.slope) * largestStored(s) + std::fabs(s.intercept) > FLT_MAX) {
    return "RescaleSlope " + number(s.slope) +
           " takes the stored values beyond the range of a float";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> shortPixelData(const Slice& s) {
  DcmDataset& ds = *s.file->getDataset();
  const double declared = static_cast<double>(s.rows) * s.cols * (s.bitsAllocated / 8.0);
  const std::string size = std::to_string(s.cols) + " x " + std::to_string(s.rows) + " pixels of " +
                           std::to_string(s.bitsAllocated) + " bits";
  if (DcmXfer(ds.getOriginalXfer()).isEncapsulated()) {
    // Compressed: no decoder is handed more than the file could expand to (RLE at most 64
    // times, with room for small images that compress to almost nothing).
    constexpr double kMostExpansion = 256.0;
    constexpr double kRoom = 4.0 * 1024 * 1024;
    if (declared > kMostExpansion * static_cast<double>(s.fileBytes) + kRoom) {
      return s.path + ": " + std::to_string(s.fileBytes) + " bytes cannot hold " + size;
    }
    return std::nullopt;
  }
  DcmElement* element = s.pixelData;
  if (element == nullptr) return s.path + ": no pixel data";
  if (static_cast<double>(element->getLengthField()) < declared) {
    return s.path + ": its pixel data of " + std::to_string(element->getLengthField()) +
           " bytes is shorter than its Rows, Columns and BitsAllocated declare (" + size + ")";
  }
  return std::nullopt;
}

std::optional<std::string> supportedFormat(const Slice& s) {
  const bool sizes = s.bitsAllocated == 8 || s.bitsAllocated == 16 || s.bitsAllocated == 32;
  if (!sizes || s.bitsStored < 1 || s.bitsStored > s.bitsAllocated || s.highBit < 0 ||
      s.highBit >= s.bitsAllocated || s.highBit + 1 < s.bitsStored || s.pixelRep < 0 ||
      s.pixelRep > 1) {
    return s.path + ": pixels of " + std::to_string(s.bitsAllocated) + " bits allocated, " +
           std::to_string(s.bitsStored) + " stored, high bit " + std::to_string(s.highBit) +
           " cannot be read";
  }
  return std::nullopt;
}

std::optional<std::string> valuePath(const std::vector<Slice>& slices, std::string& throughFloats) {
  const Slice& first = slices.front();
  if (first.bitsAllocated != 16) {
    throughFloats = std::to_string(first.bitsAllocated) + "-bit stored values";
  }
  for (const Slice& s : slices) {
    if (auto why = unfitFactor(s)) return s.path + ": " + *why;
  }
  if (!throughFloats.empty() || first.pixelRep != 0 || first.bitsStored != 16) return std::nullopt;
  // Unsigned: stored unchanged only when no value passes 32767, which only the pixels tell.
  for (const Slice& s : slices) {
    Pixels pixels(s);
    if (auto why = pixels.decode()) return why;
    const Uint16* words = pixels.words();
    if (std::any_of(words, words + pixels.count(), [](Uint16 v) { return v > 32767; })) {
      throughFloats = "unsigned stored values above 32767";
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> writePlanes(KEST* kp, const Plan& plan, Written& w) {
  return plan.type == KESTim_INT16_STORED ? writeAs<std::int16_t>(kp, plan, w)
                                          : writeAs<float>(kp, plan, w);
}

}  // namespace kestio::dicom
