// The one place where a file set's entries meet their BIDS-PET names.
#include "sidecar.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/sidecar.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

// The keys a file set holds.
constexpr char kDevice[] = "ManufacturersModelName";
constexpr char kUnits[] = "Units";
constexpr char kHalfLife[] = "RadionuclideHalfLife";
constexpr char kStarts[] = "FrameTimesStart";
constexpr char kDurations[] = "FrameDuration";

// A number of seconds as whole milliseconds, when a file set can hold it.
std::optional<int> milliseconds(const nlohmann::json& seconds) {
  if (!seconds.is_number()) return std::nullopt;
  const double ms = std::nearbyint(seconds.get<double>() * 1000.0);
  if (!(ms >= INT32_MIN && ms <= INT32_MAX)) return std::nullopt;  // NaN fails too
  return static_cast<int>(ms);
}

std::optional<std::string> frameTimes(const nlohmann::json& sidecar, const char* key,
                                      std::optional<std::vector<int>>& out) {
  if (!sidecar.contains(key)) return std::nullopt;
  const auto& list = sidecar[key];
  if (!list.is_array()) return std::string(key) + " is not a list of seconds";
  out.emplace();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto ms = milliseconds(list[i]);
    if (!ms) {
      return std::string(key) + "[" + std::to_string(i) + "] is not a number of seconds " +
             "that whole milliseconds in 32 bits hold";
    }
    out->push_back(*ms);
  }
  return std::nullopt;
}

// Frame times a file set keeps and kestio check accepts: each frame lasting at least 1 ms
// once rounded to whole milliseconds, and none starting before the one before it.
std::optional<std::string> untimely(const nlohmann::json& json, const Sidecar& out) {
  if (!out.starts) return std::nullopt;
  for (std::size_t i = 0; i < out.durations->size(); ++i) {
    if ((*out.durations)[i] <= 0) {
      return "FrameDuration[" + std::to_string(i) + "] is " + json[kDurations][i].dump() + " s, " +
             ((*out.durations)[i] == 0 ? "0 ms once rounded" : "not positive") +
             ": a frame lasts at least 1 ms";
    }
    if (i > 0 && (*out.starts)[i] < (*out.starts)[i - 1]) {
      return "FrameTimesStart[" + std::to_string(i) + "] is " + json[kStarts][i].dump() +
             " s, before FrameTimesStart[" + std::to_string(i - 1) + "] (" +
             json[kStarts][i - 1].dump() + " s): frames must not go back in time";
    }
  }
  return std::nullopt;
}

// The device name goes into one line of the info file, of at most kDeviceBytes characters.
std::optional<std::string> deviceName(const nlohmann::json& name, std::optional<std::string>& out) {
  if (!name.is_string()) return std::string(kDevice) + " is not a text";
  const auto text = name.get<std::string>();
  if (text.size() > static_cast<std::size_t>(kDeviceBytes)) {
    return std::string(kDevice) + " has " + std::to_string(text.size()) + " bytes, more than the " +
           std::to_string(kDeviceBytes) + " of a file set's device name";
  }
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::string(kDevice) + " holds a control character";
  }
  out = text;
  return std::nullopt;
}

// Frames one after the other from 0, for a sidecar that gives their durations only (as
// dcm2niix writes a series of two frames).
std::optional<std::string> contiguousStarts(Sidecar& out) {
  out.starts.emplace();
  long long at = 0;
  for (const int duration : *out.durations) {
    out.starts->push_back(static_cast<int>(at));
    at += duration;
    if (at > INT32_MAX || at < INT32_MIN) {
      return std::string("FrameDuration adds up to more than 32 bits of milliseconds");
    }
  }
  out.contiguous = true;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parseSidecar(const nlohmann::json& json, Sidecar& out) {
  if (!json.is_object()) return "not a JSON object";
  if (auto why = frameTimes(json, kStarts, out.starts)) return why;
  if (auto why = frameTimes(json, kDurations, out.durations)) return why;
  if (out.durations && !out.starts) {
    if (auto why = contiguousStarts(out)) return why;
  }
  if (out.starts.has_value() != out.durations.has_value()) {
    return "FrameTimesStart without FrameDuration";
  }
  if (out.starts && out.starts->size() != out.durations->size()) {
    return std::to_string(out.starts->size()) + " FrameTimesStart but " +
           std::to_string(out.durations->size()) + " FrameDuration";
  }
  if (auto why = untimely(json, out)) return why;
  if (json.contains(kHalfLife)) {
    const auto& half = json[kHalfLife];
    if (!half.is_number() || !(std::fabs(half.get<double>()) <= FLT_MAX)) {
      return std::string(kHalfLife) + " is not a number of seconds";
    }
    out.halfLife = static_cast<float>(half.get<double>());
  }
  if (json.contains(kUnits)) {
    if (!json[kUnits].is_string()) return std::string(kUnits) + " is not a text";
    out.units = json[kUnits].get<std::string>();
  }
  if (json.contains(kDevice)) {
    if (auto why = deviceName(json[kDevice], out.device)) return why;
  }
  for (const auto& item : json.items()) {
    if (!setHolds(item.key())) out.notKept.push_back(item.key());
  }
  return std::nullopt;
}

std::optional<std::string> readSidecar(const std::string& path, Sidecar& out) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + " (" + std::strerror(errno) + ")";
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded()) return path + ": not JSON";
  if (auto why = parseSidecar(json, out)) return path + ": " + *why;
  return std::nullopt;
}

nlohmann::ordered_json sidecarFor(const KEST& kp) { return setKeys(kp); }

std::optional<std::string> writeJsonFile(const nlohmann::ordered_json& json,
                                         const std::string& staged, const std::string& output) {
  return writeSidecarFile(json, staged, output);
}

void addStudyKeys(const PetStudy& study, nlohmann::ordered_json& sidecar) {
  const auto put = [&sidecar](const char* key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      if (!value.empty()) sidecar[key] = value;
    } else {
      if (value) sidecar[key] = *value;
    }
  };
  put("Manufacturer", study.manufacturer);
  if (!sidecar.contains(kUnits)) put(kUnits, study.units);
  put("TracerName", study.tracer);
  put("TracerRadionuclide", study.radionuclide);
  put("InjectedRadioactivity", study.injectedMBq);
  if (study.injectedMBq) sidecar["InjectedRadioactivityUnits"] = "MBq";
  put("BodyWeight", study.bodyWeightKg);
  put("PatientSize", study.patientSizeM);  // DICOM's name and unit (m): BIDS-PET has none
  if (!study.timeZero.empty()) {
    sidecar["TimeZero"] = study.timeZero;
    sidecar["ScanStart"] = 0;
  }
  put("InjectionStart", study.injectionStart);
  if (!study.decayFactors.empty()) sidecar["DecayCorrectionFactor"] = study.decayFactors;
  put("ImageDecayCorrected", study.decayCorrected);
  put("ImageDecayCorrectionTime", study.decayCorrectionTime);
  put("ReconMethodName", study.reconMethod);
  if (study.iterations && study.subsets) {
    sidecar["ReconMethodParameterLabels"] = {"subsets", "iterations"};
    sidecar["ReconMethodParameterUnits"] = {"none", "none"};
    sidecar["ReconMethodParameterValues"] = {*study.subsets, *study.iterations};
  }
  put("ReconFilterType", study.reconFilter);
  put("AttenuationCorrection", study.attenuation);
}

std::string sidecarOfSet(const Names& names) { return sidecarPath(names); }

const std::vector<std::string>& requiredPetKeys() {
  static const std::vector<std::string> kRequired{
      "Manufacturer",
      "ManufacturersModelName",
      "Units",
      "TracerName",
      "TracerRadionuclide",
      "InjectedRadioactivity",
      "InjectedRadioactivityUnits",
      "InjectedMass",
      "InjectedMassUnits",
      "SpecificRadioactivity",
      "SpecificRadioactivityUnits",
      "ModeOfAdministration",
      "TimeZero",
      "ScanStart",
      "InjectionStart",
      "FrameTimesStart",
      "FrameDuration",
      "AcquisitionMode",
      "ImageDecayCorrected",
      "ImageDecayCorrectionTime",
      "ReconMethodName",
      "ReconMethodParameterLabels",
      "ReconMethodParameterUnits",
      "ReconMethodParameterValues",
      "ReconFilterType",
      "ReconFilterSize",
      "AttenuationCorrection",
  };
  return kRequired;
}

}  // namespace kestio
