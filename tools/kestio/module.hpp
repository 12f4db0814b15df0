// from-dicom and view bring in libraries that no other subcommand uses (DCMTK with libxml2 and
// ICU; cpp-httplib with OpenSSL and brotli), and so does the reading of SPM's .mat (matio with
// HDF5, curl and GnuTLS): loading them cost every run of the tool 4 ms of
// processor time before main (`kestio --version` 6.9 ms with them, 2.8 without), more than
// check's scan of a whole 419 MB set. So each is a module, loaded only when it is needed; for a
// subcommand, the tool parses its options as it does every subcommand's and hands them over.
//
// A module is NAME.so in the tool's own module directory (lib/kestio beside bin/, in the build
// tree as in an installed prefix), found from the path of the running executable, never from
// the current directory or the environment. It defines its entry with KESTIO_MODULE_ENTRY.
#pragma once

#include <string>
#include <string_view>

namespace kestio {

// The function `symbol` of the module, loaded once and kept; null, with `why` saying why,
// when the module cannot be loaded or lacks it.
void* moduleFunction(const char* module, const char* symbol, std::string& why);

// Runs the module's subcommand on `options` (the type its entry takes), or says why the module
// cannot be loaded (kUnusable).
int runModule(std::string_view command, const char* module, const void* options);

}  // namespace kestio

// The module's entry: the run of its subcommand, given its parsed options.
#define KESTIO_MODULE_ENTRY(Options, run)                 \
  extern "C" int kestio_module_run(const void* options) { \
    return run(*static_cast<const Options*>(options));    \
  }
