// png.cpp - pictures of frames drawn with Cairo: heatmaps with a colorbar,
// line plots, and the middle z slice of a volume. The colours are the page's
// (colormap.h is generated from the same d3-scale-chromatic tables).
#include "http/png.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "http/cairo_library.h"
#include "http/colormap.h"
#include "http/reduce.h"

namespace zorv {
namespace {

constexpr double kFontSize = 12.0;

struct Rect {
  double x, y, w, h;
};

struct Range {
  double lo = 0, hi = 0;
  bool valid = false;
  void add(double v) {
    if (!std::isfinite(v)) return;
    if (!valid) {
      lo = hi = v;
      valid = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // A usable, non-empty interval even for constant or missing data.
  Range widened() const {
    Range r = *this;
    if (!r.valid) {
      r.lo = 0;
      r.hi = 1;
      r.valid = true;
    } else if (!(r.hi > r.lo)) {
      double d = std::abs(r.lo) > 0 ? std::abs(r.lo) * 0.5 : 0.5;
      r.lo -= d;
      r.hi += d;
    }
    return r;
  }
};

// Cairo, loaded by render_png() before anything is drawn.
const CairoLibrary &cairo() { return *cairo_library(nullptr); }

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Object names are arbitrary bytes; Cairo needs valid UTF-8. Invalid
// sequences and control characters become U+FFFD; long names are cut.
std::string printable(const std::string &raw) {
  std::string out;
  const auto *s = reinterpret_cast<const unsigned char *>(raw.data());
  std::size_t n = raw.size(), i = 0;
  int chars = 0;
  while (i < n && chars < 60) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok && len == 1 && (c < 0x20 || c == 0x7F)) ok = false;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
    ++chars;
  }
  if (i < n) out += "\xE2\x80\xA6"; // ellipsis
  return out;
}

// Round tick values covering [lo, hi], about `count` of them.
std::vector<double> ticks(double lo, double hi, int count) {
  std::vector<double> out;
  if (!(hi > lo) || !std::isfinite(hi - lo)) return out;
  double raw = (hi - lo) / std::max(count, 1);
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double norm = raw / mag;
  double step = (norm >= 7.07 ? 10 : norm >= 3.16 ? 5 : norm >= 1.41 ? 2 : 1) * mag;
  double first = std::ceil(lo / step - 1e-9);
  for (int k = 0; k < 50; ++k) {
    double v = (first + k) * step;
    if (v > hi + step * 1e-9) break;
    out.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  }
  return out;
}

std::string label(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

void text(cairo_t *cr, const std::string &s, double x, double y, double align_x,
          double align_y) {
  cairo_text_extents_t ext;
  cairo().text_extents(cr, s.c_str(), &ext);
  // align_x: 0 left, 0.5 centre, 1 right; y is the top of the line box,
  // or its middle with align_y 0.5.
  cairo().move_to(cr, x - ext.x_advance * align_x, y + kFontSize * (0.8 - align_y));
  cairo().show_text(cr, s.c_str());
}

void set_rgb(cairo_t *cr, int r, int g, int b) {
  cairo().set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
}

// Axes around `plot` for data ranges xr, yr (y grows upwards).
void draw_axes(cairo_t *cr, const Rect &plot, const Range &xr, const Range &yr,
               const std::string &xname, const std::string &yname) {
  set_rgb(cr, 60, 60, 60);
  cairo().set_line_width(cr, 1.0);
  cairo().rectangle(cr, std::round(plot.x) + 0.5, std::round(plot.y) + 0.5,
                    std::round(plot.w), std::round(plot.h));
  cairo().stroke(cr);
  int nx_ticks = std::max(2, static_cast<int>(plot.w / 90));
  for (double v : ticks(xr.lo, xr.hi, nx_ticks)) {
    double px = std::round(plot.x + (v - xr.lo) / (xr.hi - xr.lo) * plot.w) + 0.5;
    cairo().move_to(cr, px, plot.y + plot.h);
    cairo().line_to(cr, px, plot.y + plot.h + 5);
    cairo().stroke(cr);
    text(cr, label(v), px, plot.y + plot.h + 8, 0.5, 0.0);
  }
  int ny_ticks = std::max(2, static_cast<int>(plot.h / 60));
  for (double v : ticks(yr.lo, yr.hi, ny_ticks)) {
    double py = std::round(plot.y + plot.h - (v - yr.lo) / (yr.hi - yr.lo) * plot.h) + 0.5;
    cairo().move_to(cr, plot.x - 5, py);
    cairo().line_to(cr, plot.x, py);
    cairo().stroke(cr);
    text(cr, label(v), plot.x - 8, py, 1.0, 0.5);
  }
  text(cr, xname, plot.x + plot.w / 2, plot.y + plot.h + 26, 0.5, 0.0);
  cairo().save(cr);
  cairo().translate(cr, plot.x - 52, plot.y + plot.h / 2);
  cairo().rotate(cr, -M_PI / 2);
  text(cr, yname, 0, 0, 0.5, 0.5);
  cairo().restore(cr);
}

struct ColorScale {
  const colormap::Table *table = &colormap::viridis;
  double lo = 0, hi = 1;

  // Viridis over [min, max] for data of one sign; the diverging map,
  // symmetric about zero, when the data has both signs.
  static ColorScale of(const Range &data) {
    ColorScale s;
    Range r = data.widened();
    if (data.valid && data.lo < 0 && data.hi > 0) {
      double m = std::max(-data.lo, data.hi);
      s.table = &colormap::diverging;
      s.lo = -m;
      s.hi = m;
    } else {
      s.lo = r.lo;
      s.hi = r.hi;
    }
    return s;
  }
  std::uint32_t argb(float v) const {
    // NaN and the infinities in their keyed colours, outside every map, as
    // the viewer draws them.
    if (std::isnan(v)) return 0xFF808080u;
    if (std::isinf(v)) return v > 0 ? 0xFFFF00FFu : 0xFF00E5FFu;
    double t = (v - lo) / (hi - lo);
    int k = static_cast<int>(std::floor(std::clamp(t, 0.0, 1.0) * 255.0 + 0.5));
    const auto &c = (*table)[k];
    return 0xFF000000u | (std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) | c[2];
  }
};

void title(cairo_t *cr, const Message &frame, const Record &rec, int width,
           const std::string &extra) {
  set_rgb(cr, 20, 20, 20);
  cairo().select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_BOLD);
  std::string t = printable(frame.name) + "   t = " + label(rec.time) + extra;
  text(cr, t, width / 2.0, 8, 0.5, 0.0);
  cairo().select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
}

// Where a heatmap of a box xr x yr is drawn in a picture of width x height
// pixels: the room left by the axes and the colorbar, at the box's aspect.
Rect heatmap_plot(int width, int height, Range xr, Range yr) {
  Rect area{70, 32, std::max(4.0, width - 70.0 - 100.0),
            std::max(4.0, height - 32.0 - 50.0)};
  // Keep the box's aspect ratio.
  double aspect = (xr.hi - xr.lo) / (yr.hi - yr.lo);
  Rect plot = area;
  if (std::isfinite(aspect) && aspect > 0) {
    if (area.w / area.h > aspect) {
      plot.w = area.h * aspect;
      plot.x = area.x + (area.w - plot.w) / 2;
    } else {
      plot.h = area.w / aspect;
      plot.y = area.y + (area.h - plot.h) / 2;
    }
  }
  // On whole pixels: the clip then blends no edge pixel with the
  // background, and the cells cut at the edges keep their colour.
  plot.x = std::round(plot.x);
  plot.y = std::round(plot.y);
  plot.w = std::max(std::floor(plot.w), 4.0);
  plot.h = std::max(std::floor(plot.h), 4.0);
  return plot;
}

// The pixels inside the plot's frame (a line on its first and last column
// and row).
Rect heatmap_cells(const Rect &plot) {
  return Rect{plot.x + 1, plot.y + 1, plot.w - 1, plot.h - 1};
}

// At most one grid value for two pixels of the plot's narrower side: every
// value of the reduced grid gets a pixel of its own, even the half cells cut
// by the box at its edges (none is skipped when the picture is scaled), so
// what the reduction keeps is seen.
int grid_side(const Rect &plot) {
  const Rect in = heatmap_cells(plot);
  return std::max(1, static_cast<int>(std::floor(std::min(in.w, in.h) / 2)) + 1);
}

// A grid of nx x ny values, value(i, j) at x index i, y index j, drawn as a
// heatmap over [x0, x1] x [y0, y1] with the grid points at the cell centres,
// with its axes and a colorbar.
// The grid must already be reduced to the picture's size (see grid_for):
// Cairo refuses images wider or taller than 32,767 pixels.
template <class Value>
bool draw_heatmap(cairo_t *cr, int width, int height, int nx, int ny, Value value, Range xr,
                  Range yr, const std::string &xname, const std::string &yname,
                  std::string *error) {
  Range data;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) data.add(value(i, j));
  ColorScale scale = ColorScale::of(data);

  const Rect plot = heatmap_plot(width, height, xr, yr);

  SurfacePtr img(cairo().image_surface_create(CAIRO_FORMAT_ARGB32, nx, ny),
                 cairo().surface_destroy);
  if (cairo().surface_status(img.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("cannot draw the grid: ") +
             cairo().status_to_string(cairo().surface_status(img.get()));
    return false;
  }
  cairo().surface_flush(img.get());
  unsigned char *px = cairo().image_surface_get_data(img.get());
  int stride = cairo().image_surface_get_stride(img.get());
  for (int j = 0; j < ny; ++j) {
    auto *row = reinterpret_cast<std::uint32_t *>(
        px + static_cast<std::ptrdiff_t>(ny - 1 - j) * stride);
    for (int i = 0; i < nx; ++i) row[i] = scale.argb(value(i, j));
  }
  cairo().surface_mark_dirty(img.get());

  // Grid point i sits at the centre of its cell; the cells at the edges are
  // cut by the box. The cells fill the pixels inside the box's frame, which
  // would otherwise cover the half cells at the edges.
  const Rect in = heatmap_cells(plot);
  double cw = nx > 1 ? in.w / (nx - 1) : in.w;
  double ch = ny > 1 ? in.h / (ny - 1) : in.h;
  double left = nx > 1 ? in.x - cw / 2 : in.x;
  double top = ny > 1 ? in.y - ch / 2 : in.y;
  cairo().save(cr);
  cairo().rectangle(cr, in.x, in.y, in.w, in.h);
  cairo().clip(cr);
  cairo().translate(cr, left, top);
  cairo().scale(cr, cw, ch);
  cairo().set_source_surface(cr, img.get(), 0, 0);
  cairo().pattern_set_filter(cairo().get_source(cr), CAIRO_FILTER_NEAREST);
  cairo().paint(cr);
  cairo().restore(cr);

  draw_axes(cr, plot, xr, yr, xname, yname);

  // Colorbar.
  Rect bar{std::min(plot.x + plot.w + 18.0, width - 88.0), plot.y, 16.0, plot.h};
  SurfacePtr strip(cairo().image_surface_create(CAIRO_FORMAT_RGB24, 1, 256),
                   cairo().surface_destroy);
  if (cairo().surface_status(strip.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("cannot draw the colorbar: ") +
             cairo().status_to_string(cairo().surface_status(strip.get()));
    return false;
  }
  cairo().surface_flush(strip.get());
  unsigned char *sp = cairo().image_surface_get_data(strip.get());
  int sstride = cairo().image_surface_get_stride(strip.get());
  for (int k = 0; k < 256; ++k) {
    const auto &c = (*scale.table)[255 - k];
    *reinterpret_cast<std::uint32_t *>(sp + static_cast<std::ptrdiff_t>(k) * sstride) =
        (std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) | c[2];
  }
  cairo().surface_mark_dirty(strip.get());
  cairo().save(cr);
  cairo().translate(cr, bar.x, bar.y);
  cairo().scale(cr, bar.w, bar.h / 256.0);
  cairo().set_source_surface(cr, strip.get(), 0, 0);
  cairo().pattern_set_filter(cairo().get_source(cr), CAIRO_FILTER_NEAREST);
  cairo().rectangle(cr, 0, 0, 1, 256);
  cairo().fill(cr);
  cairo().restore(cr);
  set_rgb(cr, 60, 60, 60);
  cairo().rectangle(cr, std::round(bar.x) + 0.5, std::round(bar.y) + 0.5, bar.w,
                    std::round(bar.h));
  cairo().stroke(cr);
  for (double v : ticks(scale.lo, scale.hi, std::max(2, static_cast<int>(bar.h / 50)))) {
    double py =
        std::round(bar.y + bar.h - (v - scale.lo) / (scale.hi - scale.lo) * bar.h) + 0.5;
    cairo().move_to(cr, bar.x + bar.w, py);
    cairo().line_to(cr, bar.x + bar.w + 4, py);
    cairo().stroke(cr);
    text(cr, label(v), bar.x + bar.w + 6, py, 0.0, 0.5);
  }
  return true;
}

// A grid of at most `side` cells a side (blocks of the original reduced by
// `how`), so that drawing costs no more than the picture's pixels whatever
// the shape.
struct Grid {
  std::vector<float> values; // value i*ny + j
  int nx = 0, ny = 0;
};
Grid grid_for(const std::vector<float> &values, int nx, int ny, int side, Reduction how) {
  Grid g;
  g.values = reduce_field(values, nx, ny, ReduceRequest{side, how, {}}, &g.nx, &g.ny);
  return g;
}

bool draw_field(cairo_t *cr, const Record &r, int width, int height, Reduction how,
                std::string *error) {
  if (r.nx <= 0 || r.ny <= 0 ||
      r.values.size() != static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny)) {
    *error = "the field has no values";
    return false;
  }
  Range xr, yr;
  xr.add(r.bbox[0]);
  xr.add(r.bbox[1]);
  yr.add(r.bbox[2]);
  yr.add(r.bbox[3]);
  if (!(xr.valid && xr.hi > xr.lo)) xr = Range{0, 1, true};
  if (!(yr.valid && yr.hi > yr.lo)) yr = Range{0, 1, true};
  // A box given high to low is drawn mirrored back into increasing axes.
  bool flip_x = r.bbox[0] > r.bbox[1], flip_y = r.bbox[2] > r.bbox[3];
  const Grid g =
      grid_for(r.values, r.nx, r.ny, grid_side(heatmap_plot(width, height, xr, yr)), how);
  const int nx = g.nx, ny = g.ny;
  const float *v = g.values.data();
  return draw_heatmap(
      cr, width, height, nx, ny,
      [&](int i, int j) {
        int ii = flip_x ? nx - 1 - i : i, jj = flip_y ? ny - 1 - j : j;
        return v[static_cast<std::size_t>(ii) * ny + jj];
      },
      xr, yr, "x", "y", error);
}

bool draw_volume(cairo_t *cr, const Record &r, int width, int height, Reduction how,
                 std::string *error) {
  std::size_t n = static_cast<std::size_t>(std::max(r.nx, 0)) *
                  static_cast<std::size_t>(std::max(r.ny, 0)) *
                  static_cast<std::size_t>(std::max(r.nz, 0));
  if (n == 0 || r.values.size() != n) {
    *error = "the volume has no values";
    return false;
  }
  const std::size_t ny = static_cast<std::size_t>(r.ny),
                    nz = static_cast<std::size_t>(r.nz), k = nz / 2;
  std::vector<float> slice(static_cast<std::size_t>(r.nx) * ny);
  for (std::size_t i = 0; i < static_cast<std::size_t>(r.nx); ++i)
    for (std::size_t j = 0; j < ny; ++j)
      slice[i * ny + j] = r.values[(i * ny + j) * nz + k];
  const Range xr{0, static_cast<double>(std::max(r.nx - 1, 1)), true};
  const Range yr{0, static_cast<double>(std::max(r.ny - 1, 1)), true};
  const Grid g =
      grid_for(slice, r.nx, r.ny, grid_side(heatmap_plot(width, height, xr, yr)), how);
  const float *v = g.values.data();
  const int gny = g.ny;
  return draw_heatmap(
      cr, width, height, g.nx, g.ny,
      [&](int i, int j) { return v[static_cast<std::size_t>(i) * gny + j]; }, xr, yr,
      "x index", "y index", error);
}

struct Series {
  std::vector<double> x, y;
};

Series series_of(const Record &r) {
  Series s;
  std::size_t n = static_cast<std::size_t>(std::max(r.count, 0));
  if (r.box) {
    n = std::min(n, r.values.size());
    for (std::size_t i = 0; i < n; ++i) {
      double t = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
      s.x.push_back(r.bbox[0] + (static_cast<double>(r.bbox[1]) - r.bbox[0]) * t);
      s.y.push_back(r.values[i]);
    }
  } else {
    n = std::min(n, r.values.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
      s.x.push_back(r.values[2 * i]);
      s.y.push_back(r.values[2 * i + 1]);
    }
  }
  return s;
}

// At most about four points per pixel column: in each run of consecutive
// points the first, the lowest, the highest and the last (in their order), so
// that spikes stay visible and a curve of millions of points costs what a
// picture of it is worth. Non-finite points are kept (they are gaps).
Series thinned(Series s, std::size_t width) {
  const std::size_t n = s.x.size();
  if (width == 0 || n <= 4 * width) return s;
  const std::size_t step = (n + width - 1) / width;
  Series out;
  for (std::size_t a = 0; a < n; a += step) {
    const std::size_t b = std::min(n, a + step);
    std::size_t lo = a, hi = a;
    std::vector<std::size_t> keep = {a};
    for (std::size_t i = a; i < b; ++i) {
      if (!std::isfinite(s.y[i]) || !std::isfinite(s.x[i])) {
        keep.push_back(i);
        continue;
      }
      if (!std::isfinite(s.y[lo]) || s.y[i] < s.y[lo]) lo = i;
      if (!std::isfinite(s.y[hi]) || s.y[i] > s.y[hi]) hi = i;
    }
    keep.push_back(lo);
    keep.push_back(hi);
    keep.push_back(b - 1);
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    for (std::size_t i : keep) {
      out.x.push_back(s.x[i]);
      out.y.push_back(s.y[i]);
    }
  }
  return out;
}

// The series colours of the page (its uPlot palette).
constexpr int kPalette[][3] = {{31, 119, 180},  {255, 127, 14},  {44, 160, 44},
                               {214, 39, 40},   {148, 103, 189}, {140, 86, 75},
                               {227, 119, 194}, {127, 127, 127}};

bool draw_curves(cairo_t *cr, const Message &frame, int width, int height,
                 std::string *error) {
  std::vector<Series> all;
  Range xr, yr;
  for (const Record &r : frame.records) {
    if (r.kind != RecordKind::curve) continue;
    all.push_back(thinned(series_of(r), static_cast<std::size_t>(width)));
    for (double x : all.back().x) xr.add(x);
    for (double y : all.back().y) yr.add(y);
  }
  if (!xr.valid || !yr.valid) {
    *error = "the curve has no points";
    return false;
  }
  xr = xr.widened();
  yr = yr.widened();
  double pad = (yr.hi - yr.lo) * 0.05;
  yr.lo -= pad;
  yr.hi += pad;
  Rect plot{70, 32, std::max(4.0, width - 70.0 - 20.0),
            std::max(4.0, height - 32.0 - 50.0 - (all.size() > 1 ? 18.0 : 0.0))};
  set_rgb(cr, 232, 232, 232);
  cairo().set_line_width(cr, 1.0);
  for (double v : ticks(yr.lo, yr.hi, std::max(2, static_cast<int>(plot.h / 60)))) {
    double py = std::round(plot.y + plot.h - (v - yr.lo) / (yr.hi - yr.lo) * plot.h) + 0.5;
    cairo().move_to(cr, plot.x, py);
    cairo().line_to(cr, plot.x + plot.w, py);
    cairo().stroke(cr);
  }
  cairo().save(cr);
  cairo().rectangle(cr, plot.x, plot.y, plot.w, plot.h);
  cairo().clip(cr);
  cairo().set_line_width(cr, 1.8);
  cairo().set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (std::size_t s = 0; s < all.size(); ++s) {
    const int *c = kPalette[s % std::size(kPalette)];
    set_rgb(cr, c[0], c[1], c[2]);
    bool pen = false;
    for (std::size_t i = 0; i < all[s].x.size(); ++i) {
      double x = all[s].x[i], y = all[s].y[i];
      if (!std::isfinite(x) || !std::isfinite(y)) {
        pen = false; // a gap
        continue;
      }
      double px = plot.x + (x - xr.lo) / (xr.hi - xr.lo) * plot.w;
      double py = plot.y + plot.h - (y - yr.lo) / (yr.hi - yr.lo) * plot.h;
      if (pen)
        cairo().line_to(cr, px, py);
      else
        cairo().move_to(cr, px, py);
      pen = true;
    }
    if (all[s].x.size() == 1 && pen) { // a lone point: a dot
      double px, py;
      cairo().get_current_point(cr, &px, &py);
      cairo().new_path(cr);
      cairo().arc(cr, px, py, 2.5, 0, 2 * M_PI);
      cairo().fill(cr);
    }
    cairo().stroke(cr);
  }
  cairo().restore(cr);
  draw_axes(cr, plot, xr, yr, "x", "value");
  if (all.size() > 1) {
    double x = plot.x;
    double y = height - 20.0;
    for (std::size_t s = 0; s < all.size() && s < 16; ++s) {
      const int *c = kPalette[s % std::size(kPalette)];
      set_rgb(cr, c[0], c[1], c[2]);
      cairo().rectangle(cr, x, y + 2, 14, 3);
      cairo().fill(cr);
      set_rgb(cr, 40, 40, 40);
      text(cr, "curve " + std::to_string(s + 1), x + 18, y - 2, 0.0, 0.0);
      x += 90;
    }
  }
  return true;
}

cairo_status_t append(void *closure, const unsigned char *data, unsigned int length) {
  static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

} // namespace

std::string render_png(const Message &frame, int width, int height, std::string *error,
                       Reduction how) {
  std::string scratch;
  if (!error) error = &scratch;
  if (width < kMinPictureSide || height < kMinPictureSide || width > kMaxPictureSide ||
      height > kMaxPictureSide) {
    *error = "picture size must be between " + std::to_string(kMinPictureSide) + " and " +
             std::to_string(kMaxPictureSide) + " pixels a side";
    return {};
  }
  if (frame.records.empty()) {
    *error = "the frame has no records";
    return {};
  }
  if (!cairo_library(error)) return {};
  SurfacePtr surface(cairo().image_surface_create(CAIRO_FORMAT_RGB24, width, height),
                     cairo().surface_destroy);
  if (cairo().surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("cannot make the picture: ") +
             cairo().status_to_string(cairo().surface_status(surface.get()));
    return {};
  }
  ContextPtr cr(cairo().create(surface.get()), cairo().destroy);
  if (cairo().status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    *error =
        std::string("cannot draw: ") + cairo().status_to_string(cairo().status(cr.get()));
    return {};
  }
  cairo().set_source_rgb(cr.get(), 1, 1, 1);
  cairo().paint(cr.get());
  cairo().select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
  cairo().set_font_size(cr.get(), kFontSize);

  const Record &first = frame.records.front();
  bool ok = false;
  switch (first.kind) {
  case RecordKind::field:
    title(cr.get(), frame, first, width, "");
    ok = draw_field(cr.get(), first, width, height, how, error);
    break;
  case RecordKind::volume:
    title(cr.get(), frame, first, width,
          "   (z index " + std::to_string(first.nz / 2) + " of " +
              std::to_string(first.nz) + ")");
    ok = draw_volume(cr.get(), first, width, height, how, error);
    break;
  case RecordKind::curve:
    title(cr.get(), frame, first, width, "");
    ok = draw_curves(cr.get(), frame, width, height, error);
    break;
  }
  if (!ok) return {};
  if (cairo().status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("drawing failed: ") +
             cairo().status_to_string(cairo().status(cr.get()));
    return {};
  }
  cairo().surface_flush(surface.get());
  std::string png;
  if (cairo().surface_write_to_png_stream(surface.get(), append, &png) !=
      CAIRO_STATUS_SUCCESS) {
    *error = "PNG encoding failed";
    return {};
  }
  return png;
}

} // namespace zorv
