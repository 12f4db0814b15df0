// What kestio mosaic and kestio view's page draw alike: the colour maps, and the window of values
// spread over them (given as values or percentiles, or the default that shows the hottest
// region unclipped).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orientation.hpp"

namespace kestio {

// How a view lays world space (x towards the patient's right, y anterior, z superior) on the
// screen, as radiologists read images: the patient's right on the left of an axial or coronal
// view, anterior on the left of a sagittal one, superior or anterior up.
struct ViewLayout {
  const char* name;
  int sliced;               // the world axis the view cuts across (or projects along)
  int across, acrossSense;  // the world axis the screen's x runs along, +1 towards its + end
  int down, downSense;      // the same for the screen's y, which runs down
  const char *left, *right, *top, *bottom;  // the patient's sides at the screen's edges
  bool projection;                          // the maximum along `sliced` (a MIP) rather than slices
};
const std::vector<ViewLayout>& viewLayouts();  // axial, coronal, sagittal, mip
const ViewLayout* viewNamed(std::string_view name);
// The views as the page takes them: {"axial": {"left": "R", ..., "across": [0, -1], ...}}.
nlohmann::ordered_json viewsJson();

// How a set's stored axes (0 x, 1 y, 2 planes) show in a view: the stored axis that the tiles
// step along, and those along the screen's x and y, each read from its far end when reversed.
struct Slicing {
  int sliced, across, down;
  bool acrossReversed, downReversed;
};
Slicing slicingOf(const Affine& affine, const ViewLayout& view);

// A colour map: red, green and blue given at some of the levels 0 .. 255 (the first 0, the last
// 255), linear between them.
struct ColourMap {
  const char* name;
  std::vector<int> levels;
  std::vector<int> red, green, blue;
};
const std::vector<ColourMap>& colourMaps();  // grey, inverted, hot
const ColourMap* colourMapNamed(std::string_view name);
using Rgb = std::array<std::uint8_t, 3>;
std::array<Rgb, 256> colourTable(const ColourMap& map);
// The maps as the page takes them: {"grey": {"I": levels, "R", "G", "B"}, ...}, "A" opaque.
nlohmann::ordered_json colourMapsJson();

struct Window {
  double low, high;
};

// --window LOW:HIGH (values) or P1:P2% (percentiles of the finite values); nothing when the
// text is neither, or the first is not below the second, or a percentile is outside 0 .. 100.
struct WindowAsked {
  bool percent;
  double low, high;
};
std::optional<WindowAsked> parseWindow(std::string_view text);

// x rounded to the nearest whole number, halves away from 0, for x in [0, 256): std::lround's
// result without its call (x minus its whole part is exact there).
inline int roundLevel(double x) {
  const int whole = static_cast<int>(x);
  return whole + (x - whole >= 0.5 ? 1 : 0);
}

// The level 0 .. 255 of a value: the window spread over the levels, clamped; NaN is 0.
inline std::uint8_t level(float value, const Window& w) {
  if (std::isnan(value)) return 0;
  if (!(w.high > w.low)) return value > w.low ? 255 : 0;
  const double t = std::clamp((value - w.low) / (w.high - w.low), 0.0, 1.0);
  return static_cast<std::uint8_t>(roundLevel(t * 255.0));
}

// Volumes of the same sizes, read a plane at a time (each volume's planes in order): the
// frames a window is taken over.
struct Volumes {
  int dimX = 0, dimY = 0, planes = 0, count = 0;
  // Plane p of volume v into `values`, or why it cannot be read.
  std::function<std::optional<std::string>(int v, int p, std::vector<float>& values)> read;
};

// The window asked for, or the default when `asked` is empty: from the smallest finite value to
// the largest mean over 3 x 3 x 3 voxels, the hottest region's level, which one hot voxel of
// noise does not raise. `rule` says which, for the summary line. Reads the volumes once for
// values and the default, twice for percentiles; stops when `stop` says so.
std::optional<std::string> windowOf(const Volumes& volumes, const std::optional<WindowAsked>& asked,
                                    const std::function<bool()>& stop, Window& window,
                                    std::string& rule);

}  // namespace kestio
