// Loading a subcommand's module by the path of the running tool.
#include "module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "scan.hpp"

namespace kestio {

int runModule(std::string_view command, const char* module, const void* options) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return unusable(command, "cannot tell where this kestio is (/proc/self/exe)");
  const auto path =
      (self.parent_path() / KESTIO_MODULE_DIR / (std::string(module) + ".so")).lexically_normal();
  // Never closed: what the subcommand leaves behind (its libraries' handlers) runs at exit.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return unusable(command,
                    "cannot load its module: " + std::string(why != nullptr ? why : path.string()));
  }
  using Entry = int (*)(const void*);
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, "kestio_module_run"));
  if (entry == nullptr) return unusable(command, path.string() + " has no entry");
  return entry(options);
}

}  // namespace kestio
