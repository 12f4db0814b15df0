// SCAN.json carried from one subcommand to the next, by the shared layer's rule.
#include "set_sidecar.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/sidecar.hpp"
#include "scan.hpp"

namespace kestio {

// Joins what a set's SCAN.json keeps with what the open set itself states, and reports on that
// file to the user. The overload taking a name opens the set, then hands over to the one taking an
// open set. There the kept file is read first, the set's keys are merged over it, and a
// disagreement adds one line to the caller's notes. Errors come back as text, with nullopt for
// success. For display, shownSidecar reads the file without the set, and sidecarRow turns the
// result into one line.
std::optional<std::string> travellingSidecar(const Names& names, const KEST& kp,
                                             nlohmann::ordered_json& out,
                                             std::vector<std::string>& notes) {
  nlohmann::ordered_json kept;
  if (auto why = readSetSidecar(names, kept)) return why;
  std::vector<std::string> disagreeing;
  out = mergedWithSet(kept, setKeys(kp), disagreeing);
  if (auto line = disagreementLine(sidecarPath(names), disagreeing); !line.empty()) {
    notes.push_back(line);
  }
  return std::nullopt;
}

std::optional<std::string> travellingSidecar(const std::string& scan, nlohmann::ordered_json& out,
                                             std::vector<std::string>& notes) {
  const Names names = namesOf(scan);
  std::string why;
  const Handle kp = openForReading(names, KESTim_INT16_STORED, why);
  if (!kp) return why;
  return travellingSidecar(names, *kp, out, notes);
}

bool isSetSidecar(const Names& names, const std::string& output) {
  namespace fs = std::filesystem;
  const std::string own = sidecarPath(names);
  std::error_code error;
  // This sees through links but needs files that exist. For an output not yet written it gives
  // false, and the resolved paths are compared instead.
  if (fs::equivalent(own, output, error)) return true;
  const auto a = fs::weakly_canonical(fs::absolute(own, error), error);
  if (error) return false;
  const auto b = fs::weakly_canonical(fs::absolute(output, error), error);
  return !error && a == b;
}

ShownSidecar shownSidecar(const Names& names) {
  ShownSidecar shown{.file = sidecarPath(names), .keys = std::nullopt, .problem = {}};
  std::error_code error;
  // A missing file is not a problem: keys and problem both stay empty, which sidecarRow shows as
  // none.
  if (!std::filesystem::exists(shown.file, error)) return shown;
  nlohmann::ordered_json keys;
  if (auto why = readSetSidecar(names, keys)) {
    shown.problem = *why;
  } else {
    shown.keys = std::move(keys);
  }
  return shown;
}

std::string sidecarRow(const ShownSidecar& shown) {
  if (!shown.problem.empty()) return shown.problem;
  if (!shown.keys) return "none (" + shown.file + ")";
  std::string row = shown.file + ":";
  // Before the first key the row ends in the colon, which picks a space over a comma: TracerName
  // and Units in scan.json give "scan.json: TracerName, Units".
  for (const auto& item : shown.keys->items()) row += (row.back() == ':' ? " " : ", ") + item.key();
  return row;
}

void sayNotes(const char* command, const std::vector<std::string>& notes) {
  for (const auto& note : notes)
    (void)std::fprintf(stderr, "kestio %s: %s\n", command, note.c_str());
}

}  // namespace kestio
