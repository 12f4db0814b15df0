// The time-activity curves of kestio stats as CSV, JSON or the BIDS-PET derivatives table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pet.hpp"

namespace kestio {

struct TacRegion {
  std::int64_t label = 0;  // atlases only
  std::string name;        // from the table of names, empty for none
  std::string column;      // its column in the derivatives table
};

struct TacTable {
  std::string image, unit;                         // the unit as info names it
  std::string bidsUnit;                            // and as BIDS does
  bool labelled = false;                           // label and name columns
  double voxelMl = 0;                              // one voxel's volume
  std::vector<TacRegion> regions;                  // region r is regions[r - 1]
  std::vector<pet::Frame> frames;                  // s
  std::vector<std::vector<pet::RegionSums>> sums;  // [frame][region], region 0 unused
  // Leaves out the regions without a voxel; false when none is left.
  bool dropEmpty();
};

// label,name (atlases only),frame,start_s,duration_s,mid_s,mean,sd,min,max,voxels,volume_ml
std::string tacCsv(const TacTable& table);
// The image, its unit and one object for each row of the CSV, under the same keys.
std::string tacJson(const TacTable& table);
// OUT.tsv (frame_start, frame_end and each region's mean) and OUT.json (each column's
// description and units), staged together; or why they were not written.
std::optional<std::string> writeTacTsv(const TacTable& table, const std::string& tsv, bool force);

}  // namespace kestio
