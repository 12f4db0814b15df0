// Where a file set's voxels lie in the world, kept in header fields an Analyze 7.5 reader knows.
//
// World coordinates are millimetres in the patient's frame with +x towards the patient's Right,
// +y Anterior, +z Superior (the "RAS+" frame of NIfTI), and a voxel index (i, j, k) counts from 0
// along x, y and planes. An affine m gives the world position of voxel (i, j, k) as
// m · (i, j, k, 1).
//
// A file set records its orientation in three places:
//  - hist.orient, the Analyze 7.5 slice orientation code; each code names the direction in which
//    the stored x, y and plane axes point (R: towards the patient's right, L: left, and so on):
//        0 transverse unflipped  x→L y→A z→S      3 transverse flipped  x→L y→P z→S
//        1 coronal unflipped     x→L y→S z→A      4 coronal flipped     x→L y→I z→A
//        2 sagittal unflipped    x→A y→S z→L      5 sagittal flipped    x→A y→S z→R
//    The voxels are stored in the orientation the code names: x index 0 is the patient's right
//    edge for codes 0, 1, 3 and 4, so anterior is up and the patient's left is on the right of a
//    transverse image drawn row 0 at the bottom (row 0 at the top for code 3).
//  - the origin: the voxel, counted from 1 along the stored axes, at world (0, 0, 0), as the
//    origin of SPM's originator field means it. The originator field itself cannot carry it: the
//    header file encodes that field as a text, which ends at the first zero byte of SPM's 16-bit
//    numbers, and whole voxels would not place an image to a tenth of a micrometre. The three
//    numbers are floats in dime.pixdim[5], [6] and [7], sizes of dimensions a four-dimensional
//    header does not have, which every reader passes over.
//  - the voxel sizes, dime.pixdim[1] to [3], as always.
// A set that records no orientation (code 0 and origin 0, 0, 0, as every set written before this
// record existed) is read with the convention that SPM and nibabel apply to an Analyze image
// without one: transverse unflipped (x→L y→A z→S) with the origin at the centre of the volume,
// voxel ((dim - 1) / 2) counted from 0.
//
// An affine that is not aligned with the world axes is stored as the nearest axis-aligned one
// about the same centre of the volume; reorient() says how many degrees of rotation that drops.
#pragma once

#include "kestIO.h"

#include <array>
#include <optional>

namespace kestio {

// World position of voxel (i, j, k): m[r][0] i + m[r][1] j + m[r][2] k + m[r][3] for row r.
struct Affine {
  double m[3][4] = {};
};

constexpr int kOrientCodes = 6;  // 0 to 5, as above

// How an importer lays the input's voxels out in a set: stored axis s (x, y, planes) runs along
// the input's axis `source[s]`, from its far end when `reversed[s]`. The planes stay the input's
// third axis, so planes are never split: only reordered (reversed) and turned within themselves.
struct Reorientation {
  int code = 0;                        // hist.orient
  std::array<int, 3> source{0, 1, 2};  // an input axis for each stored axis
  std::array<bool, 3> reversed{};
  std::array<double, 3> voxel{};   // mm along each stored axis
  std::array<double, 3> origin{};  // from 1, along the stored axes
  double droppedDegrees = 0;       // rotation given up to reach the axis-aligned orientation
  bool moves() const {
    return source != std::array<int, 3>{0, 1, 2} || reversed[0] || reversed[1] || reversed[2];
  }
};

// The layout in a set of an input of sizes `dims` placed by `affine`; nothing when the affine
// places no volume (a size column of zero, or a number not finite).
std::optional<Reorientation> reorient(const Affine& affine, const std::array<int, 3>& dims);

// The input voxel along axis `axis` (sizes `inputDims`) that stored index `index` of stored axis
// `s` stands for.
int sourceIndex(const Reorientation& r, int s, int index, const std::array<int, 3>& inputDims);

// The record in a set's header, and what it says.
struct Orientation {
  int code = 0;
  std::optional<std::array<double, 3>> origin;  // none: the centre of the volume
  bool recorded() const { return code != 0 || origin.has_value(); }
};
Orientation orientationOf(const dsr& header);  // an unknown code reads as 0
void record(dsr& header, int code, const std::array<double, 3>& origin);

// The world placement of a set's voxels: sizes and counts from the header (a size of 0 counts
// as 1 mm, as NIfTI readers take it), orientation from the record or the convention above.
Affine affineOf(const dsr& header);

// The directions that code names for stored x, y and planes, as "LAS".
const char* axesName(int code);

}  // namespace kestio
