// The export of a file set as NIfTI-1 that to-nifti and to-bids share.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "commands.hpp"
#include "nifti.hpp"

namespace kestio {

// Lossless: int16 when one scale holds every plane exactly, else float32.
enum class ValueType { Lossless, Int16, Float };

// Writes the set `scan` as `output` and its sidecar as `sidecarPath`, both staged in `staging`
// (the caller commits): the set's own sidecar, or `sidecar` when given. On success gives the
// summary ("4 x 3 x 3 x 2, float32: ...; LAS") and a warning when forced int16 loses more than
// a plane step; otherwise the reason.
std::optional<std::string> exportNifti(const std::string& scan, const std::string& output,
                                       const std::string& sidecarPath, ValueType type,
                                       const GzipOptions& gzip, Staging& staging,
                                       std::string& summary, std::string& warning,
                                       const nlohmann::ordered_json* sidecar = nullptr);

// The header that to-nifti writes for the set's float32 values, named `path` (kestio view
// serves its frames with it).
Nifti floatHeader(const KEST& kp, const std::string& path);

}  // namespace kestio
