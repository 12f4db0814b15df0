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

#include "common/staging.hpp"

namespace kestio {

// Carries what a subcommand says and how it ends: messages on stderr, results on stdout and the
// exit status. Library messages gather in one shared capture between the making and the end of a
// LibraryMessages object, and are shown when the file changes or the object goes. The first
// failure of stdout is kept in gOutputError, which emit, outputFlushed and finishOutput share, so
// a loss seen early still decides the final status. The rest opens sets with a reason for each
// refusal, tests whether a plane can be read, and formats numbers, tables and a progress bar.
int unusable(std::string_view command, const std::string& message) {
  (void)std::fprintf(stderr, "kestio%s%.*s: %s\n", command.empty() ? "" : " ",
                     static_cast<int>(command.size()), command.data(), message.c_str());
  return kUnusable;
}

namespace {

// Once set it is not cleared or overwritten, so the final message gives the first cause and not a
// later effect.
int gOutputError = 0;  // errno of the first failed write to the standard output

// The messages of the running subcommand; the tool runs them on its one thread.
struct Messages {
  std::string command;
  std::string file;
  Capture capture;
};
// Set only while a LibraryMessages object lives; about and takeError do nothing when it is null.
// Only one such object may exist at a time.
Messages* gMessages = nullptr;

void show(Messages& m) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // each reason once, with its count
  for (const Message& h : m.capture.take().first) {
    // The prefix is part of the text compared, so a warning and an error with the same words stay
    // apart.
    const std::string line = (h.severity == KEST_MSG_WARNING ? "warning: " : "") + h.text;
    // A plain search in a vector keeps the reasons in the order they were first heard.
    auto at =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == line; });
    if (at == counts.end()) {
      counts.emplace_back(line, h.repeats);
    } else {
      // Two records of one line with repeats 3 and 2 are shown once, with "(5 times)".
      at->second += h.repeats;
    }
  }
  for (const auto& [line, n] : counts) {
    (void)unusable(m.command, (m.file.empty() ? "" : m.file + ": ") + line +
                                  (n > 1 ? " (" + std::to_string(n) + " times)" : ""));
  }
}

}  // namespace

LibraryMessages::LibraryMessages(std::string command) {
  captureLibraryMessages();
  gMessages = new Messages{std::move(command), "", {}};
}

LibraryMessages::~LibraryMessages() {
  // Shown before the state is deleted, as the command and file names for the messages live in it.
  show(*gMessages);
  delete gMessages;
  gMessages = nullptr;
}

void LibraryMessages::about(const std::string& file) {
  if (gMessages == nullptr) return;
  // What was heard so far belongs to the previous file, so it is shown before the name changes.
  show(*gMessages);
  gMessages->file = file;
}

std::optional<std::string> LibraryMessages::takeError() {
  if (gMessages == nullptr) return std::nullopt;
  auto [heard, lost] = gMessages->capture.take();
  // Searched from the back, so the latest error is the reason given.
  const auto last = std::find_if(heard.rbegin(), heard.rend(),
                                 [](const Message& h) { return h.severity != KEST_MSG_WARNING; });
  std::optional<std::string> reason;
  if (last != heard.rend()) reason = last->text;
  // Every error goes, not only the one returned; the warnings are put back below. After warning A,
  // error B and error C the caller gets C, B is dropped and A is still to be shown.
  std::erase_if(heard, [](const Message& h) { return h.severity != KEST_MSG_WARNING; });
  gMessages->capture.absorb(std::move(heard), lost);
  return reason;
}

bool emit(std::string_view text) {
  // After a failure nothing more is written, so no later text can follow a gap.
  if (gOutputError != 0) return false;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  // The C standard does not promise that a failed fwrite sets errno; EIO then keeps the failure
  // from looking like 0, which means none.
  gOutputError = errno != 0 ? errno : EIO;
  return false;
}

bool outputFlushed() {
  errno = 0;
  if (std::fflush(stdout) != 0 && gOutputError == 0) gOutputError = errno != 0 ? errno : EIO;
  // The stream's error flag also catches failed writes that did not go through emit.
  if (std::ferror(stdout) != 0 && gOutputError == 0) gOutputError = EIO;
  return gOutputError == 0;
}

int committed(std::string_view command, Staging& staging, const std::string& summary) {
  if (auto why = staging.commit()) return unusable(command, *why);
  // The flush is part of the test because a full disk may show only when the buffer is written
  // out. By then the outputs are committed, so a failure has to revert them.
  if (emit(summary) && outputFlushed()) return kFine;
  staging.revert();
  return kUnusable;
}

int finishOutput(std::string_view command, int status) {
  errno = 0;
  if (std::fflush(stdout) != 0 && gOutputError == 0) gOutputError = errno != 0 ? errno : EIO;
  if (std::ferror(stdout) != 0 && gOutputError == 0) gOutputError = EIO;
  errno = 0;
  // Closing can report a failure that the flush did not, so it is checked too. Standard output is
  // gone afterwards: this call must come last.
  if (std::fclose(stdout) != 0 && gOutputError == 0) gOutputError = errno != 0 ? errno : EIO;
  if (gOutputError == 0) return status;
  (void)unusable(command, std::string("cannot write the standard output (") +
                              std::strerror(gOutputError) + ")");
  return std::max(status, kUnusable);
}

std::optional<std::string> notAFile(const std::string& name) {
  std::error_code error;
  // Follows symbolic links, so a link to a regular file passes. The error_code form does not
  // throw.
  const auto status = std::filesystem::status(name, error);
  if (!std::filesystem::exists(status)) return name + ": missing";
  if (!std::filesystem::is_regular_file(status)) return name + ": not a regular file";
  return std::nullopt;
}

namespace {

// For a set that is not there, the image the user named instead, when it is one that kestio
// imports: "pet.nii.gz is a NIfTI image, not a file set".
std::optional<std::string> importable(const Names& names) {
  constexpr std::string_view kImage = ".kimg";
  if (!names.image.ends_with(kImage)) return std::nullopt;
  // Takes the set's ending off again to get back what the user typed: pet.nii.gz.kimg gives
  // pet.nii.gz.
  const std::string given = names.image.substr(0, names.image.size() - kImage.size());
  std::error_code error;
  if (!std::filesystem::is_regular_file(given, error)) return std::nullopt;
  for (const char* ending : {".nii", ".nii.gz", ".hdr", ".img", ".hdr.gz", ".img.gz"}) {
    if (given.ends_with(ending)) {
      const bool nifti = std::string_view(ending).starts_with(".nii");
      return given + " is " + (nifti ? "a NIfTI image" : "an Analyze image") +
             ", not a file set: kestio from-nifti " + given + " SCAN makes a file set of it";
    }
  }
  return std::nullopt;
}

}  // namespace

Handle openForReading(const Names& names, int type, std::string& why) {
  // Set before the library is called, so its messages carry this set's name.
  LibraryMessages::about(names.image);
  for (const auto* name : {&names.image, &names.header, &names.info}) {
    if (auto reason = notAFile(*name)) {
      // A hint that the user named an image to import takes the place of the plain reason.
      why = importable(names).value_or(*reason);
      return nullptr;
    }
  }
  Handle kp = openForReading(names.image, type);
  // Taken even when the open succeeded, so that an error heard on the way is not shown later as if
  // it had failed.
  const auto said = LibraryMessages::takeError();
  if (kp) return kp;
  // A problem found in the header or info file is preferred to the library's own reason, which
  // serves only when none is found.
  if (auto found = firstProblem(names)) {
    why = *found;
  } else {
    why = names.image + ": cannot be opened (" + said.value_or("the library refused it") + ")";
  }
  return kp;
}

Layout layoutOf(const dsr& header) {
  const auto& dim = header.dime.dim;
  return {dim[1], dim[2], dim[3], dim[4]};
}

std::optional<std::string> planeUnreadable(const Names& names, const KEST& kp, int p, int f) {
  // The layout must be known to be readable before its sizes are used in the tests below.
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
  // Planes lie frame after frame, so the zero-based place is p + f * planes: with 47 planes, plane
  // 3 of frame 2 is at 97 and needs 98 complete planes. The sum is done in 64 bits.
  if (completePlanes(layout, bytes) <= std::int64_t{p} + std::int64_t{f} * layout.planes) {
    return names.image + " ends before plane " + std::to_string(p) + " of frame " +
           std::to_string(f) + " (kestio check tells more)";
  }
  return std::nullopt;
}

std::int64_t completePlanes(const Layout& layout, std::uintmax_t imageBytes) {
  const auto planeBytes = static_cast<std::uintmax_t>(layout.planeValues() * 2);
  // A trailing part of a plane does not count: at 128 x 128 a plane takes 32768 bytes, so 100000
  // bytes hold 3. A plane of no size gives 0 instead of a division by zero.
  return planeBytes == 0 ? 0 : static_cast<std::int64_t>(imageBytes / planeBytes);
}

int readAgainable(void* values, int p, int f, KEST* kp) {
  S_DATA* sd = kp->sdata;
  // Saved before the read, which overwrites them, and put back whatever the read returned.
  const float factor = GetCalib(sd, p, f);
  const float offset = GetOffset(sd, p, f);
  const int n = KestRead(values, p, f, kp);
  SetCalib(sd, p, f, factor);
  SetOffset(sd, p, f, offset);
  return n;
}

float realValue(S_DATA* sd, int p, int f, int s) {
  // Computed in double and rounded to float once at the end, so no rounding comes between the
  // product and the sum.
  return static_cast<float>(static_cast<double>(GetOffset(sd, p, f)) +
                            static_cast<double>(GetCalib(sd, p, f)) * s);
}

std::string shortest(float value) {
  char text[32];
  // Without a precision, to_chars picks the shortest text that reads back the same. It writes no
  // closing zero, so the end pointer gives the length; 32 characters are enough for any float.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return {text, end};
}

double tidy(float value) {
  if (!std::isfinite(value)) return value;
  // Widening 0.1F directly would print as 0.10000000149011612; going through its text gives the
  // double 0.1.
  return std::strtod(shortest(value).c_str(), nullptr);
}

std::string jsonText(const nlohmann::ordered_json& value) {
  // With the replace handler bad bytes are substituted; the library's default handler would throw
  // on them.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

const char* byteOrderName(float verified) {
  if (verified == 1.0F) return "big-endian";
  if (verified == 2.0F) return "little-endian";
  return "unknown";
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Grows to the longest row so far and does not shrink, so rows may differ in length.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell of a row gets no padding, so lines end without blanks. In a column 3 wide, a
      // cell of 1 character is followed by 4 blanks.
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
  // The 38 blanks beyond the label cover the rest of the bar: 30 cells, two brackets, two blanks,
  // three digits and the percent sign.
  if (term != nullptr && std::string_view(term) == "dumb") {
    (void)std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 38, "");
  } else {
    (void)std::fputs("\r\033[K", stderr);
  }
}

// To be called at most `total` times: well past 100 percent the count of dots in draw would turn
// negative.
void Progress::step() {
  ++done_;
  draw();
}

void Progress::draw() {
  using namespace std::chrono_literals;
  // The wait of 300 ms holds only until the first drawing; later steps go straight on.
  if (!active_ || (!drawn_ && std::chrono::steady_clock::now() - start_ < 300ms)) return;
  const auto percent = static_cast<int>(done_ * 100 / total_);
  // Steps that leave the whole percentage unchanged write nothing, so millions of steps cost about
  // a hundred redraws.
  if (percent == shownPercent_) return;
  drawn_ = true;
  shownPercent_ = percent;
  constexpr int kWidth = 30;
  // At 50 percent this gives 15 marks and 15 dots.
  const int filled = percent * kWidth / 100;
  (void)std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), percent);
  (void)std::fflush(stderr);
}

}  // namespace kestio
