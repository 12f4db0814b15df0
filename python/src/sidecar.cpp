// SCAN.json read and written for the package through the shared layer.
#include "sidecar.hpp"

#include "kestIO.h"

#include <pybind11/stl.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "common/sidecar.hpp"

namespace py = pybind11;

namespace kestio {
namespace {

// The set's sidecar as Image.meta gives it: SCAN.json merged with `setKeys` (the set's own, as
// JSON text), as JSON text, and the lines to warn of: a disagreement, or a SCAN.json that
// cannot be read (then the set's keys alone). The set is not opened again: its image file may
// be one that a second open would wait on.
py::tuple setSidecar(const std::string& image, const std::string& setKeysText) {
  std::string text;
  std::vector<std::string> notes;
  {
    const py::gil_scoped_release unlocked;
    const Names names = namesOf(image);
    nlohmann::ordered_json kept;
    if (auto why = readSetSidecar(names, kept)) notes.push_back(*why + ": not read");
    std::vector<std::string> disagreeing;
    const auto held = nlohmann::ordered_json::parse(setKeysText, nullptr, false);
    const auto merged = mergedWithSet(kept, held, disagreeing);
    if (auto line = disagreementLine(sidecarPath(names), disagreeing); !line.empty()) {
      notes.push_back(line);
    }
    text = sidecarText(merged);
  }
  return py::make_tuple(text, notes);
}

// What a sidecar gives a set, for kestio.from_nibabel: a dict of the keys it states, or a
// ValueError saying why they cannot be taken.
py::dict sidecarFields(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  SidecarFields fields;
  if (json.is_discarded()) throw py::value_error("meta is not JSON");
  if (auto why = parseSidecarFields(json, fields)) throw py::value_error("meta: " + *why);
  py::dict out;
  if (fields.starts) out["frame_start_ms"] = *fields.starts;
  if (fields.durations) out["frame_duration_ms"] = *fields.durations;
  if (fields.halfLife) out["half_life_s"] = *fields.halfLife;
  if (fields.units) out["unit"] = *fields.units;
  if (fields.device) out["device"] = *fields.device;
  out["contiguous"] = fields.contiguous;
  return out;
}

}  // namespace

void setSidecarKeys(const KEST& kp, py::dict& meta) {
  meta["set_keys"] = sidecarText(setKeys(kp));
  const auto axis = timeAxisOf(kp);
  meta["time_axis"] = axis ? py::object(py::make_tuple(
                                 axis->toffset, axis->step ? py::object(py::float_(*axis->step))
                                                           : py::object(py::none())))
                           : py::object(py::none());
}

std::optional<std::string> stageMeta(const std::string& metaText, const Names& names,
                                     const std::string& image, Staging& staging,
                                     std::string& line) {
  std::error_code error;
  // Without meta, SCAN.json is written only over an earlier set's, which would describe
  // another image than this one.
  if (metaText.empty() && !std::filesystem::exists(sidecarPath(names), error)) return std::nullopt;
  auto kept = nlohmann::ordered_json::parse(metaText.empty() ? "{}" : metaText, nullptr, false);
  if (!kept.is_object()) return "meta is not a JSON object";
  std::vector<std::string> disagreeing;
  auto failed = stageSetSidecar(kept, names, image, staging, &disagreeing);
  line = disagreementLine("meta", disagreeing);
  return failed;
}

void registerSidecar(py::module_& m) {
  m.def("sidecar", &setSidecar, py::arg("image"), py::arg("set_keys"));
  m.def("sidecar_fields", &sidecarFields, py::arg("text"));
}

}  // namespace kestio
