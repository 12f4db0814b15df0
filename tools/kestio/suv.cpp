// kestio suv: body-weight SUV, each value times the weight over the injected dose, the dose
// decayed to the image's decay-correction reference; the unit becomes g/mL.
#include <charconv>
#include <cmath>

#include "derived.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "suv";

struct SuvOptions {
  std::string scan, output, injection;
  std::optional<double> weight, dose;  // kg, MBq
  bool force = false;
};

// hh:mm:ss (seconds may have a fraction) as seconds since midnight.
std::optional<double> clockSeconds(const std::string& text) {
  int h = -1, m = -1;
  double s = -1;
  const char* end = text.data() + text.size();
  auto p = std::from_chars(text.data(), end, h);
  if (p.ec != std::errc{} || p.ptr == end || *p.ptr != ':') return std::nullopt;
  p = std::from_chars(p.ptr + 1, end, m);
  if (p.ec != std::errc{} || p.ptr == end || *p.ptr != ':') return std::nullopt;
  const auto q = std::from_chars(p.ptr + 1, end, s, std::chars_format::fixed);
  if (q.ec != std::errc{} || q.ptr != end) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || !(s >= 0 && s < 61)) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

// The injection on the frames' clock: --injection from TimeZero, else InjectionStart.
std::optional<std::string> injectionOf(const SuvOptions& o, const PetInput& in, double& out) {
  const std::string sidecar = sidecarOfSet(in.names);
  if (o.injection.empty()) {
    if (!in.pet.decay.injectionStart) {
      return sidecar + ": InjectionStart is missing (or give --injection HH:MM:SS)";
    }
    out = *in.pet.decay.injectionStart;
    return std::nullopt;
  }
  const auto at = clockSeconds(o.injection);
  if (!at) return "--injection takes HH:MM:SS, not '" + o.injection + "'";
  const auto zero = in.pet.timeZero ? clockSeconds(*in.pet.timeZero) : std::nullopt;
  if (!zero) return sidecar + ": TimeZero (hh:mm:ss) is missing: --injection has no clock to meet";
  out = std::remainder(*at - *zero, 86400.0);  // within half a day of TimeZero either way
  return std::nullopt;
}

// One of the unit in Bq/mL: the set's, else the sidecar's; counts and SUVs are no
// activity concentration.
std::optional<std::string> unitOf(const PetInput& in, double& becquerelPerMl) {
  const int code = in.kp->sdata->calib_unit;
  if (code == kBecquerelPerMl || code == kNanocuriePerMl) {
    becquerelPerMl = code == kBecquerelPerMl ? 1.0 : 37.0;
    return std::nullopt;
  }
  if (in.pet.units) {
    if (const auto unit = activityUnit(*in.pet.units)) {
      becquerelPerMl = unit->becquerelPerMl;
      return std::nullopt;
    }
  }
  return in.names.image + ": values in " + (in.pet.units ? *in.pet.units : unitName(code)) +
         ", not an activity concentration: only Bq/mL or nCi/mL make an SUV";
}

// Weight and dose in kg and Bq: the options', else the sidecar's.
std::optional<std::string> weightAndDose(const SuvOptions& o, const PetInput& in, double& kg,
                                         double& bq) {
  const std::string sidecar = sidecarOfSet(in.names);
  const auto weight = o.weight ? o.weight : in.pet.weightKg;
  const auto dose = o.dose ? std::optional(*o.dose * 1e6) : in.pet.doseBq;
  if (!weight) return "no body weight: give --weight KG, or BodyWeight in " + sidecar;
  if (!dose) return "no injected dose: give --dose MBQ, or InjectedRadioactivity in " + sidecar;
  if (!(*weight > 0 && std::isfinite(*weight))) return "the body weight must be above 0 kg";
  if (!(*dose > 0 && std::isfinite(*dose))) return "the injected dose must be above 0 MBq";
  kg = *weight;
  bq = *dose;
  return std::nullopt;
}

int runSuv(const SuvOptions& o) {
  PetInput in;
  if (auto why = openPetInput(o.scan, KESTim_INT16_STORED, in)) return unusable(kCommand, *why);
  double unit = 0, kg = 0, bq = 0, injection = 0;
  pet::DecayState state;
  if (auto why = unitOf(in, unit)) return unusable(kCommand, *why);
  if (auto why = weightAndDose(o, in, kg, bq)) return unusable(kCommand, *why);
  if (auto why = decayStateOf(in, state)) return unusable(kCommand, *why);
  if (auto why = injectionOf(o, in, injection)) return unusable(kCommand, *why);
  double halfLife = 0;
  const bool atInjection = state.corrected && state.reference == injection;
  if (auto why = halfLifeOf(in, halfLife); why && !atInjection) return unusable(kCommand, *why);
  const double lambda = halfLife > 0 ? pet::decayConstant(halfLife) : 0.0;
  S_DATA* sd = in.kp->sdata;
  DerivedSet d = derivedFrom(o.output, o.force, kUnitNotStated);
  std::vector<double> factors;
  const auto frames = framesOf(*in.kp);
  for (int f = 0; f < GetFrame(sd); ++f) {
    d.timing.emplace_back(GetTimeStart(sd, f), GetTimeDura(sd, f));
    d.sourceFrames.push_back(f);
    factors.push_back(pet::suvFactor(unit, kg, bq, lambda, injection, state,
                                     frames[static_cast<std::size_t>(f)]));
  }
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
  command.add_option("SCAN", options.scan, kScanHelp)->required();
  command.add_option("OUT", options.output, "The file set to write, with its sidecar OUT.json")
      ->required();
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
