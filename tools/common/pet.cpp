// PET quantities in float64, on plain numbers and arrays: no file is read here.
#include "pet.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#if defined(__x86_64__)
#  include <immintrin.h>
#endif
#include <numbers>

namespace kestio::pet {
namespace {

// The two products taken in RegionSums::add are subtracted in this type, because either can pass
// the 2^63 limit of a 64-bit integer. `__extension__` keeps a pedantic build from warning about
// the non-standard type.
__extension__ using Wide = __int128;  // for sums of up to 2^90

// Up to ten significant digits without trailing zeros, so 60 gives "60 s" and 0.5 gives "0.5 s".
std::string secondsText(double seconds) {
  char text[40];
  (void)std::snprintf(text, sizeof text, "%.10g s", seconds);
  return text;
}

// The reference of a correction to the scan's start: ScanStart, else the first frame's start.
double scanStartOf(const DecayRecord& record, double firstStart) {
  return record.scanStart.value_or(firstStart);
}

}  // namespace

// A region may come back in several runs: {0, 2, 2, 0, 2} gives (start 1, length 2, region 2) and
// (start 4, length 1, region 2). Positions are kept in 32 bits, so `count` must fit in them.
std::vector<RegionRun> runsOf(const std::uint32_t* region, std::size_t count) {
  std::vector<RegionRun> runs;
  for (std::size_t i = 0; i < count;) {
    std::size_t end = i + 1;
    while (end < count && region[end] == region[i]) ++end;
    // Background runs are measured like the others but not kept, so later loops never visit voxels
    // of region 0.
    if (region[i] != 0) {
      runs.push_back(
          {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i), region[i]});
    }
    i = end;
  }
  return runs;
}

namespace {

// Integer sums, exact in any order: the compiler may vectorise them as widely as the target lets
// it, and every copy gives the same sums.
[[gnu::always_inline]] inline void addRunsLoop(const std::int16_t* stored,
                                               const std::vector<RegionRun>& runs,
                                               StoredSums* sums) {
  for (const RegionRun& run : runs) {
    const std::int16_t* v = stored + run.start;
    std::int64_t sum = 0, squares = 0;
    // The limits start the wrong way round, at the far ends of int16, so the first value of the
    // run replaces both.
    int low = 32767, high = -32768;
    for (std::uint32_t i = 0; i < run.length; ++i) {
      const int x = v[i];
      sum += x;
      const int square = x * x;  // at most 2^30
      squares += square;
      low = std::min(low, x);
      high = std::max(high, x);
    }
    // Adds to what is already there, so the caller decides when a sum starts afresh. `sums` needs
    // an entry for the highest region number in `runs`.
    StoredSums& s = sums[run.region];
    s.count += run.length;
    s.sum += sum;
    s.squares += squares;
    s.low = std::min(s.low, low);
    s.high = std::max(s.high, high);
  }
}

void addRunsPortable(const std::int16_t* stored, const std::vector<RegionRun>& runs,
                     StoredSums* sums) {
  addRunsLoop(stored, runs, sums);
}

#if defined(__x86_64__)
// A run's sums sixteen values at a time. Pairs are summed by multiply-add (a pair of squares is
// at most 2^31, exact taken unsigned) and widened to 64 bits at once: no lane overflows however
// long the run, and integer sums are the same in any order.
struct Avx2Sums {
  __m256i sum, squares;  // 4 x int64 each
  __m256i low, high;     // 16 x int16
};

// Each lane of `keep` is all ones (counted) or all zeros (left out). A lane left out becomes 0 for
// the sums, which adds nothing.
[[gnu::target("avx2")]] inline void addBlock(__m256i v, __m256i keep, Avx2Sums& a) {
  const __m256i x = _mm256_and_si256(v, keep);
  const __m256i pairs = _mm256_madd_epi16(x, _mm256_set1_epi16(1));
  // Two values of -32768 give 2^31, which sets the sign bit of the 32-bit lane. That is why the
  // squares are widened below with the unsigned cvtepu32, and the plain pair sums with the signed
  // cvtepi32.
  const __m256i squares = _mm256_madd_epi16(x, x);
  a.sum = _mm256_add_epi64(
      a.sum, _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(pairs)),
                              _mm256_cvtepi32_epi64(_mm256_extracti128_si256(pairs, 1))));
  a.squares = _mm256_add_epi64(
      a.squares, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(squares)),
                                  _mm256_cvtepu32_epi64(_mm256_extracti128_si256(squares, 1))));
  // A zero would be wrong here: among values of 5 to 9 it would become the smallest. Lanes left
  // out take the neutral extreme instead, 32767 for the minimum and -32768 for the maximum.
  a.low = _mm256_min_epi16(a.low, _mm256_blendv_epi8(_mm256_set1_epi16(32767), v, keep));
  a.high = _mm256_max_epi16(a.high, _mm256_blendv_epi8(_mm256_set1_epi16(-32768), v, keep));
}

// A region's vector sums between its runs, in memory of no particular alignment.
struct HeldSums {
  std::int64_t sum[4], squares[4];
  std::int16_t low[16], high[16];
};

[[gnu::target("avx2")]] inline Avx2Sums loaded(const HeldSums& h) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h.sum)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h.squares)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h.low)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h.high))};
}

[[gnu::target("avx2")]] inline void hold(const Avx2Sums& a, HeldSums& h) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h.sum), a.sum);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h.squares), a.squares);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h.low), a.low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h.high), a.high);
}

// The four 64-bit lanes' sum; the smallest and largest of sixteen signed lanes, through the
// unsigned minimum of eight (x ^ 0x8000 orders them as unsigned, x ^ 0x7FFF reverses that).
[[gnu::target("avx2")]] inline std::int64_t sumOf(__m256i v) {
  const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(two) + _mm_extract_epi64(two, 1);
}
// `flip` picks the search: 0x8000 finds the smallest, 0x7FFF the largest, whose halves are
// therefore folded with max. For lanes 5 and -3, 0x7FFF maps them to 0x7FFA and 0x8002; the
// unsigned minimum is 0x7FFA, which maps back to 5.
[[gnu::target("avx2")]] inline int smallestOf(__m256i v, short flip) {
  const __m128i eight =
      flip == 0x7FFF ? _mm_max_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1))
                     : _mm_min_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i mapped = _mm_xor_si128(eight, _mm_set1_epi16(flip));
  // The same xor undoes the mapping. The cast keeps the low 16 bits, since `flip` is sign-extended
  // to int when it is 0x8000.
  return static_cast<std::int16_t>(_mm_extract_epi16(_mm_minpos_epu16(mapped), 0) ^ flip);
}

// Each region's sums stay in vector form over the plane's runs, reduced once at its end: a
// run of a dozen values costs a block or two, not a reduction of its own.
[[gnu::target("avx2")]] void addRunsAvx2(const std::int16_t* stored,
                                         const std::vector<RegionRun>& runs, StoredSums* sums) {
  const __m256i all = _mm256_set1_epi16(-1);
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // The tables below are indexed by region number, so their size follows the highest number in the
  // plane, not how many regions it holds.
  std::uint32_t top = 0;
  for (const RegionRun& run : runs) top = std::max(top, run.region);
  std::vector<HeldSums> held(std::size_t{top} + 1);
  // New HeldSums are all zero, and a zero is no neutral start for low and high. This flag makes a
  // region's first run start from the extremes instead of loading those zeros.
  std::vector<char> seen(std::size_t{top} + 1, 0);
  std::vector<std::uint32_t> touched;
  for (const RegionRun& run : runs) {
    HeldSums& h = held[run.region];
    Avx2Sums a{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_set1_epi16(32767),
               _mm256_set1_epi16(-32768)};
    if (seen[run.region] == 0) {
      seen[run.region] = 1;
      touched.push_back(run.region);
    } else {
      a = loaded(h);
    }
    const std::int16_t* v = stored + run.start;
    std::uint32_t i = 0;
    for (; i + 16 <= run.length; i += 16) {
      addBlock(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), all, a);
    }
    StoredSums& s = sums[run.region];
    s.count += run.length;
    const std::uint32_t rest = run.length - i;
    // The tail is read as the sixteen values ending at the run's end, which needs sixteen values
    // of the plane up to there. For start 10 and length 20, one block takes voxels 10 to 25 and
    // leaves rest = 4; the second read covers 14 to 29, and lanes above 11 keep just 26 to 29.
    if (rest > 0 && run.start + run.length >= 16) {
      // The sixteen values that end the run, those already summed left out: no read outside it.
      const __m256i keep =
          _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(static_cast<short>(15 - rest)));
      addBlock(_mm256_loadu_si256(
                   reinterpret_cast<const __m256i*>(v + (std::ptrdiff_t{run.length} - 16))),
               keep, a);
    }
    // Stored even when no block was added, so that a region seen first through a short run holds
    // neutral values and the reduction at the end changes nothing for it.
    hold(a, h);
    if (rest == 0 || run.start + run.length >= 16) continue;
    // Such a run ends before voxel 16, so it had no full block either: `i` is still 0, and its
    // values go straight to the region's sums.
    for (; i < run.length; ++i) {  // a short run at the start of the plane
      const int x = v[i];
      const int square = x * x;  // at most 2^30
      s.sum += x;
      s.squares += square;
      s.low = std::min(s.low, x);
      s.high = std::max(s.high, x);
    }
  }
  for (const std::uint32_t r : touched) {
    const Avx2Sums a = loaded(held[r]);
    StoredSums& s = sums[r];
    s.sum += sumOf(a.sum);
    s.squares += sumOf(a.squares);
    s.low = std::min(s.low, smallestOf(a.low, static_cast<short>(0x8000)));
    s.high = std::max(s.high, smallestOf(a.high, 0x7FFF));
  }
}

// The processor is asked once, on the first call; the language makes that initialisation of a
// static safe between threads.
bool haveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

}  // namespace

void addRuns(const std::int16_t* stored, const std::vector<RegionRun>& runs, StoredSums* sums,
             Loop loop) {
#if defined(__x86_64__)
  // The choice is made at run time, as only the functions marked with the avx2 target hold such
  // instructions and the rest runs on any x86-64 processor.
  if (loop == Loop::Fastest && haveAvx2()) {
    addRunsAvx2(stored, runs, sums);
    return;
  }
#endif
  (void)loop;
  addRunsPortable(stored, runs, sums);
}

PlaneRuns planeRunsOf(const std::uint32_t* region, std::size_t count) {
  PlaneRuns out;
  out.runs = runsOf(region, count);
  for (const auto& run : out.runs) out.regions.push_back(run.region);
  // std::unique drops only neighbouring duplicates, hence the sort first: runs of regions 2, 5, 2
  // give 2, 5. A repeated region would be visited twice in addPlane.
  std::sort(out.regions.begin(), out.regions.end());
  out.regions.erase(std::unique(out.regions.begin(), out.regions.end()), out.regions.end());
  return out;
}

// `scratch` must come in with its default values, since addRuns adds to it. Both vectors need an
// entry for the plane's highest region number, which is not checked here.
void addPlane(const std::int16_t* stored, const PlaneRuns& plane, float factor, float offset,
              std::vector<StoredSums>& scratch, std::vector<RegionSums>& sums) {
  if (plane.runs.empty()) return;
  addRuns(stored, plane.runs, scratch.data());
  const double c = factor, o = offset;
  const auto real = [&](int s) { return static_cast<float>(o + c * s); };
  for (const std::uint32_t r : plane.regions) {
    StoredSums& s = scratch[r];
    sums[r].add(s, c, o, real(s.low), real(s.high));
    // Back to the defaults, low and high at their extremes included, ready for the next plane.
    // Resetting this plane's regions is enough, as addRuns touched no others.
    s = {};
  }
}

void RegionSums::add(const StoredSums& plane, double factor, double offset, float lowValue,
                     float highValue) {
  // Without voxels the division by n below would be 0 / 0, and the NaN would stay in the mean for
  // good.
  if (plane.count <= 0) return;
  const auto n = static_cast<double>(plane.count);
  // n × the sum of squared deviations of the stored values, exactly: at most 2^30 values of
  // at most 2^30 each squared.
  const Wide spread =
      static_cast<Wide>(plane.squares) * plane.count - static_cast<Wide>(plane.sum) * plane.sum;
  // For stored values 1 and 3 with factor 2 and offset 1 (calibrated 3 and 7): sum 4, squares 10,
  // spread 10 × 2 - 4 × 4 = 4. The mean is 1 + 2 × 2 = 5 and the squared deviations 4 × 4 / 2 = 8,
  // as (3 - 5)² + (7 - 5)² gives.
  const double planeMean = offset + factor * (static_cast<double>(plane.sum) / n);
  const double planeSquares = factor * factor * (static_cast<double>(spread) / n);
  // The two parts together (Chan, Golub and LeVeque).
  const auto total = static_cast<double>(count + plane.count);
  // Taken before the mean moves, and `count` is still the old one until after the squares are
  // updated. For the first plane that count is 0, so the cross term vanishes and the mean becomes
  // the plane's own.
  const double delta = planeMean - mean;
  mean += delta * n / total;
  squares += planeSquares + delta * delta * static_cast<double>(count) * n / total;
  count += plane.count;
  // A negative factor turns the order round, making the smallest stored value the largest
  // calibrated one, so both values are offered to both limits.
  low = std::min({low, lowValue, highValue});
  high = std::max({high, lowValue, highValue});
}

double RegionSums::meanOrNan() const { return count > 0 ? mean : NAN; }

double RegionSums::sd() const {
  // `squares` stays an undivided sum until here, which is what lets add() merge further planes.
  return count > 0 ? std::sqrt(std::max(0.0, squares / static_cast<double>(count))) : NAN;
}

std::vector<double> durationWeights(const std::vector<Frame>& frames) {
  double total = 0;
  for (const Frame& f : frames) total += f.duration;
  // Written as a negation so that a NaN total also gives no weights. Frames of 10 s and 30 s get
  // 0.25 and 0.75.
  if (!(total > 0)) return {};
  std::vector<double> weights;
  weights.reserve(frames.size());
  for (const Frame& f : frames) weights.push_back(f.duration / total);
  return weights;
}

std::vector<std::string> gapsBetween(const std::vector<Frame>& frames, int firstIndex) {
  std::vector<std::string> gaps;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const double end = frames[i - 1].start + frames[i - 1].duration;
    // The comparison is exact and goes both ways, so a frame that starts before the previous one
    // ends is listed too.
    if (frames[i].start == end) continue;
    const int f = firstIndex + static_cast<int>(i);
    gaps.push_back("frame " + std::to_string(f - 1) + " ends at " + secondsText(end) + ", frame " +
                   std::to_string(f) + " starts at " + secondsText(frames[i].start));
  }
  return gaps;
}

double decayConstant(double halfLife) { return std::numbers::ln2 / halfLife; }

// A frame one half-life long has x = 0.693 and 1 - exp(-x) = 0.5, so the second part is 1.386. If
// it also starts one half-life after the reference, the first part is 2 and the factor 2.77.
double decayFactor(double lambda, double start, double duration, double reference) {
  const double x = lambda * duration;
  // x / (1 - exp(-x)), without the cancellation of a short frame: -expm1(-x) is 1 - exp(-x).
  const double integrated = x == 0 ? 1.0 : x / -std::expm1(-x);
  return std::exp(lambda * (start - reference)) * integrated;
}

// The most direct statement wins: the corrected flag before the method, and an explicit correction
// time before the one the method implies.
std::variant<DecayState, std::string> stateOf(const DecayRecord& record, double firstStart) {
  std::optional<bool> corrected = record.corrected;
  // Any method but NONE counts as corrected; one that is neither START nor ADMIN then needs an
  // explicit time, or ends at the last message.
  if (!corrected && record.method) corrected = *record.method != "NONE";
  if (!corrected) {
    return std::string(
        "ImageDecayCorrected (or DecayCorrection) is missing: whether the image "
        "is decay-corrected is not known");
  }
  if (!*corrected) return DecayState{};
  if (record.correctionTime) return DecayState{true, *record.correctionTime};
  if (record.method == "START") return DecayState{true, scanStartOf(record, firstStart)};
  if (record.method == "ADMIN") {
    if (!record.injectionStart) {
      return std::string(
          "InjectionStart is missing: the image is decay-corrected to the "
          "injection (DecayCorrection ADMIN)");
    }
    return DecayState{true, *record.injectionStart};
  }
  return std::string(
      "ImageDecayCorrectionTime is missing: the time the image is "
      "decay-corrected to is not known");
}

std::variant<DecayState, std::string> targetOf(const std::string& to, const DecayRecord& record,
                                               double firstStart) {
  if (to == "none") return DecayState{};
  if (to == "scan-start") return DecayState{true, scanStartOf(record, firstStart)};
  if (to == "injection") {
    if (!record.injectionStart) {
      return std::string("InjectionStart is missing: the injection's time is not known");
    }
    return DecayState{true, *record.injectionStart};
  }
  // A number of seconds, in no locale's form.
  double seconds = 0;
  const char* end = to.data() + to.size();
  const auto parsed = std::from_chars(to.data(), end, seconds);
  // The whole text must be used up, so "60s" is refused. from_chars also accepts "inf" and "nan",
  // which the last test turns away.
  if (to.empty() || parsed.ec != std::errc{} || parsed.ptr != end || !std::isfinite(seconds)) {
    return "--to takes injection, scan-start, none or a number of seconds, not '" + to + "'";
  }
  return DecayState{true, seconds};
}

std::vector<double> stateFactors(const std::vector<Frame>& frames, double lambda,
                                 const DecayState& state) {
  std::vector<double> out;
  out.reserve(frames.size());
  for (const Frame& f : frames) {
    out.push_back(state.corrected ? decayFactor(lambda, f.start, f.duration, state.reference)
                                  : 1.0);
  }
  return out;
}

std::vector<double> redecayFactors(const std::vector<Frame>& frames, double lambda,
                                   const DecayState& from, const DecayState& to,
                                   const std::optional<std::vector<double>>& recorded) {
  std::vector<double> current = stateFactors(frames, lambda, from);
  // The recorded factors count only for an image that is corrected, and only with one for each
  // frame; otherwise the computed ones stay.
  if (from.corrected && recorded && recorded->size() == frames.size()) current = *recorded;
  const std::vector<double> wanted = stateFactors(frames, lambda, to);
  std::vector<double> out;
  out.reserve(frames.size());
  // Undoes the old correction and applies the new one in a single step: from a factor of 1.25 to
  // no correction gives 1 / 1.25 = 0.8.
  for (std::size_t f = 0; f < frames.size(); ++f) out.push_back(wanted[f] / current[f]);
  return out;
}

double decayedDose(double dose, double lambda, double injection, double reference) {
  // Returns before `lambda` is used, so its value does not matter here.
  if (reference == injection) return dose;  // no half-life needed
  return dose * std::exp(-lambda * (reference - injection));
}

double suvFactor(double becquerelPerMl, double weightKg, double doseBq, double lambda,
                 double injection, const DecayState& state, const Frame& frame) {
  const double grams = weightKg * 1000.0;
  if (state.corrected) {
    // With values in kBq/mL (1000), 70 kg and 350 MBq left at the reference, the factor is 1000 ×
    // 70000 / 3.5e8 = 0.2.
    return becquerelPerMl * grams / decayedDose(doseBq, lambda, injection, state.reference);
  }
  // Moving the activity back to the injection gives the same ratio as correcting both image and
  // dose to any other common time, as the exponentials cancel.
  return becquerelPerMl * grams / doseBq *
         decayFactor(lambda, frame.start, frame.duration, injection);
}

// Nothing is cleared here: `sum` must start at zero before the first frame.
void addWeighted(const float* values, std::size_t count, double weight, double* sum) {
  for (std::size_t i = 0; i < count; ++i) sum[i] += weight * values[i];
}

std::optional<PlaneScale> rescaled(float factor, float offset, double by) {
  const double f = factor * by, o = offset * by;
  // Negated so that a NaN, for which every comparison is false, is refused along with overflow.
  if (!(std::fabs(f) <= FLT_MAX && std::fabs(o) <= FLT_MAX)) return std::nullopt;
  return PlaneScale{static_cast<float>(f), static_cast<float>(o)};
}

}  // namespace kestio::pet
