// kestio_stats_bench: the time-activity curves of a 100-label atlas over the demo study against
// one pass over the study's voxels, like with like:
// - in this process, the curves as kestio stats computes them (the shared layer's region sums
//   over every plane of every frame, read as stored values) against the library reading every
//   plane of every frame as floats;
// - as processes, kestio stats --labels against kestio stats of the whole image (one region,
//   the same start, opening and checks).
// Each pair is timed in one iteration, alternating which goes first.
#include "kestIO.h"

#include <benchmark/benchmark.h>
#include <nifti2_io.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pet.hpp"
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

constexpr int kLabels = 100;

// The atlas's label of voxel (x, y) of a plane, as writeAtlas numbers them.
std::uint32_t labelAt(std::int64_t x, std::int64_t y, std::int64_t nx, std::int64_t ny) {
  return static_cast<std::uint32_t>(1 + x * 10 / nx + 10 * (y * 10 / ny));
}

// The curves of the 100 labels, laid on the set's voxels as the atlas is once aligned (the
// alignment, a reordering of the atlas, is not timed: reading a NIfTI file is no part of it),
// computed by the code kestio stats runs: every plane read as stored values, summed by region.
double curves(const std::string& scan) {
  const auto start = std::chrono::steady_clock::now();
  KEST* kp = KestOpen(scan.c_str(), KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE,
                                                 KESTim_INT16_STORED, KEST_CONS_END));
  if (kp == nullptr) return -1.0;
  const auto& dim = kp->ana_db->dime.dim;
  const std::int64_t nx = dim[1], ny = dim[2];
  std::vector<std::uint32_t> region(static_cast<std::size_t>(nx * ny));
  for (std::size_t i = 0; i < region.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    region[i] = labelAt(at % nx, at / nx, nx, ny);
  }
  const kestio::pet::PlaneRuns runs = kestio::pet::planeRunsOf(region.data(), region.size());
  std::vector<std::int16_t> stored(region.size());
  std::vector<kestio::pet::StoredSums> scratch(kLabels + 1);
  bool ok = true;
  for (int f = 0; f < dim[4]; ++f) {
    std::vector<kestio::pet::RegionSums> sums(kLabels + 1);
    for (int p = 0; p < dim[3]; ++p) {
      // Taken before the read, which records the scale of what it delivered.
      const float factor = GetCalib(kp->sdata, p, f), offset = GetOffset(kp->sdata, p, f);
      ok = ok && KestRead(stored.data(), p, f, kp) == static_cast<int>(stored.size());
      kestio::pet::addPlane(stored.data(), runs, factor, offset, scratch, sums);
    }
    benchmark::DoNotOptimize(sums.data());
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

void inProcess(benchmark::State& state) {
  const std::string& scan = demo();
  alternate(
      state, [&] { return curves(scan); }, [&] { return onePass(scan); },
      "the curves or the pass failed", "pass");
}

void processes(benchmark::State& state) {
  const std::string& scan = demo();
  const std::string atlas = scratch().path("atlas.nii");
  alternate(
      state,
      [&] {
        return tool({"stats", scan, "--labels", atlas});
      },
      [&] {
        return tool({"stats", scan});
      },
      "kestio stats failed", "whole");
}

}  // namespace
}  // namespace kest::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("stats/labels-100/in-process-vs-one-pass", kest::bench::inProcess)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);
  benchmark::RegisterBenchmark("stats/labels-100/process-vs-whole-image", kest::bench::processes)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
