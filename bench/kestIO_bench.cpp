// kestIO_bench: whole studies written and read plane by plane through the library, each pass
// timed against the floor (yardstick.hpp) in the same iteration, files on tmpfs.
#include "kestIO.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "heap.hpp"
#include "info_floor.hpp"
#include "measure.hpp"
#include "spawn.hpp"
#include "yardstick.hpp"

namespace kest::bench {
namespace {

struct Study {
  int dimX;
  int dimY;
  int planes;
  int frames;
  int count() const { return dimX * dimY; }
  int planeCount() const { return planes * frames; }
  std::size_t voxels() const {
    return static_cast<std::size_t>(count()) * static_cast<std::size_t>(planeCount());
  }
  std::string name() const { return std::to_string(dimX) + "x" + std::to_string(dimY); }
};

// The same 18.5 M voxels twice: 24 frames of 128 x 128 planes, 6 frames of 256 x 256 planes;
// the same 37 MB of stored values as small planes, 8 x 8 and 32 x 32; and large planes for the
// disk, 210 MB of them (420 MB of floats).
const Study kStudies[] = {
    {128, 128, 47, 24}, {256, 256, 47, 6}, {8, 8, 47, 6144}, {32, 32, 47, 384}, {512, 512, 100, 4}};
constexpr int kMain = 2;  // the first two: the main workload
constexpr int kSmall[] = {2, 3};
constexpr int kLarge = 4;
constexpr int kShift = 4;

// The caller's planes: one activity distribution in each element type the codes take.
struct Data {
  std::vector<float> floats;
  std::vector<std::int32_t> scaled;
  std::vector<std::int32_t> shifted;
  std::vector<std::int16_t> stored;
};

// Hot spots over a warm background with reconstruction noise, a few values below zero.
Data makeData(const Study& s) {
  Data d;
  d.floats.resize(s.voxels());
  std::mt19937 random(20240611U);
  std::normal_distribution<float> noise(0.0F, 1.0F);
  std::size_t i = 0;
  for (int f = 0; f < s.frames; ++f) {
    const float uptake = 1.0F + 0.1F * static_cast<float>(f);
    for (int p = 0; p < s.planes; ++p) {
      const float cz = static_cast<float>(p - s.planes / 2) / static_cast<float>(s.planes);
      for (int y = 0; y < s.dimY; ++y) {
        for (int x = 0; x < s.dimX; ++x, ++i) {
          const float cx = static_cast<float>(2 * x - s.dimX) / static_cast<float>(s.dimX);
          const float cy = static_cast<float>(2 * y - s.dimY) / static_cast<float>(s.dimY);
          const float r2 = cx * cx + cy * cy + cz * cz;
          const float body = r2 < 0.8F ? 1500.0F : 0.0F;
          const float spot =
              12000.0F * uptake *
              std::exp(-40.0F * ((cx - 0.3F) * (cx - 0.3F) + cy * cy + 4.0F * cz * cz));
          const float mean = body + spot;
          d.floats[i] = mean + noise(random) * (30.0F + 0.05F * mean);
        }
      }
    }
  }
  d.scaled.resize(s.voxels());
  d.shifted.resize(s.voxels());
  d.stored.resize(s.voxels());
  for (std::size_t j = 0; j < s.voxels(); ++j) {
    const float v = d.floats[j];
    d.scaled[j] = static_cast<std::int32_t>(std::lrint(v * 100.0F));
    d.shifted[j] = static_cast<std::int32_t>(std::lrint(v * 8.0F));  // 2^4 / 2: no saturation
    d.stored[j] =
        static_cast<std::int16_t>(std::lrint(std::fmin(std::fmax(v, -32768.0F), 32767.F)));
  }
  return d;
}

const Data& data(int study) {
  static std::map<int, Data> made;
  auto found = made.find(study);
  if (found == made.end()) found = made.emplace(study, makeData(kStudies[study])).first;
  return found->second;
}

// A private directory on tmpfs, so that the passes measure the library and not a disk; and one
// on the disk (the temporary directory's file system) for the passes that measure both.
Scratch& scratch() {
  static Scratch dir(std::filesystem::is_directory("/dev/shm")
                         ? std::filesystem::path("/dev/shm")
                         : std::filesystem::temp_directory_path());
  return dir;
}

Scratch& diskScratch() {
  static Scratch dir(std::filesystem::temp_directory_path());
  return dir;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t elementSize(int code) {
  return code == KESTim_INT16_STORED || code == KESTim_INT16_COMMON ? 2 : 4;
}

const void* callerPlanes(const Data& d, int code) {
  switch (code) {
    case KESTim_INT32_SCALED: return d.scaled.data();
    case KESTim_INT32_SHIFTED: return d.shifted.data();
    case KESTim_INT16_STORED: return d.stored.data();
    default: return d.floats.data();
  }
}

KEST* open(const Study& s, const char* mode, int code, const std::string& base) {
  KEST_CONS* cons = KestConsigne(
      KEST_CONS_MODE, mode, KEST_CONS_TYPE, code, KEST_CONS_DIMX, s.dimX, KEST_CONS_DIMY, s.dimY,
      KEST_CONS_PLANE, s.planes, KEST_CONS_FRAME, s.frames, KEST_CONS_SHIFT, kShift, KEST_CONS_VOXX,
      2.0, KEST_CONS_VOXY, 2.0, KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, 3, KEST_CONS_END);
  return cons != nullptr ? KestOpen(base.c_str(), cons) : nullptr;
}

// One timed pass of the library over the study, with the heap it took beyond what was live.
struct Pass {
  double seconds = 0.0;
  long long heap = 0;
  bool ok = false;
};

// `whole`: from KestOpen to KestClose, else the plane transfers alone.
template <typename Move>
Pass kestPass(const Study& s, const char* mode, int code, const std::string& base, bool whole,
              Move move) {
  Pass pass;
  const Clock::time_point opening = Clock::now();
  KEST* kp = open(s, mode, code, base);
  if (kp == nullptr) return pass;
  const long long before = resetPeak();
  const Clock::time_point start = whole ? opening : Clock::now();
  pass.ok = true;
  for (int f = 0; f < s.frames; ++f)
    for (int p = 0; p < s.planes; ++p) pass.ok &= move(p, f, kp) == s.count();
  pass.heap = peakBytes() - before;
  if (!whole) pass.seconds = since(start);
  pass.ok &= KestClose(kp) == 0;
  if (whole) pass.seconds = since(start);
  return pass;
}

Pass kestWrite(const Study& s, int code, const void* planes, const std::string& base,
               bool whole = false) {
  const auto* bytes = static_cast<const unsigned char*>(planes);
  const std::size_t planeBytes = elementSize(code) * static_cast<std::size_t>(s.count());
  return kestPass(s, "w", code, base, whole, [&](int p, int f, KEST* kp) {
    const std::size_t at = static_cast<std::size_t>(p + f * s.planes) * planeBytes;
    return KestWrite(bytes + at, p, f, kp);
  });
}

Pass kestRead(const Study& s, int code, void* planes, const std::string& base, bool whole = false) {
  auto* bytes = static_cast<unsigned char*>(planes);
  const std::size_t planeBytes = elementSize(code) * static_cast<std::size_t>(s.count());
  return kestPass(s, "r", code, base, whole, [&](int p, int f, KEST* kp) {
    const std::size_t at = static_cast<std::size_t>(p + f * s.planes) * planeBytes;
    return KestRead(bytes + at, p, f, kp);
  });
}

// The floor's passes over the same files, with one plane buffer kept for the whole run.
using Entries = std::vector<yardstick::Entry>;

struct FloorPass {
  double seconds = 0.0;
  bool ok = false;
};

// In order without seeking (`sequential`), the floor is plain stdio moving the planes as one
// stream; `whole` times it from fopen to fclose, as kestPass times the library from KestOpen
// to KestClose (the pixels alone: no header and no info text).
template <typename Move>
FloorPass floorPass(const Study& s, const std::string& file, const char* mode, bool sequential,
                    bool whole, Move move) {
  FloorPass pass;
  const Clock::time_point opening = Clock::now();
  std::FILE* fp = std::fopen(file.c_str(), mode);
  if (fp == nullptr) return pass;
  const long planeBytes = 2L * s.count();
  const Clock::time_point start = whole ? opening : Clock::now();
  pass.ok = true;
  for (int f = 0; f < s.frames; ++f) {
    for (int p = 0; p < s.planes; ++p) {
      const int index = p + f * s.planes;
      const long pos = sequential ? -1 : planeBytes * index;
      pass.ok &= move(index, static_cast<std::size_t>(index) * s.count(), pos, fp);
    }
  }
  if (!whole) pass.seconds = since(start);
  pass.ok &= std::fclose(fp) == 0;
  if (whole) pass.seconds = since(start);
  return pass;
}

FloorPass floorWrite(const Study& s, int code, const Data& d, const std::string& file,
                     Entries& entries, bool sequential = false, bool whole = false) {
  std::vector<std::int16_t> plane(static_cast<std::size_t>(s.count()));
  entries.resize(static_cast<std::size_t>(s.planeCount()));
  const int n = s.count();
  return floorPass(
      s, file, "w", sequential, whole, [&](int index, std::size_t at, long pos, std::FILE* fp) {
        yardstick::Entry& e = entries[static_cast<std::size_t>(index)];
        switch (code) {
          case KESTim_INT32_SCALED:
            e = yardstick::writeScaled(d.scaled.data() + at, n, plane.data(), fp, pos);
            break;
          case KESTim_INT32_SHIFTED:
            e = yardstick::writeShifted(d.shifted.data() + at, n, kShift, plane.data(), fp, pos);
            break;
          case KESTim_INT16_STORED:
            e = yardstick::writeStored(d.stored.data() + at, n, fp, pos);
            break;
          default: e = yardstick::writeFloat(d.floats.data() + at, n, plane.data(), fp, pos); break;
        }
        return !std::ferror(fp);
      });
}

// What the floor's read needs to know of the image: per-plane calibration, or the common scale.
struct ReadRules {
  Entries entries;
  std::vector<float> a;
  std::vector<float> b;
  int glmax = 32767;
  int glmin = -32768;
};

ReadRules readRules(const Study& s, int code, const std::string& base) {
  ReadRules rules;
  KEST* kp = open(s, "r", code, base);
  if (kp == nullptr) return rules;
  for (int f = 0; f < s.frames; ++f) {
    for (int p = 0; p < s.planes; ++p) {
      yardstick::Entry e{GetCalib(kp->sdata, p, f), GetOffset(kp->sdata, p, f)};
      rules.entries.push_back(e);
      const double scale = kp->consign->common_scale;
      rules.a.push_back(static_cast<float>(e.factor / scale));
      rules.b.push_back(static_cast<float>((e.offset - kp->consign->common_offset) / scale));
    }
  }
  rules.glmax = kp->ana_db->dime.glmax;
  rules.glmin = kp->ana_db->dime.glmin;
  (void)KestClose(kp);
  return rules;
}

FloorPass floorRead(const Study& s, int code, void* out, const std::string& file,
                    const ReadRules& rules, bool sequential = false, bool whole = false) {
  std::vector<std::int16_t> plane(static_cast<std::size_t>(s.count()));
  const int n = s.count();
  return floorPass(
      s, file, "r", sequential, whole, [&](int index, std::size_t at, long pos, std::FILE* fp) {
        const auto i = static_cast<std::size_t>(index);
        switch (code) {
          case KESTim_INT16_STORED:
            return yardstick::readStored(static_cast<std::int16_t*>(out) + at, n, fp, pos);
          case KESTim_INT16_COMMON:
            return yardstick::readCommon(static_cast<std::int16_t*>(out) + at, n, rules.a[i],
                                         rules.b[i], rules.glmax, rules.glmin, fp, pos);
          default:
            return yardstick::readFloat(static_cast<float*>(out) + at, n, rules.entries[i],
                                        plane.data(), fp, pos);
        }
      });
}

// Ratios and the library's heap beyond the caller's, as counters of the benchmark.
struct Totals {
  double kest = 0.0;
  double floor = 0.0;
  long long heap = 0;
  void add(const Pass& k, const FloorPass& f) {
    kest += k.seconds;
    floor += f.seconds;
    heap = std::max(heap, k.heap);
  }
  void report(benchmark::State& state, const Study& s, std::size_t element) const {
    using benchmark::Counter;
    state.counters["floor_ms"] = Counter(floor * 1e3, Counter::kAvgIterations);
    state.counters["vs_floor"] = floor > 0.0 ? kest / floor : 0.0;
    state.counters["heap_KiB"] = static_cast<double>(heap) / 1024.0;
    state.counters["plane_KiB"] = static_cast<double>(element * s.count()) / 1024.0;
  }
};

std::string baseName(const char* what, int study) {
  return scratch().path(std::string(what) + "-" + kStudies[study].name());
}

// How a pass moves the planes: `sequential` in order without seeks, `whole` timed with the
// opening and the closing.
struct Way {
  bool sequential = false;
  bool whole = false;
};

void writes(benchmark::State& state, int study, int code, Way way) {
  const Study& s = kStudies[study];
  const Data& d = data(study);
  const std::string base = baseName("write", study);
  const std::string floorFile = base + "-floor.kimg";
  Entries entries;
  Totals totals;
  bool floorFirst = true;
  for (auto _ : state) {
    FloorPass f;
    if (floorFirst) f = floorWrite(s, code, d, floorFile, entries, way.sequential, way.whole);
    const Pass k = kestWrite(s, code, callerPlanes(d, code), base, way.whole);
    if (!floorFirst) f = floorWrite(s, code, d, floorFile, entries, way.sequential, way.whole);
    if (!k.ok || !f.ok) state.SkipWithError("a plane was not written");
    state.SetIterationTime(k.seconds);
    totals.add(k, f);
    floorFirst = !floorFirst;
  }
  totals.report(state, s, elementSize(code));
}

// The image read back: written once per study as floats, as a scanner's pipeline would.
const std::string& readImage(int study) {
  static std::map<int, std::string> written;
  auto found = written.find(study);
  if (found == written.end()) {
    const std::string base = baseName("read", study);
    (void)kestWrite(kStudies[study], KESTim_FLOAT32, data(study).floats.data(), base);
    found = written.emplace(study, base).first;
  }
  return found->second;
}

void reads(benchmark::State& state, int study, int code, Way way) {
  const Study& s = kStudies[study];
  const std::string& base = readImage(study);
  const std::string image = base + ".kimg";
  const ReadRules rules = readRules(s, code, base);
  std::vector<unsigned char> out(elementSize(code) * s.voxels());
  Totals totals;
  bool floorFirst = true;
  for (auto _ : state) {
    FloorPass f;
    if (floorFirst) f = floorRead(s, code, out.data(), image, rules, way.sequential, way.whole);
    const Pass k = kestRead(s, code, out.data(), base, way.whole);
    if (!floorFirst) f = floorRead(s, code, out.data(), image, rules, way.sequential, way.whole);
    if (!k.ok || !f.ok) state.SkipWithError("a plane was not read");
    state.SetIterationTime(k.seconds);
    totals.add(k, f);
    floorFirst = !floorFirst;
  }
  totals.report(state, s, elementSize(code));
}

// The workload itself: the study written from floats and read back as floats.
void writeRead(benchmark::State& state, int study) {
  const Study& s = kStudies[study];
  const Data& d = data(study);
  const std::string base = baseName("roundtrip", study);
  std::vector<float> out(s.voxels());
  Entries entries;
  ReadRules rules;
  Totals totals;
  bool floorFirst = true;
  auto floorBoth = [&] {
    FloorPass w = floorWrite(s, KESTim_FLOAT32, d, base + "-floor.kimg", entries);
    rules.entries = entries;
    const FloorPass r = floorRead(s, KESTim_FLOAT32, out.data(), base + "-floor.kimg", rules);
    w.seconds += r.seconds;
    w.ok &= r.ok;
    return w;
  };
  for (auto _ : state) {
    FloorPass f;
    if (floorFirst) f = floorBoth();
    Pass k = kestWrite(s, KESTim_FLOAT32, d.floats.data(), base);
    const Pass r = kestRead(s, KESTim_FLOAT32, out.data(), base);
    k.seconds += r.seconds;
    k.heap = std::max(k.heap, r.heap);
    k.ok &= r.ok;
    if (!floorFirst) f = floorBoth();
    if (!k.ok || !f.ok) state.SkipWithError("a plane was not moved");
    state.SetIterationTime(k.seconds);
    totals.add(k, f);
    floorFirst = !floorFirst;
  }
  totals.report(state, s, 4);
}

// ---- Large planes on a real file system, against write(2) of the same bytes ----

std::string fileSystem(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return "?";
  if (fs.f_type == 0xEF53) return "ext4";
  if (fs.f_type == 0x01021994) return "tmpfs";
  return "fs 0x" + std::to_string(fs.f_type);
}

std::string fileText(const std::string& name) {
  std::FILE* fp = std::fopen(name.c_str(), "rb");
  std::string text;
  if (fp == nullptr) return text;
  char chunk[65536];
  for (std::size_t n = 0; (n = std::fread(chunk, 1, sizeof chunk, fp)) > 0;) text.append(chunk, n);
  (void)std::fclose(fp);
  return text;
}

// How a plain writer hands the bytes to the kernel: write(2) calls of `chunk` bytes, into a
// file whose blocks are first reserved (fallocate) when `reserve` is set.
struct RawWay {
  std::size_t chunk = std::size_t{1} << 20;
  bool reserve = false;
};

bool writeChunks(int fd, const char* bytes, std::size_t count, std::size_t chunk) {
  for (std::size_t at = 0; at < count; at += chunk) {
    const std::size_t n = std::min(chunk, count - at);
    if (::write(fd, bytes + at, n) != static_cast<ssize_t>(n)) return false;
  }
  return true;
}

int createFile(const std::string& name, std::size_t bytes, bool reserve) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && reserve) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  return fd;
}

// The same bytes written into a new file by plain write(2) calls, from its creation to its
// close.
double rawWrite(const std::string& bytes, const std::string& name, RawWay way) {
  const Clock::time_point start = Clock::now();
  const int fd = createFile(name, bytes.size(), way.reserve);
  if (fd < 0) return -1.0;
  const bool ok = writeChunks(fd, bytes.data(), bytes.size(), way.chunk);
  return ::close(fd) == 0 && ok ? since(start) : -1.0;
}

// The least a one-thread writer of float planes must do: read each plane's floats once (here
// as bits, into one word) and hand its stored values, the bytes the library writes, to the
// kernel in one write(2) call a plane, into a file whose blocks were reserved. The library
// reads each plane twice (its range, then its values scaled by it) and divides every value.
double floatFloor(const Study& s, const float* floats, const std::string& bytes,
                  const std::string& name) {
  const Clock::time_point start = Clock::now();
  const int fd = createFile(name, bytes.size(), true);
  if (fd < 0) return -1.0;
  const auto count = static_cast<std::size_t>(s.count());
  const std::size_t planeBytes = 2 * count;
  std::uint32_t seen = 0;
  bool ok = bytes.size() == planeBytes * static_cast<std::size_t>(s.planeCount());
  for (std::size_t plane = 0; ok && plane < static_cast<std::size_t>(s.planeCount()); ++plane) {
    const float* in = floats + plane * count;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, in + i, sizeof bits);
      seen |= bits;
    }
    ok = writeChunks(fd, bytes.data() + plane * planeBytes, planeBytes, planeBytes);
  }
  benchmark::DoNotOptimize(seen);
  return ::close(fd) == 0 && ok ? since(start) : -1.0;
}

// Who writes the large study on the left of the ratio: the library from a type's planes, a
// plain write(2) loop of another way, or the float writer's floor.
struct DiskWriter {
  const char* name;
  int code;    // the library's type; 0 for a plain loop
  RawWay raw;  // the plain loop's way
  bool floor;  // the float writer's floor
};

// Each pass writes into a new file (the old one removed outside the time), from its creation
// to its close, warm cache, no fsync; the measure writes the bytes the library wrote, from
// memory, in 1 MiB write(2) calls.
void diskWrites(benchmark::State& state, DiskWriter writer, bool onDisk) {
  const Study& s = kStudies[kLarge];
  const Data& d = data(kLarge);
  const Scratch& dir = onDisk ? diskScratch() : scratch();
  const int code = writer.code != 0 ? writer.code : KESTim_FLOAT32;
  const std::string base = dir.path("large-" + std::to_string(code));
  const std::string image = base + ".kimg";
  const std::string copy = dir.path("large-raw.kimg");
  state.SetLabel(fileSystem(dir.path("")));
  (void)kestWrite(s, code, callerPlanes(d, code), base);
  const std::string bytes = fileText(image);
  alternate(
      state,
      [&] {
        std::error_code error;
        std::filesystem::remove(image, error);
        if (writer.floor) return floatFloor(s, d.floats.data(), bytes, image);
        if (writer.code == 0) return rawWrite(bytes, image, writer.raw);
        const Pass k = kestWrite(s, code, callerPlanes(d, code), base, true);
        return k.ok ? k.seconds : -1.0;
      },
      [&] {
        std::error_code error;
        std::filesystem::remove(copy, error);
        return rawWrite(bytes, copy, RawWay{});
      },
      "a plane or the plain copy was not written", "write");
  if (writer.code != 0 && fileText(image) != bytes) {
    state.SkipWithError("the library wrote other bytes");
  }
}

// ---- The info file's text of a large set, against fprintf and strtof ----

constexpr int kInfoPlanes = 47;
constexpr int kInfoFrames = 4000;

// Factors over six decades, small offsets, stored ranges and frame timing, as a long dynamic
// study has them.
S_DATA* infoRecord() {
  static S_DATA* sd = [] {
    S_DATA* made = nullptr;
    if (SDataMalloc(kInfoPlanes, kInfoFrames, &made) != 0) return made;
    std::mt19937 random(14U);
    std::uniform_real_distribution<float> exponent(-6.0F, 0.0F);
    std::uniform_int_distribution<int> stored(-32768, 32767);
    (void)std::snprintf(made->device, sizeof made->device, "%s", "bench-scanner");
    made->calib_unit = 3;
    SetIsoHalf(made, 6586.2F);
    SetIsoDecay(made, 0.5F);
    for (int f = 0; f < kInfoFrames; ++f) {
      SetTimeStart(made, f, 10000 * f);
      SetTimeDura(made, f, 10000);
      for (int p = 0; p < kInfoPlanes; ++p) {
        SetCalib(made, p, f, std::pow(10.0F, exponent(random)));
        SetOffset(made, p, f, p % 3 == 0 ? 0.0F : -0.25F * static_cast<float>(p));
        const int a = stored(random);
        const int b = stored(random);
        SetMinPl(made, p, f, std::min(a, b));
        SetMaxPl(made, p, f, std::max(a, b));
      }
    }
    return made;
  }();
  return sd;
}

template <typename Write>
double timedWrite(const std::string& name, Write write) {
  const Clock::time_point start = Clock::now();
  std::FILE* fp = std::fopen(name.c_str(), "w");
  if (fp == nullptr) return -1.0;
  write(fp);
  return std::fclose(fp) == 0 ? since(start) : -1.0;
}

template <typename Read>
double timedRead(const std::string& name, S_DATA* sd, Read read) {
  const Clock::time_point start = Clock::now();
  std::FILE* fp = std::fopen(name.c_str(), "r");
  if (fp == nullptr) return -1.0;
  const bool ok = read(sd, fp);
  (void)std::fclose(fp);
  return ok ? since(start) : -1.0;
}

// SWAllKinfo as KestClose calls it; the two files must hold the same bytes.
void infoWrites(benchmark::State& state) {
  S_DATA* sd = infoRecord();
  const std::string mine = scratch().path("info-library.kinfo");
  const std::string old = scratch().path("info-floor.kinfo");
  alternate(
      state, [&] { return timedWrite(mine, [&](std::FILE* fp) { (void)SWAllKinfo(sd, fp); }); },
      [&] { return timedWrite(old, [&](std::FILE* fp) { info_floor::write(sd, fp); }); },
      "an info file was not written");
  if (fileText(mine) != fileText(old)) state.SkipWithError("the library's text is not the old one");
}

bool sameRecords(S_DATA* a, S_DATA* b) {
  if (a->planes != b->planes || a->frames != b->frames || a->calib_unit != b->calib_unit ||
      GetIsoHalf(a) != GetIsoHalf(b) || GetIsoDecay(a) != GetIsoDecay(b) ||
      std::strcmp(a->device, b->device) != 0) {
    return false;
  }
  for (int f = 0; f < a->frames; ++f) {
    if (GetTimeStart(a, f) != GetTimeStart(b, f) || GetTimeDura(a, f) != GetTimeDura(b, f)) {
      return false;
    }
    for (int p = 0; p < a->planes; ++p) {
      if (GetCalib(a, p, f) != GetCalib(b, p, f) || GetOffset(a, p, f) != GetOffset(b, p, f) ||
          GetMinPl(a, p, f) != GetMinPl(b, p, f) || GetMaxPl(a, p, f) != GetMaxPl(b, p, f)) {
        return false;
      }
    }
  }
  return true;
}

// FillStructSData as read-open calls it, into a record sized by the header; both readers must
// fill it alike.
void infoReads(benchmark::State& state) {
  const std::string name = scratch().path("info-read.kinfo");
  (void)timedWrite(name, [](std::FILE* fp) { (void)SWAllKinfo(infoRecord(), fp); });
  S_DATA* mine = nullptr;
  S_DATA* old = nullptr;
  if (SDataMalloc(kInfoPlanes, kInfoFrames, &mine) != 0 ||
      SDataMalloc(kInfoPlanes, kInfoFrames, &old) != 0) {
    state.SkipWithError("no room for the records");
    return;
  }
  alternate(
      state,
      [&] {
        return timedRead(name, mine,
                         [](S_DATA* sd, std::FILE* fp) { return FillStructSData(sd, fp) == 0; });
      },
      [&] { return timedRead(name, old, info_floor::read); }, "an info file was not read");
  if (!sameRecords(mine, old)) state.SkipWithError("the library read other values");
  std::free(mine);
  std::free(old);
}

struct Code {
  const char* name;
  int code;
};
constexpr Code kWritable[] = {{"FLOAT32", KESTim_FLOAT32},
                              {"INT32_SCALED", KESTim_INT32_SCALED},
                              {"INT32_SHIFTED", KESTim_INT32_SHIFTED},
                              {"INT16_STORED", KESTim_INT16_STORED}};
constexpr Code kReadable[] = {{"FLOAT32", KESTim_FLOAT32},
                              {"INT16_STORED", KESTim_INT16_STORED},
                              {"INT16_COMMON", KESTim_INT16_COMMON}};

// The spread of the repetitions beside their median (bench/table.py prints both).
void configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics(
      "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// Names built by appending: GCC 12 warns falsely on some string concatenations (-Wrestrict).
std::string caseName(const char* pass, const char* code, int study) {
  std::string name = pass;
  name += '/';
  name += code;
  name += '/';
  name += kStudies[study].name();
  return name;
}

void registerAll() {
  for (int study = 0; study < kMain; ++study) {
    configure(benchmark::RegisterBenchmark(caseName("write+read", "FLOAT32", study).c_str(),
                                           writeRead, study));
    for (const Code& c : kWritable) {
      configure(benchmark::RegisterBenchmark(caseName("write", c.name, study).c_str(), writes,
                                             study, c.code, Way{}));
    }
    for (const Code& c : kReadable) {
      configure(benchmark::RegisterBenchmark(caseName("read", c.name, study).c_str(), reads, study,
                                             c.code, Way{}));
    }
  }
  // Small planes in order, against plain stdio moving them as one stream; and the whole set
  // from its opening to its closing, info text included, against the pixels alone.
  constexpr Code kMoved[] = {{"FLOAT32", KESTim_FLOAT32}, {"INT16_STORED", KESTim_INT16_STORED}};
  for (const int study : kSmall) {
    for (const Code& c : kMoved) {
      configure(benchmark::RegisterBenchmark(caseName("small/write", c.name, study).c_str(), writes,
                                             study, c.code, Way{true, false}));
      configure(benchmark::RegisterBenchmark(caseName("small/read", c.name, study).c_str(), reads,
                                             study, c.code, Way{true, false}));
    }
  }
  configure(
      benchmark::RegisterBenchmark(caseName("small/whole/write", "FLOAT32", kSmall[0]).c_str(),
                                   writes, kSmall[0], KESTim_FLOAT32, Way{true, true}));
  configure(benchmark::RegisterBenchmark(caseName("small/whole/read", "FLOAT32", kSmall[0]).c_str(),
                                         reads, kSmall[0], KESTim_FLOAT32, Way{true, true}));
  constexpr std::size_t kKiB = 1024;
  const DiskWriter kDiskWriters[] = {
      {"FLOAT32", KESTim_FLOAT32, {}, false},
      {"INT16_STORED", KESTim_INT16_STORED, {}, false},
      {"float-floor", 0, {}, true},
      {"raw-32KiB", 0, {32 * kKiB, false}, false},
      {"raw-512KiB", 0, {512 * kKiB, false}, false},
      {"raw-512KiB-fallocate", 0, {512 * kKiB, true}, false},
      {"raw-1MiB-fallocate", 0, {1024 * kKiB, true}, false},
  };
  for (const DiskWriter& w : kDiskWriters) {
    for (const bool onDisk : {true, false}) {
      std::string name = "disk/write/";
      name += w.name;
      name += "/512x512x100x4";
      name += onDisk ? "/disk" : "/tmpfs";
      configure(benchmark::RegisterBenchmark(name.c_str(), diskWrites, w, onDisk));
    }
  }
  configure(benchmark::RegisterBenchmark("info/write/47x4000", infoWrites));
  configure(benchmark::RegisterBenchmark("info/read/47x4000", infoReads));
}

}  // namespace
}  // namespace kest::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#ifdef KEST_PORTABLE_ONLY
  benchmark::AddCustomContext("kestIO pixel loops",
                              "portable only (built without the AVX2 copies)");
#else
  benchmark::AddCustomContext("kestIO pixel loops",
                              __builtin_cpu_supports("avx2") ? "avx2" : "portable");
#endif
  kest::bench::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
