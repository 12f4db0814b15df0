// from-dicom: what a series says of its study (tracer, dose, injection, decay correction,
// reconstruction) and of its clock, for the set's timing and its BIDS-PET sidecar. Nothing that
// identifies the patient or the institution is read: no name, ID, birth date or institution.
#include <dcmtk/config/osconfig.h>  // first, as DCMTK requires
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <algorithm>
#include <cfloat>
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

void readRadiopharmaceutical(DcmItem& ds, DcmItem& radio, SeriesInfo& info) {
  info.halfLife = real(radio, DCM_RadionuclideHalfLife);
  info.dose = real(radio, DCM_RadionuclideTotalDose);
  info.tracer = text(radio, DCM_Radiopharmaceutical);
  DcmItem* code = nullptr;
  if (radio.findAndGetSequenceItem(DCM_RadionuclideCodeSequence, code, 0).good() &&
      code != nullptr) {
    info.radionuclide = radionuclideName(text(*code, DCM_CodeMeaning));
  }
  const std::string dateTime = text(radio, DCM_RadiopharmaceuticalStartDateTime);
  if (dateTime.size() >= 8) info.injection = secondsOf(dateTime.substr(0, 8), dateTime.substr(8));
  if (!info.injection) {
    const std::string date = text(ds, DCM_AcquisitionDate);
    info.injection = secondsOf(date.empty() ? text(ds, DCM_SeriesDate) : date,
                               text(radio, DCM_RadiopharmaceuticalStartTime));
  }
}

// TimeZero: the time of day of the series' clock at its zero.
std::string clockText(double seconds) {
  double day = std::fmod(seconds, 86400.0);
  if (day < 0) day += 86400.0;  // a date before 1970
  char clock[16];
  const auto whole = static_cast<int>(day);  // 0 to 86399
  (void)std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", whole / 3600, whole / 60 % 60,
                      whole % 60);
  return clock;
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

SeriesInfo seriesInfo(const Slice& first) {
  SeriesInfo info;
  DcmDataset& ds = *first.file->getDataset();
  info.units = text(ds, DCM_Units);
  info.manufacturer = text(ds, DCM_Manufacturer);
  info.model = text(ds, DCM_ManufacturerModelName);
  info.decayCorrection = text(ds, DCM_DecayCorrection);
  info.recon = text(ds, DCM_ReconstructionMethod);
  info.attenuation = text(ds, DCM_AttenuationCorrectionMethod);
  info.kernel = text(ds, DCM_ConvolutionKernel);
  info.thickness = real(ds, DCM_SliceThickness);
  info.transferSyntax = DcmXfer(ds.getOriginalXfer()).getXferName();
  DcmItem* radio = nullptr;
  if (ds.findAndGetSequenceItem(DCM_RadiopharmaceuticalInformationSequence, radio, 0).good() &&
      radio != nullptr) {
    readRadiopharmaceutical(ds, *radio, info);
  }
  return info;
}

std::optional<std::string> writeTiming(S_DATA* sd, const Plan& plan, Written& w) {
  const auto& frames = plan.geometry.frames;
  w.firstTime = frames.front().front()->time;
  for (const auto& frame : frames) {
    if (!frame.front()->durationMs || *frame.front()->durationMs <= 0) {
      w.untimed = frame.front()->path + " gives no positive ActualFrameDuration";
    }
  }
  for (std::size_t f = 0; f < frames.size() && w.untimed.empty(); ++f) {
    const Slice& s = *frames[f].front();
    const double start = s.time && w.firstTime ? (*s.time - *w.firstTime) * 1000.0 : 0.0;
    const double ms = std::nearbyint(start);
    if (!(ms >= 0 && ms <= INT32_MAX)) {
      return s.path + ": frame " + std::to_string(f) + " starts " + number(start / 1000) +
             " s after the first";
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
  if (info.injection) out.emplace_back("injection time");
  const auto decay = decayFactors(plan.geometry);
  if (!decay.empty()) out.push_back("decay factors of " + counted(decay.size(), "frame"));
  if (!info.decayCorrection.empty()) out.emplace_back("decay correction");
  out.emplace_back("patient and study data");
  return out;
}

void addStudyKeys(const Plan& plan, const Written& written, nlohmann::ordered_json& bids) {
  const SeriesInfo& info = plan.info;
  PetStudy study;
  study.manufacturer = info.manufacturer;
  study.tracer = info.tracer;
  study.radionuclide = info.radionuclide;
  if (info.dose) study.injectedMBq = *info.dose / 1e6;
  if (written.firstTime) {
    study.timeZero = clockText(*written.firstTime);
    if (info.injection) study.injectionStart = *info.injection - *written.firstTime;
  }
  const auto decay = decayFactors(plan.geometry);
  if (decay.size() == plan.geometry.frames.size()) study.decayFactors = decay;
  if (!info.decayCorrection.empty()) {
    study.decayCorrected = info.decayCorrection != "NONE";
    if (info.decayCorrection == "START") study.decayCorrectionTime = 0.0;
    if (info.decayCorrection == "ADMIN" && study.injectionStart) {
      study.decayCorrectionTime = study.injectionStart;
    }
  }
  study.reconMethod = info.recon;
  study.reconFilter = info.kernel;
  study.attenuation = info.attenuation;
  kestio::addStudyKeys(study, bids);
}

}  // namespace kestio::dicom
