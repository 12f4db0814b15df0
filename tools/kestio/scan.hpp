// What every subcommand of kestio shares: the names of a file set, a read handle, numbers as
// text, tables and the progress bar.
#pragma once

#include "kestIO.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/handle.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "common/record.hpp"
#include "common/units.hpp"

namespace kestio {

class Staging;

// Exit status of every subcommand.
constexpr int kFine = 0;
constexpr int kProblems = 1;  // check found something wrong
constexpr int kUnusable = 2;  // usage, unreadable input or unwritable output

// Prints "kestio COMMAND: MESSAGE" on stderr and gives kUnusable.
int unusable(std::string_view command, const std::string& message);

// The library's messages, taken through its handler while a subcommand runs and shown on
// stderr as "kestio COMMAND: FILE: reason", the reason in plain English, each warning once.
class LibraryMessages {
 public:
  explicit LibraryMessages(std::string command);
  LibraryMessages(const LibraryMessages&) = delete;
  LibraryMessages& operator=(const LibraryMessages&) = delete;
  ~LibraryMessages();  // shows what is left
  // The file that the next messages concern; those about the previous one are shown.
  static void about(const std::string& file);
  // The reason of the last error since the last call, which is then not shown again.
  static std::optional<std::string> takeError();
};

// Text for the standard output, written as it comes; false once the output has failed, when
// the work can stop.
bool emit(std::string_view text);
// The standard output flushed: false once anything written to it was lost.
bool outputFlushed();
// The staged outputs committed and then `summary` said on the standard output; when that
// fails, the outputs are taken back (finishOutput says why). The exit status.
int committed(std::string_view command, Staging& staging, const std::string& summary);
// The status of a subcommand once its standard output is complete: the output flushed and
// closed, and kUnusable with a message when anything written to it was lost (a full disk).
int finishOutput(std::string_view command, int status);

// The names of a set (Names, namesOf), its handle (Handle) and the library's messages in plain
// words (plainReason) come from the layer the tool shares with the Python package.

// Why the file `name` cannot be an input: missing, or there and not a regular file (a FIFO
// or a device would block or never end). Nothing when it can be opened.
std::optional<std::string> notAFile(const std::string& name);

// The file set opened for reading with the given image type code, or null with the reason
// ("scan.kimg: not a regular file", or what kestio check would find first) in `why`.
Handle openForReading(const Names& names, int type, std::string& why);

// Why the planes a header describes can't be read: unreadableLayout, in common/record.hpp.

struct Layout {
  int dimX, dimY, planes, frames;
  std::int64_t planeValues() const { return std::int64_t{dimX} * dimY; }
  std::int64_t imageBytes() const { return planeValues() * 2 * planes * frames; }
};
Layout layoutOf(const dsr& header);

// Why plane (p, f) of an open set can't be read: a header without readable planes, an index
// outside the image or an image file that ends before the plane. Nothing when it can be read.
std::optional<std::string> planeUnreadable(const Names& names, const KEST& kp, int p, int f);

// The first problem that kestio check finds in the set's header and info file, if any.
std::optional<std::string> firstProblem(const Names& names);

// The smallest and largest of `count` stored values (count > 0): check's loop over every
// pixel, kept apart so that a faster one can take its place.
std::pair<std::int16_t, std::int16_t> storedRange(const std::int16_t* values, std::size_t count);

// Whole planes of the image file, given its size.
std::int64_t completePlanes(const Layout& layout, std::uintmax_t imageBytes);

// KestRead, leaving the plane's factor and offset in the record as they were: a read handle
// records there the scale of the values it delivered, and a second read of the plane would
// apply it to the stored values again.
int readAgainable(void* values, int p, int f, KEST* kp);

// The calibrated value of stored value s of plane (p, f), rounded to float as reading does.
float realValue(S_DATA* sd, int p, int f, int s);

// Shortest text that reads back as the same float.
std::string shortest(float value);
// The same number as a double that prints as shortly (for JSON); NaN and infinities unchanged.
double tidy(float value);

// JSON text of a value; bytes that are not UTF-8 (a device name in Latin-1, say) become U+FFFD.
std::string jsonText(const nlohmann::ordered_json& value);

const char* byteOrderName(float verified);

// Columns padded to their widest cell, two blanks apart; the first row is the heading.
std::string table(const std::vector<std::vector<std::string>>& rows);

// A bar on stderr while work goes on, drawn only when stderr is a terminal and the work has
// taken long enough to be worth one.
class Progress {
 public:
  Progress(std::string label, std::int64_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();
  void step();

 private:
  void draw();
  std::string label_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  int shownPercent_ = -1;
  bool active_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kestio
