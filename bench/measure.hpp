// What the benchmarks share: a private scratch directory, and passes timed against their
// measure in the same iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace kest::bench {

// Removed with everything in it when the benchmark ends.
class Scratch {
 public:
  explicit Scratch(const std::filesystem::path& root) {
    std::string pattern = (root / "kestio-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// The library's pass and its measure, each timed in the same iteration, which one goes first
// alternating; each gives its seconds, below 0 for a failure. The measure's time and the
// ratio become counters.
template <typename Mine, typename Measure>
void alternate(benchmark::State& state, Mine mine, Measure measure, const char* failure,
               const std::string& measureName = "floor") {
  double kest = 0.0;
  double floor = 0.0;
  bool floorFirst = true;
  for (auto _ : state) {
    double f = floorFirst ? measure() : 0.0;
    const double k = mine();
    if (!floorFirst) f = measure();
    if (k < 0.0 || f < 0.0) state.SkipWithError(failure);
    state.SetIterationTime(std::max(k, 0.0));
    kest += k;
    floor += f;
    floorFirst = !floorFirst;
  }
  using benchmark::Counter;
  state.counters[measureName + "_ms"] = Counter(floor * 1e3, Counter::kAvgIterations);
  state.counters["vs_" + measureName] = floor > 0.0 ? kest / floor : 0.0;
}

}  // namespace kest::bench
