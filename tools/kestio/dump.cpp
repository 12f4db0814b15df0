// kestio dump: one plane's values as text, one row of pixels per line.
#include <cstdio>
#include <vector>

#include "commands.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

int typeOf(const std::string& as) {
  if (as == "stored") return KESTim_INT16_STORED;
  if (as == "common") return KESTim_INT16_COMMON;
  return KESTim_FLOAT32;
}

template <typename Value, typename Text>
std::string rows(const std::vector<Value>& values, int dimX, Text text) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += text(values[i]);
    out += (i + 1) % static_cast<std::size_t>(dimX) == 0 ? '\n' : ' ';
  }
  return out;
}

template <typename Value>
std::optional<std::vector<Value>> readPlane(KEST* kp, int p, int f) {
  std::vector<Value> values(static_cast<std::size_t>(layoutOf(*kp->ana_db).planeValues()));
  if (KestRead(values.data(), p, f, kp) != static_cast<int>(values.size())) return std::nullopt;
  return values;
}

}  // namespace

int runDump(const DumpOptions& options) {
  const Names names = namesOf(options.scan);
  const Handle kp = openForReading(names, typeOf(options.as));
  if (!kp) return cannotOpen("dump", options.scan, names.image);
  if (const auto why = planeUnreadable(names, *kp, options.plane, options.frame)) {
    return unusable("dump", *why);
  }
  const int dimX = layoutOf(*kp->ana_db).dimX;
  std::string text;
  if (options.as == "float") {
    const auto plane = readPlane<float>(kp.get(), options.plane, options.frame);
    if (plane) text = rows(*plane, dimX, shortest);
  } else {
    const auto plane = readPlane<std::int16_t>(kp.get(), options.plane, options.frame);
    if (plane) text = rows(*plane, dimX, [](std::int16_t v) { return std::to_string(v); });
  }
  if (text.empty()) return unusable("dump", "cannot read the plane from " + names.image);
  (void)std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? kFine : unusable("dump", "cannot write the standard output");
}

}  // namespace kestio
