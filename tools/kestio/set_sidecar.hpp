// A set's sidecar SCAN.json as the subcommands carry it along: written beside a set made from
// another image, merged with what the set holds for an output's sidecar, shown by info.
#pragma once

#include "kestIO.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/names.hpp"
#include "common/staging.hpp"

namespace kestio {

// The set's sidecar as an output takes it: SCAN.json merged with what the open set `kp` holds
// (the set's values win). `notes` gets the line naming a disagreement, if any.
std::optional<std::string> travellingSidecar(const Names& names, const KEST& kp,
                                             nlohmann::ordered_json& out,
                                             std::vector<std::string>& notes);

// The same, the set opened here.
std::optional<std::string> travellingSidecar(const std::string& scan, nlohmann::ordered_json& out,
                                             std::vector<std::string>& notes);

// Whether `output` names the set's own sidecar (the same file, or the same path): an output
// that replaces it with a merge of itself loses nothing, so it needs no --force.
bool isSetSidecar(const Names& names, const std::string& output);

// SCAN.json as kestio info shows it: its keys as the file has them (none when there is no
// SCAN.json, or when it cannot be read: `problem` then says why).
struct ShownSidecar {
  std::string file;
  std::optional<nlohmann::ordered_json> keys;
  std::string problem;
};
ShownSidecar shownSidecar(const Names& names);
// The text row: "scan.json: TracerName, Units, ..." or "none (scan.json)".
std::string sidecarRow(const ShownSidecar& shown);

// "kestio COMMAND: NOTE" on stderr, for each note.
void sayNotes(const char* command, const std::vector<std::string>& notes);

}  // namespace kestio
