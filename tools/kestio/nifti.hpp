// What to-nifti and from-nifti share: the NIfTI library's records as owned objects and the
// limits of a file set. The NIfTI library is the one of both versions (nifti2_io): it reads
// NIfTI-1, NIfTI-2 and Analyze headers into one record.
#pragma once

#include <nifti2_io.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "scan.hpp"
#include "staging.hpp"

namespace kestio {

struct NiftiFree {
  void operator()(nifti_image* nim) const noexcept { nifti_image_free(nim); }
};
using Nifti = std::unique_ptr<nifti_image, NiftiFree>;

// An open znz stream; close() tells whether everything written reached the file.
class Znz {
 public:
  explicit Znz(znzFile fp = nullptr) : fp_(fp) {}
  Znz(const Znz&) = delete;
  Znz& operator=(const Znz&) = delete;
  ~Znz() { (void)close(); }
  znzFile get() const { return fp_; }
  explicit operator bool() const { return !znz_isnull(fp_); }
  bool close() { return znz_isnull(fp_) || Xznzclose(&fp_) == 0; }

 private:
  znzFile fp_;
};

// A file set's dimensions are 16-bit in its header, as a NIfTI-1 header's are.
constexpr int kMaxDimension = kLargestDimension;

// Why an image of these sizes (x, y, planes, frames) cannot be a file set or a NIfTI-1 image.
std::optional<std::string> unrepresentable(const int (&sizes)[4]);

// Why the data file of an image cannot hold the values its header declares for `layout` (x,
// y, planes, frames), found before any of them is allocated: a header of a few hundred bytes
// may declare gigabytes.
std::optional<std::string> tooShort(const nifti_image& nim, const Layout& layout);

// OUT.json beside OUT.nii or OUT.nii.gz; nothing for a name without either ending.
std::optional<std::string> sidecarOf(const std::string& nifti);

}  // namespace kestio
