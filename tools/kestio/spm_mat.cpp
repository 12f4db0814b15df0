// Reading SPM's .mat files (MATLAB v4 and v5), with matio through its module (spm_matio.cpp).
#include "spm_mat.hpp"

#include <filesystem>
#include <system_error>

#include "module.hpp"

namespace kestio {
namespace {

// The .mat beside the header: its extension replaced, as SPM and nibabel name it.
std::string matName(const std::string& header) {
  std::filesystem::path path(header);
  return path.replace_extension(".mat").string();
}

#ifdef KESTIO_MATIO
// The matrix by matio, in the module matio.so (module.hpp): false, with `warning`, for none.
bool readByMatio(const std::string& name, Affine& affine, std::string& warning) {
  using Read = bool (*)(const std::string*, Affine*, std::string*);
  const auto read = reinterpret_cast<Read>(moduleFunction("matio", "kestio_spm_matrix", warning));
  if (read == nullptr) {
    warning = name + " is not read: " + warning;
    return false;
  }
  return read(&name, &affine, &warning);
}
#endif

}  // namespace

std::optional<Affine> spmMatrix(const std::string& header, std::string& warning) {
  const std::string name = matName(header);
  std::error_code error;
  const auto status = std::filesystem::status(name, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (status.type() != std::filesystem::file_type::regular) {
    warning = name + " is not a regular file: not read";  // a FIFO would wait for a writer
    return std::nullopt;
  }
#ifdef KESTIO_MATIO
  if (Affine affine; readByMatio(name, affine, warning)) return affine;
#else
  warning = name + " is not read: this kestio is built without matio (libmatio-dev)";
#endif
  return std::nullopt;
}

}  // namespace kestio
