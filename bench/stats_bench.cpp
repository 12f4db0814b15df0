// kestio_stats_bench: the time-activity curves of a 100-label atlas over the demo study
// (kestio stats --labels) against one pass over the study's voxels: the library reading every
// plane of every frame as floats, in this process; and against the tool's
// own one-region pass (kestio stats of the whole image). Each pair is timed in one iteration,
// alternating which goes first.
#include "kestIO.h"

#include <benchmark/benchmark.h>
#include <nifti2_io.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.hpp"
#include "spawn.hpp"

namespace kest::bench {
namespace {

Scratch& scratch() {
  static Scratch dir(std::filesystem::temp_directory_path());
  return dir;
}

// 100 labels in a 10 x 10 grid of columns through every plane, each voxel in one of them,
// placed as to-nifti places the demo study.
bool writeAtlas(const std::string& placedBy, const std::string& atlas) {
  nifti_image* placed = nifti_image_read(placedBy.c_str(), 0);
  if (placed == nullptr) return false;
  const std::int64_t dims[8] = {3, placed->dim[1], placed->dim[2], placed->dim[3], 1, 1, 1, 1};
  nifti_image* nim = nifti_make_new_nim(dims, DT_INT16, 1);
  if (nim != nullptr) {
    nim->sform_code = placed->sform_code;
    nim->sto_xyz = placed->sto_xyz;
    auto* labels = static_cast<std::int16_t*>(nim->data);
    const std::int64_t nx = dims[1], ny = dims[2];
    for (std::int64_t i = 0; i < nim->nvox; ++i) {
      const std::int64_t x = i % nx, y = i / nx % ny;
      labels[i] = static_cast<std::int16_t>(1 + x * 10 / nx + 10 * (y * 10 / ny));
    }
    (void)nifti_set_filenames(nim, atlas.c_str(), 0, 1);
    nifti_image_write(nim);
    nifti_image_free(nim);
  }
  nifti_image_free(placed);
  return nim != nullptr;
}

const std::string& demo() {
  static const std::string base = [] {
    const std::string scan = scratch().path("demo");
    (void)runTimed({KEST_DEMO_PROGRAM, scan});
    (void)runTimed({KESTIO_TOOL, "to-nifti", scan, scratch().path("placed.nii")});
    (void)writeAtlas(scratch().path("placed.nii"), scratch().path("atlas.nii"));
    return scan;
  }();
  return base;
}

// One pass over the voxels, the least any curve needs: every plane read as floats.
double onePass(const std::string& scan) {
  const auto start = std::chrono::steady_clock::now();
  KEST* kp = KestOpen(scan.c_str(), KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE,
                                                 KESTim_FLOAT32, KEST_CONS_END));
  if (kp == nullptr) return -1.0;
  const auto& dim = kp->ana_db->dime.dim;
  std::vector<float> plane(static_cast<std::size_t>(dim[1]) * static_cast<std::size_t>(dim[2]));
  bool ok = true;
  for (int f = 0; f < dim[4]; ++f) {
    for (int p = 0; p < dim[3]; ++p) {
      ok = ok && KestRead(plane.data(), p, f, kp) == static_cast<int>(plane.size());
      benchmark::DoNotOptimize(plane.data());
    }
  }
  ok = KestClose(kp) == 0 && ok;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1.0;
}

double tool(std::vector<std::string> args) {
  args.insert(args.begin(), KESTIO_TOOL);
  const Run run = runTimed(args);
  return run.ok ? run.seconds : -1.0;
}

void labels(benchmark::State& state, bool againstTool) {
  const std::string& scan = demo();
  const std::string atlas = scratch().path("atlas.nii");
  alternate(
      state,
      [&] {
        return tool({"stats", scan, "--labels", atlas});
      },
      [&] {
        return againstTool ? tool({"stats", scan}) : onePass(scan);
      },
      "kestio stats or the pass failed", againstTool ? "whole" : "pass");
}

}  // namespace
}  // namespace kest::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const bool againstTool : {false, true}) {
    benchmark::RegisterBenchmark(
        againstTool ? "stats/labels-100/vs-whole-image" : "stats/labels-100/vs-one-pass",
        kest::bench::labels, againstTool)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
