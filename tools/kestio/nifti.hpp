// What to-nifti and from-nifti share: the NIfTI library's records as owned objects, the limits
// of a file set, and outputs that appear whole or not at all. The NIfTI library is the one of
// both versions (nifti2_io): it reads NIfTI-1, NIfTI-2 and Analyze headers into one record.
#pragma once

#include <nifti2_io.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
constexpr int kMaxDimension = 32767;

// Why an image of these sizes (x, y, planes, frames) cannot be a file set or a NIfTI-1 image.
std::optional<std::string> unrepresentable(const int (&sizes)[4]);

// OUT.json beside OUT.nii or OUT.nii.gz; nothing for a name without either ending.
std::optional<std::string> sidecarOf(const std::string& nifti);

// While it lives, an interrupt, a hangup or a termination only raises a flag that the work
// looks at between planes, and a file grown past the size limit fails its write instead of
// ending the process: either way the staged outputs are removed before the tool exits.
class Interruptible {
 public:
  Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
  ~Interruptible();
  static bool interrupted();
};

// Outputs written into a hidden directory beside their final names and renamed onto them only
// when all are complete, so that a failure never leaves a half-written output behind. What is
// not committed goes with the directory.
class Staging {
 public:
  // Beside `anyOutput`; nothing, with the reason, when that directory takes no new entry.
  static std::unique_ptr<Staging> beside(const std::string& anyOutput, std::string& why);
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  // Where to write the output that commit() puts at `finalName`.
  std::string stage(const std::string& finalName);
  // Renames every staged file onto its final name; on a failure removes those already moved,
  // so that no mixture of old and new outputs remains, and gives the reason.
  std::optional<std::string> commit();

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> moves_;  // staged, final
};

}  // namespace kestio
