// A set's sidecar and the one rule that merges it with what the set holds.
#include "common/sidecar.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/handle.hpp"
#include "common/input.hpp"
#include "common/limits.hpp"
#include "common/record.hpp"
#include "common/timing.hpp"
#include "common/units.hpp"

namespace kestio {
namespace {

// Reads, checks, merges and writes the JSON sidecar of a file set. Incoming JSON passes through
// parseSidecarFields, which sorts it into the fields a set can hold and the names of keys it
// can't. On writing, stageSetSidecar reopens the staged image, collects its values with setKeys,
// lays them over the kept JSON with mergedWithSet and writes the result to a staged path. Where
// the two differ the set's value wins, and the key is reported. The five keys here are the ones a
// set holds itself; times are milliseconds in the set and seconds in the JSON.
constexpr char kDevice[] = "ManufacturersModelName";
constexpr char kUnits[] = "Units";
constexpr char kHalfLife[] = "RadionuclideHalfLife";
constexpr char kStarts[] = "FrameTimesStart";
constexpr char kDurations[] = "FrameDuration";

// A float as the double that prints as shortly as it does (6586.2, not 6586.2001953125).
double shortDouble(float value) {
  if (!std::isfinite(value)) return value;
  char text[32];
  // Without a precision, to_chars writes the fewest digits that read back as the same float.
  // Reading those digits as a double gives the short value, and narrowing it again returns the
  // original float.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  double out = value;
  (void)std::from_chars(text, end, out);
  return out;
}

// A set without timing reads back with frame f starting at f ms and lasting 1 ms: that is no
// timing to pass on.
bool timingStated(S_DATA* sd) {
  if (sd->time_flag == 0) return false;
  for (int f = 0; f < GetFrame(sd); ++f) {
    // One frame off the pattern is enough. Starts 0 and 1 ms with durations of 1 ms count as no
    // timing; starts 0 and 60000 ms do count. A set without frames states none either.
    if (GetTimeStart(sd, f) != f || GetTimeDura(sd, f) != 1) return true;
  }
  return false;
}

// Whether two numbers are the same one as the set keeps it: times to the millisecond, other
// numbers to a float's precision.
bool sameNumber(const std::string& key, double a, double b) {
  // Half a millisecond is the most that rounding to whole milliseconds can shift a time: 12.3456 s
  // and 12.346 s are the same, 12.345 s and 12.346 s are not.
  if (key == kStarts || key == kDurations) return std::fabs(a - b) <= 0.0005;
  return static_cast<float>(a) == static_cast<float>(b);
}

// Arrays are compared element by element under the same key, so the time tolerance reaches each
// entry of a frame list. Units match when both are known activity units of equal size, whatever
// their spelling; values of other kinds must be equal exactly.
bool sameValue(const std::string& key, const nlohmann::ordered_json& a,
               const nlohmann::ordered_json& b) {
  if (a.is_number() && b.is_number()) return sameNumber(key, a.get<double>(), b.get<double>());
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(key, a[i], b[i])) return false;
    }
    return true;
  }
  if (key == kUnits && a.is_string() && b.is_string()) {
    const auto ua = activityUnit(a.get<std::string>());
    const auto ub = activityUnit(b.get<std::string>());
    if (ua && ub) return ua->becquerelPerMl == ub->becquerelPerMl;
  }
  return a == b;
}

// A list of numbers of seconds, each element checked to be one; the rules of frame times are
// the shared layer's.
std::optional<std::string> secondsList(const nlohmann::json& sidecar, const char* key,
                                       std::optional<std::vector<double>>& out) {
  if (!sidecar.contains(key)) return std::nullopt;
  const auto& list = sidecar[key];
  if (!list.is_array()) return std::string(key) + " is not a list of seconds";
  // Created before the loop, so an empty list in the JSON is told apart from an absent key.
  out.emplace();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_number()) {
      return std::string(key) + "[" + std::to_string(i) + "] is not a number of seconds";
    }
    out->push_back(list[i].get<double>());
  }
  return std::nullopt;
}

// The device name goes into one line of the info file, of at most kDeviceBytes characters.
std::optional<std::string> deviceName(const nlohmann::json& name, std::optional<std::string>& out) {
  if (!name.is_string()) return std::string(kDevice) + " is not a text";
  const auto text = name.get<std::string>();
  // The limit counts bytes, not letters, so a name with accented UTF-8 characters reaches it
  // sooner.
  if (text.size() > static_cast<std::size_t>(kDeviceBytes)) {
    return std::string(kDevice) + " has " + std::to_string(text.size()) + " bytes, more than the " +
           std::to_string(kDeviceBytes) + " of a file set's device name";
  }
  // Read as unsigned so that UTF-8 bytes from 0x80 up don't turn negative and get refused as
  // control characters. A line break is refused here, which keeps the name on one line.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::string(kDevice) + " holds a control character";
  }
  out = text;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parseTimingFields(const nlohmann::json& json, int frames,
                                             SidecarFields& out) {
  if (!json.is_object()) return "not a JSON object";
  std::optional<std::vector<double>> starts, durations;
  if (auto why = secondsList(json, kStarts, starts)) return why;
  if (auto why = secondsList(json, kDurations, durations)) return why;
  // Durations of 10, 20 and 30 s give starts of 0, 10 and 30 s. `contiguous` records that the
  // starts were derived and not stated.
  if (durations && !starts) {  // frames one after the other from 0, as dcm2niix writes two
    starts.emplace();
    double at = 0;
    for (const double duration : *durations) {
      starts->push_back(at);
      at += duration;
    }
    out.contiguous = true;
  }
  // Starts may have just been filled in from the durations, so only the opposite gap, starts
  // alone, can remain here.
  if (starts && !durations) return "FrameTimesStart without FrameDuration";
  if (starts) {
    out.starts.emplace();
    out.durations.emplace();
    if (auto why = frameTimesOf({*starts, *durations, kStarts, kDurations}, frames, *out.starts,
                                *out.durations)) {
      return why;
    }
  }
  if (json.contains(kHalfLife)) {
    const auto& half = json[kHalfLife];
    if (!half.is_number()) return std::string(kHalfLife) + " is not a number of seconds";
    // The double is checked before it is narrowed to the float that the set keeps.
    if (auto why = halfLifeFault(half.get<double>())) return std::string(kHalfLife) + " " + *why;
    out.halfLife = static_cast<float>(half.get<double>());
  }
  return std::nullopt;
}

// Timing goes first because it also establishes that the JSON is an object, which the key lookups
// and the walk over items below depend on. Keys without a place in the set are listed in `notKept`
// and are no error.
std::optional<std::string> parseSidecarFields(const nlohmann::json& json, SidecarFields& out) {
  if (auto why = parseTimingFields(json, -1, out)) return why;
  if (json.contains(kUnits)) {
    if (!json[kUnits].is_string()) return std::string(kUnits) + " is not a text";
    out.units = json[kUnits].get<std::string>();
  }
  if (json.contains(kDevice)) {
    if (auto why = deviceName(json[kDevice], out.device)) return why;
  }
  for (const auto& item : json.items()) {
    if (!setHolds(item.key())) out.notKept.push_back(item.key());
  }
  return std::nullopt;
}

std::string sidecarPath(const Names& names) {
  // Drops the last four characters and keeps the dot before them, so the header name must end in a
  // four-character extension. On a name shorter than four characters the unsigned subtraction
  // would wrap.
  return names.header.substr(0, names.header.size() - 4) + "json";
}

// Built once, on first use, and alive until the program ends, so the returned reference stays
// valid. A key added here should also be written by setKeys, or the set's value won't reach the
// sidecar.
const std::vector<std::string>& setHeldKeys() {
  static const std::vector<std::string> kHeld{kDevice, kUnits, kHalfLife, kStarts, kDurations};
  return kHeld;
}

bool setHolds(const std::string& key) {
  const auto& held = setHeldKeys();
  return std::find(held.begin(), held.end(), key) != held.end();
}

// Gives only what the set states; a key left out here lets the sidecar's own value stand in
// mergedWithSet.
nlohmann::ordered_json setKeys(const KEST& kp) {
  S_DATA* sd = kp.sdata;
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  // The length is bounded by the array, since a name that fills it may have no terminating zero.
  const std::string device(sd->device, strnlen(sd->device, sizeof sd->device));
  if (!device.empty()) keys[kDevice] = device;
  if (const char* units = sidecarUnit(sd->calib_unit)) keys[kUnits] = units;
  if (const auto decay = decayOf(sd)) keys[kHalfLife] = shortDouble(decay->halfLife);
  if (timingStated(sd)) {
    auto starts = nlohmann::ordered_json::array();
    auto durations = nlohmann::ordered_json::array();
    for (int f = 0; f < GetFrame(sd); ++f) {
      starts.push_back(GetTimeStart(sd, f) / 1000.0);
      durations.push_back(GetTimeDura(sd, f) / 1000.0);
    }
    keys[kStarts] = std::move(starts);
    keys[kDurations] = std::move(durations);
  }
  return keys;
}

nlohmann::ordered_json mergedWithSet(const nlohmann::ordered_json& sidecar,
                                     const nlohmann::ordered_json& held,
                                     std::vector<std::string>& disagreeing) {
  // Anything but an object counts as an empty sidecar. The copy keeps the sidecar's key order: a
  // held key is replaced in place, a new one goes to the end.
  nlohmann::ordered_json out =
      sidecar.is_object() ? sidecar : nlohmann::ordered_json(nlohmann::ordered_json::object());
  for (const auto& item : held.items()) {
    const auto it = out.find(item.key());
    // The comparison has to come before the overwrite. A key the sidecar lacks is added without
    // being reported.
    if (it != out.end() && !sameValue(item.key(), *it, item.value())) {
      disagreeing.push_back(item.key());
    }
    // Written even when the two count as the same, so a start of 12.3456 s leaves as the set's
    // 12.346 s.
    out[item.key()] = item.value();
  }
  return out;
}

std::string disagreementLine(const std::string& sidecarFile,
                             const std::vector<std::string>& disagreeing) {
  if (disagreeing.empty()) return "";
  std::string keys;
  for (const auto& key : disagreeing) keys += (keys.empty() ? "" : ", ") + key;
  return sidecarFile + " states other " + keys + " than the file set: the set's kept";
}

// Starts of 0, 60000 and 120000 ms with durations of 60000 ms give 60000; a gap, an overlap or one
// differing duration gives nothing. A single frame gives its own duration, and the first start
// need not be 0.
std::optional<int> uniformStep(const std::vector<int>& starts, const std::vector<int>& durations) {
  if (starts.empty() || starts.size() != durations.size() || durations[0] <= 0) return std::nullopt;
  for (std::size_t f = 1; f < starts.size(); ++f) {
    if (durations[f] != durations[0] ||
        std::int64_t{starts[f]} - starts[f - 1] != std::int64_t{durations[0]}) {
      return std::nullopt;
    }
  }
  return durations[0];
}

std::optional<std::string> stageSetSidecar(const nlohmann::ordered_json& kept, const Names& names,
                                           const std::string& stagedImage, Staging& staging,
                                           std::vector<std::string>* disagreeing) {
  // The values are read back from the image as written, so the sidecar states what the set really
  // holds after its rounding. The image must therefore be complete at `stagedImage` before this
  // call.
  const Handle kp = openForReading(stagedImage, KESTim_INT16_STORED);
  if (!kp) return "cannot read the file set just written, " + names.image;
  std::vector<std::string> differing;
  const auto json = mergedWithSet(kept, setKeys(*kp), differing);
  // Replaces the caller's list, and does so before the write, so it is filled even if writing
  // fails.
  if (disagreeing != nullptr) *disagreeing = differing;
  const std::string path = sidecarPath(names);
  return writeSidecarFile(json, staging.stage(path), path);
}

std::optional<TimeAxis> timeAxisOf(const KEST& kp) {
  S_DATA* sd = kp.sdata;
  if (!timingStated(sd)) return std::nullopt;
  std::vector<int> starts;
  std::vector<int> durations;
  for (int f = 0; f < GetFrame(sd); ++f) {
    starts.push_back(GetTimeStart(sd, f));
    durations.push_back(GetTimeDura(sd, f));
  }
  // front() has an element here, since timingStated is true only for a set with at least one
  // frame. An uneven series keeps its offset but has no step.
  TimeAxis axis{.toffset = starts.front() / 1000.0, .step = std::nullopt};
  if (const auto step = uniformStep(starts, durations)) axis.step = *step / 1000.0;
  return axis;
}

std::optional<std::string> readJsonObject(const std::string& path, nlohmann::ordered_json& out) {
  std::string text;  // a regular file, bounded, read on the descriptor that was checked
  if (auto why = readJsonText(path, text)) return why;
  // `out` is overwritten before the checks, so after a failure it may hold a discarded value or
  // something other than an object.
  out = nlohmann::ordered_json::parse(text, nullptr, false);
  if (out.is_discarded()) return path + ": not JSON";
  if (!out.is_object()) return path + ": not a JSON object";
  return std::nullopt;
}

std::optional<std::string> readSetSidecar(const Names& names, nlohmann::ordered_json& out) {
  const std::string path = sidecarPath(names);
  out = nlohmann::ordered_json::object();
  std::error_code error;
  // The link itself is looked at, not its target: a link that leads nowhere does not count as a
  // missing sidecar but goes on to be read. When nothing is there, `out` stays the empty object
  // set above.
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return readJsonObject(path, out);  // only a regular file is read: a FIFO is never waited on
}

std::string sidecarText(const nlohmann::ordered_json& json) {
  // Text outside ASCII is written as it is, and invalid UTF-8 is replaced; under the library's
  // default handler it would throw.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

std::optional<std::string> writeSidecarFile(const nlohmann::ordered_json& json,
                                            const std::string& staged, const std::string& output) {
  const std::string text = sidecarText(json);
  // Cleared so that the message can't carry an error left over from an earlier call.
  errno = 0;
  std::ofstream out(staged, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because buffered text may reach the disk only now and a failed flush
  // shows up in the stream's state. The message names the final `output`, not the staged file.
  out.close();
  if (out) return std::nullopt;
  return "cannot write " + output +
         (errno != 0 ? " (" + std::string(std::strerror(errno)) + ")" : "");
}

}  // namespace kestio
