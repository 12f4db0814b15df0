// The PET keys of a set's sidecar (SCAN.json) that decay correction and SUV need, read and
// written by one rule for the tool and the Python package: the image's decay state, its
// half-life, weight, dose and unit, and the plan of a re-correction or an SUV image.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/names.hpp"
#include "common/pet.hpp"

namespace kestio {

// The set's own sidecar, SCAN.json, is named by common/sidecar.hpp (sidecarPath).

// The PET keys of a set's sidecar; each only where given.
struct PetSidecar {
  bool present = false;  // the file is there
  pet::DecayRecord decay;
  std::optional<double> halfLife;  // RadionuclideHalfLife, s
  std::optional<double> weightKg;  // BodyWeight, else PatientWeight
  std::optional<double> doseBq;    // InjectedRadioactivity, in InjectedRadioactivityUnits
  std::optional<std::string> units;
  std::optional<std::string> timeZero;  // hh:mm:ss
};

// The PET keys of a sidecar's object, or why they cannot be taken (a key of the wrong type or
// unit).
std::optional<std::string> parsePetSidecar(const nlohmann::ordered_json& json, PetSidecar& out);

// The sidecar at `path` when it is there (a missing one is no error), and the whole object in
// `json` when asked; or why it cannot be read (not JSON, a key of the wrong type or unit).
std::optional<std::string> readPetSidecar(const std::string& path, PetSidecar& out,
                                          nlohmann::ordered_json* json = nullptr);

// The sidecar keys of the decay state `state` (ImageDecayCorrected, ImageDecayCorrectionTime,
// DecayCorrection where one of its words fits) and each frame's factor in it.
void recordDecayState(nlohmann::ordered_json& json, const pet::DecayState& state,
                      const pet::DecayRecord& record, double firstStart,
                      const std::vector<double>& factors);

// The sidecar's lists of one entry per frame cut to the frames `kept` (input frames, in
// order); a list that does not cover them goes, as do all of them for no frame kept (frames
// combined into one).
void keepFrameLists(nlohmann::ordered_json& json, const std::vector<int>& kept);

// What the decay and SUV planners need of the set besides its sidecar.
struct PetSet {
  std::string image, sidecar;      // their names, for the messages
  std::vector<pet::Frame> frames;  // s
  double halfLife = 0;             // s; 0 where the set states none
  int calibUnit = 0;
  PetSidecar pet;
};

// The half-life in seconds: the set's, else the sidecar's RadionuclideHalfLife; or why none.
std::optional<std::string> halfLifeOf(const PetSet& set, double& seconds);

// The image's decay state from its sidecar, or which key is missing.
std::optional<std::string> decayStateOf(const PetSet& set, pet::DecayState& state);

// A decay correction to `to` (injection, scan-start, none or seconds): each frame's factor,
// and the sidecar's keys of the new state; or why it cannot be done.
struct DecayPlan {
  std::vector<double> factors;
  pet::DecayState to;
  std::vector<double> stateFactors;  // each frame's factor in the new state
};
std::optional<std::string> planDecay(const PetSet& set, const std::string& to, DecayPlan& out);
// The new state's keys in `json`.
void recordPlan(nlohmann::ordered_json& json, const PetSet& set, const DecayPlan& plan);

// Body-weight SUV: what the user gives beside the sidecar (none for the sidecar's own).
struct SuvAsk {
  std::optional<double> weightKg, doseMBq;
  std::string injection;  // HH:MM:SS on the clock of TimeZero, empty for InjectionStart
};
// Each frame's factor to SUV (g/mL), or why there is none.
std::optional<std::string> planSuv(const PetSet& set, const SuvAsk& ask,
                                   std::vector<double>& factors);

}  // namespace kestio
