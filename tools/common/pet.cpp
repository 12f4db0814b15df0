// PET quantities in float64, on plain numbers and arrays: no file is read here.
#include "pet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace kestio::pet {
namespace {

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

double RegionSums::mean() const {
  return count > 0 ? shift + sum / static_cast<double>(count) : NAN;
}

double RegionSums::sd() const {
  if (count <= 0) return NAN;
  const auto n = static_cast<double>(count);
  const double centred = sum / n;
  return std::sqrt(std::max(0.0, squares / n - centred * centred));
}

void addToRegions(const float* values, const std::uint32_t* region, std::size_t count,
                  RegionSums* sums) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t r = region[i];
    if (r == 0) continue;
    RegionSums& s = sums[r];
    const float v = values[i];
    if (s.count == 0) s.shift = v;
    const double d = double{v} - s.shift;
    s.sum += d;
    s.squares += d * d;
    s.low = std::min(s.low, v);
    s.high = std::max(s.high, v);
    ++s.count;
  }
}

std::vector<double> durationWeights(const std::vector<Frame>& frames) {
  double total = 0;
  for (const Frame& f : frames) total += f.duration;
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
    if (frames[i].start == end) continue;
    const int f = firstIndex + static_cast<int>(i);
    gaps.push_back("frame " + std::to_string(f - 1) + " ends at " + secondsText(end) + ", frame " +
                   std::to_string(f) + " starts at " + secondsText(frames[i].start));
  }
  return gaps;
}

double decayConstant(double halfLife) { return std::numbers::ln2 / halfLife; }

double decayFactor(double lambda, double start, double duration, double reference) {
  const double x = lambda * duration;
  // x / (1 - exp(-x)), without the cancellation of a short frame: -expm1(-x) is 1 - exp(-x).
  const double integrated = x == 0 ? 1.0 : x / -std::expm1(-x);
  return std::exp(lambda * (start - reference)) * integrated;
}

std::variant<DecayState, std::string> stateOf(const DecayRecord& record, double firstStart) {
  std::optional<bool> corrected = record.corrected;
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
  if (from.corrected && recorded && recorded->size() == frames.size()) current = *recorded;
  const std::vector<double> wanted = stateFactors(frames, lambda, to);
  std::vector<double> out;
  out.reserve(frames.size());
  for (std::size_t f = 0; f < frames.size(); ++f) out.push_back(wanted[f] / current[f]);
  return out;
}

double decayedDose(double dose, double lambda, double injection, double reference) {
  if (reference == injection) return dose;  // no half-life needed
  return dose * std::exp(-lambda * (reference - injection));
}

double suvFactor(double becquerelPerMl, double weightKg, double doseBq, double lambda,
                 double injection, const DecayState& state, const Frame& frame) {
  const double grams = weightKg * 1000.0;
  if (state.corrected) {
    return becquerelPerMl * grams / decayedDose(doseBq, lambda, injection, state.reference);
  }
  return becquerelPerMl * grams / doseBq *
         decayFactor(lambda, frame.start, frame.duration, injection);
}

}  // namespace kestio::pet
