// kestio dump: one plane's values as text, one row of pixels per line.
#include <cstdio>
#include <vector>

#include "commands.hpp"
#include "scan.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Prints the values of one plane as text. runDump opens the set in the type typeOf picks for --as,
// has the plane and frame numbers vetted, then reads the plane whole with readPlane and hands it
// to emitRows. The type asked for at opening and the element type given to readPlane must agree:
// float32 goes with float, both 16-bit kinds with std::int16_t.
int typeOf(const std::string& as) {
  if (as == "stored") return KESTim_INT16_STORED;
  if (as == "common") return KESTim_INT16_COMMON;
  return KESTim_FLOAT32;
}

// The values one row of pixels a line, each row written as it is made.
template <typename Value, typename Text>
bool emitRows(const std::vector<Value>& values, int dimX, Text text) {
  // One buffer serves every row: it is emptied after each write, so only a single row of text is
  // held at a time.
  std::string row;
  for (std::size_t i = 0; i < values.size(); ++i) {
    row += text(values[i]);
    // Tells the end of a row from the count of values so far. With dimX 4, indices 0 to 2 are
    // followed by a blank, and index 3 gives 4 % 4 == 0 and ends the line. dimX is the divisor, so
    // it must not be zero when there are values.
    if ((i + 1) % static_cast<std::size_t>(dimX) != 0) {
      row += ' ';
      continue;
    }
    row += '\n';
    if (!emit(row)) return false;
    row.clear();
  }
  return true;
}

template <typename Value>
std::optional<std::vector<Value>> readPlane(KEST* kp, int p, int f) {
  // The buffer gets its full size before the read, because KestRead writes through the bare
  // pointer and the count it returns is compared with that size.
  std::vector<Value> values(static_cast<std::size_t>(layoutOf(*kp->ana_db).planeValues()));
  if (KestRead(values.data(), p, f, kp) != static_cast<int>(values.size())) return std::nullopt;
  return values;
}

}  // namespace

int runDump(const DumpOptions& options) {
  const Names names = namesOf(options.scan);
  std::string why;
  const Handle kp = openForReading(names, typeOf(options.as), why);
  if (!kp) return unusable("dump", why);
  // Runs before any read, so that a plane or frame that cannot be read is reported with its own
  // reason and not with the general message at the end.
  if (const auto reason = planeUnreadable(names, *kp, options.plane, options.frame)) {
    return unusable("dump", *reason);
  }
  const int dimX = layoutOf(*kp->ana_db).dimX;
  if (options.as == "float") {
    const auto plane = readPlane<float>(kp.get(), options.plane, options.frame);
    if (plane) {
      emitRows(*plane, dimX, shortest);
      return kFine;
    }
  } else {
    // "stored" and "common" share this branch: what sets them apart was settled when the set was
    // opened.
    const auto plane = readPlane<std::int16_t>(kp.get(), options.plane, options.frame);
    if (plane) {
      emitRows(*plane, dimX, [](std::int16_t v) { return std::to_string(v); });
      return kFine;
    }
  }
  // Reached only when readPlane came back empty, in either branch.
  return unusable("dump", names.image + ": cannot read plane " + std::to_string(options.plane) +
                              " of frame " + std::to_string(options.frame));
}

namespace {

void dumpOptions(CLI::App& command, DumpOptions& options) {
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command.add_option("--plane", options.plane, "Plane index within the frame")->required();
  command.add_option("--frame", options.frame, "Frame index")->required();
  command
      .add_option("--as", options.as,
                  "float: calibrated values; stored: the stored 16-bit values; common: 16-bit "
                  "values on one scale for the whole image")
      ->check(CLI::IsMember({"float", "stored", "common"}))
      ->capture_default_str();
}

std::function<int()> dumpCommand(CLI::App& command) {
  return declared(command, dumpOptions, runDump);
}

}  // namespace

constexpr Subcommand kDumpSubcommand{
    "dump", "One plane's values as text, one row of pixels per line", dumpCommand};

}  // namespace kestio
