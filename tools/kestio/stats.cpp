// kestio stats: per frame, the calibrated values inside a region (a box, a NIfTI mask, or the
// whole image): the time-activity curve that a PET analysis starts from.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "nifti.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "stats";

struct Range {
  int low, high;  // inclusive
};

// X0:X1,Y0:Y1,P0:P1 within the image's sizes.
std::optional<std::string> parseBox(const std::string& text, const Layout& l,
                                    std::array<Range, 3>& box) {
  const char* axes[] = {"x", "y", "plane"};
  const int sizes[] = {l.dimX, l.dimY, l.planes};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    Range r{};
    auto parsed = std::from_chars(at, end, r.low);
    if (parsed.ec != std::errc{} || parsed.ptr == end || *parsed.ptr != ':') break;
    parsed = std::from_chars(parsed.ptr + 1, end, r.high);
    if (parsed.ec != std::errc{}) break;
    if (r.high < r.low) {
      return std::string("--box: the ") + axes[i] + " range " + std::to_string(r.low) + ":" +
             std::to_string(r.high) + " is reversed: its first end is the lower (" +
             std::to_string(r.high) + ":" + std::to_string(r.low) + ")";
    }
    if (r.low < 0 || r.high >= sizes[i]) {
      return std::string("--box: the ") + axes[i] + " range " + std::to_string(r.low) + ":" +
             std::to_string(r.high) + " is not within 0:" + std::to_string(sizes[i] - 1);
    }
    box[static_cast<std::size_t>(i)] = r;
    at = parsed.ptr;
    if (i < 2) {
      if (at == end || *at != ',') break;
      ++at;
    } else if (at == end) {
      return std::nullopt;
    }
  }
  return "--box takes X0:X1,Y0:Y1,P0:P1, three inclusive ranges of whole numbers, not '" + text +
         "'";
}

// Whether a stored NIfTI value is other than 0; a float's -0 is 0 as well.
bool nonzero(const unsigned char* value, int datatype, int bytes) {
  if (datatype == DT_FLOAT32) {
    float v;
    std::memcpy(&v, value, sizeof v);
    return v != 0.0F;
  }
  if (datatype == DT_FLOAT64) {
    double v;
    std::memcpy(&v, value, sizeof v);
    return v != 0.0;
  }
  return std::any_of(value, value + bytes, [](unsigned char b) { return b != 0; });
}

// The mask's voxels, one byte each, in the file set's order (x fastest, then y, then planes),
// read plane by plane.
std::optional<std::string> readMask(const std::string& name, const Layout& l,
                                    std::vector<std::uint8_t>& mask) {
  if (auto why = notAFile(name)) return why;
  nifti_set_debug_level(0);
  const Nifti nim(nifti_image_read(name.c_str(), 0));  // the header only
  if (!nim) return name + ": not a NIfTI-1 image";
  const auto size = [&nim](int i) { return i <= nim->ndim ? nim->dim[i] : 1; };
  if (nim->ndim < 1 || size(1) != l.dimX || size(2) != l.dimY || size(3) != l.planes ||
      size(4) != 1 || nim->nbyper < 1 || nim->nbyper > 16) {
    return name + ": " + std::to_string(size(1)) + " x " + std::to_string(size(2)) + " x " +
           std::to_string(size(3)) + " x " + std::to_string(size(4)) +
           " voxels, not one volume of the set's " + std::to_string(l.dimX) + " x " +
           std::to_string(l.dimY) + " x " + std::to_string(l.planes);
  }
  if (auto why = tooShort(*nim, {l.dimX, l.dimY, l.planes, 1})) return why;
  Znz fp(znzopen(nim->iname, "rb", nifti_is_gzfile(nim->iname)));
  if (!fp || znzseek(fp.get(), nim->iname_offset, SEEK_SET) < 0) {
    return std::string(nim->iname) + ": cannot be read";
  }
  const auto values = static_cast<std::size_t>(l.planeValues());
  const auto bytes = static_cast<std::size_t>(nim->nbyper);
  std::vector<unsigned char> plane(values * bytes);
  mask.assign(values * static_cast<std::size_t>(l.planes), 0);
  for (int p = 0; p < l.planes; ++p) {
    const auto want = static_cast<std::int64_t>(plane.size());
    if (nifti_read_buffer(fp.get(), plane.data(), want, nim.get()) != want) {
      return std::string(nim->iname) + " ends before plane " + std::to_string(p);
    }
    for (std::size_t i = 0; i < values; ++i) {
      mask[static_cast<std::size_t>(p) * values + i] =
          nonzero(plane.data() + i * bytes, nim->datatype, nim->nbyper) ? 1 : 0;
    }
  }
  return std::nullopt;
}

struct FrameStats {
  int frame;
  double start, duration;  // s
  double sum = 0;
  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();
  std::int64_t count = 0;
  double mean() const { return count > 0 ? sum / static_cast<double>(count) : NAN; }
};

// Seconds with a fixed number of decimals, in no locale's form.
std::string seconds(double value, int decimals) {
  char text[64];
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
  return {text, end};
}

std::string number(double value) {
  if (!std::isfinite(value)) return "";
  return shortest(static_cast<float>(value));
}

}  // namespace

int runStats(const StatsOptions& options) {
  const Names names = namesOf(options.scan);
  std::string why;
  const Handle kp = openForReading(names, KESTim_FLOAT32, why);
  if (!kp) return unusable(kCommand, why);
  const Layout l = layoutOf(*kp->ana_db);
  if (const auto reason = planeUnreadable(names, *kp, l.planes - 1, l.frames - 1)) {
    return unusable(kCommand, *reason);  // the last plane lies furthest in the image file
  }
  std::array<Range, 3> box{Range{0, l.dimX - 1}, Range{0, l.dimY - 1}, Range{0, l.planes - 1}};
  if (!options.box.empty()) {
    if (auto failed = parseBox(options.box, l, box)) return unusable(kCommand, *failed);
  }
  std::vector<std::uint8_t> mask;
  if (!options.mask.empty()) {
    if (auto failed = readMask(options.mask, l, mask)) return unusable(kCommand, *failed);
  }

  S_DATA* sd = kp->sdata;
  const auto planeValues = static_cast<std::size_t>(l.planeValues());
  std::vector<float> plane(planeValues);
  std::vector<FrameStats> frames;
  Progress progress("kestio stats", std::int64_t{l.frames} * (box[2].high - box[2].low + 1));
  for (int f = 0; f < l.frames; ++f) {
    FrameStats s{f, GetTimeStart(sd, f) / 1000.0, GetTimeDura(sd, f) / 1000.0};
    for (int p = box[2].low; p <= box[2].high; ++p, progress.step()) {
      const std::uint8_t* inside =
          mask.empty() ? nullptr : mask.data() + static_cast<std::size_t>(p) * planeValues;
      if (inside != nullptr &&
          std::none_of(inside, inside + planeValues, [](auto m) { return m; })) {
        continue;
      }
      if (KestRead(plane.data(), p, f, kp.get()) != l.planeValues()) {
        return unusable(kCommand, names.image + ": cannot read plane " + std::to_string(p) +
                                      " of frame " + std::to_string(f));
      }
      for (int y = box[1].low; y <= box[1].high; ++y) {
        for (int x = box[0].low; x <= box[0].high; ++x) {
          const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(l.dimX) +
                         static_cast<std::size_t>(x);
          if (inside != nullptr && inside[i] == 0) continue;
          s.sum += plane[i];
          s.low = std::min(s.low, plane[i]);
          s.high = std::max(s.high, plane[i]);
          ++s.count;
        }
      }
    }
    frames.push_back(s);
  }
  if (frames.front().count == 0) {
    return unusable(kCommand,
                    "the region holds no voxel (" +
                        (options.mask.empty() ? "--box" : options.mask + " within --box") + ")");
  }

  if (options.json) {
    nlohmann::ordered_json out;
    out["image"] = names.image;
    out["unit"] = unitName(sd->calib_unit);
    out["voxels"] = frames.front().count;
    out["frames"] = nlohmann::ordered_json::array();
    for (const auto& s : frames) {
      out["frames"].push_back({{"frame", s.frame},
                               {"start_s", s.start},
                               {"duration_s", s.duration},
                               {"mid_s", s.start + s.duration / 2},
                               {"mean", tidy(static_cast<float>(s.mean()))},
                               {"min", tidy(s.low)},
                               {"max", tidy(s.high)},
                               {"voxels", s.count}});
    }
    emit(jsonText(out));
    return kFine;
  }
  emit("frame,start_s,duration_s,mid_s,mean,min,max,voxels\n");
  for (const auto& s : frames) {
    if (!emit(std::to_string(s.frame) + "," + seconds(s.start, 3) + "," + seconds(s.duration, 3) +
              "," + seconds(s.start + s.duration / 2, 4) + "," + number(s.mean()) + "," +
              number(s.low) + "," + number(s.high) + "," + std::to_string(s.count) + "\n")) {
      break;
    }
  }
  return kFine;
}

}  // namespace kestio
