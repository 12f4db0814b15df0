// lowIoKinfo: the .kinfo text file, its writer and its lenient reader.
#include "kestIO.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <clocale>  // with POSIX newlocale and strtof_l
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "detail/memory.hpp"
#include "detail/record.hpp"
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

// The info file's text, put together in a buffer of its own and handed to the stream in large
// pieces. Numbers are written as printf writes them in the C locale, whatever the caller's
// locale: std::to_chars is defined to give exactly those characters.
class TextOut {
 public:
  explicit TextOut(std::FILE* fp) noexcept : fp_(fp) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { flush(); }

  void text(std::string_view s) noexcept { bytes(s.data(), s.size()); }

  void bytes(const char* s, std::size_t n) noexcept {
    if (used_ + n > sizeof buffer_) flush();
    if (n > sizeof buffer_) {
      (void)std::fwrite(s, 1, n, fp_);
      return;
    }
    std::memcpy(buffer_ + used_, s, n);
    used_ += n;
  }

  // "%d", by hand: std::to_chars for int is a template, whose instances would be exported.
  void integer(int value) noexcept {
    if (used_ + kNumberRoom > sizeof buffer_) flush();
    // The magnitude in unsigned arithmetic, where INT_MIN has one.
    unsigned magnitude =
        value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) buffer_[used_++] = '-';
    while (n > 0) buffer_[used_++] = digits[--n];
  }

  // "%f"
  void fixed(double value) noexcept {
    number([value](char* at, char* end) {
      return std::to_chars(at, end, value, std::chars_format::fixed, 6);
    });
  }

  // "%1.5e": the width of 1 never pads.
  void scientific(double value) noexcept {
    number([value](char* at, char* end) {
      return std::to_chars(at, end, value, std::chars_format::scientific, 5);
    });
  }

 private:
  // Room for any of the numbers above made from a float or an int: FLT_MAX in "%f" takes 47.
  static constexpr std::size_t kNumberRoom = 64;

  template <typename Convert>
  void number(Convert convert) noexcept {
    if (used_ + kNumberRoom > sizeof buffer_) flush();
    const std::to_chars_result r = convert(buffer_ + used_, buffer_ + used_ + kNumberRoom);
    if (r.ec == std::errc{}) used_ = static_cast<std::size_t>(r.ptr - buffer_);
  }

  void flush() noexcept {
    if (used_ > 0) (void)std::fwrite(buffer_, 1, used_, fp_);  // the stream keeps any error
    used_ = 0;
  }

  std::FILE* fp_;
  std::size_t used_ = 0;
  char buffer_[8192];
};

// "#Fr.n" and one line of items per frame; every item is followed by three blanks.
template <typename WriteItem>
void writePlaneLines(S_DATA* sd, std::FILE* fp, std::string_view title,
                     WriteItem writeItem) noexcept {
  TextOut out(fp);
  out.text(title);
  for (int f = 0; f < sd->frames; ++f) {
    out.text("#Fr.");
    out.integer(f + 1);
    out.text("\n");
    for (int p = 0; p < sd->planes; ++p) writeItem(out, p, f);
    out.text("\n");
  }
}

// ---- reader ----

// True when the first strlen(prefix) characters of text are those of prefix.
bool beginsWith(const char* text, const char* prefix) noexcept {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The C locale's strtof, for the forms the fast path leaves to it; null should the C locale
// be unavailable, which the C library does not allow for.
locale_t cLocale() noexcept {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// White space as the C locale's isspace knows it.
bool blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The writer's own form, "-d.ddddde+dd" and its like with at most 7 digits and an exponent that
// makes the value m x 10^k with |k| <= 10: m and 10^k are exact floats, so one float
// multiplication or division gives the correctly rounded value, the one strtof gives. Any
// other text is left to the general parser (false).
bool shortScientific(const char* at, float& value, const char*& stop) noexcept {
  static constexpr float kPowers[] = {1e0F, 1e1F, 1e2F, 1e3F, 1e4F, 1e5F,
                                      1e6F, 1e7F, 1e8F, 1e9F, 1e10F};
  constexpr int kMostDigits = 7;  // below 2^24
  constexpr int kMostPower = 10;
  const bool negative = *at == '-';
  if (negative) ++at;
  if (!digit(*at)) return false;
  auto mantissa = static_cast<std::uint32_t>(*at++ - '0');
  int digits = 1;
  int fraction = 0;
  if (*at == '.') {
    for (++at; digit(*at); ++at, ++digits, ++fraction) {
      if (digits == kMostDigits) return false;
      mantissa = mantissa * 10 + static_cast<std::uint32_t>(*at - '0');
    }
  }
  if (*at != 'e' && *at != 'E') return false;
  ++at;
  const bool negativeExponent = *at == '-';
  if (*at == '+' || *at == '-') ++at;
  int exponent = 0;
  for (int n = 0; digit(*at); ++at, ++n) {
    if (n == 3) return false;
    exponent = exponent * 10 + (*at - '0');
  }
  if (!digit(at[-1])) return false;  // "1e", "1e+": the exponent is not part of the number
  const int power = (negativeExponent ? -exponent : exponent) - fraction;
  if (power < -kMostPower || power > kMostPower) return false;
  const auto m = static_cast<float>(mantissa);
  const float magnitude = power >= 0 ? m * kPowers[power] : m / kPowers[-power];
  value = negative ? -magnitude : magnitude;
  stop = at;
  return true;
}

// sscanf's conventions over a bounded line, as in the C locale and without undefined behaviour
// on out-of-range integers: a conversion skips white space, a literal must be the next
// character. The line ends at end, where its NUL is.
class Scanner {
 public:
  Scanner(const char* at, const char* end) noexcept : at_(at), end_(end) {}

  // strtol's forms in base 10: blanks, a sign, digits; a value past int is refused.
  bool integer(int& value) noexcept {
    const char* from = skipBlanks(at_);
    const bool negative = *from == '-';
    if (*from == '+' || negative) ++from;
    if (!digit(*from)) return false;
    while (*from == '0' && digit(from[1])) ++from;  // leading zeros change nothing
    // Eleven digits at most fit the accumulator; a twelfth is past int whatever it is.
    constexpr int kMostDigits = 11;
    long long magnitude = 0;
    const char* const first = from;
    for (; digit(*from); ++from) {
      if (from - first == kMostDigits) return false;
      magnitude = magnitude * 10 + (*from - '0');
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue < INT_MIN || signedValue > INT_MAX) return false;
    value = static_cast<int>(signedValue);
    at_ = from;
    return true;
  }

  // strtof's forms: decimal numbers on the fast path, which gives the same correctly rounded
  // float, and through the C locale's strtof what remains: hexadecimal, infinities, NaNs, and
  // values past the float range, which become an infinity or 0 as scanf makes them.
  bool real(float& value) noexcept {
    const char* from = skipBlanks(at_);
    const char* number = *from == '+' ? from + 1 : from;  // from_chars takes no plus sign
    const char* mantissa = *from == '-' ? from + 1 : number;
    const bool hexadecimal = mantissa[0] == '0' && (mantissa[1] == 'x' || mantissa[1] == 'X');
    const bool decimal = digit(*mantissa) || (*mantissa == '.' && digit(mantissa[1]));
    if (decimal && !hexadecimal) {
      if (shortScientific(number, value, at_)) return true;
      const std::from_chars_result r = std::from_chars(number, end_, value);
      if (r.ec == std::errc{}) {
        at_ = r.ptr;
        return true;
      }
    }
    const locale_t c = cLocale();
    if (c == static_cast<locale_t>(nullptr)) return false;
    char* stop = nullptr;
    const float parsed = strtof_l(at_, &stop, c);
    if (stop == at_) return false;
    value = parsed;
    at_ = stop;
    return true;
  }

  bool literal(char c) noexcept {
    if (*at_ != c) return false;
    ++at_;
    return true;
  }

  // The first space from where the scanner began: one it skipped, else the first after what
  // it read, which holds none (numbers and literals have no space in them); null for none.
  [[nodiscard]] const char* firstSpace() const noexcept {
    return firstSpace_ != nullptr ? firstSpace_ : std::strchr(at_, ' ');
  }

 private:
  const char* skipBlanks(const char* from) noexcept {
    for (; blank(*from); ++from) {
      if (*from == ' ' && firstSpace_ == nullptr) firstSpace_ = from;
    }
    return from;
  }

  const char* at_;
  const char* end_;
  const char* firstSpace_ = nullptr;
};

struct Item {
  int plane;  // written by the writer, not used
  int first;
  int second;
  float factor;
  float offset;
  const char* space;  // the first space from the item's start, null for none
};

// "%d(%d*%d)"; a missing closing parenthesis is not looked at, as with sscanf.
bool minMaxItem(const char* at, const char* end, Item& item) noexcept {
  Scanner in(at, end);
  const bool read = in.integer(item.plane) && in.literal('(') && in.integer(item.first) &&
                    in.literal('*') && in.integer(item.second);
  item.space = in.firstSpace();
  return read;
}

// "%d(%e*%e)".
bool calibItem(const char* at, const char* end, Item& item) noexcept {
  Scanner in(at, end);
  const bool read = in.integer(item.plane) && in.literal('(') && in.real(item.factor) &&
                    in.literal('*') && in.real(item.offset);
  item.space = in.firstSpace();
  return read;
}

// The longest line a file for the record's counts holds, with room for other writers'
// spacing and the line feed: an item of the library takes at most 35 bytes, the device line
// 128. A longer line is damage. About 2 MB for 32767 planes.
long long longestLine(const S_DATA* sd) noexcept {
  constexpr long long kItem = 64;
  constexpr long long kOtherLines = 4096;
  return kOtherLines + kItem * std::max(sd->planes, 0);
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
    Scanner in(line_, line_ + std::strlen(line_));
    int frames = 0;
    int planes = 0;
    if (!in.integer(frames) || !in.integer(planes)) return detail::fail<bool>(kBadLine, false);
    sd_->frames = frames;  // the caller compares them with the header's
    sd_->planes = planes;
    return next();
  }

  bool decay() noexcept {
    if (!next()) return false;
    Scanner in(line_, line_ + std::strlen(line_));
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
      Scanner in(line_, line_ + std::strlen(line_));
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
      detail::setMaxPl(sd_, p, f, item.second);
      detail::setMinPl(sd_, p, f, item.first);
    });
  }

  bool calibration() noexcept {
    sd_->calib_unit = unitCode();
    return planeLines(calibItem, [this](int p, int f, const Item& item) {
      if (!inPlaneSlots(p, f)) return;
      detail::setCalib(sd_, p, f, item.factor);
      detail::setOffset(sd_, p, f, item.offset);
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
        if (!parse(cursor, end, item)) return detail::fail<bool>(kBadLine, false);
        store(p, f, item);
        const char* blank = item.space;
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
  kest::TextOut out(fp);
  out.text("##KestInfo\n");
  if (sd->frames == -1 && sd->planes == -1) return;
  out.text("#Frames Planes\n");
  out.integer(sd->frames);
  out.text(" ");
  out.integer(sd->planes);
  out.text("\n#Device\n");
  // Bounded by the field, should its holder have left it unterminated.
  out.bytes(sd->device, strnlen(sd->device, sizeof sd->device));
  out.text("\n");
}

extern "C" void SWTimeKinfo(S_DATA* sd, FILE* fp) {
  if (sd->time_flag == 0) return;
  kest::TextOut out(fp);
  out.text("#Start time(ms)       Duration Time(ms)\n");
  for (int f = 0; f < sd->frames; ++f) {
    out.integer(GetTimeStart(sd, f));
    out.text("    ");
    out.integer(GetTimeDura(sd, f));
    out.text("\n");
  }
}

extern "C" void SWDecayKinfo(S_DATA* sd, FILE* fp) {
  if (sd->iso_flag == 0) return;
  kest::TextOut out(fp);
  out.text("#Halflife(s)  Decay\n");
  out.fixed(static_cast<double>(GetIsoHalf(sd)));
  out.text("    ");
  out.fixed(static_cast<double>(GetIsoDecay(sd)));
  out.text("\n");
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
  kest::writePlaneLines(sd, fp, kFirstLines[code], [sd](kest::TextOut& out, int p, int f) {
    out.integer(p + 1);
    out.text("(");
    out.scientific(static_cast<double>(GetCalib(sd, p, f)));
    out.text("*");
    out.scientific(static_cast<double>(GetOffset(sd, p, f)));
    out.text(")   ");
  });
}

extern "C" void SWMinMaxKinfo(S_DATA* sd, FILE* fp) {
  if (sd->minmax_flag == 0) return;
  kest::writePlaneLines(sd, fp, "#MinMax\n", [sd](kest::TextOut& out, int p, int f) {
    out.integer(p + 1);
    out.text("(");
    out.integer(GetMinPl(sd, p, f));
    out.text("*");
    out.integer(GetMaxPl(sd, p, f));
    out.text(")   ");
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
  // One line in one read: the whole file when it is shorter than the longest line the
  // record's counts allow, never less than 2 bytes, so that every read takes at least one
  // byte and the reader ends by construction.
  const long long capacity = std::clamp<long long>(
      std::min<long long>(info.st_size + 1LL, kest::longestLine(sd)), 2, INT_MAX);  // fgets: int
  const kest::detail::Block<char> line(
      static_cast<char*>(kest::detail::allocateZeroed(static_cast<std::size_t>(capacity), 1)));
  if (line == nullptr) return kest::detail::fail<int>(kest::kNoMemory, 1);

  sd->iso_flag = 0;
  sd->minmax_flag = 0;
  sd->time_flag = 0;
  sd->calib_unit = 0;
  kest::Reader reader(sd, fp, line.get(), static_cast<int>(capacity));
  return reader.run() ? 0 : 1;
}
