// Shared by to-nifti and from-nifti: limits and staged outputs.
#include "nifti.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestio {
namespace {

volatile sig_atomic_t gInterrupted = 0;

extern "C" void noteInterrupt(int) { gInterrupted = 1; }

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gBefore[std::size(kCaught) + 1];  // the last for SIGXFSZ

}  // namespace

Interruptible::Interruptible() {
  struct sigaction note {};
  note.sa_handler = noteInterrupt;
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &note, &gBefore[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &gBefore[std::size(kCaught)]);
}

Interruptible::~Interruptible() {
  for (std::size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &gBefore[i], nullptr);
  sigaction(SIGXFSZ, &gBefore[std::size(kCaught)], nullptr);
}

bool Interruptible::interrupted() { return gInterrupted != 0; }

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

std::unique_ptr<Staging> Staging::beside(const std::string& anyOutput, std::string& why) {
  std::filesystem::path dir = std::filesystem::path(anyOutput).parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ".kestio-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    why = "cannot write in " + dir.string() + " (" + std::strerror(errno) + ")";
    return nullptr;
  }
  return std::unique_ptr<Staging>(new Staging(pattern));
}

Staging::~Staging() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Staging::stage(const std::string& finalName) {
  std::string staged = (dir_ / std::filesystem::path(finalName).filename()).string();
  moves_.emplace_back(staged, finalName);
  return staged;
}

std::optional<std::string> Staging::commit() {
  for (std::size_t i = 0; i < moves_.size(); ++i) {
    std::error_code error;
    std::filesystem::rename(moves_[i].first, moves_[i].second, error);
    if (!error) continue;
    for (std::size_t k = 0; k < i; ++k) {
      std::error_code ignored;
      std::filesystem::remove(moves_[k].second, ignored);
    }
    return "cannot put " + moves_[i].second + " in place (" + error.message() + ")";
  }
  return std::nullopt;
}

}  // namespace kestio
