// SPM's .mat beside an Analyze pair: the voxel-to-world matrix SPM and nibabel place the image
// by, where the header has no room for one.
#pragma once

#include <optional>
#include <string>

#include "common/orientation.hpp"

namespace kestio {

// The .mat of the Analyze header `header` (x.hdr gives x.mat), when there is one. SPM's matrix
// counts voxels from 1; the affine given counts them from 0, as nibabel gives it: "mat" as it
// is, or else "M" with x reversed (the flip SPM's defaults apply to an Analyze image). Nothing
// without a .mat; nothing, and `warning` saying why, for one that cannot be used.
std::optional<Affine> spmMatrix(const std::string& header, std::string& warning);

}  // namespace kestio
