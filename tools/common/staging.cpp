// Staged outputs, their all-or-nothing commit, and interrupts that leave nothing behind.
#include "staging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kestio {
namespace {

volatile sig_atomic_t gSignal = 0;

extern "C" void noteInterrupt(int number) { gSignal = number; }

// Every signal whose default ends the process and that a user or a pipeline sends: a reader
// of the standard output that goes away (SIGPIPE) too.
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
struct sigaction gBefore[std::size(kCaught) + 1];  // the last for SIGXFSZ

namespace fs = std::filesystem;

// What is at `name`, without following a symbolic link (one is replaced, not written through).
fs::file_status statusOf(const std::string& name) {
  std::error_code error;
  return fs::symlink_status(name, error);
}

// While it lives, no other commit into the same directory (of this process or another) runs:
// two writers of one set would otherwise leave some files of each. Where the directory cannot
// be locked, the commit goes on unlocked.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) (void)close(fd_);  // the lock goes with the descriptor
  }

 private:
  int fd_;
};

}  // namespace

Interruptible::Interruptible() {
  struct sigaction note {};
  note.sa_handler = noteInterrupt;
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &note, &gBefore[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &gBefore[std::size(kCaught)]);
}

Interruptible::~Interruptible() {
  for (std::size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &gBefore[i], nullptr);
  sigaction(SIGXFSZ, &gBefore[std::size(kCaught)], nullptr);
}

bool Interruptible::interrupted() { return gSignal != 0; }

int interruptedStatus(std::string_view command) {
  const int number = gSignal != 0 ? static_cast<int>(gSignal) : SIGINT;
  (void)std::fprintf(stderr, "kestio %.*s: interrupted (%s); nothing written\n",
                     static_cast<int>(command.size()), command.data(), strsignal(number));
  return 128 + number;
}

std::optional<std::string> refuseToReplace(const std::vector<std::string>& outputs, bool force) {
  for (const auto& name : outputs) {
    const auto status = statusOf(name);
    if (!fs::exists(status) && !fs::is_symlink(status)) continue;
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
      return name + " is there and not a regular file: it is not replaced";
    }
    if (!force) return name + " is there already (--force replaces it)";
  }
  return std::nullopt;
}

std::unique_ptr<Staging> Staging::beside(const std::string& anyOutput, std::string& why) {
  fs::path dir = fs::path(anyOutput).parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ".kestio-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    const int error = errno;
    why = "cannot write in " + dir.string() + " (" + std::strerror(error) + ")";
    errno = error;  // for a caller that reports it as a system call's failure
    return nullptr;
  }
  return std::unique_ptr<Staging>(new Staging(pattern));
}

Staging::~Staging() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string Staging::stage(const std::string& finalName) {
  // The final file name kept: the library names a set's other files after its image file.
  const std::string staged = (dir_ / fs::path(finalName).filename()).string();
  moves_.push_back({staged, finalName, "", false});
  return staged;
}

std::string Staging::stageAll(std::initializer_list<std::string> finalNames) {
  std::string first;
  for (const std::string& name : finalNames) {
    std::string staged = stage(name);
    if (first.empty()) first = std::move(staged);
  }
  return first;
}

// A second name inside the staging directory for every earlier output, so that a failed
// commit can put it back. A hard link leaves the output where it is meanwhile; where the file
// system has none, the output is moved aside instead.
std::optional<std::string> Staging::keepEarlier(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Move& m = moves_[i];
    const auto status = statusOf(m.final);
    if (!fs::exists(status) && !fs::is_symlink(status)) continue;
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
      restore(0);  // a directory moved aside would go with the staging directory
      return m.final + " is there and not a regular file: it is not replaced";
    }
    std::error_code error;
    fs::create_directory(dir_ / "earlier", error);  // apart from the staged names
    const std::string backup = (dir_ / "earlier" / std::to_string(i)).string();
    if (link(m.final.c_str(), backup.c_str()) == 0) {
      m.linked = true;
    } else {
      fs::rename(m.final, backup, error);
      if (error) {
        restore(0);
        return "cannot set " + m.final + " aside (" + error.message() + ")";
      }
    }
    m.backup = backup;
  }
  return std::nullopt;
}

// Every final name back as it was, the first `renamed` ones having received their new file.
void Staging::restore(std::size_t renamed) {
  for (std::size_t i = 0; i < moves_.size(); ++i) {
    Move& m = moves_[i];
    std::error_code ignored;
    if (!m.backup.empty() && (i < renamed || !m.linked)) {
      fs::rename(m.backup, m.final, ignored);
    } else if (m.backup.empty() && i < renamed) {
      fs::remove(m.final, ignored);
    }
    m.backup.clear();
    m.linked = false;
  }
}

std::optional<std::string> Staging::commit() {
  const DirectoryLock lock(dir_.parent_path());
  if (auto why = keepEarlier(moves_.size())) return why;
  for (std::size_t i = 0; i < moves_.size(); ++i) {
    std::error_code error;
    fs::rename(moves_[i].staged, moves_[i].final, error);
    if (!error) continue;
    restore(i);
    return "cannot put " + moves_[i].final + " in place (" + error.message() +
           "); the earlier outputs are left as they were";
  }
  return std::nullopt;
}

// Held in a plain array, which no destructor empties at exit, the handles stay reachable:
// nothing leaks, and nothing completes them.
static KEST* gAbandoned[16] = {};

void abandon(KEST* kp) {
  for (KEST*& slot : gAbandoned) {
    if (slot == nullptr) {
      slot = kp;
      return;
    }
  }
}

}  // namespace kestio
