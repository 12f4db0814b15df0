// kestio suv: body-weight SUV, each value times the weight over the injected dose, the dose
// decayed to the image's decay-correction reference; the unit becomes g/mL.
#include "derived.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Opens the input set as stored 16-bit values, has planSuv turn the weight, the dose and the
// injection time into factors, and writes a rescaled copy through writeDerived. The output keeps
// the source's frames and their timing; what changes is the scaling and the sidecar's unit. The
// steps depend on their order: the frame loop and the writing both use the set opened first. A
// refusal before the writing ends through unusable, a failure of the writing itself through
// failed.
constexpr char kCommand[] = "suv";

struct SuvOptions {
  std::string scan, output, injection;
  // Empty when the option is not given, which planSuv can tell from a 0 that was typed.
  std::optional<double> weight, dose;  // kg, MBq
  bool force = false;
};

int runSuv(const SuvOptions& o) {
  PetInput in;
  if (auto why = openPetInput(o.scan, KESTim_INT16_STORED, in)) return unusable(kCommand, *why);
  std::vector<double> factors;
  if (auto why = planSuv(petSetOf(in), {o.weight, o.dose, o.injection}, factors)) {
    return unusable(kCommand, *why);
  }
  // Points into in.kp, so it holds only as long as in does.
  S_DATA* sd = in.kp->sdata;
  DerivedSet d = derivedFrom(o.output, o.force, kUnitNotStated);
  // One output frame for each source frame, in order: three frames give sourceFrames 0, 1, 2.
  for (int f = 0; f < GetFrame(sd); ++f) {
    d.timing.emplace_back(GetTimeStart(sd, f), GetTimeDura(sd, f));
    d.sourceFrames.push_back(f);
  }
  // Assigning by key replaces a Units already in the sidecar, or adds one.
  const auto edit = [](nlohmann::ordered_json& json) { json["Units"] = "g/mL"; };
  std::string summary;
  if (auto why = writeDerived(*in.kp, d, rescaled(in.kp.get(), in.names, 0, factors), in.json, edit,
                              summary)) {
    return failed(kCommand, *why);
  }
  emit(summary + " (SUV, g/mL)\n");
  return kFine;
}

void suvOptions(CLI::App& command, SuvOptions& options) {
  declareInAndOut(command, options.scan, options.output);
  command.add_option("--weight", options.weight,
                     "The body weight in kg (default: the sidecar's BodyWeight)");
  command.add_option("--dose", options.dose,
                     "The injected dose in MBq (default: the sidecar's InjectedRadioactivity)");
  command.add_option("--injection", options.injection,
                     "The injection's clock time, HH:MM:SS, on the clock of the sidecar's TimeZero "
                     "(default: its InjectionStart)");
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> suvCommand(CLI::App& command) { return declared(command, suvOptions, runSuv); }

}  // namespace

constexpr Subcommand kSuvSubcommand{
    "suv", "Body-weight SUV (g/mL): each value times the weight over the decayed dose", suvCommand};

}  // namespace kestio
