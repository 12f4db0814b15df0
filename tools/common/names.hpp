// The three file names of a set, by the library's own rule, for the tool and the package.
#pragma once

#include <string>
#include <string_view>

namespace kestio {

struct Names {
  std::string image, header, info;
};

// The names KestOpen gives `name`: ".kimg" anywhere in the last path component keeps it as
// the image file's name (a directory's ".kimg" does not count), else ".kimg" is appended;
// the header and info names replace the image name's last four characters.
Names libraryNames(std::string_view name);

// As libraryNames, and a name ending in .khdr or .kinfo stands for its set: the name a user
// gives for any of the three files leads to the same set.
Names namesOf(std::string_view name);

}  // namespace kestio
