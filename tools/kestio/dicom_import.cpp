// kestio from-dicom: the PET images of one DICOM series as a file set that keeps the scanner's
// stored values, each slice's rescale slope and intercept as its plane's factor and offset, the
// frame timing, the half-life and the units. DCMTK reads the files and decodes their pixel data.
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "nifti.hpp"
#include "orientation.hpp"
#include "scan.hpp"
#include "staging.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "from-dicom";
// SOP class UIDs as the standard writes them. scanFile compares them as whole strings, so the
// first, which has one image per file, is not mistaken for the legacy enhanced class that merely
// begins with it.
constexpr char kPetStorage[] = "1.2.840.10008.5.1.4.1.1.128";
constexpr char kEnhancedPetStorage[] = "1.2.840.10008.5.1.4.1.1.130";
constexpr char kLegacyEnhancedPetStorage[] = "1.2.840.10008.5.1.4.1.1.128.1";

// Plural by adding an "s", so the noun must be one that takes it: 1 gives "1 slice", while 0 and 2
// give "0 slices" and "2 slices".
template <typename Count>
std::string counted(Count n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// For messages only, since six significant digits lose precision: 3.2699999 reads "3.27". What
// goes into the sidecar stays a double.
std::string number(double value) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The order of the arguments sets the sign: row direction times column direction gives the normal
// along which slices are sorted, and swapping them would reverse every stack.
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// One PET image file: what grouping, geometry, values and metadata need, without its pixels.
struct Slice {
  // Kept because storedValues opens the file again later to read its pixels, and because refusals
  // name it.
  std::string path;
  std::string series, description;
  Vec3 position{}, rowDir{}, colDir{};
  // True only when all nine position and direction numbers were read and both spacings are
  // positive. When false, some of these fields hold 0 in place of a missing value, so sameGrid and
  // arrange test it before using them.
  bool hasGeometry = false;
  double rowSpacing = 0, colSpacing = 0;  // between rows, between columns
  int rows = 0, cols = 0;
  int bitsAllocated = 0, bitsStored = 0, highBit = 0, pixelRep = 0, samples = 1;
  // The defaults are the identity, so a file without rescale attributes keeps its stored values as
  // its real ones.
  double slope = 1, intercept = 0;
  // On the axis of secondsOf. Slices belong to one frame when their times are exactly equal, with
  // no tolerance.
  std::optional<double> time;  // acquisition time in seconds
  std::optional<std::int32_t> durationMs;
  std::optional<double> decayFactor;
  // Filled by arrange in mm. Until then it is 0, which is why seriesLine works out its own
  // positions.
  double along = 0;  // position along the slice normal, once the normal is known
};

// What the series says once, taken from its first file.
struct SeriesInfo {
  std::string units, manufacturer, model, decayCorrection, tracer, radionuclide, recon, attenuation,
      kernel;
  // The injection is on the same axis as Slice::time, so the two can be subtracted to give seconds
  // between injection and scan.
  std::optional<double> halfLife, dose, injection;  // s, Bq, seconds on the time axis
  std::optional<double> thickness;
  std::string transferSyntax;
};

// An absent element and an empty one both come back as an empty string, so callers test only
// empty(). Trailing spaces go because DICOM pads text to an even length, and a padded value would
// fail the exact comparisons made later.
std::string text(DcmItem& item, const DcmTagKey& key) {
  OFString value;
  if (item.findAndGetOFStringArray(key, value).bad()) return {};
  std::string out(value.c_str());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The index picks one number of a multi-valued element, such as 0 to 2 for a position's x, y and
// z. Infinities and NaN count as absent, so a present value can go into arithmetic without another
// test.
std::optional<double> real(DcmItem& item, const DcmTagKey& key, unsigned long index = 0) {
  Float64 value = 0;
  if (item.findAndGetFloat64(key, value, index).bad() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// An integer string (IS) value.
std::optional<std::int32_t> integer(DcmItem& item, const DcmTagKey& key) {
  Sint32 value = 0;
  if (item.findAndGetSint32(key, value).bad()) return std::nullopt;
  return value;
}

// For unsigned 16-bit (US) elements such as Rows and BitsStored. The result is an int so that
// callers can subtract from it without wrapping around.
std::optional<int> whole(DcmItem& item, const DcmTagKey& key) {
  Uint16 value = 0;
  if (item.findAndGetUint16(key, value).bad()) return std::nullopt;
  return value;
}

// Seconds since 1970 of a DICOM date and time; seconds of the day when the date is absent.
// No time zone: the scanner's clock is the only clock that matters.
std::optional<double> secondsOf(const std::string& date, const std::string& time) {
  // A date alone gives no time, since midnight would pass for a real acquisition time and group
  // slices wrongly.
  if (time.empty()) return std::nullopt;
  OFTime clock;
  if (DcmTime::getOFTimeFromString(time.c_str(), clock, OFTrue, 0.0).bad()) return std::nullopt;
  // Neither shifted by a time zone nor normalised, so the result is the clock reading itself.
  double seconds = clock.getTimeInSeconds(OFFalse, OFFalse);
  OFDate day;
  if (!date.empty() && DcmDate::getOFDateFromString(date.c_str(), day).good()) {
    using namespace std::chrono;
    // An impossible date is ignored and leaves the seconds of the day. With a valid one whole days
    // are added: 2 January 1970 at 00:00:10 gives 1 * 86400 + 10 = 86410. Counting days keeps the
    // time rising across midnight during a scan.
    const year_month_day ymd{year{static_cast<int>(day.getYear())}, month{day.getMonth()},
                             std::chrono::day{day.getDay()}};
    if (ymd.ok())
      seconds += 86400.0 * static_cast<double>(sys_days{ymd}.time_since_epoch().count());
  }
  return seconds;
}

// The radionuclide as BIDS names it ("F18") from a code meaning such as "^18^Fluorine".
std::string radionuclideName(const std::string& meaning) {
  static const std::map<std::string, std::string> kSymbols = {
      {"fluorine", "F"},   {"carbon", "C"},    {"oxygen", "O"},  {"nitrogen", "N"},
      {"gallium", "Ga"},   {"rubidium", "Rb"}, {"copper", "Cu"}, {"zirconium", "Zr"},
      {"iodine", "I"},     {"bromine", "Br"},  {"yttrium", "Y"}, {"scandium", "Sc"},
      {"technetium", "Tc"}};
  // For "^18^Fluorine" the second caret is at index 3, the rest lowers to "fluorine" and gives
  // "F", and the text between the carets is "18", so the result is "F18". A meaning of another
  // form, or an element missing from the table, is returned as it came.
  if (meaning.size() > 2 && meaning[0] == '^') {
    const auto close = meaning.find('^', 1);
    if (close != std::string::npos) {
      std::string name = meaning.substr(close + 1);
      // Lowers ASCII letters only, so the lookup does not depend on the locale.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      const auto symbol = kSymbols.find(name);
      if (symbol != kSymbols.end()) return symbol->second + meaning.substr(1, close - 1);
    }
  }
  return meaning;
}

// A file that DCMTK cannot load is also "other", and "enhanced" covers any accepted PET file with
// more than one frame, whatever its class.
enum class Kind { pet, other, enhanced };

struct Scanned {
  Kind kind = Kind::other;
  Slice slice;
};

// Large elements (the pixel data) stay on disk until they are asked for.
constexpr Uint32 kMetadataOnly = 4096;

// Never fails: a file that is no usable PET slice comes back as another kind and is counted as
// skipped. Missing attributes get defaults here, and arrange and supportedFormat decide later
// whether the slice can be used.
Scanned scanFile(const std::string& path) {
  Scanned out;
  DcmFileFormat file;
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kMetadataOnly).bad()) return out;
  DcmDataset& ds = *file.getDataset();
  const std::string sopClass = text(ds, DCM_SOPClassUID);
  if (sopClass == kEnhancedPetStorage || sopClass == kLegacyEnhancedPetStorage) {
    out.kind = Kind::enhanced;
    return out;
  }
  const auto frames = integer(ds, DCM_NumberOfFrames);
  // A file that names no SOP class is still taken when its modality is PT. One that names a
  // different class is not, whatever its modality.
  if (sopClass != kPetStorage && !(sopClass.empty() && text(ds, DCM_Modality) == "PT")) {
    return out;
  }
  if (frames && *frames > 1) {
    out.kind = Kind::enhanced;  // several images in one file: not a slice of its own
    return out;
  }
  out.kind = Kind::pet;
  Slice& s = out.slice;
  s.path = path;
  s.series = text(ds, DCM_SeriesInstanceUID);
  s.description = text(ds, DCM_SeriesDescription);
  bool geometry = true;
  // ImageOrientationPatient holds six numbers, the row direction in 0 to 2 and the column
  // direction in 3 to 5. One missing number is enough to clear the geometry flag.
  for (unsigned long i = 0; i < 3; ++i) {
    const auto p = real(ds, DCM_ImagePositionPatient, i);
    const auto r = real(ds, DCM_ImageOrientationPatient, i);
    const auto c = real(ds, DCM_ImageOrientationPatient, i + 3);
    geometry = geometry && p && r && c;
    s.position[i] = p.value_or(0);
    s.rowDir[i] = r.value_or(0);
    s.colDir[i] = c.value_or(0);
  }
  // PixelSpacing gives the distance between rows first, which is the pixel's height, then the
  // distance between columns, its width.
  const auto rowSpacing = real(ds, DCM_PixelSpacing, 0);
  const auto colSpacing = real(ds, DCM_PixelSpacing, 1);
  s.hasGeometry = geometry && rowSpacing && colSpacing && *rowSpacing > 0 && *colSpacing > 0;
  s.rowSpacing = rowSpacing.value_or(0);
  s.colSpacing = colSpacing.value_or(0);
  s.rows = whole(ds, DCM_Rows).value_or(0);
  s.cols = whole(ds, DCM_Columns).value_or(0);
  s.bitsAllocated = whole(ds, DCM_BitsAllocated).value_or(0);
  // Missing bit counts are derived in this order: with 16 bits allocated and nothing else, 16 are
  // stored and the high bit is 15. If BitsAllocated is missing too, the high bit becomes -1 and
  // supportedFormat refuses the slice.
  s.bitsStored = whole(ds, DCM_BitsStored).value_or(s.bitsAllocated);
  s.highBit = whole(ds, DCM_HighBit).value_or(s.bitsStored - 1);
  s.pixelRep = whole(ds, DCM_PixelRepresentation).value_or(0);
  s.samples = whole(ds, DCM_SamplesPerPixel).value_or(1);
  s.slope = real(ds, DCM_RescaleSlope).value_or(1.0);
  s.intercept = real(ds, DCM_RescaleIntercept).value_or(0.0);
  // The series date stands in for a missing acquisition date, so that the time still lies on the
  // axis of days since 1970.
  const std::string date = text(ds, DCM_AcquisitionDate);
  s.time = secondsOf(date.empty() ? text(ds, DCM_SeriesDate) : date, text(ds, DCM_AcquisitionTime));
  s.durationMs = integer(ds, DCM_ActualFrameDuration);
  s.decayFactor = real(ds, DCM_DecayFactor);
  return out;
}

// Expects the first slice in arranged order. If the file cannot be loaded the result is empty, and
// the import goes on as if the attributes were absent.
SeriesInfo seriesInfo(const std::string& path) {
  SeriesInfo info;
  DcmFileFormat file;
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kMetadataOnly).bad()) return info;
  DcmDataset& ds = *file.getDataset();
  info.units = text(ds, DCM_Units);
  info.manufacturer = text(ds, DCM_Manufacturer);
  info.model = text(ds, DCM_ManufacturerModelName);
  info.decayCorrection = text(ds, DCM_DecayCorrection);
  info.recon = text(ds, DCM_ReconstructionMethod);
  info.attenuation = text(ds, DCM_AttenuationCorrectionMethod);
  info.kernel = text(ds, DCM_ConvolutionKernel);
  info.thickness = real(ds, DCM_SliceThickness);
  info.transferSyntax = DcmXfer(file.getDataset()->getOriginalXfer()).getXferName();
  DcmItem* radio = nullptr;
  // Only the first item of the sequence is read, so a series that lists several
  // radiopharmaceuticals is described by the first.
  if (ds.findAndGetSequenceItem(DCM_RadiopharmaceuticalInformationSequence, radio, 0).good() &&
      radio != nullptr) {
    info.halfLife = real(*radio, DCM_RadionuclideHalfLife);
    info.dose = real(*radio, DCM_RadionuclideTotalDose);
    info.tracer = text(*radio, DCM_Radiopharmaceutical);
    DcmItem* code = nullptr;
    if (radio->findAndGetSequenceItem(DCM_RadionuclideCodeSequence, code, 0).good() &&
        code != nullptr) {
      info.radionuclide = radionuclideName(text(*code, DCM_CodeMeaning));
    }
    const std::string dateTime = text(*radio, DCM_RadiopharmaceuticalStartDateTime);
    // A date-time is YYYYMMDD followed by the time, so "20200102093000" splits into "20200102" and
    // "093000". With exactly eight characters the time is empty, secondsOf gives nothing, and the
    // older start time below is tried.
    if (dateTime.size() >= 8) {
      info.injection = secondsOf(dateTime.substr(0, 8), dateTime.substr(8));
    }
    // The start time element has no date of its own, so it is placed on the day of the
    // acquisition.
    if (!info.injection) {
      const std::string date = text(ds, DCM_AcquisitionDate);
      info.injection = secondsOf(date.empty() ? text(ds, DCM_SeriesDate) : date,
                                 text(*radio, DCM_RadiopharmaceuticalStartTime));
    }
  }
  return info;
}

// Every regular file of the inputs, directories searched recursively, in name order.
std::optional<std::string> collectFiles(const std::vector<std::string>& inputs,
                                        std::vector<std::string>& files, int& notFiles) {
  namespace fs = std::filesystem;
  // Inputs keep the order given. The first one that is missing, of the wrong type or unsearchable
  // ends the search with its message, so a partial list is never imported.
  for (const auto& input : inputs) {
    std::error_code error;
    const auto status = fs::status(input, error);
    if (error || !fs::exists(status)) return input + ": no such file or directory";
    if (fs::is_regular_file(status)) {
      files.push_back(input);
      continue;
    }
    if (!fs::is_directory(status)) return input + ": not a regular file or a directory";
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied,
                                        error);
    // The iterator reports through the error code instead of throwing, and the loop stops as soon
    // as one is set. Errors about a single entry go to a separate code and do not end the search.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      if (it->is_regular_file(ignored)) {
        found.push_back(it->path().string());
      } else if (!it->is_directory(ignored)) {
        ++notFiles;  // a FIFO or a device would block the reader
      }
    }
    if (error) return input + ": cannot be searched (" + error.message() + ")";
    // Directory order is unspecified. Sorting makes runs repeatable, including which file serves
    // as the reference in arrange.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  // A file named twice (a directory and a file in it) is read once.
  std::set<fs::path> seen;
  // The first mention is kept and later ones are erased. Without this a slice named twice would be
  // refused by arrange as two slices at one position. If a path cannot be resolved, the name as
  // given is compared instead.
  std::erase_if(files, [&seen](const std::string& name) {
    std::error_code error;
    const auto canonical = fs::weakly_canonical(name, error);
    return !seen.insert(error ? fs::path(name) : canonical).second;
  });
  return std::nullopt;
}

// Slice positions closer than this along the normal are one position.
double positionTolerance(double spacing) { return std::max(1e-3, 1e-3 * spacing); }

// The frames of a series, each a list of slices ordered along the normal.
struct Geometry {
  // Pointers into the vector of slices given to arrange. That vector must outlive this structure
  // and must not grow or be reordered while it is in use.
  std::vector<std::vector<const Slice*>> frames;
  std::vector<double> positions;  // along the normal, one per plane
  Vec3 normal{};
  // Stays 0 for a single plane, where there is no second position to measure from.
  double spacing = 0;  // between planes
};

std::string mm(double value) { return number(value) + " mm"; }

// Distinct acquisition times, in order; slices without one make a single frame with the rest.
std::vector<std::optional<double>> frameTimes(const std::vector<const Slice*>& slices) {
  // A set both sorts the times and drops duplicates, so the frames come out in the order they were
  // acquired.
  std::set<double> times;
  bool untimed = false;
  for (const Slice* s : slices) {
    if (s->time) {
      times.insert(*s->time);
    } else {
      untimed = true;
    }
  }
  std::vector<std::optional<double>> out;
  // The empty time goes first, where arrange looks for it. Slices timed 70, 10 and 10 and one
  // without a time give: none, 10, 70.
  if (untimed) out.emplace_back();
  out.insert(out.end(), times.begin(), times.end());
  return out;
}

// Positions along the normal closer than the tolerance merged, in order.
std::vector<double> distinctPositions(std::vector<double> along) {
  std::sort(along.begin(), along.end());
  std::vector<double> out;
  for (const double d : along) {
    // Each value is compared with the last one kept, not with its neighbour, so a run of tiny
    // steps cannot merge into one position. With the 0.001 mm tolerance that a spacing of 0 gives,
    // 0, 0.0005 and 3.27 become 0 and 3.27.
    if (out.empty() || d - out.back() > positionTolerance(0)) out.push_back(d);
  }
  return out;
}

// Not scaled to unit length; arrange checks the length and divides by it.
Vec3 normalOf(const Slice& s) { return cross(s.rowDir, s.colDir); }

// Why a slice does not share the first one's grid and pixel format.
std::optional<std::string> sameGrid(const Slice& first, const Slice& s) {
  // Slope and intercept are left out on purpose of this comparison, since they may differ from
  // slice to slice and are kept per plane.
  if (!s.hasGeometry) return "no ImagePositionPatient, ImageOrientationPatient or PixelSpacing";
  if (s.rows != first.rows || s.cols != first.cols) {
    return std::to_string(s.cols) + " x " + std::to_string(s.rows) + " pixels, not " +
           std::to_string(first.cols) + " x " + std::to_string(first.rows) + " as " + first.path;
  }
  // Direction components lie between -1 and 1, so an absolute tolerance suits them. The spacings
  // below have no fixed scale and are compared relative to the first slice's.
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(s.rowDir[i] - first.rowDir[i]) > 1e-4 ||
        std::fabs(s.colDir[i] - first.colDir[i]) > 1e-4) {
      return "its orientation differs from that of " + first.path;
    }
  }
  if (std::fabs(s.rowSpacing - first.rowSpacing) > 1e-4 * first.rowSpacing ||
      std::fabs(s.colSpacing - first.colSpacing) > 1e-4 * first.colSpacing) {
    return "its pixel spacing differs from that of " + first.path;
  }
  if (s.bitsAllocated != first.bitsAllocated || s.pixelRep != first.pixelRep ||
      s.bitsStored != first.bitsStored || s.highBit != first.highBit) {
    return "its pixel format differs from that of " + first.path;
  }
  return std::nullopt;
}

// Where a refusal points: the frame, the position along the normal and the file.
std::string at(std::size_t frame, const Slice& s) {
  return "frame " + std::to_string(frame) + ", slice at position " + mm(s.along) + " (" + s.path +
         ")";
}

// Checks a series in stages and stops at the first problem, returning its message and leaving g
// partly filled. The first slice in file order is the reference for grid and format. On success
// every frame has exactly one slice per position, in order, all of one format and evenly spaced on
// one straight line.
std::optional<std::string> arrange(std::vector<Slice>& slices, Geometry& g) {
  const Slice& first = slices.front();
  if (!first.hasGeometry) {
    return first.path + ": no ImagePositionPatient, ImageOrientationPatient or PixelSpacing";
  }
  if (first.rows < 1 || first.cols < 1) return first.path + ": no pixels";
  if (first.samples != 1) return first.path + ": not a single-channel image";
  g.normal = normalOf(first);
  const double length = std::sqrt(dot(g.normal, g.normal));
  // The cross product of two perpendicular unit vectors has length 1. Written as a negated "less
  // than", the length test also refuses NaN.
  if (!(std::fabs(length - 1.0) < 1e-3) || std::fabs(dot(first.rowDir, first.colDir)) > 1e-3) {
    return first.path + ": its ImageOrientationPatient is not two perpendicular unit vectors";
  }
  // At exactly unit length, the projections below are distances in mm.
  for (auto& c : g.normal) c /= length;
  std::vector<double> along;
  // Every slice is projected on the first one's normal, even before its own orientation has been
  // checked, because refusals quote this position.
  for (Slice& s : slices) {
    s.along = dot(s.position, g.normal);
    along.push_back(s.along);
  }
  // Positions are collected over all frames together, so a slice missing from just one frame shows
  // up as a gap in that frame.
  g.positions = distinctPositions(along);

  // Frames by acquisition time; within a frame, slices by position along the normal.
  std::vector<const Slice*> all;
  for (const Slice& s : slices) all.push_back(&s);
  const auto times = frameTimes(all);
  // Each time maps to its rank in the sorted list, which becomes the frame number in the file set.
  std::map<std::optional<double>, std::size_t> frameOf;
  for (std::size_t f = 0; f < times.size(); ++f) frameOf[times[f]] = f;
  g.frames.assign(times.size(), {});
  for (const Slice* s : all) g.frames[frameOf[s->time]].push_back(s);
  // Mixed series are refused because an untimed slice cannot be assigned to a frame. When no slice
  // at all has a time there is just one entry and the series passes as a single frame.
  if (times.size() > 1 && !times.front()) {
    return g.frames.front().front()->path + ": no AcquisitionTime, which the other " +
           "frames have";
  }
  for (std::size_t f = 0; f < g.frames.size(); ++f) {
    auto& frame = g.frames[f];
    // After this the front of each frame is its lowest slice, which later code uses for the
    // frame's time, duration and decay factor.
    std::sort(frame.begin(), frame.end(),
              [](const Slice* a, const Slice* b) { return a->along < b->along; });
    for (const Slice* s : frame) {
      if (auto why = sameGrid(first, *s)) return at(f, *s) + ": " + *why;
    }
  }
  // One slice per position in every frame.
  for (std::size_t f = 0; f < g.frames.size(); ++f) {
    // This local vector hides the function at() for the rest of the loop body, so the messages
    // here are put together without it.
    std::vector<std::vector<const Slice*>> at(g.positions.size());
    for (const Slice* s : g.frames[f]) {
      const auto nearest = std::min_element(
          g.positions.begin(), g.positions.end(),
          [s](double a, double b) { return std::fabs(a - s->along) < std::fabs(b - s->along); });
      at[static_cast<std::size_t>(nearest - g.positions.begin())].push_back(s);
    }
    const std::string where = "frame " + std::to_string(f);
    for (std::size_t k = 0; k < at.size(); ++k) {
      // A series of several frames in which no file has a time also ends here, since all its
      // slices fall into one frame and share positions.
      if (at[k].size() > 1) {
        return where + ": two slices at position " + mm(g.positions[k]) + " (" + at[k][0]->path +
               " and " + at[k][1]->path + ")";
      }
      if (at[k].empty()) {
        return where + ": no slice at position " + mm(g.positions[k]) + " (" +
               counted(g.frames[f].size(), "slice") + " where other frames have " +
               std::to_string(g.positions.size()) + ")";
      }
    }
  }

  // Equal steps between positions, every slice on the line through the first one's corner.
  if (g.positions.size() > 1) {
    // The average step over the whole stack. Positions 0, 3, 6 and 12 give 12 / 3 = 4; the first
    // step of 3 differs by 1, beyond the tolerance of 0.004 + 0.04, so the stack is refused.
    g.spacing =
        (g.positions.back() - g.positions.front()) / static_cast<double>(g.positions.size() - 1);
    for (std::size_t k = 1; k < g.positions.size(); ++k) {
      const double step = g.positions[k] - g.positions[k - 1];
      if (std::fabs(step - g.spacing) > positionTolerance(g.spacing) + 1e-2 * g.spacing) {
        return "slice positions " + mm(g.positions[k - 1]) + " and " + mm(g.positions[k]) +
               " are " + mm(step) + " apart, other slices " + mm(g.spacing) +
               ": a slice is missing in every frame, or the spacing varies";
      }
    }
  }
  // The lowest slice of the first frame is the corner of the volume. A shift along either in-plane
  // direction means a sheared stack or a table that moved between frames, which one placement for
  // the whole set could not describe.
  const Slice& corner = *g.frames.front().front();
  for (std::size_t f = 0; f < g.frames.size(); ++f) {
    for (const Slice* s : g.frames[f]) {
      Vec3 offset{};
      for (int i = 0; i < 3; ++i) offset[i] = s->position[i] - corner.position[i];
      if (std::fabs(dot(offset, first.rowDir)) > positionTolerance(g.spacing) + 1e-2 * g.spacing ||
          std::fabs(dot(offset, first.colDir)) > positionTolerance(g.spacing) + 1e-2 * g.spacing) {
        return at(f, *s) + ": shifted within its plane from " + corner.path;
      }
    }
  }
  return std::nullopt;
}

// The series' slices found in the files, by series UID in the order first met.
struct Found {
  // The map sorts by UID, so the order in which series were met is kept apart for the listing.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Slice>> series;
  // Files of several images count in both numbers, so "enhanced" is a part of "skipped" and the
  // two must not be added.
  int skipped = 0, enhanced = 0;
};

// Runs before arrange, so it projects each slice on its own normal and checks nothing. The counts
// are a hint for choosing a series, not a promise that it can be imported. The slices must not be
// empty.
std::string seriesLine(const std::string& uid, const std::vector<Slice>& slices) {
  std::vector<const Slice*> all;
  std::vector<double> along;
  for (const Slice& s : slices) {
    all.push_back(&s);
    along.push_back(dot(s.position, normalOf(s)));
  }
  const std::string& description = slices.front().description;
  return uid + (description.empty() ? "" : " \"" + description + "\"") + ": " +
         counted(frameTimes(all).size(), "frame") + " of " +
         counted(distinctPositions(along).size(), "slice") + " (" + counted(slices.size(), "file") +
         ")";
}

// Stored values of a slice as integers, sign-extended when the pixel representation says so.
std::optional<std::string> storedValues(const Slice& s, std::vector<std::int64_t>& out) {
  DcmFileFormat file;
  // Loaded anew, this time without the limit on element length that the metadata pass sets.
  if (file.loadFile(s.path.c_str()).bad()) return s.path + ": cannot be read again";
  DcmDataset& ds = *file.getDataset();
  // Taken before decoding so that the message can name the compression the file came with.
  const std::string syntax = DcmXfer(ds.getOriginalXfer()).getXferName();
  // Decompresses in memory if needed, using the codecs that runFromDicom registers; without them
  // compressed files would fail here.
  if (ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
      !ds.canWriteXfer(EXS_LittleEndianExplicit)) {
    return s.path + ": its pixel data (" + syntax + ") cannot be decoded";
  }
  DcmElement* element = nullptr;
  if (ds.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr) {
    return s.path + ": no pixel data";
  }
  // Widened before multiplying, as an int could overflow at 65535 x 65535 pixels.
  const auto count = static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols);
  // Must not be 0, as it divides below. supportedFormat has passed the first slice by then, and
  // arrange has made sure the others share its format.
  const int bytes = s.bitsAllocated / 8;
  if (element->getLength() / static_cast<Uint32>(bytes) < count) {
    return s.path + ": its pixel data is shorter than " + std::to_string(s.cols) + " x " +
           std::to_string(s.rows) + " pixels";
  }
  out.resize(count);
  // Moves the stored bits down to bit 0. With 12 bits stored and high bit 11 the shift is 0; with
  // high bit 15 it is 4. The mask is 4095 in both cases and drops whatever else the word carries.
  const int shift = s.highBit + 1 - s.bitsStored;
  const std::uint64_t mask = (std::uint64_t{1} << s.bitsStored) - 1;
  const auto extend = [&](std::uint64_t word) {
    // The sign is the top stored bit, not the top bit of the word. For 12 signed bits, 4095 has it
    // set and becomes 4095 - 4095 - 1 = -1, while 2047 stays as it is.
    const std::uint64_t bits = (word >> shift) & mask;
    const bool negative = s.pixelRep == 1 && ((bits >> (s.bitsStored - 1)) & 1U) != 0;
    return negative ? static_cast<std::int64_t>(bits) - static_cast<std::int64_t>(mask) - 1
                    : static_cast<std::int64_t>(bits);
  };
  if (bytes == 1) {
    Uint8* data = nullptr;
    if (element->getUint8Array(data).bad() || data == nullptr) return s.path + ": no pixel data";
    for (std::size_t i = 0; i < count; ++i) out[i] = extend(data[i]);
  } else {
    Uint16* data = nullptr;
    if (element->getUint16Array(data).bad() || data == nullptr) return s.path + ": no pixel data";
    for (std::size_t i = 0; i < count; ++i) {
      // 32-bit values arrive as two 16-bit words, the low one first.
      out[i] = extend(bytes == 2 ? data[i] : data[2 * i] | (std::uint64_t{data[2 * i + 1]} << 16));
    }
  }
  return std::nullopt;
}

// Guards the arithmetic of storedValues: the width is a whole number of bytes, the shift is not
// negative and the mask keeps at least one bit. It must run before the first call of storedValues.
std::optional<std::string> supportedFormat(const Slice& s) {
  const bool sizes = s.bitsAllocated == 8 || s.bitsAllocated == 16 || s.bitsAllocated == 32;
  if (!sizes || s.bitsStored < 1 || s.bitsStored > s.bitsAllocated || s.highBit < 0 ||
      s.highBit >= s.bitsAllocated || s.highBit + 1 < s.bitsStored || s.pixelRep < 0 ||
      s.pixelRep > 1) {
    return s.path + ": pixels of " + std::to_string(s.bitsAllocated) + " bits allocated, " +
           std::to_string(s.bitsStored) + " stored, high bit " + std::to_string(s.highBit) +
           " cannot be read";
  }
  return std::nullopt;
}

// The value the info file gives back for a factor or offset: a float with six digits.
double asKept(double value) {
  // Repeats the rounding to measure its effect: 0.123456789 is printed as 1.23457e-01 and read
  // back as about 0.123457, a relative change of about 2e-6.
  char text[32];
  (void)std::snprintf(text, sizeof text, "%1.5e", static_cast<double>(static_cast<float>(value)));
  return static_cast<float>(std::strtod(text, nullptr));
}

// False for NaN as well as for infinities, since every comparison with NaN is false.
bool fitsFloat(double value) { return std::fabs(value) <= FLT_MAX; }

// How the series' voxel grid (columns, rows, slices along the normal) is laid into the file
// set: the planes stay slices, turned within themselves and perhaps in reverse order.
struct Placement {
  // Its source[s] is the series axis that supplies axis s of the set, with 0 for columns, 1 for
  // rows and 2 for slices.
  Reorientation r;
  std::array<int, 3> input{};  // columns, rows, slices
  std::array<int, 3> dims{};   // x, y, planes of the set
  std::array<double, 3> voxelSizes{};
  std::string warning;  // when the series is oblique

  // For pixel i of set plane p: the pixel and the slice of the series it comes from.
  std::pair<std::size_t, std::size_t> source(std::size_t i, int p) const {
    // The pixel number is split into x and y of the set: with a width of 4, pixel 6 is x = 2, y =
    // 1. Each set coordinate is then turned into an index on the series axis it comes from, and
    // column and row are joined again using the series' own width, which differs from the set's
    // when the axes are swapped.
    const auto width = static_cast<std::size_t>(dims[0]);
    const int stored[3] = {static_cast<int>(i % width), static_cast<int>(i / width), p};
    int at[3] = {};
    for (int s = 0; s < 3; ++s) at[r.source[s]] = sourceIndex(r, s, stored[s], input);
    return {static_cast<std::size_t>(at[1]) * static_cast<std::size_t>(input[0]) +
                static_cast<std::size_t>(at[0]),
            static_cast<std::size_t>(at[2])};
  }
};

// The series' world placement (DICOM's patient frame, +x left and +y posterior, turned to the
// set's, +x right and +y anterior) and the set's layout of it; nothing when it places no volume.
std::optional<Placement> placeVoxels(const Vec3& corner, const Vec3& rowDir, const Vec3& colDir,
                                     const Vec3& normal, const std::array<double, 3>& sizes,
                                     const std::array<int, 3>& dims) {
  // Columns 0 to 2 hold the world step for one column, row and slice, and column 3 the position of
  // the first voxel.
  Affine affine;
  for (int w = 0; w < 3; ++w) {
    // Negating x and y turns one patient frame into the other; z points the same way in both.
    const double sense = w < 2 ? -1.0 : 1.0;
    // The row direction points along increasing column numbers, so it is scaled by the distance
    // between columns, and the column direction by the distance between rows.
    affine.m[w][0] = sense * rowDir[w] * sizes[0];
    affine.m[w][1] = sense * colDir[w] * sizes[1];
    affine.m[w][2] = sense * normal[w] * (sizes[2] > 0 ? sizes[2] : 1.0);  // one slice: 1 mm
    affine.m[w][3] = sense * corner[w];
  }
  const auto r = reorient(affine, dims);
  // Each plane of the set has a single factor and offset, so it must come from a single slice. A
  // layout that builds planes across the slices is refused.
  if (!r || r->source[2] != 2) return std::nullopt;
  Placement out;
  out.r = *r;
  out.input = dims;
  for (std::size_t s = 0; s < 3; ++s) {
    // Sizes follow the axes: where x of the set comes from the rows of the series, its width is
    // the number of rows.
    out.dims[s] = dims[static_cast<std::size_t>(r->source[s])];
    out.voxelSizes[s] = r->voxel[s];
  }
  // Undoes the 1 mm that was assumed above just to keep the slice axis from having no length.
  if (!(sizes[2] > 0)) out.voxelSizes[2] = 0.0;  // not known: a set keeps 0
  if (r->droppedDegrees > 0) {
    char degrees[32];
    (void)std::snprintf(degrees, sizeof degrees, "%.3g", r->droppedDegrees);
    out.warning = std::string("the series is oblique: stored as the nearest axis-aligned ") +
                  "orientation, " + axesName(r->code) + ", dropping a rotation of " + degrees +
                  " degrees";
  }
  return out;
}

// What writing the planes found out, for the summary and the sidecar.
struct Written {
  std::optional<double> firstTime;
  // Either one entry for each frame in both lists, or none at all when untimed gives a reason.
  std::vector<double> starts, durations;        // s
  std::string untimed;                          // why the set has no frame timing
  double worstFactor = 0.0, worstOffset = 0.0;  // relative changes to six digits
};

// Timing, half-life, device and every plane of the series into the open set.
std::optional<std::string> writeSet(KEST* kp, const Geometry& geometry, const Placement& placement,
                                    const SeriesInfo& info, int type, Written& w) {
  const Slice& first = *geometry.frames.front().front();
  const int planes = static_cast<int>(geometry.positions.size());
  const int frames = static_cast<int>(geometry.frames.size());
  std::vector<std::int64_t> values;
  w.firstTime = first.time;
  S_DATA* sd = kp->sdata;

  // Timing: starts from the acquisition times relative to the first frame.
  for (const auto& frame : geometry.frames) {
    // Timing is all or nothing: one frame without a duration leaves the whole set untimed. If
    // several lack it, the last one is named.
    if (!frame.front()->durationMs || *frame.front()->durationMs <= 0) {
      w.untimed = frame.front()->path + " gives no positive ActualFrameDuration";
    }
  }
  for (int f = 0; f < frames && w.untimed.empty(); ++f) {
    const Slice& s = *geometry.frames[static_cast<std::size_t>(f)].front();
    // A series without times has a single frame, which starts at 0. Otherwise frames are in order
    // of time, so a start is never negative.
    const double start = s.time && w.firstTime ? (*s.time - *w.firstTime) * 1000.0 : 0.0;
    const double ms = std::nearbyint(start);
    // The set takes whole milliseconds in an int, about 24.8 days at most. A frame 60.5 s after
    // the first is stored as 60500.
    if (!(ms >= 0 && ms <= INT32_MAX)) {
      return s.path + ": frame " + std::to_string(f) + " starts " + number(start / 1000) +
             " s after the first";
    }
    SetTimeStart(sd, f, static_cast<int>(ms));
    SetTimeDura(sd, f, *s.durationMs);
    w.starts.push_back(ms / 1000.0);
    w.durations.push_back(*s.durationMs / 1000.0);
  }
  if (info.halfLife && fitsFloat(*info.halfLife) && *info.halfLife > 0) {
    SetIsoHalf(sd, static_cast<float>(*info.halfLife));
  }
  std::string device = info.model;
  for (auto& c : device) {
    // Control characters, line breaks among them, become spaces so that the device name stays on
    // one line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  (void)std::snprintf(sd->device, sizeof sd->device, "%s", device.c_str());

  // One frame of values at a time, laid into the set's planes.
  const auto pixels = static_cast<std::size_t>(first.rows) * static_cast<std::size_t>(first.cols);
  const int setPlanes = placement.dims[2];
  std::vector<std::int64_t> frameValues;  // grown by decoded slices, not by what headers claim
  std::vector<std::int16_t> stored(static_cast<std::size_t>(placement.dims[0]) *
                                   static_cast<std::size_t>(placement.dims[1]));
  std::vector<float> floats(stored.size());
  Progress progress("kestio from-dicom", std::int64_t{setPlanes} * frames);
  for (int f = 0; f < frames; ++f) {
    const auto& frame = geometry.frames[static_cast<std::size_t>(f)];
    // Empties the vector but keeps its memory, so later frames do not allocate again.
    frameValues.clear();
    for (int k = 0; k < planes; ++k) {
      // Asked before each slice is decoded, so a stop takes effect within one slice. The text is
      // not shown: the caller asks again and reports the interruption itself.
      if (Interruptible::interrupted()) return std::string("interrupted");
      if (auto failed = storedValues(*frame[static_cast<std::size_t>(k)], values)) {
        return failed;
      }
      // Slice k therefore starts at k * pixels, which the lookup below relies on.
      frameValues.insert(frameValues.end(), values.begin(), values.end());
    }
    // A whole frame has to be in memory before its first plane is written, because the set may
    // take the slices in reverse order.
    for (int p = 0; p < setPlanes; ++p, progress.step()) {
      const Slice* slice = nullptr;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto source = placement.source(i, p);  // (pixel, slice) in the series
        const std::int64_t v = frameValues[source.second * pixels + source.first];
        const Slice& s = *frame[source.second];
        // The same slice for every pixel of the plane, as placeVoxels refuses any other layout, so
        // the last one assigned gives the plane's factor and offset.
        slice = &s;
        if (type == KESTim_INT16_STORED) {
          stored[i] = static_cast<std::int16_t>(v);  // within range: checked above
        } else {
          // Computed in double and tested before narrowing, since converting a double beyond a
          // float's range is undefined.
          const double real = static_cast<double>(v) * s.slope + s.intercept;
          if (!fitsFloat(real)) {
            return s.path + ": the value " + std::to_string(v) +
                   " rescales beyond the range of a float";
          }
          floats[i] = static_cast<float>(real);
        }
      }
      const void* data = type == KESTim_INT16_STORED ? static_cast<const void*>(stored.data())
                                                     : static_cast<const void*>(floats.data());
      // The call returns the number of pixels written, so anything but the full plane is a
      // failure.
      if (KestWrite(const_cast<void*>(data), p, f, kp) !=
          std::int64_t{placement.dims[0]} * placement.dims[1]) {
        return "cannot write plane " + std::to_string(p) + " of frame " + std::to_string(f);
      }
      if (type == KESTim_INT16_STORED && slice != nullptr) {
        SetCalib(sd, p, f, static_cast<float>(slice->slope));
        SetOffset(sd, p, f, static_cast<float>(slice->intercept));
        // The division is defined because runFromDicom has refused slopes of 0. An intercept of 0
        // is allowed and survives rounding exactly, so it is left out of the measurement.
        w.worstFactor = std::max(w.worstFactor, std::fabs(asKept(slice->slope) - slice->slope) /
                                                    std::fabs(slice->slope));
        if (slice->intercept != 0.0) {
          w.worstOffset =
              std::max(w.worstOffset, std::fabs(asKept(slice->intercept) - slice->intercept) /
                                          std::fabs(slice->intercept));
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in the order find, choose, check, write, commit. What can be refused from the headers is
// refused before any output is staged, and the outputs reach their final names only in the commit
// near the end.
int runFromDicom(const FromDicomOptions& options) {
  OFLog::configure(OFLogger::OFF_LOG_LEVEL);  // the tool says what failed, in one line
  DcmRLEDecoderRegistration::registerCodecs();
  DJDecoderRegistration::registerCodecs();
  DJLSDecoderRegistration::registerCodecs();
  // Runs on every return. Being declared before the other locals it is destroyed after them, so
  // the codecs stay registered for as long as anything here could decode.
  struct Deregister {
    ~Deregister() {
      DJLSDecoderRegistration::cleanup();
      DJDecoderRegistration::cleanup();
      DcmRLEDecoderRegistration::cleanup();
    }
  } deregister;

  const Names names = namesOf(options.scan);
  std::vector<std::string> outputs{names.image, names.header, names.info};
  if (!options.sidecar.empty()) outputs.push_back(options.sidecar);
  const Interruptible interruptible;
  // Asked before any input is read, so a long import does not end in a refusal over an existing
  // file. The sidecar is included when one is wanted.
  if (auto refused = refuseToReplace(outputs, options.force)) return unusable(kCommand, *refused);

  std::vector<std::string> files;
  int notFiles = 0;
  if (auto why = collectFiles(options.inputs, files, notFiles)) return unusable(kCommand, *why);
  Found found;
  found.skipped = notFiles;
  for (const auto& path : files) {
    Scanned scanned = scanFile(path);
    if (scanned.kind == Kind::enhanced) ++found.enhanced;
    if (scanned.kind != Kind::pet) {
      ++found.skipped;
      continue;
    }
    // Files of one series may lie anywhere among the inputs. The UID is copied into the map and
    // the order before the slice is moved away below.
    auto [it, fresh] = found.series.try_emplace(scanned.slice.series);
    if (fresh) found.order.push_back(scanned.slice.series);
    it->second.push_back(std::move(scanned.slice));
  }
  const std::string inputs = options.inputs.size() == 1 ? options.inputs.front() : "the inputs";
  if (found.series.empty()) {
    return unusable(kCommand, inputs + ": no PET image among " + counted(files.size(), "file") +
                                  (found.enhanced > 0 ? " (" + counted(found.enhanced, "file") +
                                                            " of several images each, which "
                                                            "this tool does not read)"
                                                      : ""));
  }
  std::string chosen;
  if (!options.series.empty()) {
    // The available series are listed one per line, and the status is returned once after the
    // list. A UID that was asked for is never replaced by another, even if only one series is
    // there.
    if (found.series.count(options.series) == 0) {
      (void)unusable(kCommand, inputs + ": no PET series " + options.series + "; there are:");
      for (const auto& uid : found.order)
        (void)unusable(kCommand, "  " + seriesLine(uid, found.series[uid]));
      return kUnusable;
    }
    chosen = options.series;
  } else if (found.series.size() > 1) {
    (void)unusable(kCommand, inputs + ": " + std::to_string(found.series.size()) +
                                 " PET series; --series UID chooses one:");
    for (const auto& uid : found.order)
      (void)unusable(kCommand, "  " + seriesLine(uid, found.series[uid]));
    return kUnusable;
  } else {
    chosen = found.order.front();
  }
  for (const auto& uid : found.order) {
    // PET files of series that were not chosen count as skipped in the summary too.
    if (uid != chosen) found.skipped += static_cast<int>(found.series[uid].size());
  }
  // A reference, not a copy: the geometry points into this vector, so nothing may be added to it
  // from here on.
  std::vector<Slice>& slices = found.series[chosen];

  Geometry geometry;
  if (auto why = arrange(slices, geometry)) return unusable(kCommand, *why);
  const Slice& first = *geometry.frames.front().front();
  // Checking one slice is enough, as arrange has shown that all share its pixel format.
  if (auto why = supportedFormat(first)) return unusable(kCommand, *why);
  const SeriesInfo info = seriesInfo(first.path);
  const int planes = static_cast<int>(geometry.positions.size());
  const int frames = static_cast<int>(geometry.frames.size());
  const int sizes[4] = {first.cols, first.rows, planes, frames};
  if (auto why = unrepresentable(sizes)) return unusable(kCommand, first.path + ": " + *why);

  double thickness = geometry.spacing;
  // With one plane the header's slice thickness is the only source; if it is absent too, the size
  // stays 0 for unknown.
  if (planes == 1) thickness = info.thickness.value_or(0.0);  // no second position to measure
  const auto placed = placeVoxels(first.position, first.rowDir, first.colDir, geometry.normal,
                                  {first.colSpacing, first.rowSpacing, thickness},
                                  {first.cols, first.rows, planes});
  if (!placed) return unusable(kCommand, first.path + ": its geometry places no volume");
  const Placement& placement = *placed;

  // Stored values go in unchanged when every one is a 16-bit signed value and every plane of
  // the set is a slice of the series; otherwise through floats, quantised per plane.
  std::string throughFloats;
  // Values of 8 and 32 bits always go through floats. Signed 16-bit values always fit, and so do
  // unsigned ones of fewer than 16 stored bits, which reach 32767 at most.
  if (first.bitsAllocated != 16) {
    throughFloats = std::to_string(first.bitsAllocated) + "-bit stored values";
  }
  for (const Slice& s : slices) {
    // Checked for both ways of writing. A slope of 0 would turn every pixel into the intercept and
    // would later be a divisor.
    if (!fitsFloat(s.slope) || !fitsFloat(s.intercept) || s.slope == 0.0) {
      return unusable(kCommand, s.path + ": RescaleSlope " + number(s.slope) + " or " +
                                    "RescaleIntercept " + number(s.intercept) +
                                    " is no factor a file set can hold");
    }
  }
  std::vector<std::int64_t> values;
  // Costs an extra decoding of the slices, up to the first that has a value above 32767. A single
  // such value sends the whole series through floats, as the set has one data type.
  if (throughFloats.empty() && first.pixelRep == 0 && first.bitsStored == 16) {
    // Unsigned: stored unchanged only when no value passes 32767, which only the pixels tell.
    for (const Slice& s : slices) {
      if (auto why = storedValues(s, values)) return unusable(kCommand, *why);
      if (std::any_of(values.begin(), values.end(), [](std::int64_t v) { return v > 32767; })) {
        throughFloats = "unsigned stored values above 32767";
        break;
      }
    }
  }

  const int unit = info.units == "BQML" ? 3 : 1;
  std::string why;
  // The new files are built apart from the final names, so a failure on the way does not leave a
  // half-written set under them.
  const auto staging = Staging::beside(names.image, why);
  if (!staging) return unusable(kCommand, why);
  const std::string staged = staging->stageAll({names.image, names.header, names.info});
  const int type = throughFloats.empty() ? KESTim_INT16_STORED : KESTim_FLOAT32;
  const auto& voxel = placement.voxelSizes;
  KEST_CONS* cons = KestConsigne(
      KEST_CONS_MODE, "w", KEST_CONS_TYPE, type, KEST_CONS_DIMX, placement.dims[0], KEST_CONS_DIMY,
      placement.dims[1], KEST_CONS_PLANE, placement.dims[2], KEST_CONS_FRAME, frames,
      KEST_CONS_VOXX, voxel[0], KEST_CONS_VOXY, voxel[1], KEST_CONS_VOXZ, voxel[2], KEST_CONS_VOXT,
      0.0, KEST_CONS_CALIB, unit, KEST_CONS_END);
  // The handle owns the open set. Both ways out below release it first, so that it is not closed a
  // second time.
  Handle kp(cons != nullptr ? KestOpen(staged.c_str(), cons) : nullptr);
  if (!kp) return unusable(kCommand, "cannot create the file set " + names.image);
  record(*kp->ana_db, placement.r.code, placement.r.origin);
  Written written;
  if (auto failed = writeSet(kp.get(), geometry, placement, info, type, written)) {
    abandon(kp.release());  // not completed: it goes with the staging directory
    return Interruptible::interrupted() ? interruptedStatus(kCommand) : unusable(kCommand, *failed);
  }
  // The set must be closed, and the close must succeed, before the commit: a set that could not be
  // completed is not put in place.
  if (KestClose(kp.release()) != 0) {
    return unusable(kCommand, "cannot complete the file set " + names.image);
  }

  // What the set cannot hold, and the BIDS-PET sidecar that can.
  std::vector<std::string> notKept;
  if (!info.tracer.empty()) notKept.emplace_back("tracer");
  if (!info.radionuclide.empty()) notKept.emplace_back("radionuclide");
  if (info.dose) notKept.emplace_back("injected dose");
  if (info.injection) notKept.emplace_back("injection time");
  std::vector<double> decay;
  for (const auto& frame : geometry.frames) {
    // Only frames whose first slice has a factor are counted, so the list can be shorter than the
    // number of frames.
    if (frame.front()->decayFactor) decay.push_back(*frame.front()->decayFactor);
  }
  if (!decay.empty()) notKept.push_back("decay factors of " + counted(decay.size(), "frame"));
  if (!info.decayCorrection.empty()) notKept.emplace_back("decay correction");
  notKept.emplace_back("patient and study data");

  if (!options.sidecar.empty()) {
    nlohmann::ordered_json bids;
    if (!info.manufacturer.empty()) bids["Manufacturer"] = info.manufacturer;
    if (!info.model.empty()) bids["ManufacturersModelName"] = info.model;
    if (unit == 3) bids["Units"] = "Bq/mL";
    if (!info.tracer.empty()) bids["TracerName"] = info.tracer;
    if (!info.radionuclide.empty()) bids["TracerRadionuclide"] = info.radionuclide;
    if (info.dose) {
      // From Bq to MBq: 370000000 becomes 370.
      bids["InjectedRadioactivity"] = *info.dose / 1e6;
      bids["InjectedRadioactivityUnits"] = "MBq";
    }
    // Time zero is the start of the first frame, so the scan starts at 0 and an injection one hour
    // earlier is written as -3600. Without an acquisition time none of these keys can be given.
    if (written.firstTime) {
      // The remainder is the time of day: 86410 gives 10, written as 00:00:10. fmod keeps the sign
      // of its first argument, hence the correction below. Fractions of a second are cut off in
      // the clock text.
      double day = std::fmod(*written.firstTime, 86400.0);
      if (day < 0) day += 86400.0;  // a date before 1970
      char clock[16];
      const auto seconds = static_cast<int>(day);  // 0 to 86399
      (void)std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                          seconds % 60);
      bids["TimeZero"] = clock;
      bids["ScanStart"] = 0;
      if (info.injection) bids["InjectionStart"] = *info.injection - *written.firstTime;
    }
    if (written.untimed.empty()) {
      bids["FrameTimesStart"] = written.starts;
      bids["FrameDuration"] = written.durations;
    }
    if (info.halfLife) bids["RadionuclideHalfLife"] = *info.halfLife;
    // Written only when every frame has one, because the list is matched to frames by index and a
    // gap would shift the rest.
    if (decay.size() == geometry.frames.size()) bids["DecayCorrectionFactor"] = decay;
    if (!info.decayCorrection.empty()) {
      bids["ImageDecayCorrected"] = info.decayCorrection != "NONE";
      // Correction to the start of the scan is time 0 by the choice of time zero above. Correction
      // to the administration needs both times known; otherwise only the fact of the correction is
      // written.
      if (info.decayCorrection == "START") bids["ImageDecayCorrectionTime"] = 0;
      if (info.decayCorrection == "ADMIN" && info.injection && written.firstTime) {
        bids["ImageDecayCorrectionTime"] = *info.injection - *written.firstTime;
      }
    }
    if (!info.recon.empty()) bids["ReconMethodName"] = info.recon;
    if (!info.kernel.empty()) bids["ReconFilterType"] = info.kernel;
    if (!info.attenuation.empty()) bids["AttenuationCorrection"] = info.attenuation;
    std::FILE* out = std::fopen(staging->stage(options.sidecar).c_str(), "wb");
    const std::string json = jsonText(bids) + "\n";
    const bool complete =
        out != nullptr && std::fwrite(json.data(), 1, json.size(), out) == json.size();
    // The file is closed even after a short write. The result of the close counts as well, since
    // buffered data may fail only then.
    if (out == nullptr || std::fclose(out) != 0 || !complete) {
      return unusable(kCommand, options.sidecar + ": cannot be written");
    }
  }
  // Every failure above returns before this step. From here on the outputs are in place and the
  // rest is only reporting.
  if (auto failed = staging->commit()) return unusable(kCommand, *failed);

  std::string summary = names.image + ": " + std::to_string(placement.dims[0]) + " x " +
                        std::to_string(placement.dims[1]) + " pixels, " +
                        counted(placement.dims[2], "plane") + ", " + counted(frames, "frame") +
                        " from " + counted(slices.size(), "file") + " of series " + chosen;
  if (!first.description.empty()) summary += " (" + first.description + ")";
  if (type == KESTim_INT16_STORED) {
    summary += ", stored values unchanged";
    // The pixels are exact either way. What can change is the factor they are multiplied by, and
    // the larger of the two relative changes is shown.
    if (written.worstFactor > 0 || written.worstOffset > 0) {
      summary +=
          ", slopes rounded to the six significant digits of the info file (largest "
          "relative change " +
          number(std::max(written.worstFactor, written.worstOffset)) + ")";
    }
  } else {
    summary += ", converted through floats (" + throughFloats + "), values quantised per plane";
  }
  summary += std::string(", orientation ") + axesName(placement.r.code);
  summary += std::string(", calibration ") + unitName(unit);
  // Any unit other than BQML is recorded as uncalibrated, so the original text is shown for the
  // user to judge.
  if (unit != 3)
    summary += " (Units " + (info.units.empty() ? std::string("absent") : info.units) + ")";
  if (!written.untimed.empty()) summary += ", no frame timing (" + written.untimed + ")";
  if (found.skipped > 0) summary += "; " + counted(found.skipped, "other file") + " skipped";
  if (found.enhanced > 0)
    summary += " (" + std::to_string(found.enhanced) + " of several images each, not read)";
  (void)std::printf("%s\n", summary.c_str());
  // Printed on every run, since patient and study data are always on the list.
  std::string kept = "not kept in the file set:";
  for (std::size_t i = 0; i < notKept.size(); ++i) kept += (i == 0 ? " " : ", ") + notKept[i];
  kept += options.sidecar.empty() ? " (--sidecar OUT.json writes the BIDS-PET keys)"
                                  : " (BIDS-PET keys in " + options.sidecar + ")";
  (void)std::printf("%s\n", kept.c_str());
  // Goes to the standard error and does not change the exit status, as the set is still written.
  if (!placement.warning.empty()) {
    (void)std::fprintf(stderr, "kestio %s: %s: %s\n", kCommand, inputs.c_str(),
                       placement.warning.c_str());
  }
  // A full disk or a closed pipe may show only when the buffer is flushed. The file set is already
  // in place by then, though the status reports a failure.
  return std::fflush(stdout) == 0 ? kFine : unusable(kCommand, "cannot write the standard output");
}

}  // namespace kestio
