// The one-line diagnostics on the error stream.
#pragma once

#include <cstdio>

namespace kest::detail {

// Writes the fixed line and gives the failure value of the caller's result type.
template <typename Result>
Result fail(const char* line, Result failure = Result{}) noexcept {
  (void)std::fputs(line, stderr);
  return failure;
}

}  // namespace kest::detail
