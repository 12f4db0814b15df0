// Writes the seed corpora of the fuzz targets from the library's own writers, with a few
// hand-made cases beside them: make_seed_corpus DIR writes DIR/<target>/<seed>.
#include "kestIO.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "support/library_files.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Set by main from its argument before the first seed function runs; seed() builds each output
// path under it.
std::filesystem::path root;

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "make_seed_corpus: %s\n", what.c_str());
  std::exit(1);
}

// Creates the target's directory on demand and replaces a seed of the same name, so running the
// program again over the same DIR works.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open sets the stream's fail state and turns the write into a no-op, so this one test
  // covers both steps.
  if (!out) die("can't write " + (dir / name).string());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a writer puts on a stream, taken back from it.
template <typename Write>
Bytes captured(Write write) {
  std::FILE* fp = std::tmpfile();
  if (fp == nullptr) die("tmpfile");
  write(fp);
  // Going from writing to reading on one stream needs a repositioning between them; the rewind
  // gives it, and flushes what the writer left buffered.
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

// The header comes by value, so XdrWrite works on a copy and the caller can go on changing its
// own.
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
  // The fill leaves no terminating NUL in the field, so a reader can't count on finding one.
  std::memset(full.hk.data_type, 'd', sizeof full.hk.data_type);  // every string at its width
  std::memset(full.hist.descrip, 'x', sizeof full.hist.descrip);
  std::memset(full.hist.hist_un0, 'h', sizeof full.hist.hist_un0);
  full.dime.glmax = 32767;
  full.dime.glmin = -32768;
  seed(t, "full_strings", encoded(full));
  // The count word of item 8 sits at offset 32, after eight 4-byte words, so 60 bytes keep that
  // word and only 24 bytes behind it.
  seed(t, "cut_in_item_8", Bytes(library.begin(), library.begin() + 60));
  Bytes shortRun = library;  // item 8 with a count of 8: its count word is the ninth word
  // XDR words are big-endian: byte 3 of the word at offset 32 is its lowest, and setting it alone
  // changes a count below 256.
  shortRun[32 + 3] = 8;
  seed(t, "short_run", shortRun);
}

// Counts the info-reader target takes from the input's tail: planes last, frames before it.
Bytes withCounts(Bytes text, int planes, int frames) {
  // FuzzedDataProvider takes integers from the end of the input, and the target draws planes
  // first, so planes must be the last byte. Each count fits one byte, but is reduced to its range:
  // planes over 64 or frames over 16 would arrive as another number.
  text.push_back(static_cast<unsigned char>(frames));
  text.push_back(static_cast<unsigned char>(planes));
  return text;
}

// The caller owns the record and releases it with std::free.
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
  // The four tables run over planes first, then frames: index p + 2 * f makes 0.25 the factor of
  // plane 1 in frame 0, and 1.5 that of plane 0 in frame 1.
  const float factors[] = {0.5F, 0.25F, 1.5F, 2.0F};
  const float offsets[] = {0.0F, -10.0F, 0.0F, 0.0F};
  const int minima[] = {0, -12, 0, 0};
  const int maxima[] = {32767, 200, 150, 310};
  for (int f = 0; f < 2; ++f) {
    // Frame 0 runs from 0 for 600 and frame 1 from 600 for 900, so the second starts where the
    // first ends.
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
  // The text describes two frames while the tail asks for a record of one, so the reader meets
  // values the record has no room for.
  seed(t, "example_more_frames", withCounts(infoText(example), 2, 1));
  std::free(example);
  S_DATA* fresh = record(2, 1);
  seed(t, "fresh_record", withCounts(infoText(fresh), 2, 1));
  std::free(fresh);
  S_DATA* none = record(0, 0);
  // The counts change only after the allocation for 0 by 0: the text is written from -1, while the
  // target builds its record from the zeros in the tail.
  none->planes = none->frames = -1;
  seed(t, "no_counts", withCounts(infoText(none), 0, 0));
  std::free(none);
  // The #MinMax and #Calibration sections come before the counts, the device lines end in CRLF,
  // and another #Device follows the end marker. The counts line gives frames before planes, the
  // reverse of the withCounts arguments.
  seed(t, "reordered",
       withCounts(bytesOf("##KestInfo version 2\n#MinMax\n#Fr.1\n1(-5*7)   2(0*9)   \n"
                          "#Comment\n\n#Calibration (sans)\n#Fr.1\n1(2.5e0*1)   2(1e-3*-4)   \n"
                          "#Frames Planes\n1\t2\n#Halflife(s)  Decay\n6586.2 0.25\n"
                          "#Device\r\nscanner\r\n##EndKestInfo\n#Device\nignored\n"),
                  2, 1));
  // The counts announce three planes, but the #MinMax line has items for two.
  seed(t, "short_item_line",
       withCounts(bytesOf("##KestInfo\n#Frames Planes\n1 3\n#MinMax\n#Fr.1\n1(0*1)   2(0*2)\n"
                          "##EndKestInfo\n"),
                  3, 1));
  seed(t, "truncated", withCounts(bytesOf("##KestInfo\n#Frames Planes\n2 2\n#Start time"), 2, 2));
}

// ---- file sets ----

// Writes a file set with the library and gives it as one input: header, info, image.
struct SetShape {
  // The sets are initialised by position: {5, 1, 2, 1, ...} is 5 wide, 1 high, with 2 planes and 1
  // frame.
  int dimX;
  int dimY;
  int planes;
  int frames;
  int type;
  int calibUnit;
};

Bytes fileContents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes input;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Separators go between parts only, so a set of two parts holds one and a set of three holds
    // two.
    if (i > 0)
      input.insert(input.end(), kest::fuzz::kPartSeparator.begin(),
                   kest::fuzz::kPartSeparator.end());
    input.insert(input.end(), parts[i].begin(), parts[i].end());
  }
  return input;
}

// The header, info and image files of a set the library wrote, plane j holding values that
// depend on j.
std::vector<Bytes> writtenSet(const SetShape& shape) {
  // Each call gets its own directory, so the fixed name "set" can't collide; it is removed on
  // return, once the files' bytes have been copied out.
  const kest::fuzz::ScratchDir dir;
  const std::string base = dir.path("set");
  KEST_CONS cons{};
  std::memcpy(cons.mode, "w", 2);
  cons.dim_x = shape.dimX;
  cons.dim_y = shape.dimY;
  cons.planes = shape.planes;
  cons.frames = shape.frames;
  cons.vox_x = cons.vox_y = cons.vox_z = cons.vox_t = 1.0F;
  cons.type = shape.type;
  // The right shift for KESTim_INT32_SHIFTED: with 3, -5000 is stored as -625.
  cons.decalage = 3;
  cons.calib_unit = shape.calibUnit;
  KEST* kp = KestOpen(base.c_str(), &cons);
  if (kp == nullptr) die("KestOpen");
  const int count = shape.dimX * shape.dimY;
  // j counts planes across frames: with 2 planes per frame, j = 3 is plane 1 of frame 1. An empty
  // plane, as in the zero-width set, skips the loop, so that set is opened and closed without a
  // write.
  for (int j = 0; j < shape.planes * shape.frames && count > 0; ++j) {
    std::vector<std::int32_t> ints(static_cast<std::size_t>(count));
    std::vector<std::int16_t> shorts(ints.size());
    std::vector<float> floats(ints.size());
    for (int i = 0; i < count; ++i) {
      // Values are centred on zero and grow with j: for 16 values, plane 0 runs from -8000 to 7000
      // here and from -2 to 1.75 as floats.
      ints[i] = (i - count / 2) * (j + 1) * 1000;
      shorts[i] = static_cast<std::int16_t>((i - count / 2) * (j + 1));
      floats[i] = 0.25F * static_cast<float>((i - count / 2) * (j + 1));
    }
    // KestWrite takes an untyped pointer, so the buffer must match the type given at open; both
    // 32-bit integer types share the last branch.
    const void* plane = shape.type == KESTim_FLOAT32 ? static_cast<const void*>(floats.data())
                        : shape.type == KESTim_INT16_STORED
                            ? static_cast<const void*>(shorts.data())
                            : static_cast<const void*>(ints.data());
    if (KestWrite(plane, j % shape.planes, j / shape.planes, kp) != count) die("KestWrite");
  }
  if (KestClose(kp) != 0) die("KestClose");
  // The order is fixed: fileSetSeeds changes the header as part 0 and the image as part 2.
  return {fileContents(base + ".khdr"), fileContents(base + ".kinfo"),
          fileContents(base + ".kimg")};
}

void fileSetSeeds() {
  const std::string t = "file_set_reader";
  const std::vector<Bytes> floats = writtenSet({4, 4, 2, 2, KESTim_FLOAT32, 3});
  seed(t, "float_set", joined(floats));
  seed(t, "scaled_set", joined(writtenSet({3, 2, 3, 1, KESTim_INT32_SCALED, 2})));
  seed(t, "shifted_uncalibrated_set", joined(writtenSet({2, 5, 1, 3, KESTim_INT32_SHIFTED, 0})));
  seed(t, "stored_set", joined(writtenSet({5, 1, 2, 1, KESTim_INT16_STORED, 1})));
  seed(t, "zero_width_set", joined(writtenSet({0, 4, 2, 1, KESTim_FLOAT32, 3})));
  std::vector<Bytes> cut = floats;
  // Half the image is two of its four planes; the extra byte puts the cut one byte into the third.
  cut[2].resize(cut[2].size() / 2 + 1);  // the image ends inside a plane
  seed(t, "short_image", joined(cut));
  seed(t, "no_image", joined({floats[0], floats[1]}));
  // Written on a host of the other byte order: its code in `verified`, its values swapped.
  std::vector<Bytes> foreign = floats;
  // The counts must repeat those of the float set, whose header this one replaces.
  dsr header = libraryHeader(4, 4, 2, 2);
  header.dime.verified = machine() == 1 ? 2.0F : 1.0F;
  foreign[0] = encoded(header);
  for (std::size_t i = 0; i + 1 < foreign[2].size(); i += 2) {
    std::swap(foreign[2][i], foreign[2][i + 1]);
  }
  seed(t, "foreign_byte_order", joined(foreign));
}

// ---- planes ----

// The shape the plane target takes from the input's tail, as FuzzedDataProvider reads it: one
// byte per value from the end, none for a value with no choice.
struct Shape {
  // p and f count from zero and must stay below planes and frames.
  int dimX, dimY, planes, frames, p, f, shift, calibUnit;
};

Bytes planeInput(const Bytes& values, const Shape& s) {
  // Rows follow the order of the plane target's draws, and ranges are maximum minus minimum; a
  // change to either there must be made here too.
  const std::pair<int, int> taken[] = {// value above the minimum, and the range
                                       {s.dimX - 1, 15},  {s.dimY - 1, 15},    {s.planes - 1, 2},
                                       {s.frames - 1, 1}, {s.p, s.planes - 1}, {s.f, s.frames - 1},
                                       {s.shift - 1, 29}, {s.calibUnit - 1, 2}};
  Bytes input = values;
  Bytes tail;
  for (const auto& [value, range] : taken) {
    // A draw with a single possible value consumes no byte. With one plane, p has range 0, and a
    // byte for it would shift each later value by one.
    if (range > 0) tail.push_back(static_cast<unsigned char>(value));
  }
  // Reversed because the target reads from the end: {4, 4, 2, 2, 1, 1, 4, 3} becomes the bytes 2 3
  // 1 1 1 1 3 3, and dimX is read first, from the last.
  input.insert(input.end(), tail.rbegin(), tail.rend());
  return input;
}

template <typename T>
Bytes valueBytes(const std::vector<T>& values) {
  // The target reads value i at offset 4 * i whatever the type, so T may have at most 4 bytes; a
  // narrower one would leave zeros behind it.
  Bytes bytes(4 * values.size(), 0);
  for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(&bytes[4 * i], &values[i], sizeof(T));
  return bytes;
}

void planeSeeds() {
  const std::string t = "plane_round_trip";
  std::vector<float> ramp(16);
  for (int i = 0; i < 16; ++i) ramp[i] = -1.0F + static_cast<float>(i) / 7.5F;  // -1 to 1: a tie
  seed(t, "float_ramp", planeInput(valueBytes(ramp), {4, 4, 2, 2, 1, 1, 4, 3}));
  // With the shift of 1 below, 65535 becomes 32767 and just fits, while INT32_MIN and INT32_MAX
  // are clamped.
  const std::vector<std::int32_t> extremes = {INT32_MIN, -1, 0, 1, 65535, INT32_MAX};
  seed(t, "int_extremes", planeInput(valueBytes(extremes), {3, 2, 1, 1, 0, 0, 1, 1}));
  // Equal values give the scaled type a scale of zero, the case in which the target expects -32768
  // throughout.
  seed(t, "all_equal",
       planeInput(valueBytes(std::vector<std::int32_t>(9, 7)), {3, 3, 3, 1, 2, 0, 30, 2}));
  // One plane mixes NaN and both infinities with finite values, among them a subnormal and the
  // largest float, so the finite ones still give it a range.
  const std::vector<float> special = {NAN,   INFINITY, -INFINITY, FLT_MIN / 4,
                                      -0.0F, FLT_MAX,  0.7F,      0.099F};
  seed(t, "unusual_floats", planeInput(valueBytes(special), {8, 1, 1, 2, 0, 1, 2, 3}));
  // 64 bytes are 16 values, but a 16 by 16 plane needs 256; the target fills the rest with zeros.
  seed(t, "zeros", planeInput(Bytes(64, 0), {16, 16, 1, 1, 0, 0, 16, 1}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: make_seed_corpus DIR");
  root = argv[1];
  headerSeeds();
  infoSeeds();
  fileSetSeeds();
  planeSeeds();
  return 0;
}
