// kestio frames: frames A..B of a set as a dynamic set of their own, each plane's stored values,
// factor and offset copied as they are.
#include "derived.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Copies a run of consecutive frames of one set into a new one. runFrames opens the input as
// stored 16-bit values, checks the range against its frame count, lists the chosen frames with
// their times in a DerivedSet, and leaves the output to writeDerived.
constexpr char kCommand[] = "frames";

struct FramesOptions {
  std::string scan, output, frames;
  bool force = false;
};

int runFrames(const FramesOptions& o) {
  PetInput in;
  if (auto why = openPetInput(o.scan, KESTim_INT16_STORED, in)) return unusable(kCommand, *why);
  S_DATA* sd = in.kp->sdata;
  FrameRange r;
  // Needs the opened input, since the range is parsed against its number of frames.
  if (auto why = parseFrameRange(o.frames, GetFrame(sd), r)) return unusable(kCommand, *why);
  DerivedSet d = derivedFrom(o.output, o.force, sd->calib_unit);
  // Both ends belong to the range: 2 to 4 gives three entries, for frames 2, 3 and 4. Start times
  // are taken over unshifted, so the new set need not begin at 0.
  for (int f = r.first; f <= r.last; ++f) {
    d.timing.emplace_back(GetTimeStart(sd, f), GetTimeDura(sd, f));
    d.sourceFrames.push_back(f);
  }
  std::string summary;
  // One factor of 1.0 for each chosen frame, which leaves the scale as it was; the vector takes
  // its length from the timing list, so that loop has to come first.
  if (auto why = writeDerived(
          *in.kp, d,
          rescaled(in.kp.get(), in.names, r.first, std::vector<double>(d.timing.size(), 1.0)),
          in.json, nullptr, summary)) {
    return failed(kCommand, *why);
  }
  emit(summary + " (frames " + std::to_string(r.first) + " to " + std::to_string(r.last) +
       ", stored values copied)\n");
  return kFine;
}

void framesOptions(CLI::App& command, FramesOptions& options) {
  declareInAndOut(command, options.scan, options.output);
  command.add_option("--frames", options.frames, "A:B, the first and the last frame (from 0)")
      ->required();
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> framesCommand(CLI::App& command) {
  return declared(command, framesOptions, runFrames);
}

}  // namespace

constexpr Subcommand kFramesSubcommand{
    "frames", "Frames A to B as a dynamic file set, their stored values copied exactly",
    framesCommand};

}  // namespace kestio
