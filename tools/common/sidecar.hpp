// A set's BIDS-PET sidecar, SCAN.json beside its three files, for the tool and the package: its
// name, the keys the set itself holds, and the one rule by which the two are merged.
//
// The set holds its device, unit, half-life and frame timing; SCAN.json holds those too, and
// everything else the study carries (tracer, injection, body weight, reconstruction...). Where
// both state a key the set's value is the one kept: the set is what the values were written
// with. A key the set does not state (a unit not stated, no frame timing) keeps the sidecar's.
#pragma once

#include "kestIO.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/names.hpp"

namespace kestio {

// SCAN.json: the header's name with "json" for its last four characters, "khdr", as the
// library's own rule makes the header's name from the image's.
std::string sidecarPath(const Names& names);

// The BIDS-PET keys a set holds: ManufacturersModelName, Units, RadionuclideHalfLife,
// FrameTimesStart, FrameDuration.
const std::vector<std::string>& setHeldKeys();
bool setHolds(const std::string& key);

// Every key of `setHeldKeys` that the set states, under its BIDS name.
nlohmann::ordered_json setKeys(const KEST& kp);

// `sidecar` with `held` (setKeys of the set) put over it: the set's values win. `disagreeing`
// gets the keys both state with other values (a unit spelled otherwise, or a time within half a
// millisecond, is no disagreement).
nlohmann::ordered_json mergedWithSet(const nlohmann::ordered_json& sidecar,
                                     const nlohmann::ordered_json& held,
                                     std::vector<std::string>& disagreeing);

// The one line that names the disagreement, as "SCAN.json states other FrameDuration, Units
// than the file set: the set's kept"; empty when there is none.
std::string disagreementLine(const std::string& sidecarFile,
                             const std::vector<std::string>& disagreeing);

// The frames' common duration in ms when they are uniform: each as long as the first and
// starting where the one before ends. Nothing for no frames or others.
std::optional<int> uniformStep(const std::vector<int>& starts, const std::vector<int>& durations);

// SCAN.json read into `out` (an empty object when the set has none), or why it cannot be.
std::optional<std::string> readSetSidecar(const Names& names, nlohmann::ordered_json& out);

// A JSON object read from `path`, or why not.
std::optional<std::string> readJsonObject(const std::string& path, nlohmann::ordered_json& out);

// The text a sidecar is written as; bytes that are not UTF-8 become U+FFFD.
std::string sidecarText(const nlohmann::ordered_json& json);

// `json` written as the file `staged`, or why not, naming the final `output`.
std::optional<std::string> writeSidecarFile(const nlohmann::ordered_json& json,
                                            const std::string& staged, const std::string& output);

}  // namespace kestio
