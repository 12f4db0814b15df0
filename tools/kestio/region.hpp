// The regions of kestio stats on a set's voxel grid: a NIfTI mask, an integer atlas with its
// table of names, each aligned on the set through both affines in world space.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/align.hpp"

namespace kestio {

// Each voxel of the set's grid (x fastest, then y, then planes) with its region, 0 for none,
// and the label each region stands for (labels[r - 1] for region r).
struct RegionMap {
  std::vector<std::uint32_t> index;
  std::vector<std::int64_t> labels;
};

// The set's grid: its dimensions and the affine to-nifti writes for it.
Grid gridOf(const dsr& header);

// The voxels where the mask `name` is not 0, as region 1.
std::optional<std::string> readMask(const std::string& name, const std::string& setName,
                                    const Grid& set, Resample resample, RegionMap& out);

// One region for each label other than 0 of the atlas `name`, in increasing order of label.
std::optional<std::string> readAtlas(const std::string& name, const std::string& setName,
                                     const Grid& set, Resample resample, RegionMap& out);

// A BIDS dseg.tsv-style table: a heading naming the columns index and name (others ignored),
// then one label a line.
std::optional<std::string> readLabelNames(const std::string& name,
                                          std::map<std::int64_t, std::string>& out);

}  // namespace kestio
