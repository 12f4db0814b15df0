// The library's one-line messages: to the caller's handler when one is installed, else to the
// error stream, byte for byte.
#pragma once

#include "kestIO.h"

namespace kest::detail {

// Hands the line to the installed handler with its severity, or writes it on the error stream.
void report(int severity, const char* line) noexcept;

// As report, for a line made by a printf format.
[[gnu::format(printf, 2, 3)]] void reportf(int severity, const char* format, ...) noexcept;

// Reports the fixed line as an error and gives the failure value of the caller's result type.
template <typename Result>
Result fail(const char* line, Result failure = Result{}) noexcept {
  report(KEST_MSG_ERROR, line);
  return failure;
}

}  // namespace kest::detail
