// Loading a subcommand's module by the path of the running tool.
#include "module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "scan.hpp"

namespace kestio {

void* moduleFunction(const char* module, const char* symbol, std::string& why) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    why = "cannot tell where this kestio is (/proc/self/exe)";
    return nullptr;
  }
  const auto path =
      (self.parent_path() / KESTIO_MODULE_DIR / (std::string(module) + ".so")).lexically_normal();
  // Never closed: what the module leaves behind (its libraries' handlers) runs at exit.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    why = "cannot load its module: " + std::string(reason != nullptr ? reason : path.string());
    return nullptr;
  }
  void* function = dlsym(handle, symbol);
  if (function == nullptr) why = path.string() + " has no " + symbol;
  return function;
}

int runModule(std::string_view command, const char* module, const void* options) {
  std::string why;
  using Entry = int (*)(const void*);
  const auto entry = reinterpret_cast<Entry>(moduleFunction(module, "kestio_module_run", why));
  if (entry == nullptr) return unusable(command, why);
  return entry(options);
}

}  // namespace kestio
