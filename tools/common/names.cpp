// The file-set name rule, once.
#include "names.hpp"

namespace kestio {

Names libraryNames(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string image(name);
  if (last.find(".kimg") == std::string_view::npos) image += ".kimg";
  const std::string stem = image.substr(0, image.size() - 4);  // the library swaps the last four
  return {image, stem + "khdr", stem + "kinfo"};
}

Names namesOf(std::string_view name) {
  std::string image(name);
  for (const std::string_view other : {".khdr", ".kinfo"}) {
    if (image.ends_with(other)) {
      image.replace(image.size() - other.size(), other.size(), ".kimg");
      break;
    }
  }
  return libraryNames(image);
}

}  // namespace kestio
