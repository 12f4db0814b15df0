// Writes the seed corpora of the fuzz targets from the library's own writers, with a few
// hand-made cases beside them: make_seed_corpus DIR writes DIR/<target>/<seed>.
#include "kestIO.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/library_files.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

std::filesystem::path root;

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "make_seed_corpus: %s\n", what.c_str());
  std::exit(1);
}

void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) die("can't write " + (dir / name).string());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a writer puts on a stream, taken back from it.
template <typename Write>
Bytes captured(Write write) {
  std::FILE* fp = std::tmpfile();
  if (fp == nullptr) die("tmpfile");
  write(fp);
  std::rewind(fp);
  Bytes bytes;
  for (int c = std::fgetc(fp); c != EOF; c = std::fgetc(fp))
    bytes.push_back(static_cast<unsigned char>(c));
  (void)std::fclose(fp);
  return bytes;
}

// The header the library writes at open for these counts.
dsr libraryHeader(short dimX, short dimY, short planes, short frames) {
  dsr header = kest::test::headerFor(dimX, dimY, planes, frames);
  header.dime.pixdim[1] = header.dime.pixdim[2] = header.dime.pixdim[3] = 1.0F;
  return header;
}

Bytes encoded(dsr header) {
  return captured([&header](std::FILE* fp) {
    if (XdrWrite(&header, fp) != 1) die("XdrWrite");
  });
}

void headerSeeds() {
  const std::string t = "header_decoder";
  const Bytes library = encoded(libraryHeader(128, 128, 47, 1));
  seed(t, "library_header", library);
  dsr full = libraryHeader(4, 4, 2, 3);
  std::memset(full.hk.data_type, 'd', sizeof full.hk.data_type);  // every string at its width
  std::memset(full.hist.descrip, 'x', sizeof full.hist.descrip);
  std::memset(full.hist.hist_un0, 'h', sizeof full.hist.hist_un0);
  full.dime.glmax = 32767;
  full.dime.glmin = -32768;
  seed(t, "full_strings", encoded(full));
  seed(t, "cut_in_item_8", Bytes(library.begin(), library.begin() + 60));
  Bytes shortRun = library;  // item 8 with a count of 8: its count word is the ninth word
  shortRun[32 + 3] = 8;
  seed(t, "short_run", shortRun);
}

// Counts the info-reader target takes from the input's tail: planes last, frames before it.
Bytes withCounts(Bytes text, int planes, int frames) {
  text.push_back(static_cast<unsigned char>(frames));
  text.push_back(static_cast<unsigned char>(planes));
  return text;
}

S_DATA* record(int planes, int frames) {
  S_DATA* sd = nullptr;
  if (SDataMalloc(planes, frames, &sd) != 0) die("SDataMalloc");
  return sd;
}

Bytes infoText(S_DATA* sd) {
  return captured([sd](std::FILE* fp) { (void)SWAllKinfo(sd, fp); });
}

// 2 frames of 2 planes with every section.
S_DATA* exampleRecord() {
  S_DATA* sd = record(2, 2);
  std::strcpy(sd->device, "PET scanner 2");
  sd->calib_unit = 3;
  const float factors[] = {0.5F, 0.25F, 1.5F, 2.0F};
  const float offsets[] = {0.0F, -10.0F, 0.0F, 0.0F};
  const int minima[] = {0, -12, 0, 0};
  const int maxima[] = {32767, 200, 150, 310};
  for (int f = 0; f < 2; ++f) {
    SetTimeStart(sd, f, 600 * f);
    SetTimeDura(sd, f, 600 + 300 * f);
    for (int p = 0; p < 2; ++p) {
      SetCalib(sd, p, f, factors[p + 2 * f]);
      SetOffset(sd, p, f, offsets[p + 2 * f]);
      SetMinPl(sd, p, f, minima[p + 2 * f]);
      SetMaxPl(sd, p, f, maxima[p + 2 * f]);
    }
  }
  SetIsoHalf(sd, 122.0F);
  SetIsoDecay(sd, 0.5F);
  return sd;
}

void infoSeeds() {
  const std::string t = "info_reader";
  S_DATA* example = exampleRecord();
  seed(t, "example", withCounts(infoText(example), 2, 2));
  seed(t, "example_more_frames", withCounts(infoText(example), 2, 1));
  std::free(example);
  S_DATA* fresh = record(2, 1);
  seed(t, "fresh_record", withCounts(infoText(fresh), 2, 1));
  std::free(fresh);
  S_DATA* none = record(0, 0);
  none->planes = none->frames = -1;
  seed(t, "no_counts", withCounts(infoText(none), 0, 0));
  std::free(none);
  seed(t, "reordered",
       withCounts(bytesOf("##KestInfo version 2\n#MinMax\n#Fr.1\n1(-5*7)   2(0*9)   \n"
                          "#Comment\n\n#Calibration (sans)\n#Fr.1\n1(2.5e0*1)   2(1e-3*-4)   \n"
                          "#Frames Planes\n1\t2\n#Halflife(s)  Decay\n6586.2 0.25\n"
                          "#Device\r\nscanner\r\n##EndKestInfo\n#Device\nignored\n"),
                  2, 1));
  seed(t, "short_item_line",
       withCounts(bytesOf("##KestInfo\n#Frames Planes\n1 3\n#MinMax\n#Fr.1\n1(0*1)   2(0*2)\n"
                          "##EndKestInfo\n"),
                  3, 1));
  seed(t, "truncated", withCounts(bytesOf("##KestInfo\n#Frames Planes\n2 2\n#Start time"), 2, 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: make_seed_corpus DIR");
  root = argv[1];
  headerSeeds();
  infoSeeds();
  return 0;
}
