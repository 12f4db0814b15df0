// The library's messages, taken through its handler for the tool and the package alike, and
// put in plain English: what failed, without the library's function names or its French.
//
// One handler serves the whole process (captureLibraryMessages); it hands each line to the
// Capture living on the thread that met it. A line met outside any capture goes to the
// error stream, translated too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestio {

// The library's line in plain English; a line the table does not know gives
// "the library refused it" (a test holds every line the library can say to the table).
std::string plainReason(std::string_view line);
// Whether the table knows the line.
bool knownReason(std::string_view line);

struct Message {
  int severity;      // KEST_MSG_ERROR or KEST_MSG_WARNING
  std::string text;  // in plain English
  std::size_t repeats;
};

// The messages the library gives on this thread while the capture lives, in their order; a
// run of identical lines (one per value out of range, say) is kept once with its count.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::vector<Message>& messages() const { return messages_; }
  // True when a message could not be kept (no memory for it): the call's result still tells.
  bool lost() const { return lost_; }
  // The messages kept so far, taken away (to show them, or for another capture to absorb).
  std::pair<std::vector<Message>, bool> take() noexcept;
  // Messages kept elsewhere (another thread), as if this thread had met them now.
  void absorb(std::vector<Message>&& messages, bool lost) noexcept;
  // The capture active on this thread, or null.
  static Capture* active() noexcept;

  // The handler's part: false when no capture is active on this thread.
  static bool keep(int severity, const char* line) noexcept;

 private:
  void add(Message&& message) noexcept;
  std::vector<Message> messages_;
  bool lost_ = false;
  Capture* outer_;
};

// Installs the process-wide handler (once; later calls do nothing).
void captureLibraryMessages();

}  // namespace kestio
