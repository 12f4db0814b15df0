// The BIDS-PET sidecar and a file set, both ways: which keys the set holds and under which
// name, the units of activity concentration, and what BIDS-PET requires of a dataset.
#pragma once

#include "kestIO.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pet.hpp"
#include "scan.hpp"

namespace kestio {

// What a sidecar gives a set; each entry only when it is there.
struct Sidecar {
  std::optional<std::vector<int>> starts, durations;  // milliseconds
  std::optional<float> halfLife;                      // seconds
  std::optional<std::string> units;
  std::optional<std::string> device;
  std::vector<std::string> notKept;  // keys a file set has no place for
};

// The sidecar's entries, or why they cannot be taken.
std::optional<std::string> parseSidecar(const nlohmann::json& json, Sidecar& out);
std::optional<std::string> readSidecar(const std::string& path, Sidecar& out);

// Every key the set states, under its BIDS name.
nlohmann::ordered_json sidecarFor(const KEST& kp);

// `json` as text into the staged file `staged`, or why not, naming the final `output`.
std::optional<std::string> writeJsonFile(const nlohmann::ordered_json& json,
                                         const std::string& staged, const std::string& output);

// The calibration unit codes of the info file: 2 nCi/ml, 3 Bq/cc, 1 not stated.
constexpr int kNanocuriePerMl = 2;
constexpr int kBecquerelPerMl = 3;
constexpr int kUnitNotStated = 1;

const char* sidecarUnit(int calibUnit);                  // null when no unit is stated
std::optional<int> unitOfOption(std::string_view unit);  // Bq/cc, nCi/ml or none

// An activity concentration unit the sidecar may name (any case): Bq/mL, Bq/cc, BQML, kBq/mL,
// MBq/mL, nCi/mL, nCi/cc, uCi/mL.
struct ActivityUnit {
  double becquerelPerMl;  // one of the unit, in Bq/mL
  int nearestCode;        // the set's unit of the same family
};
std::optional<ActivityUnit> activityUnit(std::string_view units);

// The factor that takes a value in `from` to the set's unit `calibUnit` (2 or 3).
double conversion(const ActivityUnit& from, int calibUnit);

// The keys validator 1.15 requires of a PET sidecar.
const std::vector<std::string>& requiredPetKeys();

// The sidecar beside a set, as from-dicom writes it: scan.json for scan.kimg.
std::string sidecarBeside(const Names& names);

// The PET keys of a set's sidecar that decay correction and SUV need; each only where given.
struct PetSidecar {
  bool present = false;  // the file is there
  pet::DecayRecord decay;
  std::optional<double> halfLife;  // RadionuclideHalfLife, s
  std::optional<double> weightKg;  // BodyWeight, else PatientWeight
  std::optional<double> doseBq;    // InjectedRadioactivity, in InjectedRadioactivityUnits
  std::optional<std::string> units;
  std::optional<std::string> timeZero;  // hh:mm:ss
};

// The sidecar at `path` when it is there (a missing one is no error), and the whole object in
// `json` when asked; or why it cannot be read (not JSON, a key of the wrong type or unit).
std::optional<std::string> readPetSidecar(const std::string& path, PetSidecar& out,
                                          nlohmann::ordered_json* json = nullptr);

// The sidecar keys of the decay state `state` (ImageDecayCorrected, ImageDecayCorrectionTime,
// DecayCorrection where one of its words fits) and each frame's factor in it.
void recordDecayState(nlohmann::ordered_json& json, const pet::DecayState& state,
                      const pet::DecayRecord& record, double firstStart,
                      const std::vector<double>& factors);

}  // namespace kestio
