// PinnedSet: each file opened with O_NONBLOCK (opening a FIFO for reading then returns at once
// instead of waiting for a writer), checked with fstat on that descriptor, and handed to the
// library through links to /proc/self/fd, which reopen the same files: nothing can be put in
// their place between the check and the library's fopen.
#include "pinned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestio {
namespace {

constexpr std::array<std::string_view, 3> kLinks{"set.kimg", "set.khdr", "set.kinfo"};

std::string temporaryRoot() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && root[0] == '/' ? root : "/tmp";
}

}  // namespace

PinnedSet::PinnedSet(const std::string& image, const std::string& header, const std::string& info)
    : names_{image, header, info} {
  // The library's order: image, info, header, so that the first failure is the one it meets.
  for (const std::size_t i : {0U, 2U, 1U}) {
    errno = 0;
    fds_[i] = ::open(names_[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat status {};
    if (fds_[i] < 0 || fstat(fds_[i], &status) != 0) {
      refusedFile_ = names_[i];
      error_ = errno;
      why_ = std::strerror(error_);
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      refusedFile_ = names_[i];
      why_ = S_ISDIR(status.st_mode) ? "a directory, not a regular file"
                                     : "not a regular file (a FIFO, a socket or a device)";
      return;
    }
  }
}

PinnedSet::~PinnedSet() {
  if (!directory_.empty()) {
    for (const std::string_view link : kLinks) {
      (void)::unlink((directory_ + "/" + std::string(link)).c_str());
    }
    (void)::rmdir(directory_.c_str());
  }
  for (const int fd : fds_) {
    if (fd >= 0) (void)::close(fd);
  }
}

std::string PinnedSet::openName() {
  std::string pattern = temporaryRoot() + "/.kestio-open-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return names_[0];  // checked, though not pinned
  directory_ = buffer.data();
  for (std::size_t i = 0; i < kLinks.size(); ++i) {
    const std::string target = "/proc/self/fd/" + std::to_string(fds_[i]);
    if (::symlink(target.c_str(), (directory_ + "/" + std::string(kLinks[i])).c_str()) != 0) {
      return names_[0];
    }
  }
  return directory_ + "/" + std::string(kLinks[0]);
}

}  // namespace kestio
