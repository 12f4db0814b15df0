// lowIoKinfo: the .kinfo text file, its writer and its lenient reader.
#include "kestIO.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "detail/file.hpp"
#include "detail/memory.hpp"
#include "detail/report.hpp"

namespace kest {
namespace {

constexpr char kCalibInactive[] = "Calibration not active\n";
constexpr char kNoStat[] = "FillStructSData : could not fstat() .kinfo file\n";
constexpr char kInvalid[] = "FillStructSData : fichier .kinfo invalide\n";
constexpr char kTruncated[] = "FillStructSData : fichier .kinfo tronque\n";
constexpr char kBadLine[] = "FillStructSData : ligne illisible dans le fichier .kinfo\n";
constexpr char kLongLine[] = "FillStructSData : ligne trop longue dans le fichier .kinfo\n";
constexpr char kNoMemory[] = "FillStructSData : memoire insuffisante pour le fichier .kinfo\n";

constexpr char kBegin[] = "##KestInfo";
constexpr char kEnd[] = "##EndKestInfo";
constexpr std::size_t kKeywordColumn = 14;  // just after "#Calibration ("

// ---- writer ----

void put(std::FILE* fp, const char* text) noexcept { (void)std::fputs(text, fp); }

// "#Fr.n" and one line of items per frame; every item is followed by three blanks.
template <typename WriteItem>
void writePlaneLines(S_DATA* sd, std::FILE* fp, WriteItem writeItem) noexcept {
  for (int f = 0; f < sd->frames; ++f) {
    (void)std::fprintf(fp, "#Fr.%d\n", f + 1);
    for (int p = 0; p < sd->planes; ++p) writeItem(p, f);
    put(fp, "\n");
  }
}

// ---- reader ----

// True when the first strlen(prefix) characters of text are those of prefix.
bool beginsWith(const char* text, const char* prefix) noexcept {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// sscanf's conventions over a bounded line, without its undefined behaviour on out-of-range
// integers: a conversion skips white space, a literal must be the next character.
class Scanner {
 public:
  explicit Scanner(const char* at) noexcept : at_(at) {}

  bool integer(int& value) noexcept {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(at_, &end, 10);
    if (end == at_ || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    at_ = end;
    return true;
  }

  bool real(float& value) noexcept {
    char* end = nullptr;
    const float parsed = std::strtof(at_, &end);  // out of range gives inf or 0, as scanf does
    if (end == at_) return false;
    value = parsed;
    at_ = end;
    return true;
  }

  bool literal(char c) noexcept {
    if (*at_ != c) return false;
    ++at_;
    return true;
  }

 private:
  const char* at_;
};

struct Item {
  int plane;  // written by the writer, not used
  int first;
  int second;
  float factor;
  float offset;
};

// "%d(%d*%d)"; a missing closing parenthesis is not looked at, as with sscanf.
bool minMaxItem(const char* at, Item& item) noexcept {
  Scanner in(at);
  return in.integer(item.plane) && in.literal('(') && in.integer(item.first) && in.literal('*') &&
         in.integer(item.second);
}

// "%d(%e*%e)".
bool calibItem(const char* at, Item& item) noexcept {
  Scanner in(at);
  return in.integer(item.plane) && in.literal('(') && in.real(item.factor) && in.literal('*') &&
         in.real(item.offset);
}

class Reader {
 public:
  Reader(S_DATA* sd, std::FILE* fp, char* line, int capacity) noexcept
      : sd_(sd), fp_(fp), line_(line), capacity_(capacity) {
    // The arrays were sized at allocation; later counts from the file must not reach past them.
    frameSlots_ = slots(sd->start_pos, sd->dura_pos);
    planeSlots_ = slots(sd->min_pos, sd->max_pos);
  }

  // The first line, then the sections up to the end line.
  bool run() noexcept {
    if (!next(kInvalid)) return false;
    if (!beginsWith(line_, kBegin)) return detail::fail<bool>(kInvalid, false);
    if (!next()) return false;
    // Tested in this order within one pass, each test on the line the previous handler left.
    static constexpr Section kSections[] = {
        {"#Dev", &Reader::device},   {"#Fra", &Reader::counts}, {"#Half", &Reader::decay},
        {"#Start", &Reader::timing}, {"#Min", &Reader::minMax}, {"#Cali", &Reader::calibration},
    };
    while (!beginsWith(line_, kEnd)) {
      bool handled = false;
      for (const Section& section : kSections) {
        if (!beginsWith(line_, section.prefix)) continue;
        if (!(this->*section.handler)()) return false;
        handled = true;
      }
      if (!handled && !next()) return false;
    }
    if (sd_->time_flag == 0) defaultTiming();
    return true;
  }

 private:
  using Handler = bool (Reader::*)() noexcept;
  struct Section {
    const char* prefix;
    Handler handler;
  };

  static long long slots(int from, int to) noexcept {
    const long long count = (static_cast<long long>(to) - from) / 4;
    return count > 0 ? count : 0;
  }

  // Reads the next line; end of file before the end line refuses the file with atEnd.
  bool next(const char* atEnd = kTruncated) noexcept {
    line_[capacity_ - 1] = '\x01';  // fgets puts its NUL here only when it fills the buffer
    if (std::fgets(line_, capacity_, fp_) == nullptr) return detail::fail<bool>(atEnd, false);
    const bool filled = line_[capacity_ - 1] == '\0';
    if (filled && (capacity_ < 2 || line_[capacity_ - 2] != '\n')) {
      const int c = std::fgetc(fp_);  // a last line without its line feed ends exactly here
      if (c != EOF) return detail::fail<bool>(kLongLine, false);
    }
    return true;
  }

  bool device() noexcept {
    if (!next()) return false;
    std::size_t length = std::strlen(line_);
    if (length > 0 && line_[length - 1] == '\n') --length;
    if (length > 0 && line_[length - 1] == '\r') --length;
    if (length > sizeof sd_->device - 1) length = sizeof sd_->device - 1;
    std::memset(sd_->device, 0, sizeof sd_->device);
    std::memcpy(sd_->device, line_, length);
    return next();
  }

  bool counts() noexcept {
    if (!next()) return false;
    Scanner in(line_);
    int frames = 0;
    int planes = 0;
    if (!in.integer(frames) || !in.integer(planes)) return detail::fail<bool>(kBadLine, false);
    sd_->frames = frames;  // the caller compares them with the header's
    sd_->planes = planes;
    return next();
  }

  bool decay() noexcept {
    if (!next()) return false;
    Scanner in(line_);
    float half = 0.0F;
    float value = 0.0F;
    if (!in.real(half) || !in.real(value)) return detail::fail<bool>(kBadLine, false);
    SetIsoHalf(sd_, half);
    SetIsoDecay(sd_, value);
    return next();
  }

  bool timing() noexcept {
    if (!next()) return false;
    for (int f = 0; f < sd_->frames; ++f) {
      Scanner in(line_);
      int start = 0;
      int duration = 0;
      if (!in.integer(start) || !in.integer(duration)) return detail::fail<bool>(kBadLine, false);
      storeTiming(f, start, duration);
      if (!next()) return false;
    }
    return true;
  }

  bool minMax() noexcept {
    return planeLines(minMaxItem, [this](int p, int f, const Item& item) {
      if (!inPlaneSlots(p, f)) {
        sd_->minmax_flag = 1;
        return;
      }
      SetMaxPl(sd_, p, f, item.second);
      SetMinPl(sd_, p, f, item.first);
    });
  }

  bool calibration() noexcept {
    sd_->calib_unit = unitCode();
    return planeLines(calibItem, [this](int p, int f, const Item& item) {
      if (!inPlaneSlots(p, f)) return;
      SetCalib(sd_, p, f, item.factor);
      SetOffset(sd_, p, f, item.offset);
    });
  }

  [[nodiscard]] unsigned char unitCode() const noexcept {
    struct Keyword {
      const char* word;
      unsigned char code;
    };
    static constexpr Keyword kKeywords[] = {
        {"nCi/ml", 2}, {"Bq/cc", 3}, {"inconnue", 1}, {"pas", 0}, {"sans", 1},
    };
    if (std::strlen(line_) < kKeywordColumn) return 0;
    const char* keyword = line_ + kKeywordColumn;
    for (const Keyword& k : kKeywords) {
      if (beginsWith(keyword, k.word)) return k.code;
    }
    return 0;
  }

  // For each frame a "#Fr." line, not examined, then its item line, one item per plane found
  // by the cursor; then the line after the section.
  template <typename Parse, typename Store>
  bool planeLines(Parse parse, Store store) noexcept {
    const int frames = sd_->frames;
    const int planes = sd_->planes;
    for (int f = 0; f < frames; ++f) {
      if (!next() || !next()) return false;
      const char* cursor = line_;
      const char* const end = line_ + std::strlen(line_);
      for (int p = 0; p < planes; ++p) {
        Item item{};
        if (!parse(cursor, item)) return detail::fail<bool>(kBadLine, false);
        store(p, f, item);
        const char* blank = std::strchr(cursor, ' ');
        cursor = blank == nullptr || end - blank < 3 ? end : blank + 3;
      }
    }
    return next();
  }

  [[nodiscard]] bool inPlaneSlots(int p, int f) const noexcept {
    const long long index = static_cast<long long>(p) + static_cast<long long>(f) * sd_->planes;
    return index >= 0 && index < planeSlots_;
  }

  void storeTiming(int f, int start, int duration) noexcept {
    if (f >= frameSlots_) {
      sd_->time_flag = 1;
      return;
    }
    SetTimeStart(sd_, f, start);
    SetTimeDura(sd_, f, duration);
  }

  // Frame i starts at i and lasts 1.
  void defaultTiming() noexcept {
    const long long stored = std::min<long long>(sd_->frames, frameSlots_);
    for (int f = 0; f < stored; ++f) storeTiming(f, f, 1);
    if (sd_->frames > 0) sd_->time_flag = 1;
  }

  S_DATA* sd_;
  std::FILE* fp_;
  char* line_;
  int capacity_;
  long long frameSlots_ = 0;
  long long planeSlots_ = 0;
};

}  // namespace
}  // namespace kest

extern "C" int SWAllKinfo(S_DATA* sd, FILE* fp) {
  SWHeaderKinfo(sd, fp);
  SWTimeKinfo(sd, fp);
  SWDecayKinfo(sd, fp);
  SWQsoKinfo(sd, fp);
  SWMinMaxKinfo(sd, fp);
  return SWFooterKinfo(fp);
}

extern "C" void SWHeaderKinfo(S_DATA* sd, FILE* fp) {
  kest::put(fp, "##KestInfo\n");
  if (sd->frames == -1 && sd->planes == -1) return;
  kest::put(fp, "#Frames Planes\n");
  (void)std::fprintf(fp, "%d %d\n", sd->frames, sd->planes);
  kest::put(fp, "#Device\n");
  // Bounded by the field, should its holder have left it unterminated.
  (void)std::fprintf(fp, "%.*s\n", static_cast<int>(strnlen(sd->device, sizeof sd->device)),
                     sd->device);
}

extern "C" void SWTimeKinfo(S_DATA* sd, FILE* fp) {
  if (sd->time_flag == 0) return;
  kest::put(fp, "#Start time(ms)       Duration Time(ms)\n");
  for (int f = 0; f < sd->frames; ++f) {
    (void)std::fprintf(fp, "%d    %d\n", GetTimeStart(sd, f), GetTimeDura(sd, f));
  }
}

extern "C" void SWDecayKinfo(S_DATA* sd, FILE* fp) {
  if (sd->iso_flag == 0) return;
  kest::put(fp, "#Halflife(s)  Decay\n");
  (void)std::fprintf(fp, "%f    %f\n", static_cast<double>(GetIsoHalf(sd)),
                     static_cast<double>(GetIsoDecay(sd)));
}

extern "C" void SWQsoKinfo(S_DATA* sd, FILE* fp) {
  static constexpr const char* kFirstLines[] = {"#Calibration (pas)\n", "#Calibration (inconnue)\n",
                                                "#Calibration (nCi/ml)\n",
                                                "#Calibration (Bq/cc)\n"};
  const unsigned char code = sd->calib_unit;
  if (code >= std::size(kFirstLines)) {
    kest::detail::report(KEST_MSG_WARNING, kest::kCalibInactive);
    return;
  }
  kest::put(fp, kFirstLines[code]);
  kest::writePlaneLines(sd, fp, [sd, fp](int p, int f) {
    (void)std::fprintf(fp, "%d(%1.5e*%1.5e)   ", p + 1, static_cast<double>(GetCalib(sd, p, f)),
                       static_cast<double>(GetOffset(sd, p, f)));
  });
}

extern "C" void SWMinMaxKinfo(S_DATA* sd, FILE* fp) {
  if (sd->minmax_flag == 0) return;
  kest::put(fp, "#MinMax\n");
  kest::writePlaneLines(sd, fp, [sd, fp](int p, int f) {
    (void)std::fprintf(fp, "%d(%d*%d)   ", p + 1, GetMinPl(sd, p, f), GetMaxPl(sd, p, f));
  });
}

extern "C" int SWFooterKinfo(FILE* fp) {
  constexpr char kLine[] = "##EndKestInfo\n";
  return static_cast<int>(std::fwrite(kLine, 1, sizeof kLine - 1, fp));
}

extern "C" int FillStructSData(S_DATA* sd, FILE* fp) {
  struct stat info {};
  if (fstat(fileno(fp), &info) != 0 || info.st_size < 0) {
    return kest::detail::fail<int>(kest::kNoStat, 1);
  }
  // The whole file fits the line buffer, so every line comes in one read; fgets takes an int.
  if (info.st_size >= INT_MAX) return kest::detail::fail<int>(kest::kNoMemory, 1);
  const int capacity = static_cast<int>(info.st_size) + 1;
  const kest::detail::Block<char> line(
      static_cast<char*>(kest::detail::allocateZeroed(static_cast<std::size_t>(capacity), 1)));
  if (line == nullptr) return kest::detail::fail<int>(kest::kNoMemory, 1);

  sd->iso_flag = 0;
  sd->minmax_flag = 0;
  sd->time_flag = 0;
  sd->calib_unit = 0;
  kest::Reader reader(sd, fp, line.get(), capacity);
  return reader.run() ? 0 : 1;
}
