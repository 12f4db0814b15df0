// Where to-nifti's image goes: the header as the NIfTI library writes it, then the voxels, into
// OUT.nii through the NIfTI library or into OUT.nii.gz compressed on several cores.
#pragma once

#include <nifti2_io.h>

#include <cstddef>
#include <memory>
#include <string>

#include "commands.hpp"

namespace kestio {

// The threads that `threads` stands for.
unsigned gzipThreads(unsigned threads);

class NiftiOutput {
 public:
  NiftiOutput() = default;
  NiftiOutput(const NiftiOutput&) = delete;
  NiftiOutput& operator=(const NiftiOutput&) = delete;
  virtual ~NiftiOutput() = default;
  // False once anything failed; errno then tells why, where the system said.
  virtual bool write(const void* data, std::size_t bytes) = 0;
  // Everything written reached the file, which is closed.
  virtual bool close() = 0;
};

// The header of `nim` written to nim->fname, compressed when the name ends in .gz; null, errno
// set where the system said why, when the file cannot be begun.
std::unique_ptr<NiftiOutput> openNiftiOutput(nifti_image* nim, const GzipOptions& gzip);

}  // namespace kestio
