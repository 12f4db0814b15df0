// The module matio.so: SPM's .mat read with matio (and HDF5 under it), loaded by spm_mat.cpp
// only when an Analyze pair has a .mat beside it.
#include <matio.h>

#include <cmath>
#include <memory>
#include <string>

#include "module.hpp"
#include "spm_mat.hpp"

namespace kestio {
namespace {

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

// "mat", or else "M" with x reversed, counted from 0; false, with `warning`, for neither.
bool readMatrix(const std::string& name, Affine& out, std::string& warning) {
  (void)Mat_LogInitFunc("kestio", quiet);
  const MatFile mat(Mat_Open(name.c_str(), MAT_ACC_RDONLY));
  if (!mat) {
    warning = name + " is not a MATLAB file: not used";
    return false;
  }
  Affine affine;
  if (const MatVar var(Mat_VarRead(mat.get(), "mat")); var && firstMatrix(*var, affine)) {
    out = fromZero(affine);
    return true;
  }
  if (const MatVar var(Mat_VarRead(mat.get(), "M")); var && firstMatrix(*var, affine)) {
    for (double& v : affine.m[0]) v = -v;  // "M" leaves out the x flip that "mat" includes
    out = fromZero(affine);
    return true;
  }
  warning = name + " holds no 4 x 4 matrix \"mat\" or \"M\": not used";
  return false;
}

}  // namespace
}  // namespace kestio

extern "C" bool kestio_spm_matrix(const std::string* name, kestio::Affine* out,
                                  std::string* warning) {
  return kestio::readMatrix(*name, *out, *warning);
}
