// A set's sidecar SCAN.json for the package: read into Image.meta and written by save, by the
// shared layer's rule (the set's values win for the keys it holds).
#pragma once

#include "kestIO.h"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/names.hpp"
#include "common/staging.hpp"

namespace kestio {

// SCAN.json of the set just written at `image` (staged), from the caller's meta (JSON text of
// an object) with what the set holds over it, staged beside the three files. `line` gets the
// one line that names a disagreement, or nothing.
std::optional<std::string> stageMeta(const std::string& metaText, const Names& names,
                                     const std::string& image, Staging& staging, std::string& line);

// What the open set `kp` holds for its sidecar, into Reader.metadata's dict: "set_keys" (JSON
// text) and "time_axis" ((toffset, pixdim[4] or None), or None without timing).
void setSidecarKeys(const KEST& kp, pybind11::dict& meta);

// sidecar(image, set_keys) and sidecar_fields(text), for kestio/_sidecar.py.
void registerSidecar(pybind11::module_& m);

}  // namespace kestio
