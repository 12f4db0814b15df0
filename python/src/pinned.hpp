// A file set's three files opened and checked as regular files before the library opens them,
// so that a FIFO (or a device) given as one of them is refused instead of hanging the open,
// and the library then opens the very files that were checked.
#pragma once

#include <array>
#include <string>

#include "common/input.hpp"

namespace kestio {

class PinnedSet {
 public:
  // The three files by name, each opened as the shared layer opens inputs (openRegular):
  // without blocking, and checked to be a regular file on its descriptor.
  PinnedSet(const std::string& image, const std::string& header, const std::string& info);
  ~PinnedSet();
  PinnedSet(const PinnedSet&) = delete;
  PinnedSet& operator=(const PinnedSet&) = delete;

  // Empty when all three are regular files; else the file refused, why, and its errno (ENOENT
  // for a missing file, else 0).
  const std::string& refusedFile() const { return refusedFile_; }
  const std::string& why() const { return why_; }
  int error() const { return error_; }

  // The name under which the library opens the checked files: a private directory of links
  // to their descriptors, or the given name where no such directory can be made. Valid while
  // this object lives; called once.
  std::string openName();

 private:
  std::array<std::string, 3> names_;  // image, header, info
  std::array<Descriptor, 3> fds_;
  std::string directory_;
  std::string refusedFile_, why_;
  int error_ = 0;
};

}  // namespace kestio
