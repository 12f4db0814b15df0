// Colour maps and windows, for the mosaic and the page alike.
#include "picture.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "scan.hpp"

namespace kestio {
namespace {

// Chooses the range of values that an image is drawn over, and holds the tables of views and
// colour maps that the drawing uses. windowOf drives the first part: values asked for outright are
// returned without reading any voxel, otherwise one pass through hottest finds the extremes and
// the largest local mean, and percentiles cost a second pass that fills a histogram between those
// extremes. Both passes read plane by plane, ask stop before each plane, and hand back a message
// on failure or nothing on success. The views and maps are fixed tables, which the lookups by name
// and the JSON for the page share.
constexpr int kBins = 1 << 16;

// The whole text must be one finite number: trailing characters fail the end check, and isfinite
// turns away the "inf" and "nan" that from_chars accepts.
std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A plane's finite values (0 for the others) and their flags (1 or 0); sums along rows.
struct RowSums {
  // One instance serves a whole pass, so its buffers are allocated once. largestMean borrows
  // values and finite as scratch, which is harmless because boxSums refills them for the next
  // plane.
  std::vector<double> values, finite, sums, counts;
};

// The sum of each of n elements with its neighbours, those beyond the ends left out.
void sumOfThree(const double* in, std::size_t n, double* out) {
  // n must be at least 1. A single element has no neighbours, and the general ending below would
  // read in[n - 2], before the start of the array.
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  out[0] = in[0] + in[1];
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = in[i - 1] + in[i] + in[i + 1];
  out[n - 1] = in[n - 2] + in[n - 1];
}

// 3 x 3 sums of a plane's finite values and their counts, each pixel with its neighbours
// inside the plane: sums along rows, then of three rows.
void boxSums(const std::vector<float>& values, int dimX, int dimY, RowSums& rows,
             std::vector<double>& sums, std::vector<double>& counts) {
  const auto w = static_cast<std::size_t>(dimX);
  const auto h = static_cast<std::size_t>(dimY);
  const std::size_t n = values.size();
  rows.values.resize(n);
  rows.finite.resize(n);
  rows.sums.resize(n);
  rows.counts.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool finite = std::isfinite(values[i]);
    // A NaN or an infinity would spoil every sum it touches, so it adds 0 to the sum and 0 to the
    // count, and the later division averages just the finite neighbours.
    rows.values[i] = finite ? values[i] : 0.0;
    rows.finite[i] = finite ? 1.0 : 0.0;
  }
  for (std::size_t y = 0; y < h; ++y) {
    sumOfThree(rows.values.data() + y * w, w, rows.sums.data() + y * w);
    sumOfThree(rows.finite.data() + y * w, w, rows.counts.data() + y * w);
  }
  sums.assign(n, 0);
  counts.assign(n, 0);
  for (std::size_t y = 0; y < h; ++y) {
    // Rows outside the plane are skipped, not taken as 0: with all values finite, a corner pixel
    // counts 4, one on an edge 6 and one inside 9.
    for (std::size_t from = y > 0 ? y - 1 : 0; from <= y + 1 && from < h; ++from) {
      const double* s = rows.sums.data() + from * w;
      const double* c = rows.counts.data() + from * w;
      double* sumRow = sums.data() + y * w;
      double* countRow = counts.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        sumRow[x] += s[x];
        countRow[x] += c[x];
      }
    }
  }
}

// The largest 3 x 3 x 3 mean about plane q, whose neighbours' 3 x 3 sums are in the ring.
double largestMean(const std::vector<double> (&sums)[3], const std::vector<double> (&counts)[3],
                   int q, int planes, RowSums& scratch) {
  const std::size_t n = sums[q % 3].size();
  std::vector<double>& s = scratch.values;
  std::vector<double>& c = scratch.finite;
  s.assign(n, 0);
  c.assign(n, 0);
  // The cube is cut off at the first and last planes, so slots of the ring left from another
  // volume are not read. The ring must already hold planes q - 1 to q + 1 where they exist.
  for (int r = std::max(0, q - 1); r <= std::min(planes - 1, q + 1); ++r) {
    const double* from = sums[r % 3].data();
    const double* count = counts[r % 3].data();
    for (std::size_t i = 0; i < n; ++i) {
      s[i] += from[i];
      c[i] += count[i];
    }
  }
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing by the count keeps borders from looking dimmer: a corner voxel of the first plane
    // averages 8 values, not 27. Where a cube has no finite value, the current largest stands in
    // and changes nothing.
    const double mean = c[i] > 0 ? s[i] / c[i] : largest;
    largest = mean > largest ? mean : largest;
  }
  return largest;
}

// The smallest finite value and the largest 3 x 3 x 3 mean of the volumes, and their largest
// value; a ring of three planes' sums at a time.
std::optional<std::string> hottest(const Volumes& v, const std::function<bool()>& stop, double& low,
                                   double& smoothed, double& high) {
  low = smoothed = std::numeric_limits<double>::infinity();
  // Starting at minus infinity lets any finite mean or value replace it; if none turns up, low
  // stays above high, which windowOf takes as the sign of an empty image.
  high = smoothed = -low;
  std::vector<float> values;
  RowSums rows;
  std::vector<double> sums[3];
  std::vector<double> counts[3];
  for (int volume = 0; volume < v.count; ++volume) {
    // The means lag one plane behind the reading, as plane p - 1 needs the sums of plane p. With 3
    // planes, p = 1, 2 and 3 finish planes 0, 1 and 2, and the extra step p = 3 reads nothing.
    for (int p = 0; p <= v.planes; ++p) {
      if (stop()) return std::string("interrupted");
      if (p < v.planes) {
        if (auto why = v.read(volume, p, values)) return why;
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;  // locals: kept in registers
        for (const float x : values) {
          if (!std::isfinite(x)) continue;
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
        low = std::min(low, double{lo});
        high = std::max(high, double{hi});
        // Slot p % 3 held plane p - 3, which no cube still to be averaged needs, so it can be
        // overwritten.
        boxSums(values, v.dimX, v.dimY, rows, sums[p % 3], counts[p % 3]);
      }
      if (p == 0) continue;
      smoothed = std::max(smoothed, largestMean(sums, counts, p - 1, v.planes, rows));
    }
  }
  return std::nullopt;
}

// The values at two percentiles, each the edge of the histogram bin that holds it (1/65536
// of the range wide): the lower edge for the low one, the upper for the high one.
std::optional<std::string> histogram(const Volumes& v, const std::function<bool()>& stop,
                                     const Window& range, std::vector<std::uint64_t>& bins,
                                     std::uint64_t& total) {
  bins.assign(kBins, 0);
  total = 0;
  // Bins per unit of value. The range must have high above low, which percentiles checks before
  // calling.
  const double scale = kBins / (range.high - range.low);
  std::vector<float> values;
  for (int volume = 0; volume < v.count; ++volume) {
    for (int p = 0; p < v.planes; ++p) {
      if (stop()) return std::string("interrupted");
      if (auto why = v.read(volume, p, values)) return why;
      for (const float x : values) {
        if (!std::isfinite(x)) continue;
        // A value equal to range.high scales to 65536, one past the last bin, and the clamp puts
        // it in bin 65535. Clamping comes before the cast so that the index stays in bounds.
        ++bins[static_cast<std::size_t>(std::clamp((x - range.low) * scale, 0.0, kBins - 1.0))];
        ++total;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> percentiles(const Volumes& v, const std::function<bool()>& stop,
                                       const Window& range, const WindowAsked& asked, Window& w) {
  w = range;
  // A flat or empty image has no width to divide into bins; the window stays the range itself.
  if (!(range.high > range.low)) return std::nullopt;
  std::vector<std::uint64_t> bins;
  std::uint64_t total = 0;
  if (auto why = histogram(v, stop, range, bins, total)) return why;
  const double scale = kBins / (range.high - range.low);
  // The position in sorted order of the value at a percentile: of 1000 values, 99.5 gives the
  // 995th. The floor of 1 matters for 0 percent, as a rank of 0 would be reached before any value
  // was counted.
  const auto rank = [total](double percent) {
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * percent / 100)));
  };
  const std::uint64_t lowRank = rank(asked.low);
  const std::uint64_t highRank = rank(asked.high);
  std::uint64_t seen = 0;
  bool lowFound = false;
  for (int b = 0; b < kBins; ++b) {
    seen += bins[static_cast<std::size_t>(b)];
    // The low rank cannot exceed the high one, as parseWindow demands low below high, so the low
    // end is settled by the time the loop breaks, even when both fall in one bin.
    if (!lowFound && seen >= lowRank) {
      lowFound = true;
      if (asked.low > 0) w.low = range.low + b / scale;
    }
    if (seen >= highRank) {
      // Rounding outwards keeps the percentile's value inside the window: over a range of 0 to
      // 65536 a bin is 1 wide, so 10.3 gives 10 as a low end and 11 as a high end. At 100 percent
      // the maximum stays exactly as read.
      if (asked.high < 100) w.high = std::min(range.low + (b + 1) / scale, range.high);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<ViewLayout>& viewLayouts() {
  // Static, so the pointers that viewNamed returns stay valid. A sense of -1 puts the axis's + end
  // at the screen's left or top: axial runs x with -1, hence R on the left.
  static const std::vector<ViewLayout> views{
      {"axial", 2, 0, -1, 1, -1, "R", "L", "A", "P", false},
      {"coronal", 1, 0, -1, 2, -1, "R", "L", "S", "I", false},
      {"sagittal", 0, 1, -1, 2, -1, "A", "P", "S", "I", false},
      {"mip", 1, 0, -1, 2, -1, "R", "L", "S", "I", true},
  };
  return views;
}

const ViewLayout* viewNamed(std::string_view name) {
  for (const auto& view : viewLayouts()) {
    if (name == view.name) return &view;
  }
  return nullptr;
}

nlohmann::ordered_json viewsJson() {
  nlohmann::ordered_json all;
  // ordered_json keeps insertion order, so the page gets the views in the table's order.
  for (const auto& v : viewLayouts()) {
    all[v.name] = {{"left", v.left},
                   {"right", v.right},
                   {"top", v.top},
                   {"bottom", v.bottom},
                   {"sliced", v.sliced},
                   {"across", {v.across, v.acrossSense}},
                   {"down", {v.down, v.downSense}},
                   {"projection", v.projection}};
  }
  return all;
}

Slicing slicingOf(const Affine& affine, const ViewLayout& view) {
  int stored[3] = {0, 1, 2};  // the stored axis along each world axis
  int sense[3] = {1, 1, 1};
  for (int c = 0; c < 3; ++c) {
    int w = 0;
    for (int r = 1; r < 3; ++r) {
      // A column of the matrix is a stored axis; its largest entry in magnitude names the world
      // axis it mostly follows. The strict comparison gives a tie to the lower world axis.
      if (std::abs(affine.m[r][c]) > std::abs(affine.m[w][c])) w = r;
    }
    stored[w] = c;
    sense[w] = affine.m[w][c] < 0 ? -1 : 1;
  }
  // An axis is reversed when its stored direction differs from the view's: for axial across (-1),
  // a column of (-2, 0, 0) is read as stored and one of (2, 0, 0) from its far end.
  return {stored[view.sliced], stored[view.across], stored[view.down],
          sense[view.across] != view.acrossSense, sense[view.down] != view.downSense};
}

const std::vector<ColourMap>& colourMaps() {
  // Every channel needs as many entries as levels, and a map at least two levels, because
  // colourTable indexes them all with the same k and k + 1.
  static const std::vector<ColourMap> maps{
      {"grey", {0, 255}, {0, 255}, {0, 255}, {0, 255}},
      {"inverted", {0, 255}, {255, 0}, {255, 0}, {255, 0}},
      {"hot", {0, 95, 191, 255}, {0, 255, 255, 255}, {0, 0, 255, 255}, {0, 0, 0, 255}},
  };
  return maps;
}

const ColourMap* colourMapNamed(std::string_view name) {
  for (const auto& map : colourMaps()) {
    if (name == map.name) return &map;
  }
  return nullptr;
}

std::array<Rgb, 256> colourTable(const ColourMap& map) {
  std::array<Rgb, 256> table{};
  std::size_t k = 0;
  for (int i = 0; i < 256; ++i) {
    while (k + 2 < map.levels.size() && i > map.levels[k + 1]) ++k;
    // Segment k now spans level i, and k only moves forward as i grows. In "hot", level 143 lies
    // halfway from 95 to 191, so t is 0.5, green is 127.5 rounded up to 128, and the colour is
    // (255, 128, 0).
    const int span = map.levels[k + 1] - map.levels[k];
    const double t = span > 0 ? static_cast<double>(i - map.levels[k]) / span : 0;
    const std::vector<int>* channels[] = {&map.red, &map.green, &map.blue};
    for (std::size_t c = 0; c < 3; ++c) {
      const auto& ch = *channels[c];
      const double v = ch[k] + t * (ch[k + 1] - ch[k]);
      table[static_cast<std::size_t>(i)][c] = static_cast<std::uint8_t>(std::floor(v + 0.5));
    }
  }
  return table;
}

nlohmann::ordered_json colourMapsJson() {
  nlohmann::ordered_json all;
  for (const auto& map : colourMaps()) {
    all[map.name] = {{"R", map.red},
                     {"G", map.green},
                     {"B", map.blue},
                     {"A", std::vector<int>(map.levels.size(), 255)},
                     {"I", map.levels}};
  }
  return all;
}

std::optional<WindowAsked> parseWindow(std::string_view text) {
  // One sign at the end covers both numbers: "1:99%" is accepted, while "1%:99%" fails because
  // "1%" is not a number.
  const bool percent = text.ends_with('%');
  if (percent) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto low = number(text.substr(0, colon));
  const auto high = number(text.substr(colon + 1));
  if (!low || !high || !(*low < *high)) return std::nullopt;
  if (percent && (*low < 0 || *high > 100)) return std::nullopt;
  return WindowAsked{percent, *low, *high};
}

std::optional<std::string> windowOf(const Volumes& volumes, const std::optional<WindowAsked>& asked,
                                    const std::function<bool()>& stop, Window& window,
                                    std::string& rule) {
  if (asked && !asked->percent) {
    window = {asked->low, asked->high};
    rule = "--window";
    return std::nullopt;
  }
  double low = 0, smoothed = 0, high = 0;
  if (auto why = hottest(volumes, stop, low, smoothed, high)) return why;
  // With no finite value low is still infinity and high minus infinity; zeros give a finite, empty
  // window instead.
  if (!(low <= high)) low = high = smoothed = 0;  // no finite value
  if (asked) {
    rule = "percentiles " + shortest(static_cast<float>(asked->low)) + " to " +
           shortest(static_cast<float>(asked->high));
    return percentiles(volumes, stop, {low, high}, *asked, window);
  }
  // The maximum with low keeps the window from running backwards. Voxels above the smoothed peak
  // are clamped when drawn, so the rule also reports the true maximum.
  window = {low, std::max(low, smoothed)};
  rule = "the minimum to the hottest 3 x 3 x 3 mean; maximum " + shortest(static_cast<float>(high));
  return std::nullopt;
}

}  // namespace kestio
