// kestio info: what a file set holds, from its header and info file (no pixel is read).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.hpp"
#include "scan.hpp"
#include "set_sidecar.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Reports what each given set holds, as text or as JSON. For every set runInfo opens, summarise
// gathers the facts into a Summary, which report passes to toText or to emitJson. Per-plane
// details stay out of the Summary: they are read from the open set while being written, so the set
// must stay open until report returns. Output functions return false once a write fails, and that
// ends the run over the sets.
struct FrameRow {
  int frame, start, duration;
  std::optional<float> low, high;  // real range, when the info file has minima and maxima
};

// The facts both output forms share, gathered once so that text and JSON cannot disagree.
struct Summary {
  Names names;
  Layout layout;
  // The first three are sizes in mm, the fourth a time step in seconds.
  float voxel[4];
  std::string device;
  float verified;
  std::optional<Decay> decay;  // none: the set states no decay
  int calibUnit;
  int glmin, glmax;
  std::vector<FrameRow> frames;
  ShownSidecar sidecar;
};

Summary summarise(const Names& names, const KEST& kp) {
  S_DATA* sd = kp.sdata;
  const auto& dime = kp.ana_db->dime;
  // The device name is measured with strnlen because it may fill its array without a closing null
  // character.
  Summary s{.names = names,
            .layout = layoutOf(*kp.ana_db),
            .voxel = {dime.pixdim[1], dime.pixdim[2], dime.pixdim[3], dime.pixdim[4]},
            .device = std::string(sd->device, strnlen(sd->device, sizeof sd->device)),
            .verified = dime.verified,
            .decay = decayOf(sd),
            .calibUnit = sd->calib_unit,
            .glmin = dime.glmin,
            .glmax = dime.glmax,
            .frames = {},
            .sidecar = shownSidecar(names)};
  for (int f = 0; f < GetFrame(sd); ++f) {
    FrameRow row{.frame = f,
                 .start = GetTimeStart(sd, f),
                 .duration = GetTimeDura(sd, f),
                 .low = std::nullopt,
                 .high = std::nullopt};
    // The flag sits in the loop condition: when it is 0 no plane is visited, and low and high stay
    // empty, shown later as null or "-".
    for (int p = 0; sd->minmax_flag != 0 && p < GetPlane(sd); ++p) {
      // Stored extremes are turned into real values before they are compared, since each plane can
      // have its own factor and offset.
      const float a = realValue(sd, p, f, GetMinPl(sd, p, f));
      const float b = realValue(sd, p, f, GetMaxPl(sd, p, f));
      // Both ends are weighed for both limits. With a factor of -0.5 and no offset, a stored range
      // of -10 to 30 becomes 5 and -15, so low is -15 and high is 5. value_or lets the first plane
      // start the range.
      row.low = std::fmin(row.low.value_or(a), std::fmin(a, b));  // a factor may be negative
      row.high = std::fmax(row.high.value_or(b), std::fmax(a, b));
    }
    s.frames.push_back(row);
  }
  return s;
}

// An absent value becomes JSON null, so the key is present in every frame.
nlohmann::json orNull(const std::optional<float>& value) {
  return value ? nlohmann::json(tidy(*value)) : nlohmann::json(nullptr);
}

// ordered_json keeps the keys in the order they are added here, which is the order a reader sees.
nlohmann::ordered_json toJson(const Summary& s) {
  nlohmann::ordered_json out;
  out["image"] = s.names.image;
  out["header"] = s.names.header;
  out["info"] = s.names.info;
  out["dims"] = {{"x", s.layout.dimX},
                 {"y", s.layout.dimY},
                 {"planes", s.layout.planes},
                 {"frames", s.layout.frames}};
  out["voxel"] = {tidy(s.voxel[0]), tidy(s.voxel[1]), tidy(s.voxel[2]), tidy(s.voxel[3])};
  out["voxel_units"] = {"mm", "mm", "mm", "s"};
  out["device"] = s.device;
  out["byte_order"] = byteOrderName(s.verified);
  out["half_life_s"] = s.decay ? nlohmann::json(tidy(s.decay->halfLife)) : nlohmann::json(nullptr);
  out["decay"] = s.decay ? nlohmann::json(tidy(s.decay->decay)) : nlohmann::json(nullptr);
  out["calibration"] = {{"code", s.calibUnit}, {"unit", unitName(s.calibUnit)}};
  out["stored_min"] = s.glmin;
  out["stored_max"] = s.glmax;
  out["frames"] = nlohmann::ordered_json::array();
  for (const auto& f : s.frames) {
    out["frames"].push_back({{"frame", f.frame},
                             {"start_ms", f.start},
                             {"duration_ms", f.duration},
                             {"min", orNull(f.low)},
                             {"max", orNull(f.high)}});
  }
  out["sidecar"] = s.sidecar.keys ? *s.sidecar.keys : nlohmann::ordered_json(nullptr);
  return out;
}

std::string toText(const Summary& s) {
  const auto& l = s.layout;
  std::string verified = byteOrderName(s.verified);
  // The raw code is added only when it has no name, as the one clue to what the header held.
  if (verified == "unknown") verified += " (code " + shortest(s.verified) + ")";
  std::string text = table({
      {"image", s.names.image},
      {"size", std::to_string(l.dimX) + " x " + std::to_string(l.dimY) + " pixels, " +
                   std::to_string(l.planes) + " planes, " + std::to_string(l.frames) + " frames"},
      {"voxel", shortest(s.voxel[0]) + " x " + shortest(s.voxel[1]) + " x " + shortest(s.voxel[2]) +
                    " mm (time step " + shortest(s.voxel[3]) + " s)"},
      {"device", s.device},
      {"byte order", verified},
      {"half-life",
       s.decay ? shortest(s.decay->halfLife) + " s (decay " + shortest(s.decay->decay) + ")"
               : "not stated"},
      {"calibration", unitName(s.calibUnit)},
      {"stored range", std::to_string(s.glmin) + " .. " + std::to_string(s.glmax)},
      {"sidecar", sidecarRow(s.sidecar)},
  });
  const auto cell = [](const std::optional<float>& v) { return v ? shortest(*v) : "-"; };
  std::vector<std::vector<std::string>> frames{
      {"frame", "start (ms)", "duration (ms)", "min", "max"}};
  for (const auto& f : s.frames) {
    frames.push_back({std::to_string(f.frame), std::to_string(f.start), std::to_string(f.duration),
                      cell(f.low), cell(f.high)});
  }
  return text + '\n' + table(frames);
}

// The cells of plane p of frame f in the plane table.
std::array<std::string, 6> planeCells(S_DATA* sd, int p, int f) {
  // The order must match the headings in emitPlaneTable, which pairs the two by position.
  return {std::to_string(f),
          std::to_string(p),
          shortest(GetCalib(sd, p, f)),
          shortest(GetOffset(sd, p, f)),
          std::to_string(GetMinPl(sd, p, f)),
          std::to_string(GetMaxPl(sd, p, f))};
}

// Calls `each` with every plane's cells, frame after frame, until it returns false.
template <typename Each>
bool forEachPlane(S_DATA* sd, Each each) {
  // The callback takes the plane first and the frame second, though frames are the outer loop: two
  // planes give (0, 0), (1, 0), then (0, 1). A set without planes counts as success.
  for (int f = 0; f < GetFrame(sd); ++f) {
    for (int p = 0; p < GetPlane(sd); ++p) {
      if (!each(p, f)) return false;
    }
  }
  return true;
}

// The plane table streamed line by line: a set may hold a hundred million planes, whose text
// would not fit in memory. The column widths come from a first pass.
bool emitPlaneTable(S_DATA* sd) {
  const std::array<std::string, 6> heading{"frame",  "plane",      "factor",
                                           "offset", "stored min", "stored max"};
  // Widths start from the headings, so a column of short values still fits its title.
  std::array<std::size_t, 6> widths{};
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = heading[c].size();
  // The first pass only measures. It makes the same cells as the second, which is why no cell can
  // later turn out wider than its column.
  forEachPlane(sd, [&](int p, int f) {
    const auto cells = planeCells(sd, p, f);
    for (std::size_t c = 0; c < widths.size(); ++c)
      widths[c] = std::max(widths[c], cells[c].size());
    return true;
  });
  const auto line = [&widths](const std::array<std::string, 6>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += cells[c];
      // Pads to the column width plus two blanks: "0.5" in a column 6 wide is followed by 5. The
      // last column gets none, so lines have no trailing blanks. The subtraction is unsigned and
      // relies on the widths covering every cell.
      if (c + 1 < cells.size()) text.append(widths[c] - cells[c].size() + 2, ' ');
    }
    return emit(text + '\n');
  };
  // The && chain stops at the first failed write, so nothing more is attempted after it.
  return emit("\n") && line(heading) &&
         forEachPlane(sd, [&](int p, int f) { return line(planeCells(sd, p, f)); });
}

// The JSON object of a set, indented by `indent` blanks; its planes streamed one a line.
// JSON text of `json` without its closing newline, every line after the first indented.
std::string indented(const nlohmann::ordered_json& json, const std::string& indent) {
  std::string text = jsonText(json);
  text.pop_back();  // the closing newline
  // Each step jumps past the newline and the blanks just inserted; starting again from the same
  // place would find the same newline forever.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;
       at += 1 + indent.size()) {
    text.insert(at + 1, indent);  // JSON strings hold no raw newline
  }
  return text;
}

bool emitJson(const Summary& s, S_DATA* sd, bool withPlanes, const std::string& indent) {
  std::string text = indented(toJson(s), indent);
  if (!withPlanes) return emit(indent + text);
  // Reopens the finished object by cutting its last line, so that the planes can be added by hand.
  // With an indent of two blanks that is 4 characters: the newline, the blanks and the brace.
  text.resize(text.size() - 1 - indent.size() - 1);  // "\n" + indent + "}"
  if (!emit(indent + text + ",\n" + indent + "  \"planes\": [")) return false;
  bool first = true;
  const bool all = forEachPlane(sd, [&](int p, int f) {
    const nlohmann::ordered_json plane{{"plane", p},
                                       {"frame", f},
                                       {"factor", tidy(GetCalib(sd, p, f))},
                                       {"offset", tidy(GetOffset(sd, p, f))},
                                       {"stored_min", GetMinPl(sd, p, f)},
                                       {"stored_max", GetMaxPl(sd, p, f)}};
    // The comma goes before each plane but the first, so none is left hanging after the last.
    // dump() without arguments keeps the object on one line.
    const bool ok = emit((first ? "\n" : ",\n") + indent + "    " + plane.dump());
    first = false;
    return ok;
  });
  // Puts back the brace cut off above, after closing the array. With no planes at all the array is
  // simply empty and the JSON still valid.
  return all && emit("\n" + indent + "  ]\n" + indent + "}");
}

// The element of a set that could not be opened: its names and why, so that every set given
// has its element.
bool emitFailed(const Names& names, const std::string& why, bool first, bool several) {
  // Starts with the same three name keys as toJson, so a reader can match the element to its set;
  // "error" marks it as failed.
  nlohmann::ordered_json out;
  out["image"] = names.image;
  out["header"] = names.header;
  out["info"] = names.info;
  out["error"] = why;
  const std::string indent = several ? "  " : "";
  return emit(first ? "" : ",\n") && emit(indent + indented(out, indent));
}

// One set's report, after `first` others; false once the output has failed.
bool report(const InfoOptions& options, const Summary& s, KEST& kp, bool first) {
  if (options.json) {
    // Several sets sit inside an array, so each object is indented one step; a single set stands
    // alone at the margin.
    const bool several = options.scans.size() > 1;
    return emit(first ? "" : ",\n") && emitJson(s, kp.sdata, options.planes, several ? "  " : "");
  }
  return emit(first ? "" : "\n") && emit(toText(s)) &&
         (!options.planes || emitPlaneTable(kp.sdata));
}

}  // namespace

int runInfo(const InfoOptions& options) {
  int status = kFine;
  const bool several = options.scans.size() > 1;
  // One set is written as a bare object, several as an array, depending on how many were given and
  // not on how many could be opened.
  if (options.json && several) emit("[\n");
  bool first = true;
  for (const auto& scan : options.scans) {
    const Names names = namesOf(scan);
    std::string why;
    const Handle kp = openForReading(names, KESTim_INT16_STORED, why);
    if (!kp) {
      // Keeps the worst status so far: a set that opens later does not hide an earlier failure,
      // and the loop goes on to the remaining sets.
      status = std::max(status, unusable("info", why));
      if (options.json && !emitFailed(names, why, first, several)) break;
      // In JSON the failed set has written an element, so the next one needs a comma. In text it
      // adds no report, so the next report is still the first and gets no blank line before it.
      first = first && !options.json;
      continue;
    }
    const bool written = report(options, summarise(names, *kp), *kp, first);
    first = false;
    if (!written) break;  // the output failed: finishOutput says so
  }
  // Elements are written without a closing newline, so it is added here, after the bracket when
  // there is an array. A single set whose element could not be written leaves first true and gets
  // nothing.
  if (options.json && (several || !first)) emit(several ? "\n]\n" : "\n");
  return status;
}

namespace {

void infoOptions(CLI::App& command, InfoOptions& options) {
  command.add_option("SCAN", options.scans, kScansHelp)->required();
  command.add_flag("--json", options.json, kJsonHelp);
  command.add_flag("--planes", options.planes,
                   "Add each plane's factor, offset and stored minimum and maximum");
}

std::function<int()> infoCommand(CLI::App& command) {
  return declared(command, infoOptions, runInfo);
}

}  // namespace

constexpr Subcommand kInfoSubcommand{
    "info", "Dimensions, voxel sizes, frames, decay, calibration and ranges of file sets",
    infoCommand};

}  // namespace kestio
