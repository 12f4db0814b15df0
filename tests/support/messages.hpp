// What the code under test reports. The suite runs twice: once reading the error stream, once
// (KEST_TEST_MESSAGES=handler) through a message handler, which must receive the same bytes
// with their severity while nothing reaches the error stream.
#pragma once

#include "kestIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kest::test {

// The lines the library reports as warnings: it carries on after them.
inline int expectedSeverity(const std::string& line) {
  const bool warning =
      line.find(" Normalizing out of rounding error range.") != std::string::npos ||
      line == "Calibration not active\n";
  return warning ? KEST_MSG_WARNING : KEST_MSG_ERROR;
}

inline bool throughHandler() {
  const char* mode = std::getenv("KEST_TEST_MESSAGES");
  return mode != nullptr && std::strcmp(mode, "handler") == 0;
}

// Each message is one whole line with the severity its text calls for.
inline void collectMessage(int severity, const char* message, void* context) {
  const std::string line(message);
  EXPECT_EQ(severity, expectedSeverity(line)) << line;
  EXPECT_FALSE(line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
      << "not one line: " << line;
  static_cast<std::string*>(context)->append(line);
}

// What the library wrote, without the notes the sanitizer adds on a refused allocation.
inline std::string libraryLines(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = std::min(err.find('\n', start), err.size() - 1) + 1;
    if (err.compare(start, 2, "==") != 0) kept += err.substr(start, end - start);
    start = end;
  }
  return kept;
}

// Everything the code under test reports while it runs, in order.
template <typename Body>
std::string stderrOf(Body&& body) {
  if (!throughHandler()) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
  }
  std::string received;
  testing::internal::CaptureStderr();
  (void)KestSetMessageHandler(collectMessage, &received);
  body();
  (void)KestSetMessageHandler(nullptr, nullptr);
  EXPECT_EQ(libraryLines(testing::internal::GetCapturedStderr()), "") << "written past the handler";
  return received;
}

}  // namespace kest::test
