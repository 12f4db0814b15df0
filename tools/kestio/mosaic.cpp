// kestio mosaic: slices of frames tiled into a PNG, each tile numbered, the patient's sides at
// the edges and a colour bar in the set's unit below, one row of pixels at a time, so that
// memory holds one frame's values and one row of tiles' colour levels.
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
#include "font.hpp"
#include "orientation.hpp"
#include "picture.hpp"
#include "scan.hpp"
#include "staging.hpp"

namespace kestio {
namespace {

constexpr char kCommand[] = "mosaic";
// The largest width or height a PNG states.
constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
// zlib's fastest level, rows unfiltered: on a PET frame, whose noise no PNG filter predicts,
// both cut the time and the unfiltered file is the smallest; a mosaic is looked at, not kept.
constexpr int kDeflateLevel = 1;
constexpr Rgb kInk{255, 255, 255};
constexpr Rgb kPaper{0, 0, 0};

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

bool pngBegin(Png& out, std::FILE* fp, std::uint32_t width, std::uint32_t height, bool colour) {
  out.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, pngError, pngWarning);
  if (out.png == nullptr) return false;
  out.info = png_create_info_struct(out.png);
  if (out.info == nullptr) return false;
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;  // NOLINT(cert-err52-cpp): libpng's way
  png_init_io(out.png, fp);
  png_set_compression_level(out.png, kDeflateLevel);
  png_set_filter(out.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(out.png, out.info, width, height, 8,
               colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(out.png, out.info);
  return true;
}

bool pngRow(Png& out, const std::uint8_t* row) {
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;  // NOLINT(cert-err52-cpp): libpng's way
  png_write_row(out.png, row);
  return true;
}

bool pngEnd(Png& out) {
  if (setjmp(png_jmpbuf(out.png)) != 0) return false;  // NOLINT(cert-err52-cpp): libpng's way
  png_write_end(out.png, out.info);
  return true;
}

// What the options ask for.
struct Plan {
  int first = 0, last = 0;  // frames, inclusive
  const ViewLayout* view = nullptr;
  const ColourMap* map = nullptr;
  std::optional<WindowAsked> window;
  int zoom = 1;
  bool labels = true;
  bool colour = false;  // an RGB PNG: the map is not grey
};

std::optional<std::string> framesOf(const MosaicOptions& o, int frames, Plan& plan) {
  plan.first = plan.last = o.frame;
  if (!o.frames.empty()) {
    const char* end = o.frames.data() + o.frames.size();
    auto parsed = std::from_chars(o.frames.data(), end, plan.first);
    const bool colon = parsed.ec == std::errc{} && parsed.ptr != end && *parsed.ptr == ':';
    if (colon) parsed = std::from_chars(parsed.ptr + 1, end, plan.last);
    if (!colon || parsed.ec != std::errc{} || parsed.ptr != end || plan.first > plan.last) {
      return "--frames takes A:B, two frame indices with A at most B, not '" + o.frames + "'";
    }
  }
  if (plan.first < 0 || plan.last >= frames) {
    return "frame " + std::to_string(plan.first < 0 ? plan.first : plan.last) +
           " is outside the image's " + std::to_string(frames) + " frames (0 to " +
           std::to_string(frames - 1) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> optionsOf(const MosaicOptions& o, Plan& plan) {
  if (!o.window.empty() && !(plan.window = parseWindow(o.window))) {
    return "--window takes LOW:HIGH (values) or P1:P2% (percentiles from 0 to 100), the first "
           "below the second, not '" +
           o.window + "'";
  }
  plan.view = o.view.empty() ? nullptr : viewNamed(o.view);  // none: the set's own planes
  plan.map = colourMapNamed(o.map);
  if (plan.view == nullptr && !o.view.empty()) {
    return "--view is axial, coronal, sagittal or mip, not '" + o.view + "'";
  }
  if (plan.map == nullptr) return "--map is grey, inverted or hot, not '" + o.map + "'";
  plan.colour =
      plan.map->name != std::string_view("grey") && plan.map->name != std::string_view("inverted");
  plan.zoom = o.zoom;
  plan.labels = !o.noLabels;
  return std::nullopt;
}

// The view whose tiles are the set's stored planes (axial for a transverse set), as earlier
// mosaics drew them.
const ViewLayout* storedPlanesView(const Affine& affine) {
  for (const ViewLayout& view : viewLayouts()) {
    if (!view.projection && slicingOf(affine, view).sliced == 2) return &view;
  }
  return &viewLayouts().front();
}

struct Geometry {
  Slicing slicing{};
  int dims[3] = {};
  int slices = 1;                     // tiles of one frame: 1 for a projection
  int tileWidth = 0, tileHeight = 0;  // before zooming
  std::vector<int> across, down;      // the stored index each column and row of a tile shows
  int columns = 1, tileRows = 1;      // of one block of tiles
  int blocks = 1;                     // a block for each frame, or one for all frames' projections
  int tilesInBlock = 1;
  int scale = 0;   // of the text: 0 without labels
  int margin = 0;  // around the tiles, for the letters
  int header = 0;  // above each block, for its frame
  int footer = 0;  // below the tiles, for the colour bar
  std::int64_t width = 0, height = 0;
  std::int64_t zoomedWidth(const Plan& p) const { return std::int64_t{tileWidth} * p.zoom; }
  std::int64_t zoomedHeight(const Plan& p) const { return std::int64_t{tileHeight} * p.zoom; }
};

// The largest stretch of a tile's side: planes far apart are drawn to scale up to this.
constexpr double kMaxStretch = 8;

// The stored index that each of `pixels` pixels along a tile's side shows, of `n` voxels.
std::vector<int> indexMap(int n, int pixels, bool reversed) {
  std::vector<int> map(static_cast<std::size_t>(pixels));
  for (int i = 0; i < pixels; ++i) {
    const int at = std::min(n - 1, static_cast<int>((i + 0.5) * n / pixels));
    map[static_cast<std::size_t>(i)] = reversed ? n - 1 - at : at;
  }
  return map;
}

// A tile's sides in pixels: one a voxel, but where a side runs across the planes, which are
// often further apart than the pixels, both sides to the scale of the smaller voxel side.
void tileSides(const Affine& affine, Geometry& g) {
  const Slicing& s = g.slicing;
  const int n[] = {g.dims[s.across], g.dims[s.down]};
  double stretch[] = {1, 1};
  if (s.across == 2 || s.down == 2) {
    const auto mm = [&affine](int c) {
      const auto i = static_cast<std::size_t>(c);
      return std::hypot(affine.m[0][i], affine.m[1][i], affine.m[2][i]);
    };
    const double a = mm(s.across), d = mm(s.down);
    const double pixel = std::min(a, d);
    stretch[0] = std::clamp(a / pixel, 1.0, kMaxStretch);  // NaN: 1
    stretch[1] = std::clamp(d / pixel, 1.0, kMaxStretch);
    if (std::isnan(stretch[0]) || std::isnan(stretch[1])) stretch[0] = stretch[1] = 1;
  }
  g.tileWidth = static_cast<int>(std::lround(n[0] * stretch[0]));
  g.tileHeight = static_cast<int>(std::lround(n[1] * stretch[1]));
  g.across = indexMap(n[0], g.tileWidth, s.acrossReversed);
  g.down = indexMap(n[1], g.tileHeight, s.downReversed);
}

Geometry geometryOf(const Plan& plan, const Affine& affine, const Layout& l) {
  Geometry g;
  g.slicing = slicingOf(affine, *plan.view);
  g.dims[0] = l.dimX;
  g.dims[1] = l.dimY;
  g.dims[2] = l.planes;
  g.slices = plan.view->projection ? 1 : g.dims[g.slicing.sliced];
  tileSides(affine, g);
  const int frames = plan.last - plan.first + 1;
  g.blocks = plan.view->projection ? 1 : frames;
  g.tilesInBlock = plan.view->projection ? frames : g.slices;
  while (g.columns * g.columns < g.tilesInBlock) ++g.columns;
  g.tileRows = (g.tilesInBlock + g.columns - 1) / g.columns;
  if (plan.labels) {
    const std::int64_t side = std::min(g.zoomedWidth(plan), g.zoomedHeight(plan));
    g.scale = static_cast<int>(std::clamp<std::int64_t>(side / 64, 1, 4));
    g.margin = (kGlyphHeight + 4) * g.scale;
    g.header = g.blocks > 1 ? g.margin : 0;
    g.footer = g.margin + 3 * g.margin;  // the bottom letter, then the bar and its numbers
  }
  g.width = 2 * std::int64_t{g.margin} + std::int64_t{g.columns} * g.zoomedWidth(plan);
  g.height = g.margin + g.footer +
             std::int64_t{g.blocks} * (g.header + std::int64_t{g.tileRows} * g.zoomedHeight(plan));
  return g;
}

// Calibrated values of one frame in memory, x fastest, then y, then planes: the whole frame
// where a view cuts across the planes or projects, else the one plane a tile shows, so that
// the usual axial mosaic of a transverse set holds one plane at a time.
class FrameValues {
 public:
  FrameValues(KEST* kp, const Names& names, const Layout& l, bool whole)
      : kp_(kp), names_(names), l_(l), whole_(whole) {}
  bool whole() const { return whole_; }
  // Plane p of frame f: from memory when it is there.
  std::optional<std::string> plane(int p, int f, std::vector<float>& values) const {
    const auto planeValues = static_cast<std::size_t>(l_.planeValues());
    values.resize(planeValues);
    if (f == frame_ && p >= first_ && p < first_ + count_) {
      const auto from = all_.begin() + static_cast<std::ptrdiff_t>(
                                           static_cast<std::size_t>(p - first_) * planeValues);
      std::copy(from, from + static_cast<std::ptrdiff_t>(planeValues), values.begin());
      return std::nullopt;
    }
    if (readAgainable(values.data(), p, f, kp_) == l_.planeValues()) return std::nullopt;
    return names_.image + ": cannot read plane " + std::to_string(p) + " of frame " +
           std::to_string(f);
  }
  // Into memory, unless it is there: frame f whole, or its plane p.
  std::optional<std::string> need(int f, int p) {
    const int first = whole_ ? 0 : p;
    const int count = whole_ ? l_.planes : 1;
    if (f == frame_ && first == first_ && count == count_) return std::nullopt;
    frame_ = -1;
    const auto planeValues = static_cast<std::size_t>(l_.planeValues());
    all_.resize(planeValues * static_cast<std::size_t>(count));
    std::vector<float> values;
    for (int q = 0; q < count; ++q) {
      if (Interruptible::interrupted()) return std::string("interrupted");
      if (auto why = plane(first + q, f, values)) return why;
      std::copy(
          values.begin(), values.end(),
          all_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(q) * planeValues));
    }
    frame_ = f;
    first_ = first;
    count_ = count;
    return std::nullopt;
  }
  float at(const int (&index)[3]) const {
    return all_[(static_cast<std::size_t>(index[2] - first_) * static_cast<std::size_t>(l_.dimY) +
                 static_cast<std::size_t>(index[1])) *
                    static_cast<std::size_t>(l_.dimX) +
                static_cast<std::size_t>(index[0])];
  }

 private:
  KEST* kp_;
  const Names& names_;
  Layout l_;
  bool whole_;
  std::vector<float> all_;
  int frame_ = -1, first_ = 0, count_ = 0;
};

// A tile's colour levels, row by row from the top: slice `slice` of the frame, or the maximum
// along the sliced axis when `slice` is below 0.
void tileLevels(const FrameValues& frame, const Geometry& g, int slice, const Window& w,
                std::uint8_t* out) {
  const Slicing& s = g.slicing;
  const int first = slice < 0 ? 0 : slice;
  const int end = slice < 0 ? g.dims[s.sliced] : slice + 1;
  int index[3] = {};
  for (int v = 0; v < g.tileHeight; ++v) {
    index[s.down] = g.down[static_cast<std::size_t>(v)];
    std::uint8_t* row = out + static_cast<std::size_t>(v) * static_cast<std::size_t>(g.tileWidth);
    for (int u = 0; u < g.tileWidth; ++u) {
      index[s.across] = g.across[static_cast<std::size_t>(u)];
      index[s.sliced] = first;
      float value = frame.at(index);
      for (int k = first + 1; k < end; ++k) {  // a projection: NaN gives way to any value
        index[s.sliced] = k;
        const float x = frame.at(index);
        if (x > value || std::isnan(value)) value = x;
      }
      row[u] = level(value, w);
    }
  }
}

// One row of the PNG at a time: colours put in, then written.
class Rows {
 public:
  Rows(Png& png, std::int64_t width, const Plan& plan)
      : png_(png),
        channels_(plan.colour ? 3 : 1),
        table_(colourTable(*plan.map)),
        row_(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels_)) {}
  void clear() { std::fill(row_.begin(), row_.end(), 0); }
  void put(std::int64_t x, const Rgb& c) {
    const auto at = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < static_cast<std::size_t>(channels_); ++i) row_[at + i] = c[i];
  }
  // Levels from x on, each drawn `zoom` times, in the map's colours.
  void levels(std::int64_t x, const std::uint8_t* in, std::int64_t count, int zoom) {
    std::uint8_t* out =
        row_.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels_);
    for (std::int64_t i = 0; i < count; ++i) {
      const Rgb& c = table_[in[i]];
      for (int z = 0; z < zoom; ++z) {
        if (channels_ == 1) {
          *out++ = c[0];
        } else {
          out = std::copy(c.begin(), c.end(), out);
        }
      }
    }
  }
  std::optional<std::string> write() {
    if (pngRow(png_, row_.data())) return std::nullopt;
    return std::string(png_.message);
  }

 private:
  Png& png_;
  int channels_;
  std::array<Rgb, 256> table_;
  std::vector<std::uint8_t> row_;
};

// Words on black boxes, their top left corners given in a band's rows.
struct Label {
  std::int64_t x, y;
  std::string text;
};

std::int64_t textWidth(std::string_view text, int scale) {
  return static_cast<std::int64_t>(text.size()) * kGlyphAdvance * scale;
}

void stamp(const std::vector<Label>& labels, int scale, std::int64_t y, std::int64_t width,
           Rows& rows) {
  const int pad = scale;
  for (const Label& label : labels) {
    const std::int64_t dy = y - label.y;
    if (dy < 0 || dy >= kGlyphHeight * scale + 2 * pad) continue;
    const std::int64_t end = std::min(width, label.x + textWidth(label.text, scale) + pad);
    for (std::int64_t x = std::max<std::int64_t>(0, label.x); x < end; ++x) {
      const bool ink =
          inked(label.text, scale, static_cast<int>(x - label.x - pad), static_cast<int>(dy - pad));
      rows.put(x, ink ? kInk : kPaper);
    }
  }
}

std::string valueText(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, static_cast<float>(value),
                                 std::chars_format::general, 5)
                       .ptr;
  return {text, end};
}

// The band above the tiles: the patient's side at the top, over their middle.
std::optional<std::string> writeTop(const Geometry& g, const Plan& plan, Rows& rows) {
  const std::vector<Label> labels{
      {(g.width - textWidth(plan.view->top, g.scale)) / 2, g.scale, plan.view->top}};
  for (std::int64_t y = 0; y < g.margin; ++y) {
    rows.clear();
    stamp(labels, g.scale, y, g.width, rows);
    if (auto why = rows.write()) return why;
  }
  return std::nullopt;
}

// The labels of a row of tiles: each tile's slice (or frame, for projections), the sides.
std::vector<Label> tileLabels(const Geometry& g, const Plan& plan, int tileRow) {
  std::vector<Label> labels;
  if (g.scale == 0) return labels;
  for (int c = 0; c < g.columns; ++c) {
    const int i = tileRow * g.columns + c;
    if (i >= g.tilesInBlock) break;
    if (plan.view->projection && plan.first == plan.last) break;
    const int number = plan.view->projection ? plan.first + i : i;
    labels.push_back({g.margin + c * g.zoomedWidth(plan), 0, std::to_string(number)});
  }
  const std::int64_t middle = (g.zoomedHeight(plan) - std::int64_t{kGlyphHeight + 2} * g.scale) / 2;
  const std::int64_t side = (g.margin - textWidth("L", g.scale)) / 2;
  labels.push_back({side - g.scale, middle, plan.view->left});
  labels.push_back({g.width - g.margin + side - g.scale, middle, plan.view->right});
  return labels;
}

// The colour levels of a row of tiles: slices of frame f, or each frame's projection.
std::optional<std::string> rowLevels(FrameValues& frame, const Geometry& g, const Plan& plan, int f,
                                     int tileRow, const Window& w,
                                     std::vector<std::uint8_t>& levels) {
  const auto tile = static_cast<std::size_t>(g.tileWidth) * static_cast<std::size_t>(g.tileHeight);
  levels.assign(tile * static_cast<std::size_t>(g.columns), 0);
  for (int c = 0; c < g.columns; ++c) {
    const int i = tileRow * g.columns + c;
    if (i >= g.tilesInBlock) break;
    if (auto why = plan.view->projection ? frame.need(plan.first + i, 0) : frame.need(f, i)) {
      return why;
    }
    tileLevels(frame, g, plan.view->projection ? -1 : i, w,
               levels.data() + static_cast<std::size_t>(c) * tile);
  }
  return std::nullopt;
}

// A row of tiles, zoomed, with its labels.
std::optional<std::string> writeTileRow(FrameValues& frame, const Geometry& g, const Plan& plan,
                                        int f, int tileRow, const Window& w, Rows& rows) {
  std::vector<std::uint8_t> levels;
  if (auto why = rowLevels(frame, g, plan, f, tileRow, w, levels)) return why;
  const std::vector<Label> labels = tileLabels(g, plan, tileRow);
  const auto tile = static_cast<std::size_t>(g.tileWidth) * static_cast<std::size_t>(g.tileHeight);
  const std::int64_t zoomed = g.zoomedWidth(plan);
  for (std::int64_t y = 0; y < g.zoomedHeight(plan); ++y) {
    rows.clear();
    const auto v = static_cast<std::size_t>(y / plan.zoom);
    for (int c = 0; c < g.columns; ++c) {
      const std::uint8_t* in = levels.data() + static_cast<std::size_t>(c) * tile +
                               v * static_cast<std::size_t>(g.tileWidth);
      rows.levels(g.margin + c * zoomed, in, g.tileWidth, plan.zoom);
    }
    stamp(labels, g.scale, y, g.width, rows);
    if (auto why = rows.write()) return why;
  }
  return std::nullopt;
}

// A block of tiles: one frame's slices (with its number above when there are several), or
// every frame's projection.
std::optional<std::string> writeBlock(FrameValues& frame, const Geometry& g, const Plan& plan,
                                      int block, const Window& w, Rows& rows, Progress& progress) {
  const std::vector<Label> header{
      {g.margin, g.scale, "frame " + std::to_string(plan.first + block)}};
  for (std::int64_t y = 0; y < g.header; ++y) {
    rows.clear();
    stamp(header, g.scale, y, g.width, rows);
    if (auto why = rows.write()) return why;
  }
  for (int t = 0; t < g.tileRows; ++t, progress.step()) {
    if (Interruptible::interrupted()) return std::string("interrupted");
    if (auto why = writeTileRow(frame, g, plan, plan.first + block, t, w, rows)) return why;
  }
  return std::nullopt;
}

// Below the tiles: the patient's side at the bottom, then the colour bar from the window's
// low end to its high end, with both values and the set's unit.
std::optional<std::string> writeFooter(const Geometry& g, const Plan& plan, const Window& w,
                                       const std::string& unit, Rows& rows) {
  const std::int64_t x0 = g.margin;
  const std::int64_t span = std::max<std::int64_t>(2, g.width - 2 * std::int64_t{g.margin});
  const std::string low = valueText(w.low), high = valueText(w.high);
  const std::int64_t textY = 2 * g.margin + g.scale;
  const std::vector<Label> labels{
      {(g.width - textWidth(plan.view->bottom, g.scale)) / 2, g.scale, plan.view->bottom},
      {x0, textY, low},
      {(g.width - textWidth(unit, g.scale)) / 2, textY, unit},
      {x0 + span - textWidth(high, g.scale) - g.scale, textY, high}};
  for (std::int64_t y = 0; y < g.footer; ++y) {
    rows.clear();
    if (y >= g.margin + g.scale && y < 2 * g.margin - g.scale) {
      for (std::int64_t x = 0; x < span && x0 + x < g.width; ++x) {
        const auto l = static_cast<std::uint8_t>(x * 255 / (span - 1));
        rows.levels(x0 + x, &l, 1, 1);
      }
    }
    stamp(labels, g.scale, y, g.width, rows);
    if (auto why = rows.write()) return why;
  }
  return std::nullopt;
}

// The PNG's rows from top to bottom.
std::optional<std::string> writeMosaic(FrameValues& frame, const Geometry& g, const Plan& plan,
                                       const Window& w, const std::string& unit, Png& png,
                                       Progress& progress) {
  Rows rows(png, g.width, plan);
  if (g.margin > 0) {
    if (auto why = writeTop(g, plan, rows)) return why;
  }
  for (int b = 0; b < g.blocks; ++b) {
    if (auto why = writeBlock(frame, g, plan, b, w, rows, progress)) return why;
  }
  if (g.footer > 0) {
    if (auto why = writeFooter(g, plan, w, unit, rows)) return why;
  }
  return std::nullopt;
}

// Where the PNG goes: a staged file beside the output, or the standard output.
class Output {
 public:
  std::optional<std::string> open(const std::string& name) {
    if (name == "-") return std::nullopt;
    std::string why;
    staging_ = Staging::beside(name, why);
    if (!staging_) return why;
    target_ = name;
    fp_ = std::fopen(staging_->stage(name).c_str(), "wb");
    if (fp_ == nullptr) return cannotWrite(std::strerror(errno));
    return std::nullopt;
  }
  std::FILE* file() const { return fp_ != nullptr ? fp_ : stdout; }
  std::string cannotWrite(const std::string& why) const {
    return "cannot write " + target_ + (why.empty() ? "" : " (" + why + ")");
  }
  // The file closed and renamed onto its name.
  std::optional<std::string> commit() {
    if (fp_ == nullptr) return std::nullopt;
    errno = 0;
    const bool closed = std::fclose(fp_) == 0;
    fp_ = nullptr;
    if (!closed) return cannotWrite(std::strerror(errno));
    return staging_->commit();
  }
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (fp_ != nullptr) (void)std::fclose(fp_);
  }

 private:
  std::unique_ptr<Staging> staging_;
  std::string target_ = "the standard output";
  std::FILE* fp_ = nullptr;
};

// The window over every frame shown, read through the same reader as the tiles.
std::optional<std::string> windowFor(FrameValues& frame, const Layout& l, const Plan& plan,
                                     Progress& progress, Window& w, std::string& rule) {
  Volumes volumes{l.dimX, l.dimY, l.planes, plan.last - plan.first + 1,
                  [&](int v, int p, std::vector<float>& values) {
                    progress.step();
                    if (frame.whole()) {  // read once, for the tiles as well
                      if (auto why = frame.need(plan.first + v, 0)) return why;
                    }
                    return frame.plane(p, plan.first + v, values);
                  }};
  return windowOf(volumes, plan.window, Interruptible::interrupted, w, rule);
}

std::string summaryOf(const MosaicOptions& o, const Plan& plan, const Geometry& g, const Window& w,
                      const std::string& rule) {
  static const char* const kAxes[] = {"x columns", "y rows", "planes"};
  const std::string frames = plan.first == plan.last ? "frame " + std::to_string(plan.first)
                                                     : "frames " + std::to_string(plan.first) +
                                                           " to " + std::to_string(plan.last);
  const std::string what = plan.view->projection
                               ? std::string("maximum along ") + kAxes[g.slicing.sliced]
                               : std::to_string(g.slices) + " " + kAxes[g.slicing.sliced];
  return (o.output == "-" ? "-" : o.output) + ": " + frames + ", " + what + " in " +
         std::to_string(g.columns) + " x " + std::to_string(g.tileRows) + " tiles of " +
         std::to_string(g.tileWidth) + " x " + std::to_string(g.tileHeight) +
         (plan.zoom > 1 ? " zoomed " + std::to_string(plan.zoom) + "x" : "") + ", " +
         plan.view->name + " (" + plan.view->left + " left, " + plan.view->top + " up), " +
         plan.map->name + ", window " + shortest(static_cast<float>(w.low)) + " .. " +
         shortest(static_cast<float>(w.high)) + " (" + rule + ")\n";
}

}  // namespace

int runMosaic(const MosaicOptions& options) {
  Plan plan;
  if (auto why = optionsOf(options, plan)) return unusable(kCommand, *why);
  const Interruptible interruptible;
  if (options.output != "-") {
    if (auto refused = refuseToReplace({options.output}, options.force)) {
      return unusable(kCommand, *refused);
    }
  }
  const Names names = namesOf(options.scan);
  std::string why;
  const Handle kp = openForReading(names, KESTim_FLOAT32, why);
  if (!kp) return unusable(kCommand, why);
  const Layout layout = layoutOf(*kp->ana_db);
  if (auto bad = framesOf(options, layout.frames, plan)) return unusable(kCommand, *bad);
  if (const auto reason = planeUnreadable(names, *kp, layout.planes - 1, plan.last)) {
    return unusable(kCommand, *reason);  // the last plane lies furthest in the file
  }
  const Affine affine = affineOf(*kp->ana_db);
  if (plan.view == nullptr) plan.view = storedPlanesView(affine);
  const Geometry g = geometryOf(plan, affine, layout);
  if (g.width > kMaxSide || g.height > kMaxSide) {
    return unusable(kCommand, "a mosaic of " + std::to_string(g.width) + " x " +
                                  std::to_string(g.height) +
                                  " pixels is wider or higher than a PNG's 2147483647");
  }
  Output output;
  if (auto failed = output.open(options.output)) return unusable(kCommand, *failed);
  FrameValues frame(kp.get(), names, layout, plan.view->projection || g.slicing.sliced != 2);
  const int frames = plan.last - plan.first + 1;
  Progress progress("kestio mosaic",
                    std::int64_t{layout.planes} * frames * 2 + std::int64_t{g.blocks} * g.tileRows);
  Window w{};
  std::string rule;
  std::optional<std::string> failed = windowFor(frame, layout, plan, progress, w, rule);
  Png png;
  if (!failed && !pngBegin(png, output.file(), static_cast<std::uint32_t>(g.width),
                           static_cast<std::uint32_t>(g.height), plan.colour)) {
    failed = output.cannotWrite(png.message);
  }
  if (!failed)
    failed = writeMosaic(frame, g, plan, w, unitName(kp->sdata->calib_unit), png, progress);
  if (!failed && !pngEnd(png)) failed = output.cannotWrite(png.message);
  if (Interruptible::interrupted()) return interruptedStatus(kCommand);
  if (failed) {
    return unusable(kCommand,
                    failed->starts_with(names.image) ? *failed : output.cannotWrite(*failed));
  }
  if (auto notCommitted = output.commit()) return unusable(kCommand, *notCommitted);
  const std::string summary = summaryOf(options, plan, g, w, rule);
  if (options.output == "-") {
    (void)std::fprintf(stderr, "kestio mosaic: %s", summary.c_str());  // the PNG has stdout
  } else {
    emit(summary);
  }
  return kFine;
}

}  // namespace kestio
