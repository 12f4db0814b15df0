// The one place where a set's sidecar meets decay correction and SUV.
#include "common/pet_sidecar.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "common/input.hpp"
#include "common/units.hpp"

namespace kestio {
namespace {

// Turns a sidecar's JSON into typed decay, dose and unit values, then computes per-frame factors
// from them for a new decay correction or an SUV image. readPetSidecar hands the parsed object to
// parsePetSidecar, whose result callers place in a PetSet; planDecay and planSuv work from that
// set and share halfLifeOf and decayStateOf. Readers and planners return the reason for a failure
// as text, and nothing on success, so a caller tests the result before using the output. After
// planDecay, recordPlan writes the new state back into the JSON, while keepFrameLists trims the
// lists when frames are dropped.
constexpr char kDecayFactor[] = "DecayFactor";
constexpr char kDecayCorrectionFactor[] = "DecayCorrectionFactor";

// The sidecar's lists of one entry per frame.
constexpr const char* kPerFrame[] = {"FrameTimesStart", "FrameDuration", "FrameReferenceTime",
                                     kDecayFactor, kDecayCorrectionFactor};

// The number under `key`, or why it is not one.
std::optional<std::string> numberAt(const nlohmann::ordered_json& json, const char* key,
                                    std::optional<double>& out) {
  // An absent key is a success that leaves `out` as it was. parsePetSidecar relies on this when
  // two keys fill one field, and the callers when they test for a value.
  if (!json.contains(key)) return std::nullopt;
  if (!json[key].is_number() || !std::isfinite(json[key].get<double>())) {
    return std::string(key) + " is not a number";
  }
  out = json[key].get<double>();
  return std::nullopt;
}

std::optional<std::string> textAt(const nlohmann::ordered_json& json, const char* key,
                                  std::optional<std::string>& out) {
  if (!json.contains(key)) return std::nullopt;
  if (!json[key].is_string()) return std::string(key) + " is not a text";
  out = json[key].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> factorsAt(const nlohmann::ordered_json& json,
                                     std::optional<std::vector<double>>& out) {
  // DecayFactor is looked up first and settles the matter: when it is there, DecayCorrectionFactor
  // is not examined, even if it is malformed.
  for (const char* key : {kDecayFactor, kDecayCorrectionFactor}) {
    if (!json.contains(key)) continue;
    const auto& list = json[key];
    std::vector<double> factors;
    for (const auto& v : list) {
      // Stopping at the first bad entry leaves `factors` shorter than the list, which the size
      // test below turns into the error. The negated comparison also refuses NaN.
      if (!v.is_number() || !(v.get<double>() > 0)) break;
      factors.push_back(v.get<double>());
    }
    // The array test is needed beside the sizes: iterating a bare number visits it once and its
    // size is 1, so 1.2 alone would otherwise pass as a list. An empty array passes and gives an
    // empty list of factors.
    if (!list.is_array() || factors.size() != list.size()) {
      return std::string(key) + " is not a list of positive numbers";
    }
    out = std::move(factors);
    return std::nullopt;
  }
  return std::nullopt;
}

// InjectedRadioactivity in Bq, from its unit.
std::optional<std::string> doseAt(const nlohmann::ordered_json& json, PetSidecar& out) {
  std::optional<double> dose;
  std::optional<std::string> unit;
  if (auto why = numberAt(json, "InjectedRadioactivity", dose)) return why;
  if (auto why = textAt(json, "InjectedRadioactivityUnits", unit)) return why;
  // A unit without a dose is no error, though it must still be a text.
  if (!dose) return std::nullopt;
  static constexpr struct {
    const char* word;
    double becquerels;
  } kDoseUnits[] = {{"Bq", 1.0},  {"kBq", 1e3},   {"MBq", 1e6},
                    {"GBq", 1e9}, {"mCi", 3.7e7}, {"uCi", 3.7e4}};
  for (const auto& u : kDoseUnits) {
    // A missing unit equals none of the words, so the loop falls through to the message below. The
    // match is exact in case; 10 mCi becomes 10 * 3.7e7 = 3.7e8 Bq.
    if (unit == u.word) {
      out.doseBq = *dose * u.becquerels;
      return std::nullopt;
    }
  }
  return unit ? "InjectedRadioactivityUnits '" + *unit + "' is none of Bq, kBq, MBq, GBq, mCi, uCi"
              : std::string("InjectedRadioactivity without InjectedRadioactivityUnits");
}

// hh:mm:ss (seconds may have a fraction) as seconds since midnight.
std::optional<double> clockSeconds(const std::string& text) {
  // Nothing returned means the text is no time of day, the reverse of the functions that return a
  // reason. "10:30:15.5" gives 36000 + 1800 + 15.5 = 37815.5.
  int h = -1, m = -1;
  double s = -1;
  const char* end = text.data() + text.size();
  auto p = std::from_chars(text.data(), end, h);
  // The end is tested before the colon is read, since text such as "10" stops right at the end of
  // the buffer.
  if (p.ec != std::errc{} || p.ptr == end || *p.ptr != ':') return std::nullopt;
  p = std::from_chars(p.ptr + 1, end, m);
  if (p.ec != std::errc{} || p.ptr == end || *p.ptr != ':') return std::nullopt;
  const auto q = std::from_chars(p.ptr + 1, end, s, std::chars_format::fixed);
  // The number must use up the whole text, so a trailing "Z" or an exponent is refused.
  if (q.ec != std::errc{} || q.ptr != end) return std::nullopt;
  // from_chars takes a minus sign, hence the lower bounds. Seconds run up to but not including 61,
  // which admits a leap second, and the negated form refuses NaN.
  if (h < 0 || h > 23 || m < 0 || m > 59 || !(s >= 0 && s < 61)) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

// The injection on the frames' clock: the asked time from TimeZero, else InjectionStart.
std::optional<std::string> injectionOf(const SuvAsk& ask, const PetSet& set, double& out) {
  // InjectionStart is already in seconds on the frames' clock and is taken as it stands; only an
  // asked time of day needs TimeZero to be converted.
  if (ask.injection.empty()) {
    if (!set.pet.decay.injectionStart) {
      return set.sidecar + ": InjectionStart is missing (or give --injection HH:MM:SS)";
    }
    out = *set.pet.decay.injectionStart;
    return std::nullopt;
  }
  const auto at = clockSeconds(ask.injection);
  if (!at) return "--injection takes HH:MM:SS, not '" + ask.injection + "'";
  const auto zero = set.pet.timeZero ? clockSeconds(*set.pet.timeZero) : std::nullopt;
  if (!zero) {
    return set.sidecar + ": TimeZero (hh:mm:ss) is missing: --injection has no clock to meet";
  }
  // Neither time carries a date, so the nearer day is assumed. With TimeZero 23:50:00 (85800 s)
  // and injection 00:10:00 (600 s) the difference of -85200 s becomes 1200 s after TimeZero; an
  // injection an hour earlier on the same day stays -3600 s.
  out = std::remainder(*at - *zero, 86400.0);  // within half a day of TimeZero either way
  return std::nullopt;
}

// One of the unit in Bq/mL: the set's, else the sidecar's; counts and SUVs are no
// activity concentration.
std::optional<std::string> unitOf(const PetSet& set, double& becquerelPerMl) {
  // The set's own unit wins when it is one of these two, and the sidecar's Units are then not
  // consulted. One nCi is 37 Bq, hence the 37.
  if (set.calibUnit == kBecquerelPerMl || set.calibUnit == kNanocuriePerMl) {
    becquerelPerMl = set.calibUnit == kBecquerelPerMl ? 1.0 : 37.0;
    return std::nullopt;
  }
  if (set.pet.units) {
    if (const auto unit = activityUnit(*set.pet.units)) {
      becquerelPerMl = unit->becquerelPerMl;
      return std::nullopt;
    }
  }
  return set.image + ": values in " + (set.pet.units ? *set.pet.units : unitName(set.calibUnit)) +
         ", not an activity concentration: only Bq/mL or nCi/mL make an SUV";
}

// Weight and dose in kg and Bq: the asked ones, else the sidecar's.
std::optional<std::string> weightAndDose(const SuvAsk& ask, const PetSet& set, double& kg,
                                         double& bq) {
  // An asked value replaces the sidecar's before the range checks, so a bad one is an error and
  // does not fall back to the sidecar's.
  const auto weight = ask.weightKg ? ask.weightKg : set.pet.weightKg;
  const auto dose = ask.doseMBq ? std::optional(*ask.doseMBq * 1e6) : set.pet.doseBq;
  if (!weight) return "no body weight: give --weight KG, or BodyWeight in " + set.sidecar;
  if (!dose) return "no injected dose: give --dose MBQ, or InjectedRadioactivity in " + set.sidecar;
  // Written as a negated "above 0" so that NaN fails too; both values have to be positive and
  // finite before they go into an SUV factor.
  if (!(*weight > 0 && std::isfinite(*weight))) return "the body weight must be above 0 kg";
  if (!(*dose > 0 && std::isfinite(*dose))) return "the injected dose must be above 0 MBq";
  kg = *weight;
  bq = *dose;
  return std::nullopt;
}

}  // namespace

// Fills `out` key by key and stops at the first fault, so after a failure some fields may already
// be set. `present` is set last and marks a sidecar that was taken whole.
std::optional<std::string> parsePetSidecar(const nlohmann::ordered_json& json, PetSidecar& out) {
  if (!json.is_object()) return std::string("not a JSON object");
  if (json.contains("ImageDecayCorrected")) {
    if (!json["ImageDecayCorrected"].is_boolean()) {
      return "ImageDecayCorrected is not true or false";
    }
    out.decay.corrected = json["ImageDecayCorrected"].get<bool>();
  }
  // The order matters for the weight: PatientWeight and BodyWeight fill the same field, and the
  // later BodyWeight overwrites the earlier one. With only PatientWeight given, numberAt leaves
  // that value standing.
  for (const auto& [key, field] :
       {std::pair{"ImageDecayCorrectionTime", &out.decay.correctionTime},
        std::pair{"InjectionStart", &out.decay.injectionStart},
        std::pair{"ScanStart", &out.decay.scanStart},
        std::pair{"RadionuclideHalfLife", &out.halfLife}, std::pair{"PatientWeight", &out.weightKg},
        std::pair{"BodyWeight", &out.weightKg}}) {
    if (auto why = numberAt(json, key, *field)) return why;
  }
  if (auto why = textAt(json, "DecayCorrection", out.decay.method)) return why;
  if (auto why = textAt(json, "Units", out.units)) return why;
  if (auto why = textAt(json, "TimeZero", out.timeZero)) return why;
  if (auto why = factorsAt(json, out.decay.factors)) return why;
  if (auto why = doseAt(json, out)) return why;
  out.present = true;
  return std::nullopt;
}

// A missing file leaves `out` and `json` untouched, so `present` keeps its initial false, which
// decayStateOf later reports. The object is moved into `json` only after its keys have been taken.
std::optional<std::string> readPetSidecar(const std::string& path, PetSidecar& out,
                                          nlohmann::ordered_json* json) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  std::string text;
  if (auto why = readJsonText(path, text)) return why;  // bounded, and a regular file only
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before use.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return path + ": not JSON";
  if (auto why = parsePetSidecar(parsed, out)) return path + ": " + *why;
  if (json != nullptr) *json = std::move(parsed);
  return std::nullopt;
}

void recordDecayState(nlohmann::ordered_json& json, const pet::DecayState& state,
                      const pet::DecayRecord& record, double firstStart,
                      const std::vector<double>& factors) {
  json["ImageDecayCorrected"] = state.corrected;
  // Both keys are removed first, so a time or word from the earlier state can't survive when the
  // new state has none.
  json.erase("ImageDecayCorrectionTime");
  json.erase("DecayCorrection");
  if (!state.corrected) {
    json["DecayCorrection"] = "NONE";
  } else {
    json["ImageDecayCorrectionTime"] = state.reference;
    // The words fit only on exact equality. Injection is tested first, so a reference that is both
    // injection and scan start is written ADMIN; a reference that is neither gets the time alone,
    // without a word.
    if (record.injectionStart == state.reference) {
      json["DecayCorrection"] = "ADMIN";
    } else if (record.scanStart.value_or(firstStart) == state.reference) {
      json["DecayCorrection"] = "START";
    }
  }
  const bool either = json.contains(kDecayFactor) || json.contains(kDecayCorrectionFactor);
  for (const char* key : {kDecayFactor, kDecayCorrectionFactor}) {
    // Whichever lists are there are replaced, both if both are. With neither,
    // DecayCorrectionFactor is added. Comparing pointers works here because the loop runs over the
    // constants themselves.
    if (json.contains(key) || (!either && key == kDecayCorrectionFactor)) json[key] = factors;
  }
}

void keepFrameLists(nlohmann::ordered_json& json, const std::vector<int>& kept) {
  for (const char* key : kPerFrame) {
    if (!json.contains(key)) continue;
    // This must be a copy: the erase on the next line would leave a reference dangling. The key
    // goes first and returns only if the whole cut succeeds, then at the end of the object.
    const auto list = json[key];
    json.erase(key);
    if (kept.empty() || !list.is_array()) continue;
    auto cut = nlohmann::ordered_json::array();
    for (const int f : kept) {
      // For a list of three, kept frames 0 and 2 give two entries and the list is written back;
      // kept frames 0 and 5 stop at 5 with one entry, and the list stays out.
      if (f < 0 || static_cast<std::size_t>(f) >= list.size()) break;
      cut.push_back(list[static_cast<std::size_t>(f)]);
    }
    if (cut.size() == kept.size()) json[key] = cut;
  }
}

std::optional<std::string> halfLifeOf(const PetSet& set, double& seconds) {
  // Zero stands for "not given" in both sources. `seconds` is written only on success, which
  // planSuv counts on when it goes ahead without a half-life.
  const double given = set.halfLife > 0 ? set.halfLife : set.pet.halfLife.value_or(0.0);
  if (!(given > 0 && std::isfinite(given))) {
    return set.image + " states no half-life, nor does RadionuclideHalfLife in " + set.sidecar;
  }
  seconds = given;
  return std::nullopt;
}

std::optional<std::string> decayStateOf(const PetSet& set, pet::DecayState& state) {
  if (!set.pet.present) {
    return set.sidecar + " is missing: the image's decay correction (ImageDecayCorrected) is not " +
           "known";
  }
  const auto got = pet::stateOf(set.pet.decay, set.frames.empty() ? 0.0 : set.frames[0].start);
  if (const auto* why = std::get_if<std::string>(&got)) return set.sidecar + ": " + *why;
  state = std::get<pet::DecayState>(got);
  return std::nullopt;
}

// The checks come before the first write to `out`, so a refused plan leaves it unchanged.
// `factors` take the pixels from the present state to the new one, while `stateFactors` describe
// the new state itself and are what recordPlan puts in the sidecar.
std::optional<std::string> planDecay(const PetSet& set, const std::string& to, DecayPlan& out) {
  double halfLife = 0;
  if (auto why = halfLifeOf(set, halfLife)) return why;
  pet::DecayState from;
  if (auto why = decayStateOf(set, from)) return why;
  const double firstStart = set.frames.empty() ? 0.0 : set.frames[0].start;
  const auto target = pet::targetOf(to, set.pet.decay, firstStart);
  if (const auto* why = std::get_if<std::string>(&target)) return set.sidecar + ": " + *why;
  out.to = std::get<pet::DecayState>(target);
  const double lambda = pet::decayConstant(halfLife);
  out.factors = pet::redecayFactors(set.frames, lambda, from, out.to, set.pet.decay.factors);
  out.stateFactors = pet::stateFactors(set.frames, lambda, out.to);
  return std::nullopt;
}

void recordPlan(nlohmann::ordered_json& json, const PetSet& set, const DecayPlan& plan) {
  recordDecayState(json, plan.to, set.pet.decay, set.frames.empty() ? 0.0 : set.frames[0].start,
                   plan.stateFactors);
}

std::optional<std::string> planSuv(const PetSet& set, const SuvAsk& ask,
                                   std::vector<double>& factors) {
  double unit = 0, kg = 0, bq = 0, injection = 0;
  pet::DecayState state;
  if (auto why = unitOf(set, unit)) return why;
  if (auto why = weightAndDose(ask, set, kg, bq)) return why;
  if (auto why = decayStateOf(set, state)) return why;
  if (auto why = injectionOf(ask, set, injection)) return why;
  double halfLife = 0;
  // An image already corrected to the injection time has no decay left to bridge, so a missing
  // half-life is tolerated. `halfLife` then stays 0 and lambda becomes 0; in other cases the
  // missing half-life is an error.
  const bool atInjection = state.corrected && state.reference == injection;
  if (auto why = halfLifeOf(set, halfLife); why && !atInjection) return why;
  const double lambda = halfLife > 0 ? pet::decayConstant(halfLife) : 0.0;
  // Cleared only once the checks have passed, so a failure leaves the caller's list as it was; on
  // success it holds one factor per frame, in frame order.
  factors.clear();
  for (const auto& frame : set.frames) {
    factors.push_back(pet::suvFactor(unit, kg, bq, lambda, injection, state, frame));
  }
  return std::nullopt;
}

}  // namespace kestio
