// Parameterised cases print as their name (or label) in test names and failure messages, not
// as the bytes of their struct. A test file brings it in with `using kest::test::PrintTo;`
// inside the namespace of its cases, where GoogleTest's lookup finds it.
#pragma once

#include <ostream>

namespace kest::test {

template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <typename Case>
requires(
    requires(const Case& c) { c.label; } &&
    !requires(const Case& c) { c.name; }) void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

}  // namespace kest::test
