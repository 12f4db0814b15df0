// What kestio view serves of its file sets: their metadata, one frame as a NIfTI-1 image for
// the page's viewer, and the value and time-activity curve at a voxel, all read through the
// library as kestio dump and kestio stats read them. One lock covers every read: the server
// answers on several threads, a read handle is one stream.
#pragma once

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "curves.hpp"
#include "orientation.hpp"
#include "picture.hpp"
#include "scan.hpp"

namespace kestio {

// A region of the set around a voxel: the voxel alone (radius 0) or the voxels whose centres lie
// within `radiusMm` of its centre, in world millimetres.
struct Region {
  std::array<int, 3> voxel{};
  double radiusMm = 0;
};

class Study {
 public:
  // The sets opened for reading, with the curves of the mask or atlas asked for on each (as
  // kestio stats measures them), or why one of them cannot be.
  static std::optional<std::string> open(const std::vector<std::string>& scans,
                                         const RegionsAsked& regions, Study& study);
  std::size_t size() const { return scans_.size(); }

  // {"scans": every set's sizes, placement, timing, unit, half-life and sidecar keys,
  //  "colour_maps": the maps the page offers, "views": how each view lays out the world}.
  nlohmann::ordered_json info() const;

  // The window of frame f of set s that `asked` (--window's form) gives, or the default when it
  // is empty: {"low", "high", "rule"}; or why not.
  std::optional<std::string> window(std::size_t s, int f, const std::string& asked,
                                    nlohmann::ordered_json& out);

  // Frame f of set s as a NIfTI-1 image of float32 values (header, then voxels), placed as
  // to-nifti places the set; or why not.
  std::optional<std::string> frameImage(std::size_t s, int f, std::string& bytes);

  // The value at the region's voxel in frame f, its world position and, per frame, the mean
  // over the region, as kestio stats --box (radius 0) or --mask of the sphere gives it:
  // {"voxel", "world_mm", "value", "voxels", "tac": {"mid_s", "duration_s", "mean"}}; or why
  // not.
  std::optional<std::string> point(std::size_t s, int f, const Region& region,
                                   nlohmann::ordered_json& out);

  // The largest radius a region may have: about the size of a large organ; beyond it a request
  // would read most of the image for every frame.
  static constexpr double kMaxRadiusMm = 100;

  // The curves of the mask or atlas on set s: {"source", "labelled", "regions": [{"label",
  // "name", "voxels", "mid_s", "mean"}]}, with no region where none was asked for.
  const nlohmann::ordered_json& regions(std::size_t s) const { return scans_.at(s).regions; }

 private:
  struct Scan {
    std::string given;
    Names names;
    Handle kp;
    Handle stored;  // the same files read as stored values, for the curves
    Layout layout{};
    Affine affine;
    nlohmann::ordered_json sidecar;  // SCAN.json's keys, null when there is none
    nlohmann::ordered_json regions;
  };
  static std::optional<std::string> openScan(const std::string& given, Scan& scan);
  static std::optional<std::string> regionCurves(const RegionsAsked& asked, Scan& scan);
  std::optional<std::string> planeOf(Scan& scan, int p, int f, std::vector<float>& values);
  static std::vector<PlaneRuns> sphereRuns(const Scan& scan, const Region& region);

  std::vector<Scan> scans_;
  std::mutex mutex_;
};

}  // namespace kestio
