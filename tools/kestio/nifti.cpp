// Shared by to-nifti and from-nifti: limits and names.
#include "nifti.hpp"

namespace kestio {

std::optional<std::string> unrepresentable(const int (&sizes)[4]) {
  constexpr const char* kAxes[] = {"x size", "y size", "number of planes", "number of frames"};
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] < 1) return std::string("its ") + kAxes[i] + " is " + std::to_string(sizes[i]);
    if (sizes[i] > kMaxDimension) {
      return std::string("its ") + kAxes[i] + " is " + std::to_string(sizes[i]) +
             ", above the 32767 that a file set's 16-bit dimensions hold";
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

}  // namespace kestio
