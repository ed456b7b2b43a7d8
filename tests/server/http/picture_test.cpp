// Pictures of awkward grids: any shape renders at the size asked for, or
// says why not, and the cost follows the picture, not the frame.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/png.h"

namespace {

using namespace zorv;

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string &png) {
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  return {be(16), be(20)};
}

TEST(Pictures, AnyGridShapeRendersOrSaysWhy) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *what;
    RecordKind kind;
    int nx, ny, nz;
    float fill;
    int w, h;
    bool ok;
  } cases[] = {
      {"wide field", RecordKind::field, 40000, 1, 1, 1.f, 800, 600, true},
      {"tall field", RecordKind::field, 1, 40000, 1, 2.f, 800, 600, true},
      {"large field, small picture", RecordKind::field, 3000, 3000, 1, 3.f, 64, 64, true},
      {"all NaN", RecordKind::field, 10, 10, 1, nan, 100, 100, true},
      {"all Inf", RecordKind::field, 10, 10, 1, inf, 100, 100, true},
      {"tall volume", RecordKind::volume, 2, 40000, 3, 1.f, 300, 300, true},
      {"largest picture", RecordKind::field, 4, 4, 1, 1.f, 4096, 4096, true},
      {"too wide a picture", RecordKind::field, 4, 4, 1, 1.f, 4097, 100, false},
      {"empty field", RecordKind::field, 0, 0, 1, 1.f, 100, 100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    m.name = "m";
    Record r;
    r.kind = c.kind;
    r.nx = c.nx;
    r.ny = c.ny;
    r.nz = c.kind == RecordKind::volume ? c.nz : 1;
    r.bbox = {0, 1, 0, 1};
    r.values.assign(static_cast<std::size_t>(c.nx) * c.ny * r.nz, c.fill);
    m.records.push_back(r);
    std::string error;
    const std::string png = render_png(m, c.w, c.h, &error);
    EXPECT_EQ(!png.empty(), c.ok) << error;
    if (c.ok && !png.empty()) {
      EXPECT_EQ(png_size(png), std::make_pair(c.w, c.h));
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// A curve of two million points, x from 0 to 1, all values zero.
Message long_curve() {
  Message m;
  m.name = "c";
  Record r;
  r.kind = RecordKind::curve;
  r.box = true;
  r.count = 2000000;
  r.bbox = {0, 1, 0, 0};
  r.values.assign(static_cast<std::size_t>(r.count), 0.f);
  m.records.push_back(std::move(r));
  return m;
}

TEST(Pictures, CurvesOfMillionsOfPointsAreThinned) {
  Message m = long_curve();
  std::vector<float> &values = m.records[0].values;
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(std::sin(i * 1e-3));
  values[123457] = 50.f; // a spike
  std::string error;
  EXPECT_FALSE(render_png(m, 400, 300, &error).empty()) << error;
}

// A curve of two million points, flat at zero but for one highest and one
// lowest point in the middle of their pixel columns, thinned to 400 columns:
// the picture still reaches both (the plot's value range is symmetric, so the
// flat line is the plot's middle row and the two points its top and bottom).
// Checked in the picture's pixels of the series colour.
TEST(Pictures, AThinnedCurveKeepsItsHighestAndLowestPoint) {
  Message m = long_curve();
  m.records[0].values[1234567] = 1.f; // 4567th of its column's 5000 points
  m.records[0].values[765432] = -1.f; // 432nd of its column's
  constexpr int kW = 400, kH = 300;
  std::string error;
  const std::string png = render_png(m, kW, kH, &error);
  ASSERT_FALSE(png.empty()) << error;

  struct Reader {
    const std::string *png;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t *img = cairo_image_surface_create_from_png_stream(
      [](void *cls, unsigned char *data, unsigned int n) {
        auto *rd = static_cast<Reader *>(cls);
        if (rd->png->size() - rd->at < n) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, rd->png->data() + rd->at, n);
        rd->at += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(img);
  ASSERT_EQ(cairo_image_surface_get_width(img), kW);
  const unsigned char *data = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  // The first series' colour (31, 119, 180), blended with white at its
  // edges: clearly more blue than red.
  auto series = [&](int x, int y) {
    std::uint32_t px;
    std::memcpy(&px, data + y * stride + x * 4, 4);
    const int red = (px >> 16) & 0xff, blue = px & 0xff;
    return blue - red > 60;
  };
  // The plot's area in a picture of this size (draw_curves in png.cpp).
  constexpr int kTop = 32, kBottom = kH - 50, kLeft = 70, kRight = kW - 20;
  int top = kH, bottom = -1, fullest = -1, fullest_count = 0;
  for (int y = kTop; y < kBottom; ++y) {
    int count = 0;
    for (int x = kLeft; x < kRight; ++x)
      if (series(x, y)) ++count;
    if (count == 0) continue;
    top = std::min(top, y);
    bottom = std::max(bottom, y);
    if (count > fullest_count) {
      fullest_count = count;
      fullest = y;
    }
  }
  cairo_surface_destroy(img);
  const int middle = (kTop + kBottom) / 2, half = (kBottom - kTop) / 2;
  EXPECT_NEAR(fullest, middle, 3); // the flat line
  EXPECT_GT(fullest_count, (kRight - kLeft) / 2);
  EXPECT_LT(top, middle - half * 8 / 10);    // the highest point
  EXPECT_GT(bottom, middle + half * 8 / 10); // the lowest point
}

// Cairo and fontconfig keep font caches for the life of the process; they
// are released here so that the leak checker sees only our own memory.
class ReleaseFontCaches : public ::testing::Environment {
public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
[[maybe_unused]] const auto *const kReleaseFontCaches =
    ::testing::AddGlobalTestEnvironment(new ReleaseFontCaches);

} // namespace
