// Parameterised cases go by their label, or their name where they have no label (a case whose
// `name` is data of its own labels itself): in test names through kest::test::caseName,
//   INSTANTIATE_TEST_SUITE_P(group, Suite, testing::Values(...), kest::test::caseName);
// and in failure messages through PrintTo, not as the bytes of their struct. A test file brings
// PrintTo in with `using kest::test::PrintTo;` inside the namespace of its cases, where
// GoogleTest's lookup finds it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kest::test {

template <typename Case>
concept Named = requires(const Case& c) {
  c.name;
}
|| requires(const Case& c) { c.label; };

template <Named Case>
std::string caseLabel(const Case& c) {
  if constexpr (requires { c.label; }) {
    return std::string(c.label);
  } else {
    return std::string(c.name);
  }
}

template <Named Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << caseLabel(c);
}

inline constexpr struct {
  template <Named Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return caseLabel(info.param);
  }
} caseName{};

}  // namespace kest::test
