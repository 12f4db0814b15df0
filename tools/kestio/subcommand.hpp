// A subcommand of kestio is a row of one table: its name, its help, and a function that
// declares its options on the parsed command and gives the run that uses them. Each row is
// defined in its subcommand's own file; main.cpp lists the rows and runs every one through
// the same runner (the library's messages captured and translated, the standard output
// checked). Adding a subcommand: a file defining its row, and one line in main.cpp's table.
//
//   const Subcommand kInfoSubcommand{"info", "Dimensions, ...", [](CLI::App& command) {
//     return declared<InfoOptions>(command, infoOptions, runInfo);
//   }};
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>

namespace kestio {

struct Subcommand {
  const char* name;
  const char* help;
  // Declares the options on `command`; what it gives runs once they are parsed and gives the
  // exit status.
  std::function<int()> (*options)(CLI::App& command);
};

// The usual options function: `declare` binds the options to a record of type Options, which
// `run` is given once parsed.
template <typename Options>
std::function<int()> declared(CLI::App& command, void (*declare)(CLI::App&, Options&),
                              int (*run)(const Options&)) {
  auto parsed = std::make_shared<Options>();
  declare(command, *parsed);
  return [parsed, run] { return run(*parsed); };
}

// The words every subcommand's help shares.
inline constexpr char kScanHelp[] =
    "The file set: its base name (scan) or one of its files (scan.kimg, scan.khdr, scan.kinfo)";
inline constexpr char kScansHelp[] =
    "The file sets, each by its base name or one of its files; each is reported in turn";
inline constexpr char kJsonHelp[] = "Print JSON instead of text (one array for several file sets)";
inline constexpr char kForceHelp[] = "Replace outputs that are there already";

// The rows, each defined in its subcommand's file.
extern const Subcommand kInfoSubcommand;
extern const Subcommand kCheckSubcommand;
extern const Subcommand kDumpSubcommand;
extern const Subcommand kMosaicSubcommand;
extern const Subcommand kStatsSubcommand;
extern const Subcommand kAverageSubcommand;
extern const Subcommand kFramesSubcommand;
extern const Subcommand kDecaySubcommand;
extern const Subcommand kSuvSubcommand;
extern const Subcommand kToNiftiSubcommand;
extern const Subcommand kFromNiftiSubcommand;
extern const Subcommand kFromDicomSubcommand;
extern const Subcommand kToBidsSubcommand;
extern const Subcommand kViewSubcommand;

}  // namespace kestio
