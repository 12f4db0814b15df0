// Shared by to-nifti, from-nifti and stats: limits, names and sizes.
#include "nifti.hpp"

#include <filesystem>
#include <string>

namespace kestio {

std::optional<std::string> unrepresentable(const int (&sizes)[4]) {
  constexpr const char* kAxes[] = {"x size", "y size", "number of planes", "number of frames"};
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] < 1) return std::string("its ") + kAxes[i] + " is " + std::to_string(sizes[i]);
    if (sizes[i] > kMaxDimension) {
      return std::string("its ") + kAxes[i] + " is " + std::to_string(sizes[i]) + ", above the " +
             std::to_string(kMaxDimension) + " that a file set's 16-bit dimensions hold";
    }
  }
  return std::nullopt;
}

std::optional<std::string> sidecarOf(const std::string& nifti) {
  for (const std::string_view ending : {".nii.gz", ".nii"}) {
    const auto name = std::filesystem::path(nifti).filename().string();
    if (name.size() > ending.size() && name.ends_with(ending)) {
      return nifti.substr(0, nifti.size() - ending.size()) + ".json";
    }
  }
  return std::nullopt;
}

// Why the data file cannot hold the values the header declares, before any of them is
// allocated: a header of a few bytes may declare gigabytes. A compressed file is measured
// against the most that deflate ever expands (1032 to 1).
std::optional<std::string> tooShort(const nifti_image& nim, const Layout& layout) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(nim.iname, error);
  if (error) return std::string(nim.iname) + ": cannot be sized (" + error.message() + ")";
  const double needed =
      static_cast<double>(layout.planeValues()) * layout.planes * layout.frames * nim.nbyper;
  const bool compressed = nifti_is_gzfile(nim.iname) != 0;
  const double offset = compressed ? 0.0 : static_cast<double>(nim.iname_offset);
  const double most = compressed ? static_cast<double>(bytes) * 1032.0 + 65536.0
                                 : static_cast<double>(bytes) - offset;
  if (most >= needed) return std::nullopt;
  return std::string(nim.iname) + ": " + std::to_string(bytes) + " bytes" +
         (compressed ? " compressed" : "") + ", too few for the " + std::to_string(layout.dimX) +
         " x " + std::to_string(layout.dimY) + " x " + std::to_string(layout.planes) + " x " +
         std::to_string(layout.frames) + " values of " + std::to_string(nim.nbyper) +
         " bytes that its header declares";
}

}  // namespace kestio
