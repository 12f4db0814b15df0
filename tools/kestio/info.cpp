// kestio info: what a file set holds, from its header and info file (no pixel is read).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

struct FrameRow {
  int frame, start, duration;
  std::optional<float> low, high;  // real range, when the info file has minima and maxima
};

struct PlaneRow {
  int plane, frame;
  float factor, offset;
  int low, high;
};

struct Summary {
  Names names;
  Layout layout;
  float voxel[4];
  std::string device;
  float verified;
  float halfLife, decay;
  int calibUnit;
  int glmin, glmax;
  std::vector<FrameRow> frames;
  std::vector<PlaneRow> planes;
};

Summary summarise(const Names& names, const KEST& kp, bool withPlanes) {
  S_DATA* sd = kp.sdata;
  const auto& dime = kp.ana_db->dime;
  Summary s{names,
            layoutOf(*kp.ana_db),
            {dime.pixdim[1], dime.pixdim[2], dime.pixdim[3], dime.pixdim[4]},
            std::string(sd->device, strnlen(sd->device, sizeof sd->device)),
            dime.verified,
            GetIsoHalf(sd),
            GetIsoDecay(sd),
            sd->calib_unit,
            dime.glmin,
            dime.glmax,
            {},
            {}};
  for (int f = 0; f < GetFrame(sd); ++f) {
    FrameRow row{f, GetTimeStart(sd, f), GetTimeDura(sd, f), std::nullopt, std::nullopt};
    for (int p = 0; sd->minmax_flag != 0 && p < GetPlane(sd); ++p) {
      const float a = realValue(sd, p, f, GetMinPl(sd, p, f));
      const float b = realValue(sd, p, f, GetMaxPl(sd, p, f));
      row.low = std::fmin(row.low.value_or(a), std::fmin(a, b));  // a factor may be negative
      row.high = std::fmax(row.high.value_or(b), std::fmax(a, b));
    }
    s.frames.push_back(row);
    for (int p = 0; withPlanes && p < GetPlane(sd); ++p) {
      s.planes.push_back(
          {p, f, GetCalib(sd, p, f), GetOffset(sd, p, f), GetMinPl(sd, p, f), GetMaxPl(sd, p, f)});
    }
  }
  return s;
}

nlohmann::json orNull(const std::optional<float>& value) {
  return value ? nlohmann::json(tidy(*value)) : nlohmann::json(nullptr);
}

nlohmann::ordered_json toJson(const Summary& s, bool withPlanes) {
  nlohmann::ordered_json out;
  out["image"] = s.names.image;
  out["header"] = s.names.header;
  out["info"] = s.names.info;
  out["dims"] = {{"x", s.layout.dimX},
                 {"y", s.layout.dimY},
                 {"planes", s.layout.planes},
                 {"frames", s.layout.frames}};
  out["voxel"] = {tidy(s.voxel[0]), tidy(s.voxel[1]), tidy(s.voxel[2]), tidy(s.voxel[3])};
  out["device"] = s.device;
  out["byte_order"] = byteOrderName(s.verified);
  out["half_life_s"] = tidy(s.halfLife);
  out["decay"] = tidy(s.decay);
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
  if (withPlanes) {
    out["planes"] = nlohmann::ordered_json::array();
    for (const auto& p : s.planes) {
      out["planes"].push_back({{"plane", p.plane},
                               {"frame", p.frame},
                               {"factor", tidy(p.factor)},
                               {"offset", tidy(p.offset)},
                               {"stored_min", p.low},
                               {"stored_max", p.high}});
    }
  }
  return out;
}

std::string toText(const Summary& s, bool withPlanes) {
  const auto& l = s.layout;
  std::string verified = byteOrderName(s.verified);
  if (verified == "unknown") verified += " (code " + shortest(s.verified) + ")";
  std::string text = table({
      {"image", s.names.image},
      {"size", std::to_string(l.dimX) + " x " + std::to_string(l.dimY) + " pixels, " +
                   std::to_string(l.planes) + " planes, " + std::to_string(l.frames) + " frames"},
      {"voxel", shortest(s.voxel[0]) + " x " + shortest(s.voxel[1]) + " x " + shortest(s.voxel[2]) +
                    " (4th " + shortest(s.voxel[3]) + ")"},
      {"device", s.device},
      {"byte order", verified},
      {"half-life", shortest(s.halfLife) + " s (decay " + shortest(s.decay) + ")"},
      {"calibration", unitName(s.calibUnit)},
      {"stored range", std::to_string(s.glmin) + " .. " + std::to_string(s.glmax)},
  });
  const auto cell = [](const std::optional<float>& v) { return v ? shortest(*v) : "-"; };
  std::vector<std::vector<std::string>> frames{
      {"frame", "start (ms)", "duration (ms)", "min", "max"}};
  for (const auto& f : s.frames) {
    frames.push_back({std::to_string(f.frame), std::to_string(f.start), std::to_string(f.duration),
                      cell(f.low), cell(f.high)});
  }
  text += '\n' + table(frames);
  if (withPlanes) {
    std::vector<std::vector<std::string>> planes{
        {"frame", "plane", "factor", "offset", "stored min", "stored max"}};
    for (const auto& p : s.planes) {
      planes.push_back({std::to_string(p.frame), std::to_string(p.plane), shortest(p.factor),
                        shortest(p.offset), std::to_string(p.low), std::to_string(p.high)});
    }
    text += '\n' + table(planes);
  }
  return text;
}

}  // namespace

int runInfo(const InfoOptions& options) {
  const Names names = namesOf(options.scan);
  const Handle kp = openForReading(names, KESTim_INT16_STORED);
  if (!kp) return cannotOpen("info", options.scan, names.image);
  const Summary s = summarise(names, *kp, options.planes);
  const std::string text =
      options.json ? jsonText(toJson(s, options.planes)) : toText(s, options.planes);
  (void)std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? kFine : unusable("info", "cannot write the standard output");
}

}  // namespace kestio
