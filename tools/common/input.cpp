// Regular-file inputs on their own descriptor, bounded JSON text, and the cost an input may
// justify.
#include "input.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kestio {
namespace {

// Checks what a run is about to read, write and allocate, and words each refusal as one line.
// openRegular does the opening: notRegular discards its descriptor, while readRegular goes on
// reading from it, and readJsonText adds the nesting check on top. The remaining checks read no
// input content: inputIsOutput compares names and inodes, outputUnjustified and memoryUnavailable
// weigh byte counts. In the functions returning an optional string, an empty optional means the
// check passed.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string reason(int error) { return std::strerror(error); }

// The address space the process has mapped already, 0 where it cannot be told.
double mappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, statm) != nullptr;
  (void)std::fclose(statm);
  const double pages = read ? std::strtod(text, nullptr) : 0;  // the first number: all pages
  return pages * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Moving onto itself must not close the descriptor it is about to keep; otherwise the old one is
  // closed before the new one is taken over, so neither leaks.
  if (this != &other) {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) (void)close(fd_);
}

std::optional<Descriptor> openRegular(const std::string& name, std::string& why,
                                      std::uint64_t* bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Descriptor fd(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // errno is copied first, since building the strings below may change it.
    const int error = errno;
    why = error == ENOENT ? name + ": missing" : "cannot read " + name + " (" + reason(error) + ")";
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why = "cannot read " + name + " (" + reason(errno) + ")";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = name + ": not a regular file (" + kindOf(st.st_mode) + ")";
    return std::nullopt;
  }
  // Only the non-blocking flag is cleared; the other status flags are written back as read.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    why = "cannot read " + name + " (" + reason(errno) + ")";
    return std::nullopt;
  }
  if (bytes != nullptr) *bytes = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

std::optional<std::string> notRegular(const std::string& name) {
  std::string why;
  // The temporary Descriptor closes the file again at the end of this condition.
  if (openRegular(name, why)) return std::nullopt;
  return why;
}

std::optional<std::string> readRegular(const std::string& name, std::uint64_t most,
                                       std::string& text) {
  std::string why;
  std::uint64_t size = 0;
  auto fd = openRegular(name, why, &size);
  if (!fd) return why;
  // An oversized file is refused before a byte is read, and text still holds what the caller had.
  if (size > most) {
    return name + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(most) +
           " that such an input may have";
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd->get(), buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return "cannot read " + name + " (" + reason(errno) + ")";
    }
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) > most) {
      return name + ": more than the " + std::to_string(most) +
             " bytes that such an input may have";
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One pass with a depth counter, not a parser: bracket kinds are not paired. For {"a":"[","b":[1]}
// the quoted bracket is skipped and the result is 2.
int jsonDepth(std::string_view text, int most) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote among them
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > most) return most + 1;
    } else if (c == ']' || c == '}') {
      // An unmatched closing bracket leaves the depth at 0 instead of taking it below, which would
      // hide later nesting.
      depth = std::max(depth - 1, 0);
    }
  }
  return deepest;
}

std::optional<std::string> readJsonText(const std::string& name, std::string& text) {
  if (auto why = readRegular(name, kJsonMaxBytes, text)) return why;
  if (jsonDepth(text, kJsonMaxDepth) > kJsonMaxDepth) {
    return name + ": JSON nested more than " + std::to_string(kJsonMaxDepth) +
           " deep, which no sidecar is";
  }
  return std::nullopt;
}

std::optional<std::string> inputIsOutput(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs) {
  namespace fs = std::filesystem;
  // Used where inode numbers cannot decide, as for an output not yet created: the name made
  // absolute, with symbolic links resolved in the part that exists.
  const auto place = [](const std::string& name) {
    std::error_code error;
    const fs::path at = fs::weakly_canonical(fs::absolute(name, error), error);
    return error ? fs::path(name).lexically_normal() : at;
  };
  for (const auto& input : inputs) {
    if (input.empty()) continue;
    struct stat in {};
    const bool inThere = stat(input.c_str(), &in) == 0;
    for (const auto& output : outputs) {
      struct stat out {};
      // When both exist, device and inode settle it, which also catches hard links and symbolic
      // links.
      const bool same = inThere && stat(output.c_str(), &out) == 0
                            ? in.st_dev == out.st_dev && in.st_ino == out.st_ino
                            : place(input) == place(output);
      if (same) return input + " is also an output of this run (" + output + "): give another name";
    }
  }
  return std::nullopt;
}

std::optional<std::string> outputUnjustified(double outputBytes, std::uint64_t inputBytes) {
  const auto input = static_cast<double>(inputBytes);
  // The larger bound wins: 1,000,000 bytes read would allow 64,000,000, so the floor of 67,108,864
  // applies; 10,000,000 bytes allow 640,000,000.
  const double allowed = std::max(static_cast<double>(kOutputFloorBytes),
                                  input * static_cast<double>(kOutputPerInputByte));
  if (!(outputBytes > allowed)) return std::nullopt;
  char times[32];
  (void)std::snprintf(times, sizeof times, "%.0f", outputBytes / std::max(input, 1.0));
  return "its output would take " + bytesText(outputBytes) + ", " + times + " times the " +
         bytesText(input) + " read; --allow-large writes it all the same";
}

std::optional<std::string> memoryUnavailable(double bytes, std::string_view what) {
  // Starts unbounded and is lowered by each limit that is known and tighter; limit names the one
  // that won. If neither is known, nothing exceeds infinity, so limit is never null when the
  // message is built.
  double most = INFINITY;
  const char* limit = nullptr;
  struct rlimit space {};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    // What is already mapped counts against the limit; the difference may be negative, hence the
    // clamp to 0 in the message.
    most = static_cast<double>(space.rlim_cur) - mappedBytes();
    limit = "the address space this process may have (ulimit -v)";
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 &&
      static_cast<double>(pages) * static_cast<double>(pageSize) < most) {
    most = static_cast<double>(pages) * static_cast<double>(pageSize);
    limit = "the memory of this machine";
  }
  if (!(bytes > most)) return std::nullopt;
  return std::string(what) + " needs " + bytesText(bytes) + " of memory, more than the " +
         bytesText(std::max(most, 0.0)) + " left of " + limit;
}

std::string bytesText(double bytes) {
  char text[48];
  if (bytes < 1e3) {
    (void)std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  } else {
    const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    int u = 0;
    double v = bytes / 1e3;
    // Stops at the last unit, EB, however large the value. 6,100,000,000 becomes 6,100,000 kB,
    // 6,100 MB, then 6.1 GB; one decimal is shown only below 10.
    while (v >= 1e3 && u < 5) {
      v /= 1e3;
      ++u;
    }
    (void)std::snprintf(text, sizeof text, "%.*f %s", v < 10 ? 1 : 0, v, units[u]);
  }
  return text;
}

}  // namespace kestio
