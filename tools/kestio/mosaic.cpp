// kestio mosaic: the planes of one frame tiled into a grayscale PNG, one band of tiles at a
// time, so that memory holds one plane's values and one band's gray levels.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "orientation.hpp"
#include "scan.hpp"
#include "staging.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "mosaic";
// The largest width or height a PNG states.
constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
// The default window's top: high enough to show the bulk of the frame well, low enough that
// a small hot spot (a bladder, an injection site) does not leave everything else dark.
constexpr double kPercentile = 99.5;
constexpr int kBins = 1 << 16;

struct Window {
  double low, high;
};

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<Window> parseWindow(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto low = number(text.substr(0, colon));
  const auto high = number(text.substr(colon + 1));
  if (!low || !high || !(*low < *high)) return std::nullopt;
  return Window{*low, *high};
}

// Gray level of a value: the window spread over 0 .. 255, clamped; NaN is black.
std::uint8_t level(float value, const Window& w) {
  if (std::isnan(value)) return 0;
  if (!(w.high > w.low)) return value > w.low ? 255 : 0;
  const double t = std::clamp((value - w.low) / (w.high - w.low), 0.0, 1.0);
  return static_cast<std::uint8_t>(std::lround(t * 255.0));
}

// libpng reports errors by a long jump: each call that may take one sits alone in a function
// whose only locals are trivial, so that no destructor is skipped.
struct Png {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[200] = "";
  ~Png() { png_destroy_write_struct(&png, &info); }
};

extern "C" void pngError(png_structp png, png_const_charp message) {
  auto* self = static_cast<Png*>(png_get_error_ptr(png));
  (void)std::snprintf(self->message, sizeof self->message, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void pngWarning(png_structp, png_const_charp) {}

bool pngBegin(Png& out, std::FILE* fp, std::uint32_t width, std::uint32_t height) {
  out.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, pngError, pngWarning);
  if (out.png == nullptr) return false;
  out.info = png_create_info_struct(out.png);
  if (out.info == nullptr) return false;
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;
  png_init_io(out.png, fp);
  png_set_IHDR(out.png, out.info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(out.png, out.info);
  return true;
}

bool pngRow(Png& out, const std::uint8_t* row) {
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;
  png_write_row(out.png, row);
  return true;
}

bool pngEnd(Png& out) {
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;
  png_write_end(out.png, out.info);
  return true;
}

struct Geometry {
  int columns, tileRows;
  std::int64_t width, height;  // of the PNG, zoom included
};

class Frame {
 public:
  Frame(KEST* kp, const Names& names, int frame)
      : kp_(kp),
        names_(names),
        frame_(frame),
        layout_(layoutOf(*kp->ana_db)),
        values_(static_cast<std::size_t>(layout_.planeValues())) {}
  const Layout& layout() const { return layout_; }

  // Plane p's calibrated values, or the reason they could not be read.
  std::optional<std::string> read(int p) {
    if (readAgainable(values_.data(), p, frame_, kp_) == layout_.planeValues()) return std::nullopt;
    return names_.image + ": cannot read plane " + std::to_string(p) + " of frame " +
           std::to_string(frame_);
  }
  const std::vector<float>& values() const { return values_; }

 private:
  KEST* kp_;
  const Names& names_;
  int frame_;
  Layout layout_;
  std::vector<float> values_;
};

// The frame's smallest and largest finite value, from the info file's plane ranges when it
// has them, from the pixels otherwise; 0 .. 0 when there is none.
std::optional<std::string> rangeOf(Frame& frame, KEST* kp, int f, Progress& progress,
                                   Window& range) {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  S_DATA* sd = kp->sdata;
  const int planes = frame.layout().planes;
  for (int p = 0; p < planes; ++p, progress.step()) {
    if (Interruptible::interrupted()) return std::string("interrupted");
    if (sd->minmax_flag != 0) {
      for (const int s : {GetMinPl(sd, p, f), GetMaxPl(sd, p, f)}) {
        const double v = realValue(sd, p, f, s);
        if (!std::isfinite(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
      }
      continue;
    }
    if (auto why = frame.read(p)) return why;
    for (const float v : frame.values()) {
      if (!std::isfinite(v)) continue;
      low = std::min(low, static_cast<double>(v));
      high = std::max(high, static_cast<double>(v));
    }
  }
  range = low <= high ? Window{low, high} : Window{0, 0};
  return std::nullopt;
}

// The default window: the frame's minimum to the top edge of the histogram bin that holds its
// kPercentile-th percentile, 1/65536 of the frame's range wide.
std::optional<std::string> percentileWindow(Frame& frame, const Window& range, Progress& progress,
                                            Window& w) {
  w = range;
  if (!(range.high > range.low)) return std::nullopt;
  std::vector<std::uint64_t> bins(kBins, 0);
  std::uint64_t total = 0;
  const double scale = kBins / (range.high - range.low);
  for (int p = 0; p < frame.layout().planes; ++p, progress.step()) {
    if (Interruptible::interrupted()) return std::string("interrupted");
    if (auto why = frame.read(p)) return why;
    for (const float v : frame.values()) {
      if (!std::isfinite(v)) continue;
      const double at = std::clamp((v - range.low) * scale, 0.0, kBins - 1.0);
      ++bins[static_cast<std::size_t>(at)];
      ++total;
    }
  }
  const auto wanted =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * kPercentile / 100));
  std::uint64_t seen = 0;
  for (int b = 0; b < kBins; ++b) {
    seen += bins[static_cast<std::size_t>(b)];
    if (seen >= wanted) {
      const double top = range.low + (b + 1) / scale;
      if (top > range.low) w.high = std::min(top, range.high);
      break;
    }
  }
  return std::nullopt;
}

// Whether row 0 of a plane is drawn at the top: so it is where the stored y axis grows
// towards posterior or inferior (transverse and coronal flipped), so that each tile shows
// anterior, or superior, up, as viewers show the NIfTI image that to-nifti writes.
bool rowZeroAtTop(const dsr& header) {
  const int code = orientationOf(header).code;
  return code == 3 || code == 4;
}

// The bands of tiles, each drawn from its planes and written row by row, x to the right.
std::optional<std::string> draw(Frame& frame, const Geometry& g, int zoom, const Window& w,
                                bool topDown, Progress& progress, Png& png) {
  const Layout& l = frame.layout();
  const auto bandWidth = static_cast<std::size_t>(g.columns) * static_cast<std::size_t>(l.dimX);
  std::vector<std::uint8_t> band(bandWidth * static_cast<std::size_t>(l.dimY));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(g.width));
  for (int t = 0; t < g.tileRows; ++t, progress.step()) {
    std::fill(band.begin(), band.end(), 0);
    for (int c = 0; c < g.columns; ++c) {
      const int p = t * g.columns + c;
      if (p >= l.planes) break;
      if (Interruptible::interrupted()) return std::string("interrupted");
      if (auto why = frame.read(p)) return why;
      const float* values = frame.values().data();
      for (int y = 0; y < l.dimY; ++y) {
        std::uint8_t* out = band.data() +
                            static_cast<std::size_t>(topDown ? y : l.dimY - 1 - y) * bandWidth +
                            static_cast<std::size_t>(c) * static_cast<std::size_t>(l.dimX);
        const float* in = values + static_cast<std::size_t>(y) * static_cast<std::size_t>(l.dimX);
        for (int x = 0; x < l.dimX; ++x) out[x] = level(in[x], w);
      }
    }
    for (int y = 0; y < l.dimY; ++y) {
      const std::uint8_t* in = band.data() + static_cast<std::size_t>(y) * bandWidth;
      for (std::size_t x = 0; x < bandWidth; ++x) {
        std::fill_n(row.data() + x * static_cast<std::size_t>(zoom), zoom, in[x]);
      }
      for (int z = 0; z < zoom; ++z) {
        if (!pngRow(png, row.data())) return std::string(png.message);
      }
    }
  }
  return std::nullopt;
}

std::string cannotWrite(const std::string& name, const std::string& why) {
  return "cannot write " + name + (why.empty() ? "" : " (" + why + ")");
}

}  // namespace

int runMosaic(const MosaicOptions& options) {
  std::optional<Window> window;
  if (!options.window.empty() && !(window = parseWindow(options.window))) {
    return unusable(kCommand, "--window takes MIN:MAX, two numbers with MIN below MAX, not '" +
                                  options.window + "'");
  }
  const bool toStdout = options.output == "-";
  const Interruptible interruptible;
  if (!toStdout) {
    if (auto refused = refuseToReplace({options.output}, options.force)) {
      return unusable(kCommand, *refused);
    }
  }
  const Names names = namesOf(options.scan);
  std::string why;
  const Handle kp = openForReading(names, KESTim_FLOAT32, why);
  if (!kp) return unusable(kCommand, why);
  const Layout layout = layoutOf(*kp->ana_db);
  if (const auto reason = planeUnreadable(names, *kp, layout.planes - 1, options.frame)) {
    return unusable(kCommand, *reason);  // the frame's last plane lies furthest in the file
  }
  Geometry g{1, 1, 0, 0};
  while (g.columns * g.columns < layout.planes) ++g.columns;
  g.tileRows = (layout.planes + g.columns - 1) / g.columns;
  g.width = std::int64_t{g.columns} * layout.dimX * options.zoom;
  g.height = std::int64_t{g.tileRows} * layout.dimY * options.zoom;
  if (g.width > kMaxSide || g.height > kMaxSide) {
    return unusable(kCommand, "a mosaic of " + std::to_string(g.width) + " x " +
                                  std::to_string(g.height) +
                                  " pixels is wider or higher than a PNG's 2147483647");
  }

  std::unique_ptr<Staging> staging;
  std::string target = "the standard output";
  std::FILE* fp = stdout;
  struct Closer {
    std::FILE* fp = nullptr;
    ~Closer() {
      if (fp != nullptr) (void)std::fclose(fp);
    }
  } file;
  if (!toStdout) {
    staging = Staging::beside(options.output, why);
    if (!staging) return unusable(kCommand, why);
    const std::string staged = staging->stage(options.output);
    target = options.output;
    file.fp = fp = std::fopen(staged.c_str(), "wb");
    if (fp == nullptr) return unusable(kCommand, cannotWrite(target, std::strerror(errno)));
  }

  Frame frame(kp.get(), names, options.frame);
  const int passes = window ? 1 : 3;
  Progress progress("kestio mosaic", std::int64_t{layout.planes} * (passes - 1) + g.tileRows);
  std::string how = "--window";
  if (!window) {
    Window range{};
    Window w{};
    if (auto failed = rangeOf(frame, kp.get(), options.frame, progress, range)) {
      return Interruptible::interrupted() ? interruptedStatus(kCommand)
                                          : unusable(kCommand, *failed);
    }
    if (auto failed = percentileWindow(frame, range, progress, w)) {
      return Interruptible::interrupted() ? interruptedStatus(kCommand)
                                          : unusable(kCommand, *failed);
    }
    window = w;
    how = "the frame's minimum to its 99.5th percentile; maximum " +
          shortest(static_cast<float>(range.high));
  }
  Png png;
  if (!pngBegin(png, fp, static_cast<std::uint32_t>(g.width),
                static_cast<std::uint32_t>(g.height))) {
    return unusable(kCommand, cannotWrite(target, png.message));
  }
  if (auto failed =
          draw(frame, g, options.zoom, *window, rowZeroAtTop(*kp->ana_db), progress, png)) {
    if (Interruptible::interrupted()) return interruptedStatus(kCommand);
    return unusable(kCommand,
                    failed->starts_with(names.image) ? *failed : cannotWrite(target, *failed));
  }
  if (!pngEnd(png)) return unusable(kCommand, cannotWrite(target, png.message));
  if (!toStdout) {
    errno = 0;
    const bool closed = std::fclose(file.fp) == 0;
    file.fp = nullptr;
    if (!closed) return unusable(kCommand, cannotWrite(target, std::strerror(errno)));
    if (auto failed = staging->commit()) return unusable(kCommand, *failed);
  }
  const std::string summary =
      (toStdout ? "-" : options.output) + ": frame " + std::to_string(options.frame) + ", " +
      std::to_string(layout.planes) + " planes in " + std::to_string(g.columns) + " x " +
      std::to_string(g.tileRows) + " tiles of " + std::to_string(layout.dimX) + " x " +
      std::to_string(layout.dimY) +
      (options.zoom > 1 ? " zoomed " + std::to_string(options.zoom) + "x" : "") + ", window " +
      shortest(static_cast<float>(window->low)) + " .. " +
      shortest(static_cast<float>(window->high)) + " (" + how + ")\n";
  if (toStdout) {
    (void)std::fprintf(stderr, "kestio mosaic: %s", summary.c_str());  // the PNG has stdout
  } else {
    emit(summary);
  }
  return kFine;
}

}  // namespace kestio
