// from-dicom: the pixel data of a JPEG 2000 slice, decoded by OpenJPEG (DCMTK has no decoder
// of its own for it).
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "dicom.hpp"

namespace kestio::dicom {
namespace {

// The code stream in memory, as OpenJPEG reads a stream.
struct Source {
  // Borrowed, not owned: the bytes belong to the vector in decodeJpeg2000, which is declared
  // before the decoder and so outlives it.
  const std::uint8_t* data;
  // `at` is the next byte to read and stays within 0 to size; equal to size, it means the end.
  std::size_t size, at;
};

OPJ_SIZE_T readSome(void* buffer, OPJ_SIZE_T wanted, void* user) {
  auto& s = *static_cast<Source*>(user);
  if (s.at >= s.size) return static_cast<OPJ_SIZE_T>(-1);  // the end, as OpenJPEG expects it
  // A short read is normal near the end: with 100 bytes, at 90 and 64 wanted, 10 are copied and
  // the next call reports the end.
  const std::size_t n = std::min<std::size_t>(wanted, s.size - s.at);
  std::memcpy(buffer, s.data + s.at, n);
  s.at += n;
  return n;
}

OPJ_OFF_T skipSome(OPJ_OFF_T count, void* user) {
  auto& s = *static_cast<Source*>(user);
  const auto at = static_cast<OPJ_OFF_T>(s.at);
  // A skip may go backwards or ask for too much, so the target is clamped and the distance really
  // moved is returned: at 90 of 100, a skip of 20 moves 10 and returns 10.
  const OPJ_OFF_T to = std::clamp<OPJ_OFF_T>(at + count, 0, static_cast<OPJ_OFF_T>(s.size));
  s.at = static_cast<std::size_t>(to);
  return to - at;
}

OPJ_BOOL seekTo(OPJ_OFF_T to, void* user) {
  auto& s = *static_cast<Source*>(user);
  // Unlike a skip, a seek outside the data is refused and leaves the position as it was. Seeking
  // exactly to the end is allowed.
  if (to < 0 || static_cast<std::uint64_t>(to) > s.size) return OPJ_FALSE;
  s.at = static_cast<std::size_t>(to);
  return OPJ_TRUE;
}

void quiet(const char* /*message*/, void* /*user*/) {}  // the refusal says what failed

// Owns the three OpenJPEG objects. They start as null and are filled one by one, so a return at
// any stage of decodeJpeg2000 frees just what exists by then.
struct Decoder {
  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  Decoder() = default;
  // A copy would free the same objects twice.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (image != nullptr) opj_image_destroy(image);
    if (codec != nullptr) opj_destroy_codec(codec);
    if (stream != nullptr) opj_stream_destroy(stream);
  }
};

// The fragments of the slice's one frame, joined.
std::optional<std::string> codeStream(const Slice& s, std::vector<std::uint8_t>& out) {
  DcmDataset& ds = *s.file->getDataset();
  DcmElement* element = nullptr;
  // The check of ident() is what permits the static_cast to DcmPixelData below.
  if (ds.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr ||
      element->ident() != EVR_PixelData) {
    return s.path + ": no pixel data";
  }
  DcmPixelSequence* fragments = nullptr;
  auto* pixelData = static_cast<DcmPixelData*>(element);
  // Asks for the representation the file was stored in, still compressed. Pixel data that is not
  // encapsulated has none and is refused here.
  if (pixelData->getEncapsulatedRepresentation(ds.getOriginalXfer(), nullptr, fragments).bad() ||
      fragments == nullptr) {
    return s.path + ": its JPEG 2000 pixel data holds no fragments";
  }
  // All later items belong to one frame because the slice holds one image: with three items, 1 and
  // 2 are joined in order. They are appended to `out`, which the caller passes in empty.
  for (unsigned long i = 1; i < fragments->card(); ++i) {  // item 0: the offset table
    DcmPixelItem* item = nullptr;
    Uint8* bytes = nullptr;
    if (fragments->getItem(item, i).bad() || item == nullptr) continue;
    if (item->getUint8Array(bytes).good() && bytes != nullptr) {
      out.insert(out.end(), bytes, bytes + item->getLength());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeJpeg2000(const Slice& s, std::vector<std::uint16_t>& words) {
  // The result is delivered as 16-bit words, one for each pixel. On any refusal `words` is left as
  // it was, since it is resized after the last check.
  if (s.bitsAllocated != 16) return s.path + ": JPEG 2000 of other than 16 bits is not read";
  std::vector<std::uint8_t> bytes;
  if (auto why = codeStream(s, bytes)) return why;
  const std::string broken = s.path + ": its JPEG 2000 pixel data cannot be decoded";
  // Must stay in place while `d` lives, because the stream keeps a pointer to it.
  Source source{bytes.data(), bytes.size(), 0};
  // A JP2 file begins with a box whose type "jP" follows a 4-byte length. A bare code stream
  // begins FF 4F FF 51, with a segment length in bytes 4 and 5 (00 29 for one component), so the
  // two cannot be confused. The size test comes first to keep the indexes within short or empty
  // data.
  const bool jp2 = bytes.size() > 12 && bytes[4] == 'j' && bytes[5] == 'P';  // a JP2 box
  Decoder d;
  d.stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  d.codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (d.stream == nullptr || d.codec == nullptr) return broken;
  opj_stream_set_user_data(d.stream, &source, nullptr);
  // OpenJPEG cannot learn the total length from the callbacks, so it is told here.
  opj_stream_set_user_data_length(d.stream, bytes.size());
  opj_stream_set_read_function(d.stream, readSome);
  opj_stream_set_skip_function(d.stream, skipSome);
  opj_stream_set_seek_function(d.stream, seekTo);
  (void)opj_set_error_handler(d.codec, quiet, nullptr);
  (void)opj_set_warning_handler(d.codec, quiet, nullptr);
  (void)opj_set_info_handler(d.codec, quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (opj_setup_decoder(d.codec, &parameters) == OPJ_FALSE ||
      opj_read_header(d.stream, d.codec, &d.image) == OPJ_FALSE || d.image == nullptr) {
    return broken;
  }
  // The code stream's own size, before it is decoded into a buffer of that size.
  const opj_image_t& image = *d.image;
  // The component count is tested first because comps[0] is read at the end of the condition. The
  // size is the difference of the corners, as an image may start off the origin: x0 = 8 and x1 =
  // 136 make 128 columns.
  if (image.numcomps != 1 || image.x1 - image.x0 != static_cast<OPJ_UINT32>(s.cols) ||
      image.y1 - image.y0 != static_cast<OPJ_UINT32>(s.rows) || image.comps[0].prec > 16) {
    return s.path + ": its JPEG 2000 code stream is not one " + std::to_string(s.cols) + " x " +
           std::to_string(s.rows) + " image of up to 16 bits";
  }
  if (opj_decode(d.codec, d.stream, d.image) == OPJ_FALSE ||
      opj_end_decompress(d.codec, d.stream) == OPJ_FALSE || d.image->comps[0].data == nullptr) {
    return broken;
  }
  const std::size_t count = static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols);
  words.resize(count);
  const OPJ_INT32* data = d.image->comps[0].data;
  // Signed values keep their two's complement bits, as 16-bit pixel data holds them.
  for (std::size_t i = 0; i < count; ++i) {
    // Going through an unsigned type makes the wrap well defined: -1024 becomes FC00 and 1024
    // becomes 0400. Whether the words are signed is for the reader of the slice to apply.
    words[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(data[i]) & 0xFFFFU);
  }
  return std::nullopt;
}

}  // namespace kestio::dicom
