// PinnedSet: each file opened as the shared layer opens an input (O_NONBLOCK, so that opening
// a FIFO for reading returns at once instead of waiting for a writer, and fstat on that
// descriptor), and handed to the library through links to /proc/self/fd, which reopen the
// same files: nothing can be put in their place between the check and the library's fopen.
#include "pinned.hpp"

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
    std::string why;
    auto fd = openRegular(names_[i], why);
    if (fd) {
      fds_[i] = std::move(*fd);
      continue;
    }
    refusedFile_ = names_[i];
    // The layer's line names the file first: here the file goes into the exception apart.
    const std::string named = names_[i] + ": ";
    why_ = why.starts_with(named) ? why.substr(named.size()) : why;
    if (why_ == "missing") {
      error_ = ENOENT;
      why_ = std::strerror(ENOENT);
    }
    return;
  }
}

PinnedSet::~PinnedSet() {
  if (directory_.empty()) return;
  for (const std::string_view link : kLinks) {
    (void)::unlink((directory_ + "/" + std::string(link)).c_str());
  }
  (void)::rmdir(directory_.c_str());
}

std::string PinnedSet::openName() {
  std::string pattern = temporaryRoot() + "/.kestio-open-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return names_[0];  // checked, though not pinned
  directory_ = buffer.data();
  for (std::size_t i = 0; i < kLinks.size(); ++i) {
    const std::string target = "/proc/self/fd/" + std::to_string(fds_[i].get());
    if (::symlink(target.c_str(), (directory_ + "/" + std::string(kLinks[i])).c_str()) != 0) {
      return names_[0];
    }
  }
  return directory_ + "/" + std::string(kLinks[0]);
}

}  // namespace kestio
