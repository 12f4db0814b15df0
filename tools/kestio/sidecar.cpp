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
#include "common/sidecar.hpp"
#include "common/timing.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

// The keys a file set holds.
constexpr char kUnits[] = "Units";

}  // namespace

std::optional<std::string> parseTiming(const nlohmann::json& json, int frames, Sidecar& out) {
  return parseTimingFields(json, frames, out);
}

std::optional<std::string> parseSidecar(const nlohmann::json& json, Sidecar& out) {
  return parseSidecarFields(json, out);
}

std::optional<std::string> readSidecar(const std::string& path, Sidecar& out) {
  std::string text;
  if (auto why = readJsonText(path, text)) return why;
  const auto json = nlohmann::json::parse(text, nullptr, false);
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

namespace kestio {
namespace {

constexpr char kDecayFactor[] = "DecayFactor";
constexpr char kDecayCorrectionFactor[] = "DecayCorrectionFactor";

// The number under `key`, or why it is not one.
std::optional<std::string> numberAt(const nlohmann::ordered_json& json, const char* key,
                                    std::optional<double>& out) {
  if (!json.contains(key)) return std::nullopt;
  if (!json[key].is_number() || !std::isfinite(json[key].get<double>())) {
    return std::string(key) + " is not a number";
  }
  out = json[key].get<double>();
  return std::nullopt;
}

std::optional<std::string> textAt(const nlohmann::ordered_json& json, const char* key,
                                  std::optional<std::string>& out) {
  if (!json.contains(key)) return std::nullopt;
  if (!json[key].is_string()) return std::string(key) + " is not a text";
  out = json[key].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> factorsAt(const nlohmann::ordered_json& json,
                                     std::optional<std::vector<double>>& out) {
  for (const char* key : {kDecayFactor, kDecayCorrectionFactor}) {
    if (!json.contains(key)) continue;
    const auto& list = json[key];
    std::vector<double> factors;
    for (const auto& v : list) {
      if (!v.is_number() || !(v.get<double>() > 0)) break;
      factors.push_back(v.get<double>());
    }
    if (!list.is_array() || factors.size() != list.size()) {
      return std::string(key) + " is not a list of positive numbers";
    }
    out = std::move(factors);
    return std::nullopt;
  }
  return std::nullopt;
}

// InjectedRadioactivity in Bq, from its unit.
std::optional<std::string> doseAt(const nlohmann::ordered_json& json, PetSidecar& out) {
  std::optional<double> dose;
  std::optional<std::string> unit;
  if (auto why = numberAt(json, "InjectedRadioactivity", dose)) return why;
  if (auto why = textAt(json, "InjectedRadioactivityUnits", unit)) return why;
  if (!dose) return std::nullopt;
  static constexpr struct {
    const char* word;
    double becquerels;
  } kDoseUnits[] = {{"Bq", 1.0},  {"kBq", 1e3},   {"MBq", 1e6},
                    {"GBq", 1e9}, {"mCi", 3.7e7}, {"uCi", 3.7e4}};
  for (const auto& u : kDoseUnits) {
    if (unit == u.word) {
      out.doseBq = *dose * u.becquerels;
      return std::nullopt;
    }
  }
  return unit ? "InjectedRadioactivityUnits '" + *unit + "' is none of Bq, kBq, MBq, GBq, mCi, uCi"
              : std::string("InjectedRadioactivity without InjectedRadioactivityUnits");
}

std::optional<std::string> petKeys(const nlohmann::ordered_json& json, PetSidecar& out) {
  if (!json.is_object()) return std::string("not a JSON object");
  if (json.contains("ImageDecayCorrected")) {
    if (!json["ImageDecayCorrected"].is_boolean())
      return "ImageDecayCorrected is not true or false";
    out.decay.corrected = json["ImageDecayCorrected"].get<bool>();
  }
  for (const auto& [key, field] :
       {std::pair{"ImageDecayCorrectionTime", &out.decay.correctionTime},
        std::pair{"InjectionStart", &out.decay.injectionStart},
        std::pair{"ScanStart", &out.decay.scanStart},
        std::pair{"RadionuclideHalfLife", &out.halfLife}, std::pair{"PatientWeight", &out.weightKg},
        std::pair{"BodyWeight", &out.weightKg}}) {
    if (auto why = numberAt(json, key, *field)) return why;
  }
  if (auto why = textAt(json, "DecayCorrection", out.decay.method)) return why;
  if (auto why = textAt(json, "Units", out.units)) return why;
  if (auto why = textAt(json, "TimeZero", out.timeZero)) return why;
  if (auto why = factorsAt(json, out.decay.factors)) return why;
  return doseAt(json, out);
}

}  // namespace

std::optional<std::string> readPetSidecar(const std::string& path, PetSidecar& out,
                                          nlohmann::ordered_json* json) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  if (auto why = notAFile(path)) return why;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  auto parsed = nlohmann::ordered_json::parse(in, nullptr, false);
  if (parsed.is_discarded()) return path + ": not JSON";
  if (auto why = petKeys(parsed, out)) return path + ": " + *why;
  out.present = true;
  if (json != nullptr) *json = std::move(parsed);
  return std::nullopt;
}

void recordDecayState(nlohmann::ordered_json& json, const pet::DecayState& state,
                      const pet::DecayRecord& record, double firstStart,
                      const std::vector<double>& factors) {
  json["ImageDecayCorrected"] = state.corrected;
  json.erase("ImageDecayCorrectionTime");
  json.erase("DecayCorrection");
  if (!state.corrected) {
    json["DecayCorrection"] = "NONE";
  } else {
    json["ImageDecayCorrectionTime"] = state.reference;
    if (record.injectionStart == state.reference) {
      json["DecayCorrection"] = "ADMIN";
    } else if (record.scanStart.value_or(firstStart) == state.reference) {
      json["DecayCorrection"] = "START";
    }
  }
  const bool either = json.contains(kDecayFactor) || json.contains(kDecayCorrectionFactor);
  for (const char* key : {kDecayFactor, kDecayCorrectionFactor}) {
    if (json.contains(key) || (!either && key == kDecayCorrectionFactor)) json[key] = factors;
  }
}

}  // namespace kestio
