// kestio stats's three outputs of one table of curves.
#include "stats_output.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/staging.hpp"
#include "scan.hpp"
#include "sidecar.hpp"

namespace kestio {
namespace {

// Seconds with a fixed number of decimals, in no locale's form.
std::string seconds(double value, int decimals) {
  char text[64];
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
  // to_chars writes no terminating null, so the string is made from both ends of the text: 12.5
  // with 3 decimals gives 12.500.
  return {text, end};
}

// A value that is not finite, such as the mean of a region without voxels, becomes an empty cell;
// tsvText relies on that to recognise it.
std::string number(double value) {
  if (!std::isfinite(value)) return "";
  return shortest(static_cast<float>(value));
}

// A CSV cell: quoted, its quotes doubled, when it holds a comma, a quote or a line break.
std::string csvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The cells must keep the order of the header line in tacCsv, including the two leading ones that
// appear only for a labelled table.
std::string csvRow(const TacTable& t, std::size_t r, std::size_t f) {
  const pet::Frame& fr = t.frames[f];
  // Regions count from 0 in t.regions but from 1 in the sums, hence the shift by one here and
  // wherever both are used.
  const pet::RegionSums& s = t.sums[f][r + 1];
  std::string row;
  if (t.labelled) {
    row = std::to_string(t.regions[r].label) + "," + csvCell(t.regions[r].name) + ",";
  }
  // The middle of a frame has a fourth decimal because halving a duration in milliseconds can need
  // it: start 10 and duration 0.125 give 10.0625.
  return row + std::to_string(f) + "," + seconds(fr.start, 3) + "," + seconds(fr.duration, 3) +
         "," + seconds(fr.start + fr.duration / 2, 4) + "," + number(s.meanOrNan()) + "," +
         number(s.sd()) + "," + number(s.low) + "," + number(s.high) + "," +
         std::to_string(s.count) + "," + number(static_cast<double>(s.count) * t.voxelMl) + "\n";
}

nlohmann::ordered_json jsonRow(const TacTable& t, std::size_t r, std::size_t f) {
  const pet::Frame& fr = t.frames[f];
  const pet::RegionSums& s = t.sums[f][r + 1];
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  if (t.labelled) {
    row["label"] = t.regions[r].label;
    row["name"] = t.regions[r].name;
  }
  row["frame"] = f;
  // Times go in as the doubles they are, without the rounding to fixed decimals that the CSV
  // applies.
  row["start_s"] = fr.start;
  row["duration_s"] = fr.duration;
  row["mid_s"] = fr.start + fr.duration / 2;
  row["mean"] = tidy(static_cast<float>(s.meanOrNan()));
  row["sd"] = tidy(static_cast<float>(s.sd()));
  row["min"] = tidy(s.low);
  row["max"] = tidy(s.high);
  row["voxels"] = s.count;
  row["volume_ml"] = tidy(static_cast<float>(static_cast<double>(s.count) * t.voxelMl));
  return row;
}

std::optional<std::string> writeText(const std::string& text, const std::string& staged,
                                     const std::string& output) {
  std::ofstream out(staged, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes what is still buffered, so a disk that fills up shows in the stream's state
  // only after this; the test must follow it.
  out.close();
  if (out) return std::nullopt;
  return "cannot write " + output;
}

std::string tsvText(const TacTable& t) {
  std::string text = "frame_start\tframe_end";
  for (const auto& r : t.regions) text += "\t" + r.column;
  text += "\n";
  for (std::size_t f = 0; f < t.frames.size(); ++f) {
    text +=
        seconds(t.frames[f].start, 3) + "\t" + seconds(t.frames[f].start + t.frames[f].duration, 3);
    for (std::size_t r = 0; r < t.regions.size(); ++r) {
      const std::string mean = number(t.sums[f][r + 1].meanOrNan());
      // The derivatives table marks a missing value as n/a, where the CSV leaves the cell empty.
      text += "\t" + (mean.empty() ? std::string("n/a") : mean);
    }
    text += "\n";
  }
  return text;
}

nlohmann::ordered_json tsvSidecar(const TacTable& t) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["frame_start"] = {{"Description", "Start of the frame, from TimeZero"}, {"Units", "s"}};
  json["frame_end"] = {{"Description", "End of the frame, from TimeZero"}, {"Units", "s"}};
  for (const auto& r : t.regions) {
    const std::string what =
        t.labelled ? "label " + std::to_string(r.label) : std::string("the region");
    // The key is the same column name that tsvText puts in its header, which is what ties a
    // description to its column.
    json[r.column] = {{"Description", "Mean of the voxels of " + what + " in " + t.image},
                      {"Units", t.bidsUnit}};
  }
  return json;
}

}  // namespace

bool TacTable::dropEmpty() {
  // Goes from the last region to the first, so an erase moves only entries already visited. If
  // region 1 of 0, 1, 2 is empty, regions[1] and slot 2 of each frame go, and region 0 is still
  // where the loop expects it.
  for (std::size_t r = regions.size(); r-- > 0;) {
    // The first frame's counts decide for the whole table, so there must be at least one frame.
    if (sums.front()[r + 1].count > 0) continue;
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(r));
    for (auto& frame : sums) frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(r + 1));
  }
  return !regions.empty();
}

std::string tacCsv(const TacTable& t) {
  std::string text = t.labelled ? "label,name," : "";
  text += "frame,start_s,duration_s,mid_s,mean,sd,min,max,voxels,volume_ml\n";
  // Regions form the outer loop, so the rows of one curve stand together in time order of the
  // frames; tacJson keeps the same order.
  for (std::size_t r = 0; r < t.regions.size(); ++r) {
    for (std::size_t f = 0; f < t.frames.size(); ++f) text += csvRow(t, r, f);
  }
  return text;
}

std::string tacJson(const TacTable& t) {
  nlohmann::ordered_json out;
  out["image"] = t.image;
  out["unit"] = t.unit;
  // Slot 1 of the first frame is the single region of a table without labels, so that table must
  // still hold a region and a frame.
  if (!t.labelled) out["voxels"] = t.sums.front()[1].count;
  out["frames"] = nlohmann::ordered_json::array();
  for (std::size_t r = 0; r < t.regions.size(); ++r) {
    for (std::size_t f = 0; f < t.frames.size(); ++f) out["frames"].push_back(jsonRow(t, r, f));
  }
  return jsonText(out);
}

std::optional<std::string> writeTacTsv(const TacTable& t, const std::string& tsv, bool force) {
  // Takes off the four characters of .tsv, so curves.tsv gives curves.json; the name must already
  // be known to have that ending.
  const std::string json = tsv.substr(0, tsv.size() - 4) + ".json";
  const Interruptible interruptible;
  // Both names are checked before anything is staged, so a refusal over the JSON file also keeps
  // the table from being written.
  if (auto refused = refuseToReplace({tsv, json}, force)) return refused;
  std::string why;
  const auto staging = Staging::beside(tsv, why);
  if (!staging) return why;
  if (auto failed = writeText(tsvText(t), staging->stage(tsv), tsv)) return failed;
  if (auto failed = writeJsonFile(tsvSidecar(t), staging->stage(json), json)) return failed;
  // The last look for an interrupt comes before the commit, so one seen here returns with neither
  // output put in place.
  if (Interruptible::interrupted()) return std::string("interrupted");
  return staging->commit();
}

}  // namespace kestio
