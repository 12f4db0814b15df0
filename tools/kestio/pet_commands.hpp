// The PET subcommands (stats, average, frames, decay, suv): each declares its own options on
// the tool's command line and, when it runs, leaves its exit status in `status`.
#pragma once

#include <CLI/CLI.hpp>

#include "scan.hpp"

namespace kestio {

inline constexpr char kPetScanHelp[] =
    "The file set: its base name (scan) or one of its files (scan.kimg, scan.khdr, scan.kinfo)";

void addStatsCommand(CLI::App& app, int& status);
void addAverageCommand(CLI::App& app, int& status);
void addFramesCommand(CLI::App& app, int& status);
void addDecayCommand(CLI::App& app, int& status);
void addSuvCommand(CLI::App& app, int& status);

// A subcommand run with the library's messages in the tool's words, its output checked.
template <typename Run>
int runReported(const char* name, Run&& run) {
  int status = kUnusable;
  {
    const LibraryMessages messages(name);
    status = run();
  }
  return finishOutput(name, status);
}

}  // namespace kestio
