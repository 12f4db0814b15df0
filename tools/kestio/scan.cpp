// Names, handles and text helpers shared by the kestio subcommands.
#include "scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

namespace kestio {

// Turns a scan name into its three files, opens them for reading, says whether a plane can be
// read, and formats numbers, tables and progress for the terminal. Library messages arrive through
// hear(), which queues them in plain English; about() and the destructor print the queue, while
// takeError() withdraws an error so that the caller can word it. Text for the standard output goes
// through emit(), which remembers the first failure; finishOutput() turns that into the exit
// status and must come last, since it closes stdout.
int unusable(std::string_view command, const std::string& message) {
  (void)std::fprintf(stderr, "kestio%s%.*s: %s\n", command.empty() ? "" : " ",
                     static_cast<int>(command.size()), command.data(), message.c_str());
  return kUnusable;
}

namespace {

int gOutputError = 0;  // errno of the first failed write to the standard output

// The reason is stored after plainReason() has translated it, so show() counts what the user will
// read: two library messages that differ in wording but share a reason are merged.
struct Heard {
  int severity;
  std::string reason;
};

// The messages of the running subcommand; the tool runs on one thread.
struct Messages {
  std::string command;
  std::string file;
  std::vector<Heard> heard;
};
// Set while a LibraryMessages lives and null otherwise, when about() and takeError() do nothing.
// There is one pointer for one queue, so two LibraryMessages must not be alive together.
Messages* gMessages = nullptr;

extern "C" void hear(int severity, const char* message, void* context) {
  auto* messages = static_cast<Messages*>(context);
  // Queued and not printed at once, so that takeError() can still withdraw it. A null message
  // becomes empty text, which matches none of the known words and gets the general reason.
  messages->heard.push_back({severity, plainReason(message != nullptr ? message : "")});
}

void show(Messages& m) {
  std::vector<std::pair<std::string, int>> counts;  // each reason once, with its count
  for (const auto& h : m.heard) {
    const std::string line = (h.severity == KEST_MSG_WARNING ? "warning: " : "") + h.reason;
    // A linear search in a vector keeps the lines in the order they were first heard. The
    // "warning: " prefix is part of what is compared, so a warning and an error with the same
    // reason stay apart.
    auto at =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == line; });
    if (at == counts.end()) {
      counts.emplace_back(line, 1);
    } else {
      ++at->second;
    }
  }
  // Three equal warnings about scan.kimg come out as one line, "scan.kimg: warning: REASON (3
  // times)", after the command's name.
  for (const auto& [line, n] : counts) {
    (void)unusable(m.command, (m.file.empty() ? "" : m.file + ": ") + line +
                                  (n > 1 ? " (" + std::to_string(n) + " times)" : ""));
  }
  m.heard.clear();
}

}  // namespace

LibraryMessages::LibraryMessages(std::string command) {
  gMessages = new Messages{std::move(command), "", {}};
  KestSetMessageHandler(hear, gMessages);
}

LibraryMessages::~LibraryMessages() {
  // The handler goes first: a message arriving after the delete would be written through a
  // dangling context pointer.
  KestSetMessageHandler(nullptr, nullptr);
  show(*gMessages);
  delete gMessages;
  gMessages = nullptr;
}

void LibraryMessages::about(const std::string& file) {
  if (gMessages == nullptr) return;
  // Shown before the name changes, since queued messages carry no file of their own and would
  // otherwise be printed under the new one.
  show(*gMessages);
  gMessages->file = file;
}

std::optional<std::string> LibraryMessages::takeError() {
  if (gMessages == nullptr) return std::nullopt;
  auto& heard = gMessages->heard;
  const auto last = std::find_if(heard.rbegin(), heard.rend(),
                                 [](const Heard& h) { return h.severity != KEST_MSG_WARNING; });
  if (last == heard.rend()) return std::nullopt;
  // Copied before the erase below, which invalidates the iterator. All queued errors are dropped,
  // not just the last, while warnings stay to be shown later.
  std::string reason = last->reason;
  std::erase_if(heard, [](const Heard& h) { return h.severity != KEST_MSG_WARNING; });
  return reason;
}

std::string plainReason(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"fichier .kinfo invalide", "not an info file"},
      {"fichier .kinfo tronque", "the info file is cut short"},
      {"ligne illisible", "a line of the info file cannot be read"},
      {"ligne trop longue", "a line of the info file is too long"},
      {"fstat", "the info file cannot be sized"},
      {"memoire", "not enough memory"},
      {"malloc", "not enough memory"},
      {"allocation", "not enough memory"},
      {".kimg incomplete", "the image file could not be written whole"},
      {".khdr incomplete", "the header file could not be written whole"},
      {".kinfo incomplete", "the info file could not be written whole"},
      {"Calibration not active", "no calibration is active: values are the stored ones"},
      {"rounding error range", "values beyond the image's common scale were clamped to it"},
      {"valeurs lues", "the image file ends before the plane"},
      {"positionnement", "the image file cannot be positioned at the plane"},
      {"hors de l'image", "the plane or frame is outside the image"},
      {"bitpix", "the header's pixel size is not one the library reads"},
      {"valeurs ecrites", "the image file could not be written"},
      {"dimension de l'image nul", "a dimension of the image is 0"},
      {"hors des limites", "a dimension of the image is beyond 32767"},
      {"machine inconnue", "the machine's byte order is unknown"},
  };
  // The first entry found anywhere in the message wins, so when a message could hold the words of
  // two entries, their order in the table decides. The search is case-sensitive.
  for (const auto& [words, reason] : kReasons) {
    if (message.find(words) != std::string_view::npos) return std::string(reason);
  }
  return "the library refused it";
}

bool emit(std::string_view text) {
  // Once a write has failed, later text is refused too, so the output never resumes after a gap.
  if (gOutputError != 0) return false;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  // A short write may leave errno at 0; EIO stands in, because 0 here means that nothing has
  // failed.
  gOutputError = errno != 0 ? errno : EIO;
  return false;
}

int finishOutput(std::string_view command, int status) {
  errno = 0;
  // Buffered text may reach the disk only now, so a full disk can first show in the flush or the
  // close. Each step records its error only if none came before, which keeps the message on the
  // first cause.
  if (std::fflush(stdout) != 0 && gOutputError == 0) gOutputError = errno != 0 ? errno : EIO;
  if (std::ferror(stdout) != 0 && gOutputError == 0) gOutputError = EIO;
  errno = 0;
  if (std::fclose(stdout) != 0 && gOutputError == 0) gOutputError = errno != 0 ? errno : EIO;
  if (gOutputError == 0) return status;
  (void)unusable(command, std::string("cannot write the standard output (") +
                              std::strerror(gOutputError) + ")");
  // The larger status wins: 0 or 1 becomes 2, while a status above 2, such as 130, is kept.
  return std::max(status, kUnusable);
}

Names namesOf(std::string_view scan) {
  std::string image(scan);
  // "scan.khdr" and "scan.kinfo" both become "scan.kimg"; a bare "scan" gets the ending below.
  for (const std::string_view other : {".khdr", ".kinfo"}) {
    if (image.ends_with(other)) {
      image.replace(image.size() - other.size(), other.size(), ".kimg");
      break;
    }
  }
  if (image.find(".kimg") == std::string::npos) image += ".kimg";
  // For "scan.kimg", nine characters, the stem is "scan." with its dot, which gives "scan.khdr"
  // and "scan.kinfo".
  const std::string stem = image.substr(0, image.size() - 4);  // the library swaps the last four
  return {image, stem + "khdr", stem + "kinfo"};
}

std::optional<std::string> notAFile(const std::string& name) {
  // The error_code form doesn't throw: a name that can't be looked up then counts as missing, as
  // does a symbolic link that leads nowhere.
  std::error_code error;
  const auto status = std::filesystem::status(name, error);
  if (!std::filesystem::exists(status)) return name + ": missing";
  if (!std::filesystem::is_regular_file(status)) return name + ": not a regular file";
  return std::nullopt;
}

Handle openForReading(const Names& names, int type, std::string& why) {
  LibraryMessages::about(names.image);
  // Messages from the open are filed under the image's name. The three files are checked before
  // the library is called, so a FIFO is refused before anything can block on it.
  for (const auto* name : {&names.image, &names.header, &names.info}) {
    if (auto reason = notAFile(*name)) {
      why = *reason;
      return nullptr;
    }
  }
  KEST_CONS* cons = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, type, KEST_CONS_END);
  Handle kp(cons != nullptr ? KestOpen(names.image.c_str(), cons) : nullptr);
  // Taken out of the queue even when the open succeeds. On failure it is the fallback reason, used
  // when firstProblem() finds nothing more precise.
  const auto said = LibraryMessages::takeError();
  if (kp) return kp;
  if (auto found = firstProblem(names)) {
    why = *found;
  } else {
    why = names.image + ": cannot be opened (" + said.value_or("the library refused it") + ")";
  }
  return kp;
}

std::optional<std::string> unreadableLayout(const dsr& header) {
  const auto& dime = header.dime;
  if (dime.dim[1] <= 0 || dime.dim[2] <= 0 || dime.dim[3] <= 0 || dime.dim[4] <= 0) {
    return "the header gives no planes to read (" + std::to_string(dime.dim[1]) + " x " +
           std::to_string(dime.dim[2]) + " pixels, " + std::to_string(dime.dim[3]) + " planes, " +
           std::to_string(dime.dim[4]) + " frames)";
  }
  if (dime.bitpix != 16) {
    return "the header gives " + std::to_string(dime.bitpix) + "-bit pixels, not 16-bit ones";
  }
  return std::nullopt;
}

Layout layoutOf(const dsr& header) {
  const auto& dim = header.dime.dim;
  return {dim[1], dim[2], dim[3], dim[4]};
}

std::optional<std::string> planeUnreadable(const Names& names, const KEST& kp, int p, int f) {
  // The layout is checked first: the index tests and the division in completePlanes() below count
  // on positive dimensions.
  if (auto why = unreadableLayout(*kp.ana_db)) return why;
  const Layout layout = layoutOf(*kp.ana_db);
  if (f < 0 || f >= layout.frames) {
    return "frame " + std::to_string(f) + " is not in 0 .. " + std::to_string(layout.frames - 1);
  }
  if (p < 0 || p >= layout.planes) {
    return "plane " + std::to_string(p) + " is not in 0 .. " + std::to_string(layout.planes - 1);
  }
  std::error_code error;
  const auto bytes = std::filesystem::file_size(names.image, error);
  if (error) return "cannot size " + names.image + " (" + error.message() + ")";
  // Planes are stored frame after frame, so with 47 planes, plane 3 of frame 2 has index 3 + 2 *
  // 47 = 97 and needs at least 98 whole planes in the file. The sum is made in 64 bits so that
  // large counts don't overflow.
  if (completePlanes(layout, bytes) <= std::int64_t{p} + std::int64_t{f} * layout.planes) {
    return names.image + " ends before plane " + std::to_string(p) + " of frame " +
           std::to_string(f) + " (kestio check tells more)";
  }
  return std::nullopt;
}

std::int64_t completePlanes(const Layout& layout, std::uintmax_t imageBytes) {
  const auto planeBytes = static_cast<std::uintmax_t>(layout.planeValues() * 2);
  // The division drops a plane cut short: 4 x 4 pixels take 32 bytes, so 100 bytes hold 3 planes.
  // An empty layout gives 0 instead of a division by zero.
  return planeBytes == 0 ? 0 : static_cast<std::int64_t>(imageBytes / planeBytes);
}

int readAgainable(void* values, int p, int f, KEST* kp) {
  S_DATA* sd = kp->sdata;
  // Both are saved before the read, which may change them, and put back whatever the read returns.
  const float factor = GetCalib(sd, p, f);
  const float offset = GetOffset(sd, p, f);
  const int n = KestRead(values, p, f, kp);
  SetCalib(sd, p, f, factor);
  SetOffset(sd, p, f, offset);
  return n;
}

float realValue(S_DATA* sd, int p, int f, int s) {
  // Worked out in double and rounded once at the end; the product of a float and a 16-bit stored
  // value is exact in a double.
  return static_cast<float>(static_cast<double>(GetOffset(sd, p, f)) +
                            static_cast<double>(GetCalib(sd, p, f)) * s);
}

std::string shortest(float value) {
  char text[32];
  // to_chars writes no terminating zero, so the string is built from the two pointers. The
  // shortest form of a float fits easily in 32 characters.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return {text, end};
}

double tidy(float value) {
  if (!std::isfinite(value)) return value;
  // A plain cast of 0.1F to double would print as 0.10000000149011612; going through the text
  // gives 0.1.
  return std::strtod(shortest(value).c_str(), nullptr);
}

std::string jsonText(const nlohmann::ordered_json& value) {
  // Without the replace handler, dump() throws on bytes that are not UTF-8.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

const char* unitName(int calibUnit) {
  switch (calibUnit) {
    case 0: return "none";
    case 1: return "not stated";
    case 2: return "nCi/ml";
    case 3: return "Bq/cc";
    default: return "unknown";
  }
}

const char* byteOrderName(float verified) {
  // Exact comparison works because 1 and 2 have exact float forms; any other value, NaN included,
  // is unknown.
  if (verified == 1.0F) return "big-endian";
  if (verified == 2.0F) return "little-endian";
  return "unknown";
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; new columns start at width 0. Widths count bytes, not characters.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell of a row is not padded, so lines have no trailing blanks. In a column 5
      // wide, a 1-character cell gets 5 - 1 + 2 = 6 blanks.
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    text += line + '\n';
  }
  return text;
}

Progress::Progress(std::string label, std::int64_t total)
    : label_(std::move(label)), total_(total), active_(total > 1 && isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  if (!drawn_) return;
  // The terminal line left as it was: erased by an escape code, or by blanks on a terminal
  // that knows none.
  const char* term = std::getenv("TERM");
  // 38 is what draw() adds to the label: " [" 2, the bar 30, "] " 2 and the percentage 4. It must
  // change with the bar's width or format.
  if (term != nullptr && std::string_view(term) == "dumb") {
    (void)std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 38, "");
  } else {
    (void)std::fputs("\r\033[K", stderr);
  }
}

void Progress::step() {
  ++done_;
  draw();
}

void Progress::draw() {
  using namespace std::chrono_literals;
  // The 300 ms wait applies only until the first drawing. A total of 0 never reaches the division
  // below, as active_ needs more than one step.
  if (!active_ || (!drawn_ && std::chrono::steady_clock::now() - start_ < 300ms)) return;
  // After 1 step of 3, percent is 33 and filled is 33 * 30 / 100 = 9. Steps must not exceed the
  // total, or the count of dots would go negative. An unchanged percentage is not redrawn, which
  // keeps short steps cheap.
  const auto percent = static_cast<int>(done_ * 100 / total_);
  if (percent == shownPercent_) return;
  drawn_ = true;
  shownPercent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  (void)std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), percent);
  (void)std::fflush(stderr);
}

}  // namespace kestio
