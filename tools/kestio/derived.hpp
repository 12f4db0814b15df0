// A file set made from another, plane by plane (kestio average, frames, decay and suv): the
// same planes, voxel sizes, orientation, device and half-life, frames and a unit of its own,
// and its sidecar OUT.json; staged, and committed whole or not at all.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/pet.hpp"
#include "common/pet_sidecar.hpp"
#include "scan.hpp"
#include "sidecar.hpp"

namespace kestio {

struct FrameRange {
  int first = 0, last = 0;  // inclusive
};

// A:B (inclusive, from 0) within `frames`, or all of them for an empty text.
std::optional<std::string> parseFrameRange(const std::string& text, int frames, FrameRange& out);

// The set's frames in seconds.
std::vector<pet::Frame> framesOf(const KEST& kp);

struct DerivedSet {
  std::string output;                       // OUT, named as any set
  bool force = false;                       // replace an earlier OUT
  std::vector<std::pair<int, int>> timing;  // each frame's start and duration, ms
  std::vector<int> sourceFrames;  // the input frame of each, or empty when frames are combined
  int calibUnit = 0;
};

inline DerivedSet derivedFrom(const std::string& output, bool force, int calibUnit) {
  DerivedSet d;
  d.output = output;
  d.force = force;
  d.calibUnit = calibUnit;
  return d;
}

// Writes plane p of frame f of the new set through `out`, whose type the writer may set.
using PlaneSource = std::function<std::optional<std::string>(KEST* out, int p, int f)>;

// The new set and its sidecar: `sidecar` (the input's keys, or none) with the new set's own
// and the frames' lists kept where they still apply, then `edit` applied. On success `summary`
// names what was written.
std::optional<std::string> writeDerived(const KEST& input, const DerivedSet& d,
                                        const PlaneSource& source, nlohmann::ordered_json sidecar,
                                        const std::function<void(nlohmann::ordered_json&)>& edit,
                                        std::string& summary);

// The input of a PET subcommand: the set opened with `type`, every plane readable, and its
// sidecar (SCAN.json) when there is one.
struct PetInput {
  PetInput();  // may throw: the sidecar's object allocates
  Names names;
  Handle kp;
  PetSidecar pet;
  nlohmann::ordered_json json;  // the sidecar's object, null without one
};
std::optional<std::string> openPetInput(const std::string& scan, int type, PetInput& out);

// What decay correction and SUV need of the input (common/pet_sidecar.hpp).
PetSet petSetOf(const PetInput& in);

// Plane p of frame f from plane p of frame first + f of `input` (opened for stored values): the
// stored values copied, the factor and the offset multiplied by factors[f]. A change of scale
// by frame (a decay correction, SUV) so loses nothing beyond the info file's six digits.
PlaneSource rescaled(KEST* input, const Names& names, int first, std::vector<double> factors);

// The exit status of a failure: that of an interrupt when one stopped the work.
int failed(const char* command, const std::string& why);

// Says `line` on stderr as a note of `command` about `file`.
// The SCAN and OUT arguments that every subcommand writing a set from a set takes.
void declareInAndOut(CLI::App& command, std::string& scan, std::string& output);

void note(const char* command, const std::string& file, const std::string& line);

}  // namespace kestio
