// kestio_tool_bench: the kestio tool's conversions against their peers, each pass timed in the
// same iteration as its peer, alternating which goes first: to-nifti OUT.nii.gz against
// nibabel writing the same image, check of a 419 MB set against dd reading its image file,
// from-dicom of a dynamic series against dcm2niix writing it uncompressed.
#include "kestIO.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.hpp"
#include "spawn.hpp"

namespace kest::bench {
namespace {

// On the disk (the temporary directory's file system), warm in the page cache after the first
// pass.
Scratch& scratch() {
  static Scratch dir(std::filesystem::temp_directory_path());
  return dir;
}

std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The peer's time to write the image that it already holds in memory, as nibabel's own
// default .nii.gz; the interpreter's start and nibabel's import are left out.
constexpr char kNibabel[] = R"(import sys, time
import nibabel, numpy
source = nibabel.load(sys.argv[1])
values = numpy.asarray(source.dataobj.get_unscaled())
start = time.perf_counter()
nibabel.Nifti1Image(values, source.affine, source.header).to_filename(sys.argv[2])
print(time.perf_counter() - start)
)";

// The first core this process may run on, for a pass held to one core.
std::string oneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  }
  return "0";
}

// The demo study, and the same image as OUT.nii for nibabel to start from.
const std::string& demo() {
  static const std::string base = [] {
    const std::string scan = scratch().path("demo");
    (void)runTimed({KEST_DEMO_PROGRAM, scan});
    (void)runTimed({KESTIO_TOOL, "to-nifti", scan, scratch().path("nibabel-source.nii")});
    std::FILE* fp = std::fopen(scratch().path("peer.py").c_str(), "w");
    if (fp != nullptr) {
      (void)std::fputs(kNibabel, fp);
      (void)std::fclose(fp);
    }
    return scan;
  }();
  return base;
}

void toNifti(benchmark::State& state, bool oneCoreOnly) {
  const std::string& scan = demo();
  const std::string out = scratch().path("kestio.nii.gz");
  std::vector<std::string> command{KESTIO_TOOL, "to-nifti", scan, out};
  if (oneCoreOnly) command.insert(command.begin(), {"taskset", "-c", oneCore()});
  alternate(
      state,
      [&] {
        std::error_code error;
        std::filesystem::remove(out, error);  // a new output, as nibabel's is
        std::filesystem::remove(scratch().path("kestio.json"), error);
        const Run run = runTimed(command);
        return run.ok ? run.seconds : -1.0;
      },
      [&] {
        const Run run =
            runTimed({python(), scratch().path("peer.py"), scratch().path("nibabel-source.nii"),
                      scratch().path("nibabel.nii.gz")},
                     scratch().path("nibabel.out"));
        return run.ok ? std::stod(run.out) : -1.0;
      },
      "kestio or nibabel failed (is python3-nibabel installed?)", "peer");
  std::error_code error;
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(out, error)) / 1e6;
  state.counters["peer_MB"] =
      static_cast<double>(std::filesystem::file_size(scratch().path("nibabel.nii.gz"), error)) /
      1e6;
}

// 419 MB of stored values: 8 frames of 100 planes of 512 x 512, each plane a ramp of its own.
constexpr int kSide = 512;
constexpr int kPlanes = 100;
constexpr int kFrames = 8;

const std::string& largeSet() {
  static const std::string base = [] {
    const std::string scan = scratch().path("large");
    KEST* kp = KestOpen(scan.c_str(),
                        KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                     KEST_CONS_DIMX, kSide, KEST_CONS_DIMY, kSide, KEST_CONS_PLANE,
                                     kPlanes, KEST_CONS_FRAME, kFrames, KEST_CONS_END));
    if (kp == nullptr) return scan;
    std::vector<std::int16_t> plane(kSide * kSide);
    for (int f = 0; f < kFrames; ++f) {
      for (int p = 0; p < kPlanes; ++p) {
        for (std::size_t i = 0; i < plane.size(); ++i) {
          plane[i] = static_cast<std::int16_t>((i * 31 + static_cast<std::size_t>(p * f)) % 60000);
        }
        (void)KestWrite(plane.data(), p, f, kp);
      }
    }
    (void)KestClose(kp);
    return scan;
  }();
  return base;
}

void check(benchmark::State& state) {
  const std::string& scan = largeSet();
  alternate(
      state,
      [&] {
        const Run run = runTimed({KESTIO_TOOL, "check", scan});
        return run.ok ? run.seconds : -1.0;
      },
      [&] {
        const Run run = runTimed({"dd", "if=" + scan + ".kimg", "of=/dev/null", "bs=1M"});
        return run.ok ? run.seconds : -1.0;
      },
      "kestio check or dd failed", "dd");
}

// One frame of 47 planes of 256 x 256 as a reconstructed whole-body frame looks: a body, a
// bright organ and a small hot lesion, under noise everywhere (the background too) that grows
// with the activity, as PET's does; such noise is what a PNG's deflate spends its time on.
float pictureValue(int x, int y, int p, std::uint32_t& noise) {
  const double dx = (x - 128) / 100.0, dy = (y - 128) / 70.0, dz = (p - 23) / 30.0;
  double v = dx * dx + dy * dy + dz * dz < 1 ? 4000 : 0;
  if ((x - 100) * (x - 100) + (y - 140) * (y - 140) < 400) v += 9000;
  if ((x - 170) * (x - 170) + (y - 120) * (y - 120) + 16 * (p - 30) * (p - 30) < 30) v += 22000;
  double spread = 0;  // about normal: four uniform draws
  for (int i = 0; i < 4; ++i) {
    noise = noise * 1664525U + 1013904223U;
    spread += (noise >> 8) / 16777216.0;
  }
  return static_cast<float>(std::max(0.0, v + (spread - 2) * 1.73 * (300 + 0.3 * v)));
}

const std::string& pictureSet() {
  static const std::string base = [] {
    const std::string scan = scratch().path("picture");
    KEST* kp = KestOpen(scan.c_str(),
                        KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                     KEST_CONS_DIMX, 256, KEST_CONS_DIMY, 256, KEST_CONS_PLANE, 47,
                                     KEST_CONS_FRAME, 1, KEST_CONS_CALIB, 3, KEST_CONS_END));
    if (kp == nullptr) return scan;
    std::vector<float> plane(256 * 256);
    std::uint32_t noise = 12345;
    for (int p = 0; p < 47; ++p) {
      for (std::size_t i = 0; i < plane.size(); ++i) {
        plane[i] = pictureValue(static_cast<int>(i % 256), static_cast<int>(i / 256), p, noise);
      }
      (void)KestWrite(plane.data(), p, 0, kp);
    }
    (void)KestClose(kp);
    return scan;
  }();
  return base;
}

// kestio mosaic of that frame, against kestio check reading the same set.
void mosaic(benchmark::State& state) {
  const std::string& scan = pictureSet();
  alternate(
      state,
      [&] {
        const Run run =
            runTimed({KESTIO_TOOL, "mosaic", scan, "-o", scratch().path("mosaic.png"), "--force"});
        return run.ok ? run.seconds : -1.0;
      },
      [&] {
        const Run run = runTimed({KESTIO_TOOL, "check", scan});
        return run.ok ? run.seconds : -1.0;
      },
      "kestio mosaic or check failed", "check");
  std::error_code error;
  state.counters["PNG_kB"] =
      static_cast<double>(std::filesystem::file_size(scratch().path("mosaic.png"), error)) / 1e3;
}

// 1128 files of 128 x 128 int16, 24 frames of 47 slices, each slice with a slope of its own, as
// pydicom writes them for the tool's tests.
const std::string& dicomSeries() {
  static const std::string dir = [] {
    const std::string out = scratch().path("dicom");
    (void)runTimed({python(), KEST_DICOM_SERIES, out, "bench"});
    return out;
  }();
  return dir;
}

void fromDicom(benchmark::State& state) {
  const std::string& dicom = dicomSeries();
  const std::string scan = scratch().path("from-dicom");
  const std::string peer = scratch().path("dcm2niix");
  alternate(
      state,
      [&] {
        std::error_code error;
        for (const char* end : {".kimg", ".khdr", ".kinfo", ".json"}) {
          std::filesystem::remove(scan + end, error);  // a new output, as dcm2niix's is
        }
        const Run run = runTimed({KESTIO_TOOL, "from-dicom", dicom, scan});
        return run.ok ? run.seconds : -1.0;
      },
      [&] {
        std::error_code error;
        std::filesystem::remove_all(peer, error);  // a new output, as the tool's is
        std::filesystem::create_directories(peer, error);
        const Run run = runTimed({"dcm2niix", "-z", "n", "-o", peer, dicom});
        return run.ok ? run.seconds : -1.0;
      },
      "kestio from-dicom or dcm2niix failed (python3-pydicom and dcm2niix installed?)", "dcm2niix");
}

// The spread of the repetitions beside their median (bench/table.py prints both).
void configure(benchmark::internal::Benchmark* b, int iterations) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics(
      "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace
}  // namespace kest::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using kest::bench::configure;
  configure(benchmark::RegisterBenchmark("to-nifti/gz/demo", kest::bench::toNifti, false), 4);
  configure(benchmark::RegisterBenchmark("to-nifti/gz/demo/one-core", kest::bench::toNifti, true),
            4);
  configure(benchmark::RegisterBenchmark("check/512x512x100x8", kest::bench::check), 4);
  configure(benchmark::RegisterBenchmark("mosaic/256x256x47", kest::bench::mosaic), 6);
  configure(benchmark::RegisterBenchmark("from-dicom/1128x128x128", kest::bench::fromDicom), 4);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
