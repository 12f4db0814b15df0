// Reading SPM's .mat files (MATLAB v4 and v5) with matio.
#include "spm_mat.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#ifdef KESTIO_MATIO
#  include <matio.h>
#endif

namespace kestio {
namespace {

// The .mat beside the header: its extension replaced, as SPM and nibabel name it.
std::string matName(const std::string& header) {
  std::filesystem::path path(header);
  return path.replace_extension(".mat").string();
}

#ifdef KESTIO_MATIO

struct MatCloser {
  void operator()(mat_t* mat) const noexcept { (void)Mat_Close(mat); }
};
struct VarFree {
  void operator()(matvar_t* var) const noexcept { Mat_VarFree(var); }
};
using MatFile = std::unique_ptr<mat_t, MatCloser>;
using MatVar = std::unique_ptr<matvar_t, VarFree>;

// matio's own lines would reach stderr beside the tool's one line: the tool says what failed.
void quiet(int /*level*/, char* /*message*/) {}

// The first 4 x 4 matrix of doubles in `var` (a stack of them gives its first), as an affine
// from voxels counted from 1; false for anything else or a number not finite.
bool firstMatrix(const matvar_t& var, Affine& out) {
  if (var.class_type != MAT_C_DOUBLE || var.isComplex != 0 || var.data == nullptr || var.rank < 2 ||
      var.dims[0] != 4 || var.dims[1] != 4) {
    return false;
  }
  const auto* values = static_cast<const double*>(var.data);  // column after column
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      out.m[r][c] = values[c * 4 + r];
      if (!std::isfinite(out.m[r][c])) return false;
    }
  }
  return true;
}

// From voxels counted from 1 to voxels counted from 0: the matrix times a shift of one voxel.
Affine fromZero(const Affine& one) {
  Affine out = one;
  for (auto& row : out.m) row[3] += row[0] + row[1] + row[2];
  return out;
}

#endif

}  // namespace

std::optional<Affine> spmMatrix(const std::string& header, std::string& warning) {
  const std::string name = matName(header);
  std::error_code error;
  const auto status = std::filesystem::status(name, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (status.type() != std::filesystem::file_type::regular) {
    warning = name + " is not a regular file: not read";  // a FIFO would wait for a writer
    return std::nullopt;
  }
#ifdef KESTIO_MATIO
  (void)Mat_LogInitFunc("kestio", quiet);
  const MatFile mat(Mat_Open(name.c_str(), MAT_ACC_RDONLY));
  if (!mat) {
    warning = name + " is not a MATLAB file: not used";
    return std::nullopt;
  }
  Affine affine;
  if (const MatVar var(Mat_VarRead(mat.get(), "mat")); var && firstMatrix(*var, affine)) {
    return fromZero(affine);
  }
  if (const MatVar var(Mat_VarRead(mat.get(), "M")); var && firstMatrix(*var, affine)) {
    for (double& v : affine.m[0]) v = -v;  // "M" leaves out the x flip that "mat" includes
    return fromZero(affine);
  }
  warning = name + " holds no 4 x 4 matrix \"mat\" or \"M\": not used";
#else
  warning = name + " is not read: this kestio is built without matio (libmatio-dev)";
#endif
  return std::nullopt;
}

}  // namespace kestio
