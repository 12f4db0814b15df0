// kestio mosaic: the planes of one frame tiled into a grayscale PNG.
#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "scan.hpp"

namespace kestio {
namespace {

// Large enough for any real scan, small enough that the frame's floats fit in memory.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;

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

// The frame's own range: the smallest and largest finite value, 0 .. 0 when there is none.
Window rangeOf(const std::vector<float>& values) {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const float v : values) {
    if (!std::isfinite(v)) continue;
    low = std::min(low, static_cast<double>(v));
    high = std::max(high, static_cast<double>(v));
  }
  return low <= high ? Window{low, high} : Window{0, 0};
}

// Gray level of a value: the window spread over 0 .. 255, clamped; NaN is black.
std::uint8_t level(float value, const Window& w) {
  if (std::isnan(value)) return 0;
  if (!(w.high > w.low)) return value > w.low ? 255 : 0;
  const double t = std::clamp((value - w.low) / (w.high - w.low), 0.0, 1.0);
  return static_cast<std::uint8_t>(std::lround(t * 255.0));
}

std::optional<std::string> writePng(const std::string& path, std::uint32_t width,
                                    std::uint32_t height, const std::vector<std::uint8_t>& gray) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  if (png_image_write_to_file(&image, path.c_str(), 0, gray.data(), 0, nullptr) != 0) {
    return std::nullopt;
  }
  std::string why = image.message;
  png_image_free(&image);
  return why;
}

}  // namespace

int runMosaic(const MosaicOptions& options) {
  std::optional<Window> window;
  if (!options.window.empty() && !(window = parseWindow(options.window))) {
    return unusable("mosaic", "--window takes MIN:MAX, two numbers with MIN below MAX, not '" +
                                  options.window + "'");
  }
  const Names names = namesOf(options.scan);
  const Handle kp = openForReading(names, KESTim_FLOAT32);
  if (!kp) return cannotOpen("mosaic", options.scan, names.image);
  const Layout layout = layoutOf(*kp->ana_db);
  if (const auto why = planeUnreadable(names, *kp, layout.planes - 1, options.frame)) {
    return unusable("mosaic", *why);  // the frame's last plane lies furthest in the file
  }
  int columns = 1;
  while (columns * columns < layout.planes) ++columns;
  const int tileRows = (layout.planes + columns - 1) / columns;
  const std::int64_t width = std::int64_t{columns} * layout.dimX;
  const std::int64_t height = std::int64_t{tileRows} * layout.dimY;
  if (width * height > kMaxPixels) {
    return unusable("mosaic", "a mosaic of " + std::to_string(width) + " x " +
                                  std::to_string(height) + " pixels is too large");
  }

  const auto n = static_cast<std::size_t>(layout.planeValues());
  std::vector<float> values(n * static_cast<std::size_t>(layout.planes));
  {
    Progress progress("kestio mosaic", layout.planes);
    for (int p = 0; p < layout.planes; ++p, progress.step()) {
      if (KestRead(values.data() + n * static_cast<std::size_t>(p), p, options.frame, kp.get()) !=
          layout.planeValues()) {
        return unusable("mosaic", "cannot read plane " + std::to_string(p) + " of frame " +
                                      std::to_string(options.frame) + " from " + names.image);
      }
    }
  }
  const Window w = window.value_or(rangeOf(values));

  std::vector<std::uint8_t> gray(static_cast<std::size_t>(width * height), 0);
  for (int p = 0; p < layout.planes; ++p) {
    const std::int64_t left = std::int64_t{p % columns} * layout.dimX;
    const std::int64_t top = std::int64_t{p / columns} * layout.dimY;
    for (int y = 0; y < layout.dimY; ++y) {
      const float* row = values.data() + n * static_cast<std::size_t>(p) +
                         static_cast<std::size_t>(y) * static_cast<std::size_t>(layout.dimX);
      std::uint8_t* out = gray.data() + static_cast<std::size_t>((top + y) * width + left);
      for (int x = 0; x < layout.dimX; ++x) out[x] = level(row[x], w);
    }
  }
  if (const auto why = writePng(options.output, static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height), gray)) {
    return unusable("mosaic", "cannot write " + options.output + " (" + *why + ")");
  }
  (void)std::printf("%s: frame %d, %d planes in %d x %d tiles of %d x %d, window %s .. %s\n",
                    options.output.c_str(), options.frame, layout.planes, columns, tileRows,
                    layout.dimX, layout.dimY, shortest(static_cast<float>(w.low)).c_str(),
                    shortest(static_cast<float>(w.high)).c_str());
  return std::fflush(stdout) == 0 ? kFine : unusable("mosaic", "cannot write the standard output");
}

}  // namespace kestio
