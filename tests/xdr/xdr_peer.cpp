// The library's side of the XDR check: writes a sample header or decodes one, and prints the
// 31 items of the record, one line each, for a script to compare with its own codec.
#include "kestIO.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Fills a record with edge-case values or decodes one from a file, then prints it as numbered
// lines. In main, write encodes the record from sample, while read decodes into a zeroed one; both
// end in print. Printer numbers items by the order of calls, so adding or moving a call in print
// renumbers the lines that follow.
dsr sample() {
  dsr hdr{};
  hdr.hk.sizeof_hdr = 348;
  std::memcpy(hdr.hk.data_type, "FULLWIDTH!", 10);  // no NUL inside: cut at the width
  std::strcpy(hdr.hk.db_name, " ");
  hdr.hk.extents = 65384;
  hdr.hk.session_error = -1;
  hdr.hk.regular = 'r';
  // 200 is beyond a signed char, so this item prints as -56 where plain char is signed and as 200
  // where it is not.
  hdr.hk.hkey_un0 = static_cast<char>(200);
  const short dims[] = {4, 128, 128, 47, 1, -32768, 32767, -2};
  std::memcpy(hdr.dime.dim, dims, sizeof dims);
  std::strcpy(hdr.dime.vox_units, "mm");
  std::strcpy(hdr.dime.cal_units, "Bq/cc");
  hdr.dime.unused1 = -7;
  hdr.dime.datatype = 4;
  hdr.dime.bitpix = 16;
  hdr.dime.dim_un0 = -300;
  const float pixdim[] = {0.0F, 2.0F, 2.0F, 3.375F, -1.5F, 1.0e-40F, 3.0e38F, 0.1F};
  std::memcpy(hdr.dime.pixdim, pixdim, sizeof pixdim);
  hdr.dime.vox_offset = -0.0F;
  hdr.dime.cal_max = 1234.5F;
  hdr.dime.cal_min = -0.25F;
  hdr.dime.verified = 2.0F;
  hdr.dime.glmax = 32767;
  hdr.dime.glmin = -32768;
  std::strcpy(hdr.hist.descrip, "written by the peer of the XDR check");
  std::memset(hdr.hist.aux_file, 'a', sizeof hdr.hist.aux_file);
  hdr.hist.orient = -3;
  std::strcpy(hdr.hist.originator, "orig");
  std::strcpy(hdr.hist.scannum, "123456789");
  std::memcpy(hdr.hist.hist_un0, "xyz", 3);
  hdr.hist.views = 1;
  hdr.hist.vols_added = -1;
  hdr.hist.start_field = 2147483647;
  hdr.hist.field_skip = -2147483647 - 1;
  hdr.hist.omax = 100;
  hdr.hist.omin = -100;
  hdr.hist.smax = 7;
  hdr.hist.smin = -7;
  return hdr;
}

class Printer {
 public:
  void number(long value) { std::printf("%d %ld\n", ++item_, value); }
  void text(const char* field, std::size_t width) {
    std::printf("%d ", ++item_);
    // Hex stops at the first NUL or at the width: "mm" would give 6d6d, and an empty field gives
    // just its number and a space.
    for (std::size_t i = 0; i < strnlen(field, width); ++i) {
      std::printf("%02x", static_cast<unsigned char>(field[i]));
    }
    std::printf("\n");
  }
  // Sixteen consecutive elements from `run`, as the stream carries them.
  template <typename Element>
  void run(const void* first) {
    Element elements[16];
    std::memcpy(elements, first, sizeof elements);
    std::printf("%d", ++item_);
    for (const Element e : elements) {
      if constexpr (sizeof(Element) == 2) {
        std::printf(" %d", e);
      } else {
        // Nine significant digits tell any two floats apart: 0.1F prints as 0.100000001.
        std::printf(" %.9g", static_cast<double>(e));
      }
    }
    std::printf("\n");
  }

 private:
  int item_ = 0;
};

void print(const dsr& hdr) {
  Printer p;
  const header_key& k = hdr.hk;
  p.number(k.sizeof_hdr);
  p.text(k.data_type, sizeof k.data_type);
  p.text(k.db_name, sizeof k.db_name);
  p.number(k.extents);
  p.number(k.session_error);
  p.number(k.regular);
  p.number(k.hkey_un0);
  const image_dimension& d = hdr.dime;
  // The first eight shorts are the dim values that sample sets; vox_units, cal_units, unused1 and
  // datatype get no call of their own.
  p.run<short>(d.dim);
  p.number(d.bitpix);
  p.number(d.dim_un0);
  p.run<float>(d.pixdim);
  p.number(d.glmax);
  p.number(d.glmin);
  const data_history& h = hdr.hist;
  p.text(h.descrip, sizeof h.descrip);
  p.text(h.aux_file, sizeof h.aux_file);
  p.number(h.orient);
  for (const char* field :
       {h.originator, h.generated, h.scannum, h.patient_id, h.exp_date, h.exp_time}) {
    // The loop holds pointers, whose sizeof is not the array's, so the width is spelled out.
    p.text(field, 10);
  }
  p.text(h.hist_un0, sizeof h.hist_un0);
  for (const int value :
       {h.views, h.vols_added, h.start_field, h.field_skip, h.omax, h.omin, h.smax, h.smin}) {
    p.number(value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "write" && mode != "read") {
    std::fprintf(stderr, "usage: xdr_peer write|read FILE\n");
    return 2;
  }
  const bool writing = mode == "write";
  std::FILE* fp = std::fopen(argv[2], writing ? "wb" : "rb");
  if (fp == nullptr) return 1;
  dsr hdr = writing ? sample() : dsr{};
  const int done = writing ? XdrWrite(&hdr, fp) : XdrRead(&hdr, fp);
  // fclose stands first so that the file is closed even when the codec failed; it also reports
  // buffered bytes that could not be written.
  if (std::fclose(fp) != 0 || done != 1) return 1;
  print(hdr);
  return 0;
}
