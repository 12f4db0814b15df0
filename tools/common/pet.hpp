// PET quantities on calibrated values, in float64: region curves, frame averages, decay
// correction and SUV. The tool and the Python package compute them here, and nowhere else.
//
// Times are seconds on one clock: that of the frame times, which the sidecar's times
// (InjectionStart, ScanStart, ImageDecayCorrectionTime) share, all from its TimeZero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestio::pet {

struct Frame {
  double start = 0, duration = 0;  // s
};

// ---------------------------------------------------------------------------------------------
// Region statistics, from the stored 16-bit values: summed as integers, exactly and in any
// order, each plane's sums then taken to calibrated values by its factor and offset.

// A run of neighbouring voxels of one plane in one region (never region 0, which is none).
struct RegionRun {
  std::uint32_t start = 0, length = 0, region = 0;
};
// The runs of a plane's regions (region[i] for voxel i, 0 for none).
std::vector<RegionRun> runsOf(const std::uint32_t* region, std::size_t count);

// One plane's stored values within one region.
struct StoredSums {
  std::int64_t count = 0, sum = 0, squares = 0;
  int low = 32767, high = -32768;
};
// Adds each run of `stored` to sums[run.region]: with AVX2 where the processor has it, unless
// the portable loop is asked for; the sums are the same.
enum class Loop { Fastest, Portable };
void addRuns(const std::int16_t* stored, const std::vector<RegionRun>& runs, StoredSums* sums,
             Loop loop = Loop::Fastest);

// A region's calibrated values over planes.
struct RegionSums {
  std::int64_t count = 0;
  double mean = 0;
  double squares = 0;  // of the deviations from the mean
  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();
  // Adds a plane whose value is offset + factor × stored, its smallest and largest stored
  // values being `lowValue` and `highValue` once calibrated (as the library reads them).
  void add(const StoredSums& plane, double factor, double offset, float lowValue, float highValue);
  double sd() const;  // over the count, as numpy's std (ddof 0); NaN for no voxel
  double meanOrNan() const;
};

// A plane's runs of voxels of one region, and the regions it holds (in increasing order): the
// same for every frame.
struct PlaneRuns {
  std::vector<RegionRun> runs;
  std::vector<std::uint32_t> regions;
};
PlaneRuns planeRunsOf(const std::uint32_t* region, std::size_t count);

// Adds one plane's stored values to the sums of each region it holds (sums[r] for region r):
// exact integer sums, then taken to calibrated values by the plane's factor and offset, its
// smallest and largest values calibrated as the library reads them (offset + factor × stored
// in double, rounded to float). `scratch` has one entry per region too, and is left zeroed.
void addPlane(const std::int16_t* stored, const PlaneRuns& plane, float factor, float offset,
              std::vector<StoredSums>& scratch, std::vector<RegionSums>& sums);

// ---------------------------------------------------------------------------------------------
// Frame averages.

// Each frame's weight in the duration-weighted mean of `frames`: its share of their total
// duration. Empty when the total is not positive.
std::vector<double> durationWeights(const std::vector<Frame>& frames);

// Adds weight × values[i] to sum[i] for each of the `count` values, in float64: called frame by
// frame, in order, it gives the duration-weighted mean of each voxel.
void addWeighted(const float* values, std::size_t count, double weight, double* sum);

// The gaps between consecutive frames, as "frame 3 ends at 60 s, frame 4 starts at 70 s".
std::vector<std::string> gapsBetween(const std::vector<Frame>& frames, int firstIndex);

// ---------------------------------------------------------------------------------------------
// A change of scale by frame (a decay correction, SUV): the stored values stay, each plane's
// factor and offset are multiplied by the frame's factor, so nothing is lost beyond the
// floats of the scale.

struct PlaneScale {
  float factor = 1, offset = 0;
};
// The plane's scale multiplied by `by`; nothing where it goes beyond a float.
std::optional<PlaneScale> rescaled(float factor, float offset, double by);

// ---------------------------------------------------------------------------------------------
// Decay.

double decayConstant(double halfLife);  // lambda, per second, of a half-life in seconds

// The factor that takes a frame's mean activity as measured over [start, start + duration) to
// the activity at `reference`: exp(lambda (start - reference)) lambda duration /
// (1 - exp(-lambda duration)); the second part is 1 for a frame of no duration.
double decayFactor(double lambda, double start, double duration, double reference);

// What a sidecar says of the decay correction; each field only where it is given.
struct DecayRecord {
  std::optional<bool> corrected;               // ImageDecayCorrected
  std::optional<double> correctionTime;        // ImageDecayCorrectionTime, s
  std::optional<std::string> method;           // DecayCorrection: START, ADMIN or NONE
  std::optional<double> injectionStart;        // InjectionStart, s
  std::optional<double> scanStart;             // ScanStart, s
  std::optional<std::vector<double>> factors;  // DecayFactor (DecayCorrectionFactor), per frame
};

// The image's decay correction: none, or to the activity at `reference` (s).
struct DecayState {
  bool corrected = false;
  double reference = 0;
};

// The state the record states, or the name of the key that is missing (with why it is needed).
// `scanStart` stands for ScanStart when the record has none: the first frame's start.
std::variant<DecayState, std::string> stateOf(const DecayRecord& record, double firstStart);

// The state asked for by --to: injection, scan-start, none or a number of seconds; or why
// that cannot be (a missing key, a word that is none of these).
std::variant<DecayState, std::string> targetOf(const std::string& to, const DecayRecord& record,
                                               double firstStart);

// For each frame, the factor that takes its values from state `from` to state `to`: the
// frame-integrated factors, `recorded` (the scanner's, when given for every frame) standing
// for those of `from`.
std::vector<double> redecayFactors(const std::vector<Frame>& frames, double lambda,
                                   const DecayState& from, const DecayState& to,
                                   const std::optional<std::vector<double>>& recorded);

// Each frame's factor in state `state` (1 for an image not corrected), for the sidecar.
std::vector<double> stateFactors(const std::vector<Frame>& frames, double lambda,
                                 const DecayState& state);

// ---------------------------------------------------------------------------------------------
// SUV.

// The dose `dose` given at `injection` as it is at `reference`, decayed (or grown back for a
// reference before the injection).
double decayedDose(double dose, double lambda, double injection, double reference);

// The factor that takes each value of frame `frame` (in a unit of `becquerelPerMl` Bq/mL) to
// body-weight SUV (g/mL): weight / dose, the dose decayed to the image's decay-correction
// reference; for an image not decay-corrected, the frame's values are first taken to the
// injection time with the frame-integrated factor, for the whole dose.
double suvFactor(double becquerelPerMl, double weightKg, double doseBq, double lambda,
                 double injection, const DecayState& state, const Frame& frame);

}  // namespace kestio::pet
