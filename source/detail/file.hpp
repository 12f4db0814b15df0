// Owning holders for stdio streams and heap blocks on failure paths.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kest::detail {

struct FileCloser {
  void operator()(std::FILE* fp) const noexcept { (void)std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
template <typename T>
using Block = std::unique_ptr<T, FreeDeleter>;

}  // namespace kest::detail
