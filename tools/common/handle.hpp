// A file set's handle, and opening one: the library's open-parameter record is one for the
// process and rewritten by each KestConsigne, so building it and the KestOpen that consumes
// it run under one lock for every caller of the tool and the package.
#pragma once

#include "kestIO.h"

#include <array>
#include <memory>
#include <string>

namespace kestio {

struct HandleCloser {
  void operator()(KEST* kp) const noexcept { (void)KestClose(kp); }
};
using Handle = std::unique_ptr<KEST, HandleCloser>;

// A set to write: every field is given, since KestConsigne keeps the fourth voxel size and
// the type of its previous call when they are left out.
struct NewSet {
  int type = KESTim_FLOAT32;
  int dimX = 0, dimY = 0, planes = 0, frames = 0;
  std::array<double, 4> voxel{};  // mm, mm, mm, s
  int calibUnit = 1;
};

// The set named `image` (the library's names) opened for reading with image type `type`, or
// null; the library's messages go to the thread's Capture.
Handle openForReading(const std::string& image, int type);
// Whether two handles read the same files (the same image file, and the same header and info
// file where both keep theirs open), not merely files of the same names: a set replaced since
// the first was opened gives a second handle on other files.
bool sameFiles(const KEST& a, const KEST& b);

// The set created at `image` for writing, or null (errno as the failure left it).
Handle openForWriting(const std::string& image, const NewSet& set);

}  // namespace kestio
