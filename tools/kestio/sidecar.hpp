// The BIDS-PET sidecar and a file set, both ways: which keys the set holds and under which
// name, the units of activity concentration, and what BIDS-PET requires of a dataset.
#pragma once

#include "kestIO.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"
#include "common/pet.hpp"
#include "common/pet_sidecar.hpp"
#include "common/sidecar.hpp"
#include "common/units.hpp"

namespace kestio {

struct Names;

// What a sidecar gives a set (the shared layer's reading of it).
using Sidecar = SidecarFields;

// The frame times and half-life of a sidecar or of any JSON object under the sidecar's keys,
// by the rules a set holds them to; `frames`, when not negative, is the count they must give.
std::optional<std::string> parseTiming(const nlohmann::json& json, int frames, Sidecar& out);

// The sidecar's entries, or why they cannot be taken.
std::optional<std::string> parseSidecar(const nlohmann::json& json, Sidecar& out);
std::optional<std::string> readSidecar(const std::string& path, Sidecar& out);

// Every key the set states, under its BIDS name.
nlohmann::ordered_json sidecarFor(const KEST& kp);

// What a PET study states beyond the keys a set holds (from-dicom finds it in the series); each
// entry only where stated. Times in seconds from TimeZero.
struct PetStudy {
  std::string manufacturer, units, tracer, radionuclide, reconMethod, reconFilter, attenuation;
  std::string timeZero;  // hh:mm:ss[.ffffff]
  std::optional<double> injectionStart, injectedMBq, bodyWeightKg, patientSizeM;
  std::optional<bool> decayCorrected;
  std::optional<double> decayCorrectionTime;
  std::vector<double> decayFactors;  // one per frame, or none
  std::optional<int> iterations, subsets;
  std::optional<double> reconFilterSize;  // the filter's FWHM, mm
};

// The study's keys under their BIDS-PET names, beside those `sidecar` has; `units` only where
// the set states none.
void addStudyKeys(const PetStudy& study, nlohmann::ordered_json& sidecar);

// The set's own sidecar: SCAN.json beside its three files.
std::string sidecarOfSet(const Names& names);

// `json` as text into the staged file `staged`, or why not, naming the final `output`.
std::optional<std::string> writeJsonFile(const nlohmann::ordered_json& json,
                                         const std::string& staged, const std::string& output);

// The units (kNanocuriePerMl, sidecarUnit, activityUnit, conversion...) are the shared layer's.

// The keys validator 1.15 requires of a PET sidecar.
const std::vector<std::string>& requiredPetKeys();

// The PET keys (PetSidecar, readPetSidecar, recordDecayState) are the shared layer's.

}  // namespace kestio
