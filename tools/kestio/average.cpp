// kestio average: the duration-weighted mean of frames A..B as a set of one frame, starting
// with frame A and lasting their durations' sum: a summed late frame, or a static image.
#include <climits>

#include "derived.hpp"
#include "subcommand.hpp"

namespace kestio {
namespace {

// Reads the chosen frames as floats and writes one frame whose planes are their weighted mean.
// runAverage checks the range and the summed duration before it calls writeDerived, and hands it
// the callback made by meanOf, which reads plane p of each chosen frame and writes plane p of the
// output. That callback keeps its buffers between calls and refers to the input's handle and
// names, so the PetInput must outlive it. Gaps between the frames are reported only once the write
// has succeeded.
constexpr char kCommand[] = "average";

struct AverageOptions {
  std::string scan, output, frames;
  bool force = false;
};

// Plane p of the mean: each frame's plane weighed by its share of the duration, in float64.
PlaneSource meanOf(KEST* in, const Names& names, const FrameRange& r,
                   const std::vector<double>& weights) {
  const auto count = static_cast<std::size_t>(layoutOf(*in->ana_db).planeValues());
  return [=, &names, values = std::vector<float>(count), sum = std::vector<double>(count)](
             KEST* out, int p, int) mutable -> std::optional<std::string> {
    // The buffer outlives the call: without this, a plane would start from the sum of the one
    // before it.
    std::fill(sum.begin(), sum.end(), 0.0);
    for (int f = r.first; f <= r.last; ++f) {
      if (KestRead(values.data(), p, f, in) != static_cast<int>(count)) {
        return names.image + ": cannot read plane " + std::to_string(p) + " of frame " +
               std::to_string(f);
      }
      // Weights count from the range's first frame: for 4:6, frame 5 takes weights[1].
      const double w = weights[static_cast<std::size_t>(f - r.first)];
      for (std::size_t i = 0; i < count; ++i) sum[i] += w * values[i];
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(sum[i]);
    if (KestWrite(values.data(), p, 0, out) != static_cast<int>(count)) {
      return "cannot write plane " + std::to_string(p);
    }
    return std::nullopt;
  };
}

int runAverage(const AverageOptions& o) {
  PetInput in;
  if (auto why = openPetInput(o.scan, KESTim_FLOAT32, in)) return unusable(kCommand, *why);
  S_DATA* sd = in.kp->sdata;
  FrameRange r;
  if (auto why = parseFrameRange(o.frames, GetFrame(sd), r)) return unusable(kCommand, *why);
  const auto all = framesOf(*in.kp);
  // The last frame belongs to the range, hence the + 1: 4:6 copies three frames.
  const std::vector<pet::Frame> chosen(all.begin() + r.first, all.begin() + r.last + 1);
  const auto weights = pet::durationWeights(chosen);
  // Summed in 64 bits, since an int could overflow before the test below: 30 frames of 100000000
  // ms give 3000000000, which is more than INT_MAX and is refused.
  long long total = 0;
  for (int f = r.first; f <= r.last; ++f) total += GetTimeDura(sd, f);
  if (weights.empty() || total > INT_MAX) {
    return unusable(kCommand, "frames " + std::to_string(r.first) + " to " +
                                  std::to_string(r.last) + " last " + std::to_string(total) +
                                  " ms in all: no duration to weigh them by");
  }
  DerivedSet d = derivedFrom(o.output, o.force, sd->calib_unit);
  // Two frames of 60000 ms starting at 0 and 90000 become one frame from 0 lasting 120000 ms, not
  // 150000. The cast loses nothing because a larger total has already been refused.
  d.timing = {{GetTimeStart(sd, r.first), static_cast<int>(total)}};
  std::string summary;
  if (auto why = writeDerived(*in.kp, d, meanOf(in.kp.get(), in.names, r, weights), in.json,
                              nullptr, summary)) {
    return failed(kCommand, *why);
  }
  for (const auto& gap : pet::gapsBetween(chosen, r.first)) {
    note(kCommand, in.names.image,
         gap + ": the gap is not in the average, which lasts the frames' durations only");
  }
  emit(summary + " (frames " + std::to_string(r.first) + " to " + std::to_string(r.last) +
       ", weighed by duration)\n");
  return kFine;
}

void averageOptions(CLI::App& command, AverageOptions& options) {
  declareInAndOut(command, options.scan, options.output);
  // Not required: when it is left out, parseFrameRange is given an empty string.
  command.add_option("--frames", options.frames,
                     "A:B, the first and the last frame (from 0; default all)");
  command.add_flag("--force", options.force, kForceHelp);
}

std::function<int()> averageCommand(CLI::App& command) {
  return declared(command, averageOptions, runAverage);
}

}  // namespace

constexpr Subcommand kAverageSubcommand{
    "average", "The duration-weighted mean of frames A to B as a file set of one frame",
    averageCommand};

}  // namespace kestio
