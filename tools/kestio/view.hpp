// kestio view: a page in the browser showing file sets, served on this computer only.
#pragma once

#include <string>
#include <vector>

#include "curves.hpp"

namespace CLI {
class App;
}

namespace kestio {

struct ViewOptions {
  std::vector<std::string> scans;
  int port = 0;  // 0: a free one
  bool noBrowser = false;
  RegionsAsked regions;  // a mask or an atlas: its curves, as kestio stats gives them
};

// The subcommand's options, declared on it.
void declareViewOptions(CLI::App& command, ViewOptions& options);
int runView(const ViewOptions& options);

}  // namespace kestio
