// The one place where a file set's entries meet their BIDS-PET names.
#include "sidecar.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/input.hpp"
#include "common/timing.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

// The keys a file set holds.
constexpr char kDevice[] = "ManufacturersModelName";
constexpr char kUnits[] = "Units";
constexpr char kHalfLife[] = "RadionuclideHalfLife";
constexpr char kStarts[] = "FrameTimesStart";
constexpr char kDurations[] = "FrameDuration";
constexpr const char* kHeld[] = {kDevice, kUnits, kHalfLife, kStarts, kDurations};

// A list of numbers of seconds, each element checked to be one; the rules of frame times are
// the shared layer's.
std::optional<std::string> secondsList(const nlohmann::json& sidecar, const char* key,
                                       std::optional<std::vector<double>>& out) {
  if (!sidecar.contains(key)) return std::nullopt;
  const auto& list = sidecar[key];
  if (!list.is_array()) return std::string(key) + " is not a list of seconds";
  out.emplace();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_number()) {
      return std::string(key) + "[" + std::to_string(i) + "] is not a number of seconds";
    }
    out->push_back(list[i].get<double>());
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

// A file set without timing reads back with frame f starting at f ms and lasting 1 ms: that
// is no timing to pass on.
bool timingStated(S_DATA* sd) {
  if (sd->time_flag == 0) return false;
  for (int f = 0; f < GetFrame(sd); ++f) {
    if (GetTimeStart(sd, f) != f || GetTimeDura(sd, f) != 1) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> parseTiming(const nlohmann::json& json, int frames, Sidecar& out) {
  if (!json.is_object()) return "not a JSON object";
  std::optional<std::vector<double>> starts, durations;
  if (auto why = secondsList(json, kStarts, starts)) return why;
  if (auto why = secondsList(json, kDurations, durations)) return why;
  if (starts.has_value() != durations.has_value()) {
    return starts ? "FrameTimesStart without FrameDuration"
                  : "FrameDuration without FrameTimesStart";
  }
  if (starts) {
    out.starts.emplace();
    out.durations.emplace();
    if (auto why = frameTimesOf({*starts, *durations, kStarts, kDurations}, frames, *out.starts,
                                *out.durations)) {
      return why;
    }
  }
  if (json.contains(kHalfLife)) {
    const auto& half = json[kHalfLife];
    if (!half.is_number()) return std::string(kHalfLife) + " is not a number of seconds";
    if (auto why = halfLifeFault(half.get<double>())) return std::string(kHalfLife) + " " + *why;
    out.halfLife = static_cast<float>(half.get<double>());
  }
  return std::nullopt;
}

std::optional<std::string> parseSidecar(const nlohmann::json& json, Sidecar& out) {
  if (auto why = parseTiming(json, -1, out)) return why;
  if (json.contains(kUnits)) {
    if (!json[kUnits].is_string()) return std::string(kUnits) + " is not a text";
    out.units = json[kUnits].get<std::string>();
  }
  if (json.contains(kDevice)) {
    if (auto why = deviceName(json[kDevice], out.device)) return why;
  }
  for (const auto& item : json.items()) {
    if (std::find_if(std::begin(kHeld), std::end(kHeld),
                     [&](const char* held) { return item.key() == held; }) == std::end(kHeld)) {
      out.notKept.push_back(item.key());
    }
  }
  return std::nullopt;
}

std::optional<std::string> readSidecar(const std::string& path, Sidecar& out) {
  std::string text;
  if (auto why = readJsonText(path, text)) return why;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return path + ": not JSON";
  if (auto why = parseSidecar(json, out)) return path + ": " + *why;
  return std::nullopt;
}

nlohmann::ordered_json sidecarFor(const KEST& kp) {
  S_DATA* sd = kp.sdata;
  nlohmann::ordered_json sidecar = nlohmann::ordered_json::object();
  const std::string device(sd->device, strnlen(sd->device, sizeof sd->device));
  if (!device.empty()) sidecar[kDevice] = device;
  if (const char* units = sidecarUnit(sd->calib_unit)) sidecar[kUnits] = units;
  if (const auto decay = decayOf(sd)) sidecar[kHalfLife] = tidy(decay->halfLife);
  if (timingStated(sd)) {
    auto starts = nlohmann::ordered_json::array();
    auto durations = nlohmann::ordered_json::array();
    for (int f = 0; f < GetFrame(sd); ++f) {
      starts.push_back(GetTimeStart(sd, f) / 1000.0);
      durations.push_back(GetTimeDura(sd, f) / 1000.0);
    }
    sidecar[kStarts] = std::move(starts);
    sidecar[kDurations] = std::move(durations);
  }
  return sidecar;
}

std::optional<std::string> writeJsonFile(const nlohmann::ordered_json& json,
                                         const std::string& staged, const std::string& output) {
  const std::string text = jsonText(json);
  errno = 0;
  std::ofstream out(staged, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (out) return std::nullopt;
  return "cannot write " + output +
         (errno != 0 ? " (" + std::string(std::strerror(errno)) + ")" : "");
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
