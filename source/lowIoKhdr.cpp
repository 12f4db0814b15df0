// lowIoKhdr: the Analyze 7.5 header record and its XDR stream in the .khdr file.
#include "kestIO.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kest {
namespace {

static_assert(sizeof(header_key) == 40);
static_assert(sizeof(image_dimension) == 108);
static_assert(sizeof(data_history) == 200);
static_assert(sizeof(dsr) == 348);

// The filters work on a sub-record's bytes: the runs of items 8 and 11 span several fields,
// and a decoded string of full width ends with a NUL on the next field's first byte.
template <typename Record>
unsigned char* bytesOf(Record* record) noexcept {
  return reinterpret_cast<unsigned char*>(record);
}

constexpr std::size_t kWidestString = 80;  // descrip
constexpr std::size_t kRunLength = 16;

// A character field as an XDR string of at most `width` characters. A field that fills its
// width has no NUL inside: it is encoded cut at the width, never read beyond.
bool stringItem(XDR* xdrs, unsigned char* field, unsigned width) noexcept {
  if (xdrs->x_op == XDR_FREE) return true;  // the record owns no memory to release
  char buffer[kWidestString + 1];
  char* text = buffer;
  if (xdrs->x_op == XDR_ENCODE) {
    const std::size_t length = strnlen(reinterpret_cast<const char*>(field), width);
    std::memcpy(buffer, field, length);
    buffer[length] = '\0';
    return xdr_string(xdrs, &text, width) != 0;
  }
  // The decoded characters may hold NULs of their own; the terminator the decoder stores at
  // the length read is the last NUL before the untouched filler.
  std::memset(buffer, 0xFF, sizeof buffer);
  if (xdr_string(xdrs, &text, width) == 0) return false;
  std::size_t length = width;
  while (length > 0 && buffer[length] != '\0') --length;
  std::memcpy(field, buffer, length + 1);
  return true;
}

// Sixteen consecutive elements of the record as one XDR array. Decoding a shorter count
// leaves the rest of the run as it was.
template <typename Element>
bool runItem(XDR* xdrs, unsigned char* run, xdrproc_t filter) noexcept {
  if (xdrs->x_op == XDR_FREE) return true;  // xdr_array would free the local run
  Element elements[kRunLength];
  std::memcpy(elements, run, sizeof elements);
  char* address = reinterpret_cast<char*>(elements);
  u_int count = kRunLength;
  const bool done = xdr_array(xdrs, &address, &count, kRunLength, sizeof(Element), filter) != 0;
  if (xdrs->x_op == XDR_DECODE) std::memcpy(run, elements, sizeof elements);
  return done;
}

// The element filters, in the variadic shape xdr_array calls them through.
xdrproc_t asFilter(bool_t (*filter)(XDR*, short*)) noexcept {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(filter));
}
xdrproc_t asFilter(bool_t (*filter)(XDR*, float*)) noexcept {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(filter));
}

template <typename Record>
bool stringAt(XDR* xdrs, Record* record, std::size_t offset, unsigned width) noexcept {
  return stringItem(xdrs, bytesOf(record) + offset, width);
}

// Direction of the whole record over a stdio stream; the XDR stream lives only for the call.
int transfer(dsr* ana_db, std::FILE* fp, xdr_op direction) noexcept {
  XDR xdrs;
  xdrstdio_create(&xdrs, fp, direction);
  // A failed filter returns at once: the stdio stream object holds nothing to release.
  if (XdrAnalyzeDb(&xdrs, ana_db) == 0) return 0;
  // Encoded bytes may still sit in the stdio buffer; a flush that fails is a failed write.
  const bool flushed = direction != XDR_ENCODE || std::fflush(fp) == 0;
  xdr_destroy(&xdrs);
  return flushed ? 1 : 0;
}

}  // namespace
}  // namespace kest

extern "C" int XdrWrite(struct dsr* ana_db, FILE* fp) {
  return kest::transfer(ana_db, fp, XDR_ENCODE);
}

extern "C" int XdrRead(struct dsr* ana_db, FILE* fp) {
  return kest::transfer(ana_db, fp, XDR_DECODE);
}

extern "C" int XdrAnalyzeDb(XDR* xdrs, struct dsr* ana_db) {
  return XdrHdrKey(xdrs, &ana_db->hk) != 0 && XdrImageDimension(xdrs, &ana_db->dime) != 0 &&
                 XdrHdrHistory(xdrs, &ana_db->hist) != 0
             ? 1
             : 0;
}

extern "C" int XdrHdrKey(XDR* xdrs, struct header_key* hk) {
  using kest::stringAt;
  return xdr_int(xdrs, &hk->sizeof_hdr) != 0 &&
                 stringAt(xdrs, hk, offsetof(header_key, data_type), sizeof hk->data_type) &&
                 stringAt(xdrs, hk, offsetof(header_key, db_name), sizeof hk->db_name) &&
                 xdr_int(xdrs, &hk->extents) != 0 && xdr_short(xdrs, &hk->session_error) != 0 &&
                 xdr_char(xdrs, &hk->regular) != 0 && xdr_char(xdrs, &hk->hkey_un0) != 0
             ? 1
             : 0;
}

extern "C" int XdrImageDimension(XDR* xdrs, struct image_dimension* dime) {
  using kest::asFilter;
  unsigned char* const bytes = kest::bytesOf(dime);
  // dim[0] through datatype as host-order shorts; pixdim[0] through verified as floats.
  static_assert(offsetof(image_dimension, bitpix) - offsetof(image_dimension, dim) == 32);
  static_assert(offsetof(image_dimension, glmax) - offsetof(image_dimension, pixdim) == 64);
  return kest::runItem<short>(xdrs, bytes + offsetof(image_dimension, dim), asFilter(xdr_short)) &&
                 xdr_short(xdrs, &dime->bitpix) != 0 && xdr_short(xdrs, &dime->dim_un0) != 0 &&
                 kest::runItem<float>(xdrs, bytes + offsetof(image_dimension, pixdim),
                                      asFilter(xdr_float)) &&
                 xdr_int(xdrs, &dime->glmax) != 0 && xdr_int(xdrs, &dime->glmin) != 0
             ? 1
             : 0;
}

extern "C" int XdrHdrHistory(XDR* xdrs, struct data_history* hist) {
  using kest::stringAt;
  using H = data_history;
  return stringAt(xdrs, hist, offsetof(H, descrip), sizeof hist->descrip) &&
                 stringAt(xdrs, hist, offsetof(H, aux_file), sizeof hist->aux_file) &&
                 xdr_char(xdrs, &hist->orient) != 0 &&
                 stringAt(xdrs, hist, offsetof(H, originator), sizeof hist->originator) &&
                 stringAt(xdrs, hist, offsetof(H, generated), sizeof hist->generated) &&
                 stringAt(xdrs, hist, offsetof(H, scannum), sizeof hist->scannum) &&
                 stringAt(xdrs, hist, offsetof(H, patient_id), sizeof hist->patient_id) &&
                 stringAt(xdrs, hist, offsetof(H, exp_date), sizeof hist->exp_date) &&
                 stringAt(xdrs, hist, offsetof(H, exp_time), sizeof hist->exp_time) &&
                 stringAt(xdrs, hist, offsetof(H, hist_un0), sizeof hist->hist_un0) &&
                 xdr_int(xdrs, &hist->views) != 0 && xdr_int(xdrs, &hist->vols_added) != 0 &&
                 xdr_int(xdrs, &hist->start_field) != 0 && xdr_int(xdrs, &hist->field_skip) != 0 &&
                 xdr_int(xdrs, &hist->omax) != 0 && xdr_int(xdrs, &hist->omin) != 0 &&
                 xdr_int(xdrs, &hist->smax) != 0 && xdr_int(xdrs, &hist->smin) != 0
             ? 1
             : 0;
}
