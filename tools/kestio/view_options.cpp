// kestio view's row of the subcommand table and its options; its server (view.cpp, with
// cpp-httplib) is the module view.so, loaded when it runs.
#include <CLI/CLI.hpp>

#include "curves.hpp"
#include "module.hpp"
#include "subcommand.hpp"
#include "view.hpp"

namespace kestio {

void declareViewOptions(CLI::App& command, ViewOptions& options) {
  command
      .add_option("SCAN", options.scans, "The file sets, each by its base name or one of its files")
      ->required();
  command.add_option("--port", options.port, "The port on 127.0.0.1 (0: a free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command.add_flag("--no-browser", options.noBrowser, "Print the address only; open no browser");
  declareRegionOptions(command, options.regions);
}

namespace {

int view(const ViewOptions& options) { return runModule("view", "view", &options); }

std::function<int()> viewCommand(CLI::App& command) {
  return declared(command, declareViewOptions, view);
}

}  // namespace

constexpr Subcommand kViewSubcommand{
    "view", "A page in the browser showing file sets, served on 127.0.0.1 under a secret address",
    viewCommand};

}  // namespace kestio
