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
#include "common/staging.hpp"

namespace kestio {

// What a sidecar gives a set; each entry only when it is there.
struct SidecarFields {
  std::optional<std::vector<int>> starts, durations;  // milliseconds
  std::optional<float> halfLife;                      // seconds
  std::optional<std::string> units;
  std::optional<std::string> device;
  std::vector<std::string> notKept;  // keys a file set has no place for
  bool contiguous = false;           // no FrameTimesStart: frames from 0, one after the other
};

// The sidecar's entries a set holds, checked as a set keeps them (whole milliseconds in 32
// bits, frames of at least 1 ms not going back in time, a device name of one line), or why
// they cannot be taken. FrameDuration without FrameTimesStart is frames one after the other
// from 0 (as dcm2niix writes a series of two frames).
std::optional<std::string> parseSidecarFields(const nlohmann::json& json, SidecarFields& out);
// The frame times and half-life alone, of a sidecar or of any JSON object under the sidecar's
// keys; `frames`, when not negative, is the count they must give.
std::optional<std::string> parseTimingFields(const nlohmann::json& json, int frames,
                                             SidecarFields& out);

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

// SCAN.json for the set just written at `stagedImage` (whose final names are `names`), staged
// in `staging` beside its three files, so that the four are committed together: `kept` (the
// input's sidecar, or an empty object) with what the set holds over it. `disagreeing`, when
// given, gets the keys `kept` states otherwise than the set.
std::optional<std::string> stageSetSidecar(const nlohmann::ordered_json& kept, const Names& names,
                                           const std::string& stagedImage, Staging& staging,
                                           std::vector<std::string>* disagreeing = nullptr);

// Where a NIfTI image keeps a set's frame times: toffset the first frame's start and, when the
// frames are uniform, pixdim[4] their duration (s). Nothing for a set that states no timing.
struct TimeAxis {
  double toffset = 0;
  std::optional<double> step;
};
std::optional<TimeAxis> timeAxisOf(const KEST& kp);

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
