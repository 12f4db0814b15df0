// Inputs taken only as regular files, checked on the descriptor that is then read (a FIFO or
// a device named as an input would block or never end; a name checked and then opened again
// could be another file by then), and bounded by what they may cost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestio {

// An open descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// `name` opened for reading without waiting (O_NONBLOCK), found a regular file on the opened
// descriptor (fstat), then set to block again for the reads; or nothing, with why in `why`
// ("NAME: missing", "NAME: not a regular file (a FIFO)", "cannot read NAME (reason)").
// `bytes` receives its size.
std::optional<Descriptor> openRegular(const std::string& name, std::string& why,
                                      std::uint64_t* bytes = nullptr);

// Why `name` cannot be an input, opened as openRegular opens it; nothing when it can.
std::optional<std::string> notRegular(const std::string& name);

// The whole of a regular file of at most `most` bytes, or nothing, with why.
std::optional<std::string> readRegular(const std::string& name, std::uint64_t most,
                                       std::string& text);

// A JSON input (a sidecar, a --meta object): at most this many bytes, nested at most this
// deep. A BIDS sidecar of 32767 frames takes well under 2 MiB, nested 2 deep.
constexpr std::uint64_t kJsonMaxBytes = 16U << 20;
constexpr int kJsonMaxDepth = 64;

// The JSON text of file `name`, read as readRegular reads it and refused (in one line naming
// the file) beyond kJsonMaxBytes or kJsonMaxDepth, before any parser sees it.
std::optional<std::string> readJsonText(const std::string& name, std::string& text);

// How deeply the arrays and objects of JSON text nest (strings and their escapes skipped);
// it stops counting past `most`, returning most + 1.
int jsonDepth(std::string_view text, int most);

// Why one of `inputs` is also one of `outputs` (the same name, or the same file under another
// name): the run would replace what it reads. Nothing when none is; empty names are passed over.
std::optional<std::string> inputIsOutput(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs);

// An output that its input cannot justify: more than kOutputPerInputByte bytes for every
// byte read and more than kOutputFloorBytes. Such an output is written only when the user
// says so (--allow-large): a header of a few hundred bytes may declare gigabytes, and a
// compressed input of some kilobytes may expand to a thousand times its size.
constexpr std::uint64_t kOutputPerInputByte = 64;
constexpr std::uint64_t kOutputFloorBytes = 64U << 20;
std::optional<std::string> outputUnjustified(double outputBytes, std::uint64_t inputBytes);

// Why `bytes` of working memory cannot be had for `what`: more than the process may map
// (its address-space limit, ulimit -v) or than the machine has. Asked before allocating, so
// that a refusal names the size instead of the kernel ending the process half way.
std::optional<std::string> memoryUnavailable(double bytes, std::string_view what);

// A size in bytes for messages: "6.1 GB", "4.2 MB", "812 bytes".
std::string bytesText(double bytes);

}  // namespace kestio
