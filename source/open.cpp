// open: KestOpen and SGiveFullHandler, from a file name and open parameters to an image handle.
#include "kestIO.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "detail/checked.hpp"
#include "detail/common_scale.hpp"
#include "detail/memory.hpp"
#include "detail/plane.hpp"
#include "detail/report.hpp"
#include "detail/stream.hpp"

namespace kest {
namespace {

// Callers match these bytes, the doubled apostrophes and the run of blanks included.
constexpr char kNoRecord[] = "KestOpen: consigne vide\n";
constexpr char kNoHandle[] = "Erreur d''allocation de la structure kest\n";
constexpr char kNoCopy[] = "Erreur d''allocation de la structure kp->consign\n";
constexpr char kNoHeader[] = "Erreur d''allocation de la structure ana_db\n";
constexpr char kUnknownMode[] = "KestOpen: mode d''ouverture inconnu\n";
constexpr char kNoNameMemory[] =
    "SGiveFullHandler: le module d'ouverture kest                        ne peut allouer de "
    "memoire\n";
constexpr char kInfoTooShort[] =
    "SGiveFullHandler: fichier .kinfo trop court pour les dimensions de l'en-tete\n";
constexpr char kShortImage[] = "KestOpen: fichier .kimg trop court pour les extremes d'un plan\n";
constexpr char kDimensionTooLarge[] =
    "SGiveFullHandler: dimension de l'image hors des limites de l'en-tete (0 a 32767)\n";

static_assert(sizeof(KEST_CONS) == 56);
static_assert(sizeof(struct dsr) == 348);

constexpr int kLargestDim = std::numeric_limits<short>::max();  // dim[] of the header is 16-bit
constexpr int kExtents = 65384;
constexpr int kUnnamed16 = 0x40001;  // a code without a name that still stores 16-bit pixels
constexpr int kBigEndian = 1;
constexpr int kLittleEndian = 2;

// A read handle reads its info file at open, then its small planes, through a stream buffer of
// this size kept in the handle's own block: a read(2) of 64 KiB where the file system's block
// (4 KiB) would take sixteen. Reading 288,768 planes of 8 x 8 took 0.9 x as long.
constexpr std::size_t kStreamBuffer = std::size_t{64} << 10;

// The handle, and in read mode the stream buffer after it.
struct HandleBlock {
  KEST kest;
  char buffer[kStreamBuffer];
};

// The three files of a set, closed again unless released into a handle.
struct FileSet {
  detail::File img;
  detail::File info;
  detail::File hdr;
};

// head[0, headLength) followed by tail, in a block of its own.
detail::Block<char> joined(const char* head, std::size_t headLength, const char* tail) noexcept {
  const std::size_t tailLength = std::strlen(tail);
  detail::Block<char> text(static_cast<char*>(detail::allocate(headLength + tailLength + 1)));
  if (text) {
    std::memcpy(text.get(), head, headLength);
    std::memcpy(text.get() + headLength, tail, tailLength + 1);
  }
  return text;
}

// ".kimg" anywhere in the last path component keeps the name as it is; the other two names
// replace its last four characters, so scan.kimg.old gives scan.kimgkhdr and scan.kimgkinfo.
// A directory's ".kimg" does not count: study.kimg.d/scan gets study.kimg.d/scan.kimg.
bool openFiles(const char* name, const char* mode, FileSet& files, char* buffer) noexcept {
  const std::size_t length = std::strlen(name);
  const char* slash = std::strrchr(name, '/');
  const char* last = slash != nullptr ? slash + 1 : name;
  const detail::Block<char> image =
      joined(name, length, std::strstr(last, ".kimg") != nullptr ? "" : ".kimg");
  if (!image) return detail::fail<bool>(kNoNameMemory, false);
  const std::size_t stem = std::strlen(image.get()) - 4;  // at least ".kimg" long
  const detail::Block<char> header = joined(image.get(), stem, "khdr");
  if (!header) return detail::fail<bool>(kNoNameMemory, false);
  const detail::Block<char> info = joined(image.get(), stem, "kinfo");
  if (!info) return detail::fail<bool>(kNoNameMemory, false);

  files.img.reset(std::fopen(image.get(), mode));
  if (!files.img) return false;
  files.info.reset(std::fopen(info.get(), mode));
  if (!files.info) return false;
  if (buffer != nullptr) (void)std::setvbuf(files.info.get(), buffer, _IOFBF, kStreamBuffer);
  files.hdr.reset(std::fopen(header.get(), mode));
  return static_cast<bool>(files.hdr);
}

// Counts the 16-bit header can carry; frames of 0 or below become 1 later.
bool fitsHeader(const KEST_CONS& cons) noexcept {
  const auto fits = [](int count) { return count >= 0 && count <= kLargestDim; };
  return fits(cons.dim_x) && fits(cons.dim_y) && fits(cons.planes) && cons.frames <= kLargestDim;
}

// 1 when the writer's byte order, as `verified` records it, is not the host's. A code other
// than 1 or 2, one with no integer form included, is read as big-endian.
char swapFlag(float verified) noexcept {
  const int host = machine();
  const auto code = detail::truncated<int>(verified);
  const int writer = code && (*code == kBigEndian || *code == kLittleEndian) ? *code : kBigEndian;
  return writer != host ? 1 : 0;
}

// Every plane of every frame has at least one item in the info file (its extremes, its
// calibration, most often both), and no item the reader takes is shorter than this on average.
constexpr long long kLeastItemBytes = 3;

// Up to this many planes the record costs at most 4 MiB, and the reader's own diagnosis of a
// short file is kept.
constexpr long long kPlanesAlwaysRead = 1LL << 18;

// True when the info file is long enough to hold the planes the header declares: what the
// record for them costs must be justified by the file, so that a few bytes claiming 32767 x
// 4095 planes are refused before 2 GiB is allocated for them.
bool infoHolds(std::FILE* info, const short* dim) noexcept {
  const long long planes = static_cast<long long>(dim[3]) * dim[4];
  if (planes <= kPlanesAlwaysRead) return true;
  struct stat st {};
  if (fstat(fileno(info), &st) != 0) return true;  // FillStructSData reports it
  if (!S_ISREG(st.st_mode) || st.st_size / kLeastItemBytes >= planes) return true;
  return detail::fail<bool>(kInfoTooShort, false);
}

bool readPath(FileSet& files, dsr& header, detail::Block<S_DATA>& sdata) noexcept {
  if (XdrRead(&header, files.hdr.get()) != 1) return false;
  files.hdr.reset();
  const short* dim = header.dime.dim;
  if (dim[1] < 0 || dim[2] < 0 || dim[3] < 0 || dim[4] < 0) return false;  // sizes nothing
  if (!infoHolds(files.info.get(), dim)) return false;
  S_DATA* sd = nullptr;
  const int failed = SDataMalloc(dim[3], dim[4], &sd);
  sdata.reset(sd);
  if (failed != 0) return false;
  if (FillStructSData(sd, files.info.get()) != 0) return false;
  if (sd->planes != dim[3] || sd->frames != dim[4]) return false;
  files.info.reset();
  header.hk.hkey_un0 = swapFlag(header.dime.verified);
  return true;
}

short bitpixOf(int type) noexcept {
  switch (type) {
    case KESTim_INT32_SCALED:
    case KESTim_INT32_SHIFTED:
    case KESTim_INT16_COMMON:
    case KESTim_INT16_STORED:
    case kUnnamed16:
    case KESTim_FLOAT32: return 16;
    default: return 8;
  }
}

// The header of a new image; the rest of the record keeps its zeros, glmax and glmin come at
// close.
void fillNewHeader(dsr& header, const KEST_CONS& cons) noexcept {
  header.hk.sizeof_hdr = static_cast<int>(sizeof(struct dsr));
  std::memcpy(header.hk.db_name, " ", 2);
  header.hk.extents = kExtents;
  header.hk.regular = 'r';
  header.hk.hkey_un0 = 0;
  short* dim = header.dime.dim;
  dim[0] = 4;
  dim[1] = static_cast<short>(cons.dim_x);  // all four were checked against kLargestDim
  dim[2] = static_cast<short>(cons.dim_y);
  dim[3] = static_cast<short>(cons.planes);
  dim[4] = static_cast<short>(cons.frames);
  float* pixdim = header.dime.pixdim;
  pixdim[1] = cons.vox_x;
  pixdim[2] = cons.vox_y;
  pixdim[3] = cons.vox_z;
  pixdim[4] = cons.vox_t;
  header.dime.verified = static_cast<float>(machine());
  header.dime.bitpix = bitpixOf(cons.type);
  std::memset(&header.hist, 0, sizeof header.hist);
}

bool writePath(KEST_CONS& cons, dsr& header, detail::Block<S_DATA>& sdata) noexcept {
  if (cons.frames < 2) cons.frames = 1;  // the caller's record; the handle's copy keeps its own
  fillNewHeader(header, cons);
  S_DATA* sd = nullptr;
  const int failed = SDataMalloc(cons.planes, cons.frames, &sd);
  sdata.reset(sd);
  if (failed != 0) return false;
  sd->calib_unit = static_cast<unsigned char>(cons.calib_unit);  // an 8-bit code in the record
  return true;
}

// Every plane of the image, from the last frame and plane down to the first.
template <typename Visit>
void eachPlaneBackwards(S_DATA* sd, Visit visit) noexcept {
  for (int f = GetFrame(sd) - 1; f >= 0; --f) {
    for (int p = GetPlane(sd) - 1; p >= 0; --p) visit(p, f);
  }
}

// The real value of a stored value of plane (p, f), unrounded.
double realValue(S_DATA* sd, int p, int f, int stored) noexcept {
  return static_cast<double>(GetOffset(sd, p, f)) +
         static_cast<double>(GetCalib(sd, p, f)) * stored;
}

// The stored extremes of plane (p, f) in the order of their real values: a negative factor
// makes the stored minimum the real maximum. The library writes no such factor, but an info
// file from elsewhere can.
struct StoredEnds {
  int low;
  int high;
};
StoredEnds realEnds(S_DATA* sd, int p, int f) noexcept {
  const int least = GetMinPl(sd, p, f);
  const int most = GetMaxPl(sd, p, f);
  if (GetCalib(sd, p, f) < 0.0F) return {most, least};
  return {least, most};
}

// The extremes of plane (p, f) from its stored values, one pass over the plane in slices;
// false when the image file ends before the plane does.
bool storedExtremes(KEST& kp, int p, int f, int& low, int& high) noexcept {
  low = high = 0;
  const std::optional<detail::PlaneSpan> span = detail::planeSpan(kp, p, f);
  // A plane without values, or of values not 16 bits wide, which no read delivers.
  if (!span || kp.ana_db->dime.bitpix != 16) return true;
  if (fseeko(kp.img_fp, span->place, SEEK_SET) != 0) return false;
  std::int16_t slice[4096];
  int lowest = std::numeric_limits<std::int16_t>::max();
  int highest = std::numeric_limits<std::int16_t>::min();
  for (std::size_t done = 0; done < span->count;) {
    const int n = static_cast<int>(std::min(std::size(slice), span->count - done));
    if (PuRead(slice, 2, n, kp.img_fp, kp.ana_db) != n) return false;
    const auto [least, most] = std::minmax_element(slice, slice + n);
    lowest = std::min<int>(lowest, *least);
    highest = std::max<int>(highest, *most);
    done += static_cast<std::size_t>(n);
  }
  low = lowest;
  high = highest;
  return true;
}

// The common scale trusts each plane's recorded extremes. Where the info file gave none, or
// gave what no 16-bit value can be (a minimum above the maximum, a value past the 16-bit
// range), they are taken from the plane's stored values; false when the image file is too
// short for that.
bool settleExtremes(KEST& kp) noexcept {
  S_DATA* sd = kp.sdata;
  const bool recorded = sd->minmax_flag != 0;
  for (int f = 0; f < GetFrame(sd); ++f) {
    for (int p = 0; p < GetPlane(sd); ++p) {
      int low = GetMinPl(sd, p, f);
      int high = GetMaxPl(sd, p, f);
      if (recorded && low >= std::numeric_limits<std::int16_t>::min() && low <= high &&
          high <= std::numeric_limits<std::int16_t>::max()) {
        continue;
      }
      if (!storedExtremes(kp, p, f, low, high)) return detail::fail<bool>(kShortImage, false);
      SetMinPl(sd, p, f, low);
      SetMaxPl(sd, p, f, high);
    }
  }
  return true;
}

// The real range of the image, from plane 0 of frame 0 on; each plane's real values compared
// unrounded, a new extreme kept as a float.
struct RealRange {
  float low;
  float high;
};
RealRange realRange(S_DATA* sd) noexcept {
  RealRange range{0.0F, 0.0F};  // an image without planes has no range, and so the scale 1
  if (GetFrame(sd) > 0 && GetPlane(sd) > 0) {
    const StoredEnds ends = realEnds(sd, 0, 0);
    range = {static_cast<float>(realValue(sd, 0, 0, ends.low)),
             static_cast<float>(realValue(sd, 0, 0, ends.high))};
  }
  eachPlaneBackwards(sd, [&](int p, int f) {
    const StoredEnds ends = realEnds(sd, p, f);
    const double planeHigh = realValue(sd, p, f, ends.high);
    const double planeLow = realValue(sd, p, f, ends.low);
    if (planeHigh > range.high) range.high = static_cast<float>(planeHigh);
    if (planeLow < range.low) range.low = static_cast<float>(planeLow);
  });
  return range;
}

// One scale for the whole image, read with KESTim_INT16_COMMON: the real range of every plane
// spread over the 16-bit range, the planes' extremes and the header's range re-expressed on it.
// The planes' factors and offsets stay their own until each plane is read.
void prepareCommonScale(KEST& kp) noexcept {
  S_DATA* sd = kp.sdata;
  const auto [low, high] = realRange(sd);
  // On a tie of -low and high the second rule holds, so that high maps to 32767.
  const double scale = std::fabs(low) > high ? low * -3.0517578125e-05 : high / 32767.0;
  KEST_CONS& cons = *kp.consign;
  cons.common_scale = detail::usableScale(static_cast<float>(scale));
  cons.common_offset = 0.0F;

  // Truncated from the unrounded a x m + b, which the reader's float x may pass by a hair. The
  // larger of the two is the maximum, whatever the sign of a.
  eachPlaneBackwards(sd, [&](int p, int f) {
    const detail::Rescale r = detail::rescaleOnto(GetCalib(sd, p, f), GetOffset(sd, p, f),
                                                  cons.common_scale, cons.common_offset);
    const auto onScale = [&r](int stored) {
      return detail::saturated<int>(static_cast<double>(r.a) * stored + r.b);
    };
    const auto [least, most] =
        std::minmax({onScale(GetMinPl(sd, p, f)), onScale(GetMaxPl(sd, p, f))});
    SetMaxPl(sd, p, f, most);
    SetMinPl(sd, p, f, least);
  });

  int glmin = std::numeric_limits<std::int16_t>::max();
  int glmax = std::numeric_limits<std::int16_t>::min();
  eachPlaneBackwards(sd, [&](int p, int f) {
    if (GetMaxPl(sd, p, f) > glmax) glmax = GetMaxPl(sd, p, f);
    if (GetMinPl(sd, p, f) < glmin) glmin = GetMinPl(sd, p, f);
  });
  kp.ana_db->dime.glmin = glmin;
  kp.ana_db->dime.glmax = glmax;
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// SGiveFullHandler, the info file read through `buffer` (kStreamBuffer bytes) when there is one.
int giveFullHandler(const char* name, FILE** img_fp, FILE** hdr_fp, FILE** info_fp, S_DATA** sdata,
                    struct dsr* ana_db, KEST_CONS* cons, char* buffer) noexcept {
  *img_fp = *hdr_fp = *info_fp = nullptr;  // a failure leaves nothing to misuse
  *sdata = nullptr;
  // Refused before a file is created: the header would keep only the low 16 bits.
  if (cons->mode[0] == 'w' && !fitsHeader(*cons)) return detail::fail<int>(kDimensionTooLarge, 1);
  FileSet files;
  if (!openFiles(name, cons->mode, files, buffer)) return 1;
  detail::Block<S_DATA> record;
  bool opened = false;
  if (cons->mode[0] == 'r') {
    opened = readPath(files, *ana_db, record);
  } else if (cons->mode[0] == 'w') {
    opened = writePath(*cons, *ana_db, record);
  }
  if (!opened) return 1;
  *img_fp = files.img.release();
  *hdr_fp = files.hdr.release();  // null in read mode: both files are read and closed
  *info_fp = files.info.release();
  *sdata = record.release();
  return 0;
}

// Planes smaller than the stream buffer, read in order, come out of it many at a time; larger
// ones are read past it.
void bufferSmallPlanes(KEST& kp, char* buffer) noexcept {
  const short* dim = kp.ana_db->dime.dim;
  const long long planeBytes = static_cast<long long>(dim[1]) * dim[2] * kp.ana_db->dime.bitpix / 8;
  if (planeBytes < static_cast<long long>(kStreamBuffer)) {
    (void)std::setvbuf(kp.img_fp, buffer, _IOFBF, kStreamBuffer);
  }
}

}  // namespace
}  // namespace kest

extern "C" int SGiveFullHandler(const char* name, FILE** img_fp, FILE** hdr_fp, FILE** info_fp,
                                S_DATA** sdata, struct dsr* ana_db, KEST_CONS* cons) {
  return kest::giveFullHandler(name, img_fp, hdr_fp, info_fp, sdata, ana_db, cons, nullptr);
}

extern "C" KEST* KestOpen(const char* name, KEST_CONS* cons) {
  namespace detail = kest::detail;
  if (cons == nullptr) return detail::fail<KEST*>(kest::kNoRecord);
  // A read handle's block holds its stream buffer, which lives as long as the handle: KestClose
  // closes the streams before it frees the block.
  const bool reading = cons->mode[0] == 'r';
  const std::size_t bytes = reading ? sizeof(kest::HandleBlock) : sizeof(KEST);
  detail::Block<KEST> kp(static_cast<KEST*>(detail::allocate(bytes)));
  if (!kp) return detail::fail<KEST*>(kest::kNoHandle);
  *kp = KEST{};
  char* buffer = reading ? reinterpret_cast<kest::HandleBlock*>(kp.get())->buffer : nullptr;
  // The copy is taken before any file is opened, so it keeps the frame count the caller gave.
  detail::Block<KEST_CONS> copy(
      static_cast<KEST_CONS*>(detail::allocateZeroed(1, sizeof(KEST_CONS))));
  if (!copy) return detail::fail<KEST*>(kest::kNoCopy);
  std::memcpy(copy.get(), cons, sizeof(KEST_CONS));
  detail::Block<struct dsr> header(
      static_cast<struct dsr*>(detail::allocateZeroed(1, sizeof(struct dsr))));
  if (!header) return detail::fail<KEST*>(kest::kNoHeader);

  FILE* img = nullptr;
  FILE* hdr = nullptr;
  FILE* info = nullptr;
  S_DATA* sdata = nullptr;
  if (kest::giveFullHandler(name, &img, &hdr, &info, &sdata, header.get(), cons, buffer) != 0) {
    if (cons->mode[0] != 'r' && cons->mode[0] != 'w') {
      return detail::fail<KEST*>(kest::kUnknownMode);
    }
    return nullptr;
  }
  kp->img_fp = img;
  kp->ana_db = header.release();
  kp->sdata = sdata;
  kp->consign = copy.release();
  if (kp->consign->mode[0] == 'w') {  // the header and info files are written at close
    kp->hdr_fp = hdr;
    kp->info_fp = info;
  } else {
    kest::bufferSmallPlanes(*kp, buffer);
  }
  if (reading && kp->consign->type == KESTim_INT16_COMMON) {
    if (!kest::settleExtremes(*kp)) {
      (void)KestClose(kp.release());  // a read handle: nothing to write, nothing to report
      return nullptr;
    }
    kest::prepareCommonScale(*kp);
  }
  return kp.release();
}
