// from-dicom: what a series says of its study (tracer, dose, injection, decay correction,
// reconstruction) and of its clock, for the set's timing and its BIDS-PET sidecar. Nothing that
// identifies the patient or the institution is read: no name, ID, birth date or institution.
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "dicom.hpp"
#include "sidecar.hpp"

namespace kestio::dicom {
namespace {

// The radionuclide as BIDS names it ("F18") from a code meaning such as "^18^Fluorine".
std::string radionuclideName(const std::string& meaning) {
  static const std::map<std::string, std::string> kSymbols = {
      {"fluorine", "F"},   {"carbon", "C"},    {"oxygen", "O"},  {"nitrogen", "N"},
      {"gallium", "Ga"},   {"rubidium", "Rb"}, {"copper", "Cu"}, {"zirconium", "Zr"},
      {"iodine", "I"},     {"bromine", "Br"},  {"yttrium", "Y"}, {"scandium", "Sc"},
      {"technetium", "Tc"}};
  if (meaning.size() > 2 && meaning[0] == '^') {
    const auto close = meaning.find('^', 1);
    if (close != std::string::npos) {
      std::string name = meaning.substr(close + 1);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      const auto symbol = kSymbols.find(name);
      if (symbol != kSymbols.end()) return symbol->second + meaning.substr(1, close - 1);
    }
  }
  return meaning;
}

// The injection's date and time as the series gives them, put on the clock by resolveClock.
struct Injection {
  std::string dateTime, time;
};

Injection readRadiopharmaceutical(DcmItem& radio, SeriesInfo& info) {
  info.halfLife = real(radio, DCM_RadionuclideHalfLife);
  info.dose = real(radio, DCM_RadionuclideTotalDose);
  info.tracer = text(radio, DCM_Radiopharmaceutical);
  DcmItem* code = nullptr;
  if (radio.findAndGetSequenceItem(DCM_RadionuclideCodeSequence, code, 0).good() &&
      code != nullptr) {
    info.radionuclide = radionuclideName(text(*code, DCM_CodeMeaning));
  }
  return {text(radio, DCM_RadiopharmaceuticalStartDateTime),
          text(radio, DCM_RadiopharmaceuticalStartTime)};
}

constexpr double kDay = 86400.0;
constexpr double kHalfDay = kDay / 2;

// Seconds of a DICOM date-time (YYYYMMDDHHMMSS.FFFFFF&ZZXX), its offset from UTC dropped as for
// every clock of the series.
std::optional<double> dateTimeSeconds(const std::string& dateTime) {
  if (dateTime.size() < 8) return std::nullopt;
  std::string time = dateTime.substr(8);
  time.resize(std::min(time.size(), time.find_first_of("+-")));
  return secondsOf(dateTime.substr(0, 8), time.empty() ? "000000" : time);
}

// A time of day on the day of `reference`, a day later or earlier where it lies more than 12 h
// from it: the clock went past midnight in between.
double nearReference(double timeOfDay, double reference, bool& wrapped) {
  double t = std::floor(reference / kDay) * kDay + std::fmod(timeOfDay, kDay);
  if (t < reference - kHalfDay) {
    t += kDay;
    wrapped = true;
  } else if (t > reference + kHalfDay) {
    t -= kDay;
    wrapped = true;
  }
  return t;
}

// An acquisition start: its date-time, its date and time, or its time of day near the series'
// reference (the date and time of an undated reference are times of day too).
std::optional<double> startOf(const Stamp& stamp, const std::optional<double>& reference,
                              bool dated, bool& wrapped) {
  auto t = dateTimeSeconds(stamp.dateTime);
  if (!t) t = secondsOf(stamp.date, stamp.time);
  if (!t || !reference || (dated && (!stamp.dateTime.empty() || !stamp.date.empty()))) return t;
  return nearReference(*t, *reference, wrapped);
}

// The series' reference time, SeriesDate (or StudyDate) and SeriesTime, and whether it has a
// date.
std::optional<double> referenceOf(DcmItem& ds, bool& dated) {
  std::string date = text(ds, DCM_SeriesDate);
  if (date.empty()) date = text(ds, DCM_StudyDate);
  dated = !date.empty();
  return secondsOf(date, text(ds, DCM_SeriesTime));
}

// The zero of the set's clock: the series' reference, or the first acquisition where there is
// none or it comes later (then said in the summary).
void setZero(const std::vector<Slice>& slices, SeriesInfo& info) {
  std::optional<double> first;
  for (const Slice& s : slices) {
    if (s.time && (!first || *s.time < *first)) first = s.time;
  }
  info.zero = info.reference.value_or(first.value_or(0.0));
  info.clocked = info.reference.has_value() || first.has_value();
  if (!info.reference && first) {
    info.clockNote = "frames timed from the first acquisition (no SeriesTime)";
  } else if (info.reference && first && *first < *info.reference - 5e-4) {
    info.zero = *first;
    info.clockNote = "frames timed from the first acquisition, " +
                     number(*info.reference - *first) + " s before SeriesTime";
  }
}

// TimeZero: the time of day of the set's clock at its zero, fractions of a second kept.
std::string clockText(double seconds) {
  auto micro = static_cast<long long>(std::llround(std::fmod(seconds, kDay) * 1e6));
  if (micro < 0) micro += static_cast<long long>(kDay * 1e6);  // a date before 1970
  const long long whole = micro / 1000000 % 86400;
  char clock[32];
  (void)std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld.%06lld", whole / 3600,
                      whole / 60 % 60, whole % 60, micro % 1000000);
  std::string out(clock);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// A whole number at `at` in `text`, and where it ends.
std::optional<int> wholeAt(std::string_view text, std::size_t& at) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (error != std::errc() || value < 0) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

// Iterations and subsets as the reconstruction method states them ("OSEM 3i21s").
void reconParameters(std::string_view method, PetStudy& study) {
  for (std::size_t i = 0; i < method.size(); ++i) {
    if (i > 0 && std::isdigit(static_cast<unsigned char>(method[i - 1])) != 0) continue;
    std::size_t at = i;
    const auto iterations = wholeAt(method, at);
    if (!iterations || at >= method.size() || method[at] != 'i') continue;
    ++at;
    const auto subsets = wholeAt(method, at);
    if (!subsets || at >= method.size() || method[at] != 's') continue;
    study.iterations = iterations;
    study.subsets = subsets;
    return;
  }
}

// The post-reconstruction filter as ConvolutionKernel names it, its FWHM in mm where a number
// ends the name ("XYZGAUSSIAN4.00", "XYZ Gauss 5.0"); a name without one is kept whole.
void reconFilter(const std::string& kernel, PetStudy& study) {
  study.reconFilter = kernel;
  const auto digits = kernel.find_last_not_of("0123456789.");
  if (digits == std::string::npos || digits + 1 == kernel.size()) return;
  double size = 0;
  const char* first = kernel.data() + digits + 1;
  const char* last = kernel.data() + kernel.size();
  const auto [end, error] = std::from_chars(first, last, size);
  const auto name = kernel.find_last_not_of(' ', digits);
  if (name == std::string::npos || error != std::errc() || end != last || !std::isfinite(size)) {
    return;
  }
  study.reconFilter = kernel.substr(0, name + 1);
  study.reconFilterSize = size;
}

std::vector<double> decayFactors(const Geometry& g) {
  std::vector<double> decay;
  for (const auto& frame : g.frames) {
    if (frame.front()->decayFactor) decay.push_back(*frame.front()->decayFactor);
  }
  return decay;
}

}  // namespace

std::string counted(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string number(double value) {
  char out[32];
  (void)std::snprintf(out, sizeof out, "%.6g", value);
  return out;
}

std::string mm(double value) { return number(value) + " mm"; }

// Seconds since 1970 of a DICOM date and time; seconds of the day when the date is absent.
// No time zone: the scanner's clock is the only clock that matters.
std::optional<double> secondsOf(const std::string& date, const std::string& time) {
  if (time.empty()) return std::nullopt;
  OFTime clock;
  if (DcmTime::getOFTimeFromString(time.c_str(), clock, OFTrue, 0.0).bad()) return std::nullopt;
  double seconds = clock.getTimeInSeconds(OFFalse, OFFalse);
  OFDate day;
  if (!date.empty() && DcmDate::getOFDateFromString(date.c_str(), day).good()) {
    using namespace std::chrono;
    const year_month_day ymd{year{static_cast<int>(day.getYear())}, month{day.getMonth()},
                             std::chrono::day{day.getDay()}};
    if (ymd.ok()) {
      seconds += 86400.0 * static_cast<double>(sys_days{ymd}.time_since_epoch().count());
    }
  }
  return seconds;
}

SeriesInfo seriesInfo(const Slice& any) {
  SeriesInfo info;
  DcmDataset& ds = *any.file->getDataset();
  info.units = text(ds, DCM_Units);
  info.manufacturer = text(ds, DCM_Manufacturer);
  info.model = text(ds, DCM_ManufacturerModelName);
  info.decayCorrection = text(ds, DCM_DecayCorrection);
  info.recon = text(ds, DCM_ReconstructionMethod);
  info.attenuation = text(ds, DCM_AttenuationCorrectionMethod);
  info.kernel = text(ds, DCM_ConvolutionKernel);
  info.thickness = real(ds, DCM_SliceThickness);
  info.weight = real(ds, DCM_PatientWeight);  // neither identifies the patient
  info.size = real(ds, DCM_PatientSize);
  if (info.weight && !(*info.weight > 0)) info.weight.reset();
  if (info.size && !(*info.size > 0)) info.size.reset();
  info.transferSyntax = DcmXfer(ds.getOriginalXfer()).getXferName();
  return info;
}

std::optional<std::string> resolveClock(std::vector<Slice>& slices, SeriesInfo& info) {
  DcmDataset& ds = *slices.front().file->getDataset();
  bool dated = false;
  bool wrapped = false;
  info.reference = referenceOf(ds, dated);
  std::optional<double> earliest;
  std::optional<double> latest;
  for (Slice& s : slices) {
    s.time = startOf(s.stamp, info.reference, dated, wrapped);
    if (!s.time) continue;
    earliest = std::min(earliest.value_or(*s.time), *s.time);
    latest = std::max(latest.value_or(*s.time), *s.time);
  }
  const bool undated =
      !dated && slices.front().stamp.date.empty() && slices.front().stamp.dateTime.empty();
  if (!info.reference && undated && earliest && *latest - *earliest > kHalfDay) {
    return slices.front().path + ": acquisition times without a date or a SeriesTime span " +
           number((*latest - *earliest) / 3600) +
           " h: across midnight their order cannot be known (AcquisitionDate, or SeriesDate "
           "and SeriesTime, would tell)";
  }
  if (wrapped) info.clockNote = "times of day more than 12 h from SeriesTime read across midnight";
  setZero(slices, info);
  DcmItem* radio = nullptr;
  if (ds.findAndGetSequenceItem(DCM_RadiopharmaceuticalInformationSequence, radio, 0).good() &&
      radio != nullptr) {
    const Injection given = readRadiopharmaceutical(*radio, info);
    bool ignored = false;
    info.injection = startOf({given.dateTime, "", given.time}, info.zero, dated, ignored);
  }
  return std::nullopt;
}

std::optional<std::string> writeTiming(S_DATA* sd, const Plan& plan, Written& w) {
  const auto& frames = plan.geometry.frames;
  w.firstTime = plan.info.zero;
  for (const auto& frame : frames) {
    if (!frame.front()->durationMs || *frame.front()->durationMs <= 0) {
      w.untimed = frame.front()->path + " gives no positive ActualFrameDuration";
    }
  }
  for (std::size_t f = 0; f < frames.size() && w.untimed.empty(); ++f) {
    const Slice& s = *frames[f].front();
    const double start = s.time ? (*s.time - plan.info.zero) * 1000.0 : 0.0;
    const double ms = std::nearbyint(start);
    if (!(ms >= 0 && ms <= INT32_MAX)) {
      return s.path + ": frame " + std::to_string(f) + " starts " + number(start / 1000) +
             " s after TimeZero";
    }
    SetTimeStart(sd, static_cast<int>(f), static_cast<int>(ms));
    SetTimeDura(sd, static_cast<int>(f), *s.durationMs);
    w.starts.push_back(ms / 1000.0);
    w.durations.push_back(*s.durationMs / 1000.0);
  }
  const SeriesInfo& info = plan.info;
  if (info.halfLife && std::fabs(*info.halfLife) <= FLT_MAX && *info.halfLife > 0) {
    SetIsoHalf(sd, static_cast<float>(*info.halfLife));
  }
  std::string device = info.model;
  for (auto& c : device) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  (void)std::snprintf(sd->device, sizeof sd->device, "%s", device.c_str());
  return std::nullopt;
}

std::vector<std::string> notKept(const Plan& plan) {
  const SeriesInfo& info = plan.info;
  std::vector<std::string> out;
  if (!info.tracer.empty()) out.emplace_back("tracer");
  if (!info.radionuclide.empty()) out.emplace_back("radionuclide");
  if (info.dose) out.emplace_back("injected dose");
  if (info.weight) out.emplace_back("body weight");
  if (info.injection) out.emplace_back("injection time");
  const auto decay = decayFactors(plan.geometry);
  if (!decay.empty()) out.push_back("decay factors of " + counted(decay.size(), "frame"));
  if (!info.decayCorrection.empty()) out.emplace_back("decay correction");
  out.emplace_back("patient and study data");
  return out;
}

void addStudyKeys(const Plan& plan, nlohmann::ordered_json& bids) {
  const SeriesInfo& info = plan.info;
  PetStudy study;
  study.manufacturer = info.manufacturer;
  study.units = info.units;  // the source's word where the set states no unit ("CNTS")
  study.tracer = info.tracer;
  study.radionuclide = info.radionuclide;
  if (info.dose) study.injectedMBq = *info.dose / 1e6;
  study.bodyWeightKg = info.weight;
  study.patientSizeM = info.size;
  if (info.clocked) study.timeZero = clockText(info.zero);
  if (info.injection) study.injectionStart = *info.injection - info.zero;
  const auto decay = decayFactors(plan.geometry);
  if (decay.size() == plan.geometry.frames.size()) study.decayFactors = decay;
  if (!info.decayCorrection.empty()) {
    study.decayCorrected = info.decayCorrection != "NONE";
    // START: to the series' reference time (Siemens corrects to SeriesTime); ADMIN: to the
    // injection.
    if (info.decayCorrection == "START") {
      study.decayCorrectionTime = info.reference.value_or(info.zero) - info.zero;
    }
    if (info.decayCorrection == "ADMIN") study.decayCorrectionTime = study.injectionStart;
  }
  study.reconMethod = info.recon;
  reconParameters(info.recon, study);
  reconFilter(info.kernel, study);
  study.attenuation = info.attenuation;
  kestio::addStudyKeys(study, bids);
}

}  // namespace kestio::dicom
