// Shared by to-nifti and from-nifti: limits and unit words.
#include "nifti.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace kestio {
namespace {

bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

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

const char* sidecarUnit(int calibUnit) {
  switch (calibUnit) {
    case 2: return "nCi/mL";
    case 3: return "Bq/mL";
    default: return nullptr;  // no calibration, or a unit not stated
  }
}

std::optional<int> unitOfSidecar(std::string_view units) {
  for (const std::string_view word : {"Bq/mL", "Bq/cc"}) {
    if (sameWord(units, word)) return 3;
  }
  for (const std::string_view word : {"nCi/mL", "nCi/cc"}) {
    if (sameWord(units, word)) return 2;
  }
  return std::nullopt;
}

std::optional<int> unitOfOption(std::string_view unit) {
  if (unit == "Bq/cc") return 3;
  if (unit == "nCi/ml") return 2;
  // Code 1, "unit not stated": with code 0 the info file would record every plane's factor as
  // 1 and its offset as 0, and the values written from floats would lose their meaning.
  if (unit == "none") return 1;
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
