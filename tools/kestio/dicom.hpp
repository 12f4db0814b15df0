// kestio from-dicom, split by concern: finding the series' files (dicom_scan.cpp), their
// geometry (dicom_geometry.cpp), their values (dicom_values.cpp), what the series says of the
// study and its clock (dicom_meta.cpp), and the writing of the set (dicom_import.cpp).
#pragma once

#include "kestIO.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orientation.hpp"

class DcmElement;
class DcmFileFormat;
class DcmItem;
class DcmTagKey;

namespace kestio::dicom {

constexpr char kCommand[] = "from-dicom";

using Vec3 = std::array<double, 3>;
double dot(const Vec3& a, const Vec3& b);
Vec3 cross(const Vec3& a, const Vec3& b);

std::string counted(std::size_t n, const char* noun);  // "1 file", "3 files"
std::string number(double value);                      // six significant digits
std::string mm(double value);

// The clock of a slice as the file gives it, resolved once the series' reference is known.
struct Stamp {
  std::string dateTime, date, time;  // AcquisitionDateTime, AcquisitionDate, AcquisitionTime
};

// One PET image file: what grouping, geometry, values and metadata need. The file is read
// once; its dataset stays in memory until its values are written.
struct Slice {
  std::string path;
  std::shared_ptr<DcmFileFormat> file;
  DcmElement* pixelData = nullptr;            // in the file's dataset
  std::string series, description, instance;  // series and SOP instance UIDs
  Vec3 position{}, rowDir{}, colDir{};
  bool hasGeometry = false;
  double rowSpacing = 0, colSpacing = 0;  // between rows, between columns
  int rows = 0, cols = 0;
  int bitsAllocated = 0, bitsStored = 0, highBit = 0, pixelRep = 0, samples = 1;
  double slope = 1, intercept = 0;
  Stamp stamp;
  std::optional<double> time;  // acquisition start, seconds on the series' clock
  std::optional<std::int32_t> durationMs;
  std::optional<double> decayFactor, triggerTime;
  std::optional<double> activityScale;  // (7053,1009): counts to Bq/mL
  bool gated = false;                   // SeriesType GATED
  std::uintmax_t fileBytes = 0;         // the size of the file
  std::string refusal;                  // a value the set cannot take, named with its tag
  double along = 0;                     // position along the slice normal, once the normal is known
};

// The series' slices found in the files, by series UID in the order first met.
struct Found {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Slice>> series;
  std::size_t files = 0;
  int skipped = 0, enhanced = 0;
  std::vector<std::string> damaged;  // DICOM files that end early or do not parse
};

// Every PET slice of the inputs, or why the inputs cannot be searched.
std::optional<std::string> findSlices(const std::vector<std::string>& inputs, Found& found);

// The series to convert: the one asked for or the only one; nothing once the reason (and the
// series there are) has been said.
std::optional<std::string> chooseSeries(const std::string& inputs, const std::string& asked,
                                        Found& found);

// The frames of a series, each a list of slices ordered along the normal.
struct Geometry {
  std::vector<std::vector<const Slice*>> frames;
  std::vector<double> positions;  // along the normal, one per plane
  Vec3 normal{};
  double spacing = 0;         // between planes
  double worstDeviation = 0;  // of a slice position from its place on the grid, mm
};

std::optional<std::string> arrange(std::vector<Slice>& slices, Geometry& g);

// Distinct acquisition times, in order; slices without one make a single frame with the rest.
std::vector<std::optional<double>> frameTimes(const std::vector<const Slice*>& slices);
// Positions along the normal closer than the tolerance merged, in order.
std::vector<double> distinctPositions(std::vector<double> along);

// How the series' voxel grid (columns, rows, slices along the normal) is laid into the file
// set: the planes stay slices, turned within themselves and perhaps in reverse order.
struct Placement {
  Reorientation r;
  std::array<int, 3> input{};  // columns, rows, slices
  std::array<int, 3> dims{};   // x, y, planes of the set
  std::array<double, 3> voxelSizes{};
  std::string warning;  // when the series is oblique

  // For pixel i of set plane p: the pixel and the slice of the series it comes from.
  std::pair<std::size_t, std::size_t> source(std::size_t i, int p) const;
};

std::optional<Placement> placeVoxels(const Geometry& g, double thickness);

// What the series says once, taken from one of its files.
struct SeriesInfo {
  std::string units, manufacturer, model, decayCorrection, tracer, radionuclide, recon, attenuation,
      kernel;
  std::optional<double> halfLife, dose, injection;  // s, Bq, seconds on the series' clock
  std::optional<double> weight, size;               // kg, m
  std::optional<double> thickness;
  std::optional<double> reference;  // SeriesDate + SeriesTime, seconds on the series' clock
  double zero = 0;                  // TimeZero on that clock: the reference, or the first frame
  bool clocked = false;             // a reference or an acquisition time is there
  std::string clockNote;            // how the clock was read, where it was not plain
  std::string transferSyntax;
};

SeriesInfo seriesInfo(const Slice& any);

// Every slice's acquisition start on the series' clock, the injection on it and its zero;
// times of day without a date are put on the day the series' reference time gives, across
// midnight where they lie more than 12 h from it. Refused where the order cannot be known.
std::optional<std::string> resolveClock(std::vector<Slice>& slices, SeriesInfo& info);

// A decimal string as C reads one in any locale; nothing unless all of it is a number.
std::optional<double> decimal(std::string_view text);

// Seconds since 1970 of a DICOM date and time; seconds of the day when the date is absent.
std::optional<double> secondsOf(const std::string& date, const std::string& time);

// The series to be written: its arrangement, what it says once and how its values go in.
struct Plan {
  Geometry geometry;
  SeriesInfo info;
  Placement placement;
  int type = KESTim_INT16_STORED;  // or KESTim_FLOAT32
  std::string throughFloats;       // why the values go through floats
  int unit = 1;                    // the set's calibration unit code
  bool activity = false;           // counts converted to Bq/mL by (7053,1009)
};

std::optional<std::string> planSeries(std::vector<Slice>& slices, bool activity, Plan& plan);

// Why the slice's pixel format cannot be read, if it cannot.
std::optional<std::string> supportedFormat(const Slice& s);
// Why the slice's pixel data cannot hold the pixels its header declares: checked before any
// buffer of that size is made.
std::optional<std::string> shortPixelData(const Slice& s);
// The 16-bit words of a JPEG 2000 slice, or why there are none.
std::optional<std::string> decodeJpeg2000(const Slice& s, std::vector<std::uint16_t>& words);

// Why the stored values go through floats (empty when they are stored unchanged), or a refusal.
std::optional<std::string> valuePath(const std::vector<Slice>& slices, std::string& throughFloats);

// What writing the planes found out, for the summary and the sidecar.
struct Written {
  std::optional<double> firstTime;
  std::vector<double> starts, durations;        // s
  std::string untimed;                          // why the set has no frame timing
  double worstFactor = 0.0, worstOffset = 0.0;  // relative changes to six digits
};

// Frame timing, half-life and device into the open set.
std::optional<std::string> writeTiming(S_DATA* sd, const Plan& plan, Written& w);
// Every plane of the series into the open set.
std::optional<std::string> writePlanes(KEST* kp, const Plan& plan, Written& w);

// The BIDS-PET keys of the series beside those the set holds.
void addStudyKeys(const Plan& plan, nlohmann::ordered_json& bids);
// What the set cannot hold, for the summary.
std::vector<std::string> notKept(const Plan& plan);

// A DICOM text value without its padding; empty when absent.
std::string text(DcmItem& item, const DcmTagKey& key);
// A DICOM number; nothing when absent or not a finite number.
std::optional<double> real(DcmItem& item, const DcmTagKey& key, unsigned long index = 0);

}  // namespace kestio::dicom
