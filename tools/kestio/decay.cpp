// kestio decay: the set decay-corrected to another time (the injection, the scan's start, any
// second), or the correction undone, frame by frame with the frame-integrated factor; the new
// state in OUT's sidecar.
#include "derived.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "decay";

struct DecayOptions {
  std::string scan, output, to;
  bool force = false;
};

// Each step that can fail hands back a reason, which ends the command before anything later runs.
// The plan is made before the output is described, so a time in --to that planDecay refuses leaves
// OUT untouched.
int runDecay(const DecayOptions& o) {
  PetInput in;
  // Stored values are asked for because rescaled copies them as they are; the correction goes only
  // into each plane's factor and offset.
  if (auto why = openPetInput(o.scan, KESTim_INT16_STORED, in)) return unusable(kCommand, *why);
  const PetSet set = petSetOf(in);
  DecayPlan plan;
  if (auto why = planDecay(set, o.to, plan)) return unusable(kCommand, *why);
  S_DATA* sd = in.kp->sdata;
  DerivedSet d = derivedFrom(o.output, o.force, sd->calib_unit);
  // Frames map one to one: frame f of OUT names frame f of SCAN as its source, which is what
  // carryOver needs to keep the sidecar's per-frame lists.
  for (int f = 0; f < GetFrame(sd); ++f) {
    d.timing.emplace_back(GetTimeStart(sd, f), GetTimeDura(sd, f));
    d.sourceFrames.push_back(f);
  }
  // Holds set and plan by reference, so it must run before this function returns; writeDerived
  // calls it last on the JSON, over the keys already there.
  const auto edit = [&](nlohmann::ordered_json& json) { recordPlan(json, set, plan); };
  std::string summary;
  if (auto why = writeDerived(*in.kp, d, rescaled(in.kp.get(), in.names, 0, plan.factors), in.json,
                              edit, summary)) {
    return failed(kCommand, *why);
  }
  const std::string state =
      plan.to.corrected
          ? "decay-corrected to " + shortest(static_cast<float>(plan.to.reference)) + " s"
          : "not decay-corrected";
  emit(summary + " (" + state + ")\n");
  return kFine;
}

void decayOptions(CLI::App& command, DecayOptions& options) {
  declareInAndOut(command, options.scan, options.output);
  command
      .add_option("--to", options.to,
                  "injection, scan-start, none (the correction undone) or a time in seconds on the "
                  "frames' clock")
      ->required();
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> decayCommand(CLI::App& command) {
  return declared(command, decayOptions, runDecay);
}

}  // namespace

constexpr Subcommand kDecaySubcommand{
    "decay",
    "The set decay-corrected to the injection, the scan's start or a time, or not at all, with "
    "each frame's integrated factor; the state from and to the sidecar SCAN.json",
    decayCommand};

}  // namespace kestio
