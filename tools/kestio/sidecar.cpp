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

// Every failure after the read gets the path put before it here, because parseSidecar is given
// only the JSON and cannot name the file.
std::optional<std::string> readSidecar(const std::string& path, Sidecar& out) {
  std::string text;
  if (auto why = readJsonText(path, text)) return why;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so it
  // must be tested before any key is looked up.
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

// An entry the study leaves out does not touch the sidecar, while a stated one replaces the value
// already under its key. Units is the exception: there the value already present stays.
void addStudyKeys(const PetStudy& study, nlohmann::ordered_json& sidecar) {
  const auto put = [&sidecar](const char* key, const auto& value) {
    // Strings show absence by being empty, the other entries by an empty optional. The choice is
    // made at compile time because a std::string has no operator* for the other branch.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      if (!value.empty()) sidecar[key] = value;
    } else {
      // This tests presence, not the value: a stated false for ImageDecayCorrected or a stated 0
      // for InjectionStart is still written.
      if (value) sidecar[key] = *value;
    }
  };
  put("Manufacturer", study.manufacturer);
  if (!sidecar.contains(kUnits)) put(kUnits, study.units);
  put("TracerName", study.tracer);
  put("TracerRadionuclide", study.radionuclide);
  put("InjectedRadioactivity", study.injectedMBq);
  // The unit goes in only with its number, so it never describes an activity the study did not
  // give.
  if (study.injectedMBq) sidecar["InjectedRadioactivityUnits"] = "MBq";
  put("BodyWeight", study.bodyWeightKg);
  put("PatientSize", study.patientSizeM);  // DICOM's name and unit (m): BIDS-PET has none
  // ScanStart is an offset from TimeZero, so the two are written together; 0 puts the start of the
  // scan at TimeZero itself.
  if (!study.timeZero.empty()) {
    sidecar["TimeZero"] = study.timeZero;
    sidecar["ScanStart"] = 0;
  }
  put("InjectionStart", study.injectionStart);
  if (!study.decayFactors.empty()) sidecar["DecayCorrectionFactor"] = study.decayFactors;
  put("ImageDecayCorrected", study.decayCorrected);
  put("ImageDecayCorrectionTime", study.decayCorrectionTime);
  put("ReconMethodName", study.reconMethod);
  // The three arrays are read side by side, so their order must stay the same: 21 subsets and 3
  // iterations give the values 21, 3 under the labels subsets, iterations. With only one of the
  // numbers known, none of the arrays is written.
  if (study.iterations && study.subsets) {
    sidecar["ReconMethodParameterLabels"] = {"subsets", "iterations"};
    sidecar["ReconMethodParameterUnits"] = {"none", "none"};
    sidecar["ReconMethodParameterValues"] = {*study.subsets, *study.iterations};
  }
  put("ReconFilterType", study.reconFilter);
  put("ReconFilterSize", study.reconFilterSize);
  put("AttenuationCorrection", study.attenuation);
}

std::string sidecarOfSet(const Names& names) { return sidecarPath(names); }

const std::vector<std::string>& requiredPetKeys() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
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
