// kestio._kestio: file sets opened, read and written for the Python package kestio. Plane
// transfers run with the GIL released; what the library says on the calling thread meanwhile
// is collected and handed to Python afterwards, as warnings and as the exception of a failure.
// The package (kestio/__init__.py) checks the caller's arguments and stages written files.
#include "kestIO.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/handle.hpp"
#include "common/limits.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "common/orientation.hpp"
#include "common/record.hpp"
#include "common/staging.hpp"
#include "common/units.hpp"
#include "dataobj.hpp"
#include "pinned.hpp"
#include "placement.hpp"
#include "sidecar.hpp"

namespace py = pybind11;

namespace kestio {
namespace {

// ---------------------------------------------------------------------------------------------
// Messages

// kestio._errors builds the exceptions and issues the warnings; held for the life of the
// process (never released: the interpreter may be gone when static objects are destroyed).
py::object& errorsModule() {
  static auto* module = new py::object(py::module_::import("kestio._errors"));
  return *module;
}

// The library's messages come in plain words (the shared layer's table).
std::string counted(const Message& message) {
  std::string text = message.text;
  if (message.repeats > 1) text += " (" + std::to_string(message.repeats) + " times)";
  return text;
}

[[noreturn]] void raise(const std::string& text, const std::string& file, int error) {
  py::object exception = errorsModule().attr("error")(text, file, error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// What a call gave, once the GIL is held again: warnings issued, and for a failure the
// library's error lines (else the caller's words) raised as kestio.Error about the file.
struct Outcome {
  bool ok = true;
  std::string file;
  std::string why;           // when the library said nothing
  int error = 0;             // errno, when the cause is a system call's
  bool interrupted = false;  // a signal handler raised: its exception is set on this thread
  bool unheld = false;       // the data cannot be held by a set: a ValueError, `why` says why
};

void deliver(const Capture& capture, const Outcome& outcome) {
  std::string errors;
  for (const Message& message : capture.messages()) {
    if (message.severity == KEST_MSG_ERROR && !outcome.ok) {
      errors += (errors.empty() ? "" : "; ") + counted(message);
    } else {
      errorsModule().attr("warn")(counted(message));
    }
  }
  if (!outcome.ok && outcome.unheld) throw py::value_error("data: " + outcome.why);
  if (!outcome.ok) {
    const std::string text = outcome.why.empty() ? errors
                             : errors.empty()    ? outcome.why
                                                 : outcome.why + ": " + errors;
    raise(text, outcome.file, outcome.error);
  }
}

// ---------------------------------------------------------------------------------------------
// File sets

struct FileCloser {
  void operator()(std::FILE* fp) const noexcept { (void)std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DataCloser {
  void operator()(S_DATA* sd) const noexcept { std::free(sd); }
};

// Why KestOpen refused a set for reading, when the library printed nothing of its own: a file
// it could not open (in its order: image, info, header), a header it could not decode, or an
// info file whose counts are not the header's.
Outcome whyRefused(const Names& names, bool libraryTold) {
  for (const std::string* name : {&names.image, &names.info, &names.header}) {
    errno = 0;
    const File fp(std::fopen(name->c_str(), "r"));
    if (!fp) return {false, *name, std::strerror(errno), errno};
  }
  if (libraryTold) return {false, names.info, "", 0};
  dsr header{};
  const File hdr(std::fopen(names.header.c_str(), "r"));
  if (!hdr || XdrRead(&header, hdr.get()) != 1) {
    return {false, names.header, "not a header the library can decode", 0};
  }
  const short* dim = header.dime.dim;
  std::string counts = std::to_string(dim[4]) + " frames of " + std::to_string(dim[3]) + " planes";
  if (dim[3] < 0 || dim[4] < 0) return {false, names.header, "the header gives " + counts, 0};
  S_DATA* record = nullptr;
  std::string found = "other counts";
  if (SDataMalloc(dim[3], dim[4], &record) == 0) {
    const std::unique_ptr<S_DATA, DataCloser> sd(record);
    const File info(std::fopen(names.info.c_str(), "r"));
    if (info && FillStructSData(sd.get(), info.get()) == 0) {
      found = std::to_string(sd->frames) + " frames of " + std::to_string(sd->planes) + " planes";
    }
  }
  return {false, names.info, "gives " + found + ", " + names.header + " " + counts, 0};
}

constexpr char kClosed[] = "I/O operation on a closed image";

// The thread identifier of Python's main thread, set when the module is imported.
unsigned long& mainThread() {
  static unsigned long ident = 0;
  return ident;
}

enum class Kind { kFloat = 0, kStored = 1, kCommon = 2 };

// An image open for reading. Metadata is taken once at opening; planes are read on demand, one
// transfer at a time per image.
class Reader {
 public:
  explicit Reader(const std::string& name) : names_(namesOf(name)) {
    Capture capture;
    {
      PinnedSet pinned(names_.image, names_.header, names_.info);
      if (!pinned.refusedFile().empty()) {
        raise(pinned.why(), pinned.refusedFile(), pinned.error());
      }
      const py::gil_scoped_release unlocked;
      kp_ = openForReading(pinned.openName(), KESTim_FLOAT32);
    }
    if (!kp_) {
      const bool told = !capture.messages().empty();
      deliver(capture, whyRefused(names_, told));
    }
    deliver(capture, {});
    const auto& dime = kp_->ana_db->dime;
    dimX_ = dime.dim[1];
    dimY_ = dime.dim[2];
    planes_ = dime.dim[3];
    frames_ = dime.dim[4];
    if (auto why = unreadableLayout(*kp_->ana_db)) raise(*why, names_.header, 0);
    S_DATA* sd = kp_->sdata;
    const auto count = static_cast<std::size_t>(planes_) * static_cast<std::size_t>(frames_);
    factors_.resize(count);
    offsets_.resize(count);
    for (int f = 0; f < frames_; ++f) {
      for (int p = 0; p < planes_; ++p) {
        factors_[index(p, f)] = GetCalib(sd, p, f);
        offsets_[index(p, f)] = GetOffset(sd, p, f);
      }
    }
  }

  void close() {
    const py::gil_scoped_release unlocked;
    const std::lock_guard lock(mutex_);
    kp_.reset();
    common_.reset();
  }

  bool closed() const { return !kp_; }

  // The descriptor of the image file the reader holds open, for mapping it into memory.
  [[nodiscard]] int fileno() const {
    usable();
    return ::fileno(kp_->img_fp);
  }

  // Called once, by the image object that is being made: no other thread has the reader yet.
  py::dict metadata() {
    usable();
    const auto& dime = kp_->ana_db->dime;
    S_DATA* sd = kp_->sdata;
    py::dict meta;
    meta["image"] = names_.image;
    meta["header"] = names_.header;
    meta["info"] = names_.info;
    meta["shape"] = py::make_tuple(frames_, planes_, dimY_, dimX_);
    meta["pixdim"] = py::make_tuple(dime.pixdim[1], dime.pixdim[2], dime.pixdim[3], dime.pixdim[4]);
    meta["verified"] = dime.verified;
    // The library's decision at opening: the stored values are in the other byte order.
    meta["swapped"] = kp_->ana_db->hk.hkey_un0 == 1;
    // Where the voxels lie, by the convention the kestio tool writes into its NIfTI files.
    const kestio::Affine placed = kestio::affineOf(*kp_->ana_db);
    py::list affine;
    for (const auto& row : placed.m) affine.append(py::make_tuple(row[0], row[1], row[2], row[3]));
    meta["affine"] = affine;
    meta["orientation_recorded"] = kestio::orientationOf(*kp_->ana_db).recorded();
    setSidecarKeys(*kp_, meta);  // for Image.meta and to_nifti's time axis
    meta["device"] = py::bytes(sd->device, strnlen(sd->device, sizeof sd->device));
    meta["calib_unit"] = static_cast<int>(sd->calib_unit);
    // None where the set states no decay, as kestio info says "not stated".
    const auto decay = decayOf(sd);
    meta["iso_flag"] = decay.has_value();
    meta["half_life"] = decay ? py::object(py::float_(decay->halfLife)) : py::object(py::none());
    meta["decay"] = decay ? py::object(py::float_(decay->decay)) : py::object(py::none());
    py::array_t<std::int32_t> starts(frames_);
    py::array_t<std::int32_t> durations(frames_);
    py::array_t<float> factors({frames_, planes_});
    py::array_t<float> offsets({frames_, planes_});
    py::array_t<std::int32_t> minima({frames_, planes_});
    py::array_t<std::int32_t> maxima({frames_, planes_});
    auto start = starts.mutable_unchecked<1>();
    auto duration = durations.mutable_unchecked<1>();
    auto factor = factors.mutable_unchecked<2>();
    auto offset = offsets.mutable_unchecked<2>();
    auto minimum = minima.mutable_unchecked<2>();
    auto maximum = maxima.mutable_unchecked<2>();
    for (int f = 0; f < frames_; ++f) {
      start(f) = GetTimeStart(sd, f);
      duration(f) = GetTimeDura(sd, f);
      for (int p = 0; p < planes_; ++p) {
        factor(f, p) = factors_[index(p, f)];
        offset(f, p) = offsets_[index(p, f)];
        minimum(f, p) = GetMinPl(sd, p, f);
        maximum(f, p) = GetMaxPl(sd, p, f);
      }
    }
    meta["frame_start_ms"] = starts;
    meta["frame_duration_ms"] = durations;
    meta["factor"] = factors;
    meta["offset"] = offsets;
    meta["stored_min"] = minima;
    meta["stored_max"] = maxima;
    return meta;
  }

  // The scale and offset of the values of kind "common" (one for the whole image).
  py::tuple commonScale() {
    usable();
    Capture capture;
    Outcome outcome;
    float scale = 0.0F;
    float offset = 0.0F;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard lock(mutex_);
      outcome = kp_ ? openCommon() : Outcome{false, names_.image, kClosed, 0};
      if (outcome.ok) {
        scale = common_->consign->common_scale;
        offset = common_->consign->common_offset;
      }
    }
    deliver(capture, outcome);
    return py::make_tuple(scale, offset);
  }

  // Frames first .. first + count - 1, shaped (count, planes, y, x), read on `threads` threads
  // (0: as many as suit the machine).
  py::array frames(int first, int count, int kind, int threads) {
    const Kind kindOf = request(first, count, 0, planes_, kind);
    checkCovered(first, count, 0, planes_);  // before a header's claim costs memory
    py::array out = kindOf == Kind::kFloat
                        ? py::array(py::array_t<float>({count, planes_, dimY_, dimX_}))
                        : py::array(py::array_t<std::int16_t>({count, planes_, dimY_, dimX_}));
    read(out.mutable_data(), first, count, 0, planes_, kindOf, threads);
    return out;
  }

  // The same into the caller's array: C-ordered, (count, planes, y, x), of the kind's type.
  void framesInto(py::array out, int first, int count, int kind, int threads) {
    const Kind kindOf = request(first, count, 0, planes_, kind);
    const bool typed = kindOf == Kind::kFloat ? out.dtype().is(py::dtype::of<float>())
                                              : out.dtype().is(py::dtype::of<std::int16_t>());
    if (!typed) {
      throw py::type_error(kindOf == Kind::kFloat ? "out must be a float32 array"
                                                  : "out must be an int16 array");
    }
    const std::vector<py::ssize_t> shape{count, planes_, dimY_, dimX_};
    if (out.ndim() != 4 || !std::equal(shape.begin(), shape.end(), out.shape())) {
      throw py::value_error("out must be shaped (" + std::to_string(count) + ", " +
                            std::to_string(planes_) + ", " + std::to_string(dimY_) + ", " +
                            std::to_string(dimX_) + ")");
    }
    if ((out.flags() & py::array::c_style) == 0 || !out.writeable()) {
      throw py::value_error("out must be a writeable C-ordered array");
    }
    read(out.mutable_data(), first, count, 0, planes_, kindOf, threads);
  }

  // Plane p of frame f, shaped (y, x).
  py::array plane(int p, int f, int kind) {
    const Kind kindOf = request(f, 1, p, 1, kind);
    checkCovered(f, 1, p, 1);
    py::array out = kindOf == Kind::kFloat ? py::array(py::array_t<float>({dimY_, dimX_}))
                                           : py::array(py::array_t<std::int16_t>({dimY_, dimX_}));
    read(out.mutable_data(), f, 1, p, 1, kindOf, 1);
    return out;
  }

 private:
  std::size_t index(int p, int f) const {
    return static_cast<std::size_t>(p) + static_cast<std::size_t>(f) * planes_;
  }
  std::int64_t planeValues() const { return std::int64_t{dimX_} * dimY_; }

  void usable() const {
    if (!kp_) throw py::value_error(kClosed);
  }

  // The library guards no index: planes and frames outside the image are refused here.
  Kind request(int firstFrame, int frameCount, int firstPlane, int planeCount, int kind) const {
    usable();
    if (firstFrame < 0 || frameCount < 1 || firstFrame > frames_ - frameCount || firstPlane < 0 ||
        planeCount < 1 || firstPlane > planes_ - planeCount) {
      throw py::index_error("planes or frames outside the image");
    }
    if (kind < static_cast<int>(Kind::kFloat) || kind > static_cast<int>(Kind::kCommon)) {
      throw py::value_error("unknown kind of values");
    }
    return static_cast<Kind>(kind);
  }

  static int libraryType(Kind kind) {
    return kind == Kind::kFloat    ? KESTim_FLOAT32
           : kind == Kind::kStored ? KESTim_INT16_STORED
                                   : KESTim_INT16_COMMON;
  }

  // Under mutex_.
  Outcome openCommon() {
    if (common_) return {};
    PinnedSet pinned(names_.image, names_.header, names_.info);
    if (!pinned.refusedFile().empty()) {
      return {false, pinned.refusedFile(), pinned.why(), pinned.error()};
    }
    common_ = openForReading(pinned.openName(), KESTim_INT16_COMMON);
    if (!common_) return {false, names_.image, "cannot open it again for the common scale", 0};
    if (!sameFiles(*kp_, *common_)) {
      common_.reset();
      return {false, names_.image,
              "replaced since it was opened: cannot open it again for the common scale", 0};
    }
    return {};
  }

  // Planes [firstPlane, firstPlane + planeCount) of frames [firstFrame, firstFrame +
  // frameCount) into out, one after the other. The caller has checked the indices. A signal
  // whose handler raises (Ctrl-C) ends it, with that exception.
  void read(void* out, int firstFrame, int frameCount, int firstPlane, int planeCount, Kind kind,
            int threads) {
    Capture capture;
    Outcome outcome;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard lock(mutex_);
      outcome = transfer(static_cast<unsigned char*>(out), firstFrame, frameCount, firstPlane,
                         planeCount, kind, threads);
    }
    if (outcome.interrupted) throw py::error_already_set();
    deliver(capture, outcome);
  }

  // A header can claim planes the image file does not hold: refused before reading (and
  // before the caller's array was worth allocating or filling) when the file is a regular one
  // that ends earlier. Under mutex_.
  [[nodiscard]] Outcome covered(int firstFrame, int frameCount, int firstPlane,
                                int planeCount) const {
    if (!kp_) return {false, names_.image, kClosed, 0};
    const std::int64_t planeBytes = planeValues() * 2;
    const std::int64_t last = std::int64_t{firstFrame + frameCount - 1} * planes_ + firstPlane +
                              planeCount;  // planes up to the end of the last one read
    struct stat status {};
    if (fstat(::fileno(kp_->img_fp), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size < last * planeBytes) {
      const std::int64_t whole = status.st_size / planeBytes;
      return {false, names_.image,
              std::to_string(status.st_size) + " bytes: planes missing from plane " +
                  std::to_string(whole % planes_) + " of frame " + std::to_string(whole / planes_) +
                  " on",
              0};
    }
    return {};
  }

  // The same, from a thread holding the GIL: raised as kestio.Error.
  void checkCovered(int firstFrame, int frameCount, int firstPlane, int planeCount) {
    Outcome outcome;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard lock(mutex_);
      outcome = covered(firstFrame, frameCount, firstPlane, planeCount);
    }
    if (!outcome.ok) raise(outcome.why, outcome.file, outcome.error);
  }

  // Under mutex_, without the GIL.
  Outcome transfer(unsigned char* out, int firstFrame, int frameCount, int firstPlane,
                   int planeCount, Kind kind, int threads) {
    if (Outcome whole = covered(firstFrame, frameCount, firstPlane, planeCount); !whole.ok) {
      return whole;
    }
    KEST* kp = kp_.get();
    if (kind == Kind::kCommon) {
      if (Outcome opened = openCommon(); !opened.ok) return opened;
      kp = common_.get();
    }
    const int workers = planeCount == planes_ ? workersFor(threads, frameCount) : 1;
    if (workers > 1) return inParallel(kp, out, firstFrame, frameCount, kind, workers);
    Stop stop;
    Watch watch(stop);
    return readPlanes(kp, out, firstFrame, frameCount, firstPlane, planeCount, kind, stop, &watch);
  }

  // Threads for reading `frames` whole frames: as asked (0: the usable cores, at most 8), and
  // never more than one per frame.
  static int workersFor(int threads, int frames) {
    if (threads <= 0) {
      cpu_set_t usable;
      CPU_ZERO(&usable);
      const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0
                            ? CPU_COUNT(&usable)
                            : static_cast<int>(std::thread::hardware_concurrency());
      threads = std::clamp(cores, 1, 8);
    }
    return std::min(threads, frames);
  }

  // What the threads of one transfer share to end it early.
  struct Stop {
    std::atomic<int> failedAt{std::numeric_limits<int>::max()};  // the first frame that failed
    std::atomic<bool> interrupted{false};  // a signal handler raised on the calling thread
  };

  // On the calling thread, which released the GIL: when it is Python's main thread (the one
  // that runs signal handlers), the handlers run now and then (every 40 ms, never for a
  // transfer shorter than that), so that Ctrl-C ends a read of any length within about that
  // time, threads or not.
  class Watch {
   public:
    explicit Watch(Stop& stop)
        : stop_(stop), watching_(PyThread_get_thread_ident() == mainThread()) {}
    bool interrupted() {
      if (stop_.interrupted.load(std::memory_order_relaxed)) return true;
      if (!watching_) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now < next_) return false;
      next_ = now + kPeriod;
      const py::gil_scoped_acquire held;
      if (PyErr_CheckSignals() == 0) return false;  // else the exception stays set here
      stop_.interrupted = true;
      return true;
    }
    static constexpr std::chrono::milliseconds kPeriod{40};

   private:
    Stop& stop_;
    bool watching_;
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kPeriod;
  };

  // Reads planes on handle kp, one after the other into out. Frames after the first one
  // another thread failed on are left (nothing of them would have been read by one thread
  // alone), and an interruption ends every thread's run at its next plane. `watch` is given on
  // the calling thread only.
  Outcome readPlanes(KEST* kp, unsigned char* out, int firstFrame, int frameCount, int firstPlane,
                     int planeCount, Kind kind, Stop& stop, Watch* watch) const {
    kp->consign->type = libraryType(kind);
    const std::size_t bytes = static_cast<std::size_t>(planeValues()) *
                              (kind == Kind::kFloat ? sizeof(float) : sizeof(std::int16_t));
    unsigned char* next = out;
    for (int f = firstFrame; f < firstFrame + frameCount; ++f) {
      if (f > stop.failedAt.load(std::memory_order_relaxed)) return {};
      for (int p = firstPlane; p < firstPlane + planeCount; ++p, next += bytes) {
        if (watch != nullptr ? watch->interrupted() : stop.interrupted.load()) {
          return {false, names_.image, "interrupted", 0, true};
        }
        const int read = KestRead(next, p, f, kp);
        // A converting read leaves the plane's calibration describing the values it delivered,
        // so that reading the plane again would convert them anew: give the plane back the
        // calibration of its file.
        if (kind != Kind::kStored) {
          SetCalib(kp->sdata, p, f, factors_[index(p, f)]);
          SetOffset(kp->sdata, p, f, offsets_[index(p, f)]);
        }
        if (read != planeValues()) {
          return {false, names_.image,
                  "cannot read plane " + std::to_string(p) + " of frame " + std::to_string(f), 0};
        }
      }
    }
    return {};
  }

  // Another handle on the image file that `source` has open, for one more reading thread:
  // a stream of its own on the same file (opened anew through /proc/self/fd, so with its own
  // position, and the file the set was opened with even if its name now leads elsewhere), the
  // parameters copied, and the header and slice record shared: what the info file gave is
  // parsed once. The runs read disjoint frames, so each changes and restores only entries of
  // its own. Never given to KestClose, which would release the shared records.
  struct Twin {
    File image;
    KEST_CONS consign{};
    KEST kest{};
  };

  // False when the file cannot be opened again so.
  static bool openTwin(Twin& twin, const KEST& source) noexcept {
    try {
      const std::string path = "/proc/self/fd/" + std::to_string(::fileno(source.img_fp));
      twin.image.reset(std::fopen(path.c_str(), "r"));
    } catch (...) {  // out of memory for the name
      return false;
    }
    if (!twin.image) return false;
    twin.consign = *source.consign;
    twin.kest =
        KEST{twin.image.get(), nullptr, nullptr, source.ana_db, source.sdata, &twin.consign};
    return true;
  }

  struct Run {
    int first, count;
    Outcome outcome;
    std::vector<Message> messages;
    bool lost = false;
    bool done = false;
  };

  // Frames [firstFrame, firstFrame + frameCount) in `workers` runs of nearly equal length.
  static std::vector<Run> runsOf(int firstFrame, int frameCount, int workers) {
    std::vector<Run> runs;
    for (int w = 0; w < workers; ++w) {
      const int first = firstFrame + static_cast<int>(std::int64_t{frameCount} * w / workers);
      const int end = firstFrame + static_cast<int>(std::int64_t{frameCount} * (w + 1) / workers);
      runs.push_back({first, end - first, {}, {}, false, false});
    }
    return runs;
  }

  // Reads one run on handle `on`, keeping its messages apart.
  void readRun(Run& run, KEST* on, unsigned char* out, int firstFrame, Kind kind, Stop& stop,
               Watch* watch) const noexcept {
    const std::size_t frameBytes = static_cast<std::size_t>(planeValues() * planes_) *
                                   (kind == Kind::kFloat ? sizeof(float) : sizeof(std::int16_t));
    const auto before = static_cast<std::size_t>(run.first - firstFrame);  // frames
    Capture capture;
    try {
      run.outcome = readPlanes(on, out + before * frameBytes, run.first, run.count, 0, planes_,
                               kind, stop, watch);
    } catch (...) {  // out of memory for a message
      run.outcome = {false, names_.image, "cannot read frames (out of memory)", 0};
    }
    if (!run.outcome.ok && !run.outcome.interrupted) {
      int seen = stop.failedAt.load();
      while (run.first < seen && !stop.failedAt.compare_exchange_weak(seen, run.first)) {
      }
    }
    std::tie(run.messages, run.lost) = capture.take();
    run.done = true;
  }

  // Whole frames on `workers` threads, each with its own run of frames of out: the calling
  // thread reads the first run on kp, the others each on a twin of kp. The result is the one
  // thread's: the same values, the messages of each run in frame order, and on a failure the
  // first failing frame's outcome with what came before it only.
  Outcome inParallel(KEST* kp, unsigned char* out, int firstFrame, int frameCount, Kind kind,
                     int workers) {
    std::vector<Run> runs = runsOf(firstFrame, frameCount, workers);
    Stop stop;
    Watch watch(stop);
    std::mutex lock;
    std::condition_variable finished;
    int running = 0;
    // A run whose thread gets no twin is left to the calling thread's handle.
    const auto own = [&](Run& run) noexcept {
      Twin twin;
      if (openTwin(twin, *kp)) readRun(run, &twin.kest, out, firstFrame, kind, stop, nullptr);
      const std::lock_guard held(lock);
      --running;
      finished.notify_one();
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < runs.size(); ++w) {
      try {
        const std::lock_guard held(lock);
        threads.emplace_back(own, std::ref(runs[w]));
        ++running;
      } catch (...) {  // no thread to be had: this run too is read here, below
        break;
      }
    }
    readRun(runs[0], kp, out, firstFrame, kind, stop, &watch);
    std::unique_lock held(lock);
    while (running > 0) {
      (void)finished.wait_for(held, Watch::kPeriod);
      held.unlock();
      (void)watch.interrupted();
      held.lock();
    }
    held.unlock();
    for (std::thread& thread : threads) thread.join();
    if (stop.interrupted) return {false, names_.image, "interrupted", 0, true};
    Capture* caller = Capture::active();
    for (Run& run : runs) {
      if (!run.done) readRun(run, kp, out, firstFrame, kind, stop, &watch);
      if (run.outcome.interrupted) return run.outcome;
      if (caller != nullptr) caller->absorb(std::move(run.messages), run.lost);
      if (!run.outcome.ok) return run.outcome;
    }
    return {};
  }

  Names names_;
  Handle kp_;
  Handle common_;  // opened for the common scale on first use
  std::mutex mutex_;
  int dimX_ = 0, dimY_ = 0, planes_ = 0, frames_ = 0;
  std::vector<float> factors_, offsets_;  // each plane's, as the info file gives them
};

// ---------------------------------------------------------------------------------------------
// Writing

// Everything a new file set gets, checked by the package beforehand.
struct Plan {
  std::string target;         // the set's name; it is written beside it and then put there
  std::string shownAs;        // the caller's name, for messages
  py::array data;             // (frames, planes, y, x), C order: float32, or int16 stored values
  std::vector<double> voxel;  // four sizes
  int calibUnit = 1;
  std::optional<std::vector<std::int32_t>> starts, durations;
  std::optional<float> halfLife, decay;
  std::string device;
  std::optional<py::array_t<float>> factors, offsets;  // (frames, planes), for int16 data
  std::optional<std::pair<int, std::array<double, 3>>> orientation;  // code and origin
  std::string meta;  // SCAN.json's keys beside the set's, JSON text of an object
};

// The orientation record (code, origin) that places a set's voxels by `rows` (the top three
// rows of an affine), for a set of sizes `dims` (x, y, planes) whose voxels stay as they are,
// with the affine's voxel sizes; a ValueError when the voxels would have to be reordered or
// turned.
py::tuple orientationFor(const std::array<std::array<double, 4>, 3>& rows,
                         const std::array<int, 3>& dims) {
  Affine affine;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) affine.m[r][c] = rows[r][c];
  }
  const auto placed = reorient(affine, dims);
  if (!placed) throw py::value_error("the affine places no volume");
  if (placed->droppedDegrees != 0 || placed->moves()) {
    throw py::value_error(
        "the affine is not one of a file set's orientations for the voxels as they are "
        "(axis-aligned, stored x, y and planes as one of the six Analyze codes)");
  }
  return py::make_tuple(placed->code,
                        py::make_tuple(placed->origin[0], placed->origin[1], placed->origin[2]),
                        py::make_tuple(placed->voxel[0], placed->voxel[1], placed->voxel[2]));
}

Outcome writePlanes(const Plan& plan, const std::string& staged, bool stored, const void* data,
                    const float* factors, const float* offsets) {
  const auto* shape = plan.data.shape();
  const int frames = static_cast<int>(shape[0]);
  const int planes = static_cast<int>(shape[1]);
  const int dimY = static_cast<int>(shape[2]);
  const int dimX = static_cast<int>(shape[3]);
  const Names shown = namesOf(plan.shownAs);
  errno = 0;
  Handle kp =
      openForWriting(staged, {.type = stored ? KESTim_INT16_STORED : KESTim_FLOAT32,
                              .dimX = dimX,
                              .dimY = dimY,
                              .planes = planes,
                              .frames = frames,
                              .voxel = {plan.voxel[0], plan.voxel[1], plan.voxel[2], plan.voxel[3]},
                              .calibUnit = plan.calibUnit});
  if (!kp) return {false, shown.image, errno != 0 ? std::strerror(errno) : "", errno};
  S_DATA* sd = kp->sdata;
  const std::int64_t values = std::int64_t{dimX} * dimY;
  const std::size_t bytes = static_cast<std::size_t>(values) * (stored ? 2 : 4);
  const auto* next = static_cast<const unsigned char*>(data);
  for (int f = 0; f < frames; ++f) {
    for (int p = 0; p < planes; ++p, next += bytes) {
      if (KestWrite(next, p, f, kp.get()) != values) {
        return {false, shown.image,
                "cannot write plane " + std::to_string(p) + " of frame " + std::to_string(f), 0};
      }
      if (stored) {  // the stored values are the caller's, and so is their calibration
        const std::size_t i = static_cast<std::size_t>(f) * planes + p;
        SetCalib(sd, p, f, factors[i]);
        SetOffset(sd, p, f, offsets[i]);
      }
    }
  }
  if (plan.starts) {
    for (int f = 0; f < frames; ++f) {
      SetTimeStart(sd, f, (*plan.starts)[f]);
      SetTimeDura(sd, f, (*plan.durations)[f]);
    }
  }
  if (plan.halfLife) SetIsoHalf(sd, *plan.halfLife);
  if (plan.decay) SetIsoDecay(sd, *plan.decay);
  if (plan.orientation) record(*kp->ana_db, plan.orientation->first, plan.orientation->second);
  std::memset(sd->device, 0, sizeof sd->device);
  std::memcpy(sd->device, plan.device.data(), std::min(plan.device.size(), sizeof sd->device - 1));
  errno = 0;
  if (KestClose(kp.release()) != 0) {
    return {false, shown.header, "cannot complete the header or the info file", errno};
  }
  return {};
}

// The set written into a staging directory beside its name, and its three files put in place
// together: on any failure, the earlier set at that name is left as it was.
Outcome staged(const Plan& plan, bool stored, const void* data, const float* factors,
               const float* offsets, std::string& disagreement) {
  const Names names = namesOf(plan.target);
  std::string why;
  const auto staging = Staging::beside(names.image, why);
  if (!staging) return {false, names.image, why, errno};  // errno as mkdtemp left it
  const std::string image = staging->stageAll({names.image, names.header, names.info});
  Outcome outcome = writePlanes(plan, image, stored, data, factors, offsets);
  if (!outcome.ok) return outcome;
  if (auto lost = unheld(image, stored ? nullptr : static_cast<const float*>(data))) {
    return {false, names.image, *lost, 0, false, true};
  }
  if (auto failed = stageMeta(plan.meta, names, image, *staging, disagreement)) {
    return {false, names.image, *failed, 0};
  }
  if (auto failed = staging->commit()) return {false, names.image, *failed, 0};
  return {};
}

std::string write(const Plan& plan) {
  const bool stored = plan.data.dtype().is(py::dtype::of<std::int16_t>());
  if (!stored && !plan.data.dtype().is(py::dtype::of<float>())) {
    throw py::type_error("the data must be float32 or int16");
  }
  if (plan.data.ndim() != 4 || (plan.data.flags() & py::array::c_style) == 0 ||
      plan.voxel.size() != 4) {
    throw py::value_error("the data must be a C-ordered array of 4 dimensions");
  }
  for (py::ssize_t axis = 0; axis < 4; ++axis) {
    if (plan.data.shape(axis) < 1 || plan.data.shape(axis) > kLargestDimension) {
      throw py::value_error("a file set holds 1 .. " + std::to_string(kLargestDimension) +
                            " along each dimension");
    }
  }
  const std::size_t count = static_cast<std::size_t>(plan.data.shape(0) * plan.data.shape(1));
  if (plan.starts && (plan.starts->size() != static_cast<std::size_t>(plan.data.shape(0)) ||
                      !plan.durations || plan.durations->size() != plan.starts->size())) {
    throw py::value_error("one start and one duration per frame");
  }
  std::vector<float> factors(stored ? count : 0, 1.0F);
  std::vector<float> offsets(stored ? count : 0, 0.0F);
  if (stored && (plan.factors || plan.offsets)) {
    if (!plan.factors || !plan.offsets || static_cast<std::size_t>(plan.factors->size()) != count ||
        static_cast<std::size_t>(plan.offsets->size()) != count) {
      throw py::value_error("one factor and one offset per plane");
    }
    std::memcpy(factors.data(), plan.factors->data(), count * sizeof(float));
    std::memcpy(offsets.data(), plan.offsets->data(), count * sizeof(float));
  }
  Capture capture;
  Outcome outcome;
  std::string disagreement;
  {
    const py::gil_scoped_release unlocked;
    outcome = staged(plan, stored, plan.data.data(), factors.data(), offsets.data(), disagreement);
  }
  deliver(capture, outcome);
  return disagreement;
}

}  // namespace
}  // namespace kestio

namespace kestio {
void registerPet(py::module_& m);  // pet.cpp
}  // namespace kestio

namespace {

namespace k = kestio;

void registerReader(py::module_& m) {
  py::class_<k::Reader>(m, "Reader")
      .def(py::init<const std::string&>(), py::arg("name"))
      .def("close", &k::Reader::close)
      .def_property_readonly("closed", &k::Reader::closed)
      .def("fileno", &k::Reader::fileno)
      .def("metadata", &k::Reader::metadata)
      .def("common_scale", &k::Reader::commonScale)
      .def("frames", &k::Reader::frames, py::arg("first"), py::arg("count"), py::arg("kind"),
           py::arg("threads") = 1)
      .def("frames_into", &k::Reader::framesInto, py::arg("out"), py::arg("first"),
           py::arg("count"), py::arg("kind"), py::arg("threads") = 1)
      .def("plane", &k::Reader::plane, py::arg("p"), py::arg("f"), py::arg("kind"));
}

void registerWrite(py::module_& m) {
  m.def(
      "write",
      [](const std::string& target, const std::string& shownAs, py::array data,
         std::vector<double> voxel, int calibUnit, std::optional<std::vector<std::int32_t>> starts,
         std::optional<std::vector<std::int32_t>> durations, std::optional<float> halfLife,
         std::optional<float> decay, const std::string& device,
         std::optional<py::array_t<float, py::array::c_style | py::array::forcecast>> factors,
         std::optional<py::array_t<float, py::array::c_style | py::array::forcecast>> offsets,
         std::optional<std::pair<int, std::array<double, 3>>> orientation,
         const std::string& meta) {
        return k::write({target, shownAs, std::move(data), std::move(voxel), calibUnit,
                         std::move(starts), std::move(durations), halfLife, decay, device,
                         std::move(factors), std::move(offsets), std::move(orientation), meta});
      },
      py::arg("target"), py::arg("shown_as"), py::arg("data"), py::arg("voxel"),
      py::arg("calib_unit"), py::arg("starts"), py::arg("durations"), py::arg("half_life"),
      py::arg("decay"), py::arg("device"), py::arg("factors"), py::arg("offsets"),
      py::arg("orientation") = py::none(), py::arg("meta") = "");
}

void registerLayer(py::module_& m) {
  // The limits and units of a file set, as the tool checks them.
  m.attr("LARGEST_DIMENSION") = k::kLargestDimension;
  m.attr("DEVICE_BYTES") = k::kDeviceBytes;
  m.def(
      "unit",
      [](const std::string& name) {
        // The set's code for values in `name`, and the factor that takes them there.
        const auto known = k::activityUnit(name);
        if (!known) {
          std::string names;
          for (const auto word : k::activityUnitNames()) {
            names += (names.empty() ? "" : ", ") + std::string(word);
          }
          throw py::value_error("unit must be one of " + names + " or None, not '" + name + "'");
        }
        return py::make_tuple(known->nearestCode, k::conversion(*known, known->nearestCode));
      },
      py::arg("name"));
  m.def(
      "unit_name",
      [](int code) -> py::object {
        const char* stated = k::statedUnit(code);
        return stated != nullptr ? py::object(py::str(stated)) : py::object(py::none());
      },
      py::arg("code"));
  m.def(
      "names",
      [](const std::string& name) {
        const k::Names names = k::namesOf(name);
        return py::make_tuple(names.image, names.header, names.info);
      },
      py::arg("name"));
}

}  // namespace

PYBIND11_MODULE(_kestio, m) {
  m.doc() = "File sets of the kestIO library: the package kestio is built on this module.";
  k::errorsModule();  // imported now, so that no later call fails on it
  k::mainThread() =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  // Process-wide: every message of the library comes here and goes to the capture of the
  // thread that hit it, or to the error stream outside a call of the package.
  k::captureLibraryMessages();
  registerReader(m);
  registerWrite(m);
  k::registerSidecar(m);
  k::registerPlacement(m);
  m.def("orientation_for", &k::orientationFor, py::arg("rows"), py::arg("dims"));
  k::bindDataobj(m);
  k::registerPet(m);
  registerLayer(m);
}
