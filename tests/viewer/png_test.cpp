// Pictures of frames: decodes what render_png returns and looks at pixels.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "http/colormap.h"
#include "http/png.h"

namespace {

using zorv::Message;
using zorv::Record;
using zorv::RecordKind;

struct Reader {
  const std::string *data;
  std::size_t pos = 0;
};

cairo_status_t read_chunk(void *closure, unsigned char *out, unsigned int len) {
  auto *r = static_cast<Reader *>(closure);
  if (r->pos + len > r->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, len);
  r->pos += len;
  return CAIRO_STATUS_SUCCESS;
}

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> px; // 0xRRGGBB
  std::uint32_t at(int x, int y) const {
    return px[static_cast<std::size_t>(y) * width + x];
  }
};

Image decode(const std::string &png) {
  Reader r{&png};
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s(
      cairo_image_surface_create_from_png_stream(read_chunk, &r), cairo_surface_destroy);
  Image img;
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return img;
  img.width = cairo_image_surface_get_width(s.get());
  img.height = cairo_image_surface_get_height(s.get());
  const unsigned char *data = cairo_image_surface_get_data(s.get());
  int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      img.px.push_back(reinterpret_cast<const std::uint32_t *>(data + y * stride)[x] &
                       0xFFFFFFu);
  return img;
}

std::uint32_t rgb(const zorv::colormap::Table &t, int k) {
  return (std::uint32_t(t[k][0]) << 16) | (std::uint32_t(t[k][1]) << 8) | t[k][2];
}

// Bounding box of the pixels of one colour, left of the colorbar (the last
// 100 pixels of a heatmap picture).
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  long count = 0;
};

Box find(const Image &img, std::uint32_t colour) {
  Box b;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width - 100; ++x)
      if (img.at(x, y) == colour) {
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
        ++b.count;
      }
  return b;
}

Record field(int nx, int ny, std::array<float, 4> bbox, std::vector<float> values) {
  Record r;
  r.kind = RecordKind::field;
  r.time = 20;
  r.nx = nx;
  r.ny = ny;
  r.count = nx * ny;
  r.box = true;
  r.bbox = bbox;
  r.values = std::move(values);
  return r;
}

Record box_curve(float lo, float hi, std::vector<float> values) {
  Record r;
  r.kind = RecordKind::curve;
  r.box = true;
  r.count = static_cast<int>(values.size());
  r.bbox = {lo, hi, 0, 0};
  r.values = std::move(values);
  return r;
}

TEST(RenderPng, FieldQuadrantsFollowTheLayoutWithYUpwards) {
  // Value i*ny + j at x index i, y index j: 0 bottom left, 1 bottom right,
  // 2 top left, 3 top right.
  const int nx = 4, ny = 2;
  std::vector<float> v(nx * ny);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) v[i * ny + j] = float((i >= nx / 2) + 2 * (j >= ny / 2));
  Message m{"phi2d", 1, {field(nx, ny, {-1, 1, -1, 1}, v)}};
  std::string error;
  Image img = decode(zorv::render_png(m, 500, 400, &error));
  ASSERT_EQ(img.width, 500) << error;
  ASSERT_EQ(img.height, 400);

  // One sign: viridis from the minimum (0) to the maximum (3).
  const auto &vir = zorv::colormap::viridis;
  Box q0 = find(img, rgb(vir, 0)), q1 = find(img, rgb(vir, 85)),
      q2 = find(img, rgb(vir, 170)), q3 = find(img, rgb(vir, 255));
  for (const Box *b : {&q0, &q1, &q2, &q3}) ASSERT_GT(b->count, 500);
  EXPECT_LT(q0.x1, q1.x0); // left of
  EXPECT_LT(q2.x1, q3.x0);
  EXPECT_LT(q2.y1, q0.y0); // above
  EXPECT_LT(q3.y1, q1.y0);
  if (const char *dump = std::getenv("ZORV_PNG_DUMP")) {
    std::ofstream(dump, std::ios::binary) << zorv::render_png(m, 500, 400, nullptr);
  }
  // Square box, square heatmap (within a pixel or two of the cell edges).
  EXPECT_NEAR(q1.x1 - q0.x0, q0.y1 - q2.y0, 3);
}

// A 2049 x 2049 field of values in [0, 0.5] with one NaN, infinity or
// spike at a corner, the centre or either side of a block edge: in a
// picture of the usual size, whose grid is reduced about 5 times a side,
// its colour is there (a keyed colour for the non-finite ones, where the
// same field without it has none of it; an end of the map for the spikes).
TEST(RenderPng, OneSpecialValueOfALargeFieldIsSeen) {
  constexpr int kN = 2049;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> base(static_cast<std::size_t>(kN) * kN);
  for (std::size_t q = 0; q < base.size(); ++q)
    base[q] = 0.25f + 0.25f * std::sin(0.001f * static_cast<float>(q % 7919));
  const auto &vir = zorv::colormap::viridis;
  const auto &div = zorv::colormap::diverging;
  const struct {
    float value;
    std::uint32_t colour;
  } specials[] = {
      {std::nanf(""), 0x808080u}, {inf, 0xFF00FFu},     {-inf, 0x00E5FFu},
      {1e6f, rgb(vir, 255)},      {-1e6f, rgb(div, 0)},
  };
  const std::pair<int, int> places[] = {
      {0, 0}, {0, kN - 1}, {kN - 1, 0}, {kN - 1, kN - 1}, {1024, 1024}, {4, 5}, {5, 4}};
  Message plain{"big", 1, {field(kN, kN, {0, 1, 0, 1}, base)}};
  const Image before = decode(zorv::render_png(plain, 800, 600, nullptr));
  ASSERT_EQ(before.width, 800);
  for (const auto &sp : specials) {
    const long had = find(before, sp.colour).count;
    for (const auto &[i, j] : places) {
      SCOPED_TRACE(std::to_string(sp.value) + " at " + std::to_string(i) + ", " +
                   std::to_string(j));
      Message m = plain;
      m.records[0].values[static_cast<std::size_t>(i) * kN + j] = sp.value;
      std::string error;
      const Image img = decode(zorv::render_png(m, 800, 600, &error));
      ASSERT_EQ(img.width, 800) << error;
      // A spike takes the map's end for itself; the keyed colours are new.
      EXPECT_GT(find(img, sp.colour).count, std::isfinite(sp.value) ? 0 : had);
    }
  }
}

TEST(RenderPng, SignedFieldUsesTheDivergingMapCentredOnZero) {
  Message m{"signed", 1, {field(2, 1, {0, 2, 0, 1}, {-1.0f, 2.0f})}};
  Image img = decode(zorv::render_png(m, 400, 300, nullptr));
  ASSERT_EQ(img.width, 400);
  const auto &div = zorv::colormap::diverging;
  // Scale -2 .. 2: -1 is a quarter of the way up, 2 the top of the table.
  Box low = find(img, rgb(div, 64)), high = find(img, rgb(div, 255));
  EXPECT_GT(low.count, 500);
  EXPECT_GT(high.count, 500);
  EXPECT_LT(low.x1, high.x0);
}

bool near(std::uint32_t c, int r, int g, int b, int tol) {
  int cr = (c >> 16) & 0xFF, cg = (c >> 8) & 0xFF, cb = c & 0xFF;
  return std::abs(cr - r) <= tol && std::abs(cg - g) <= tol && std::abs(cb - b) <= tol;
}

TEST(RenderPng, CurvesAreLinesInTheSeriesColours) {
  // Two box-form curves: a rising line and a falling one.
  Message m{
      "two curves", 2, {box_curve(-1, 1, {0, 1, 2, 3}), box_curve(-1, 1, {3, 2, 1, 0})}};
  m.records[1].time = 5;
  Image img = decode(zorv::render_png(m, 640, 480, nullptr));
  ASSERT_EQ(img.width, 640);
  ASSERT_EQ(img.height, 480);
  // Scan a column a quarter of the way across: the rising curve (blue) is
  // low there, the falling one (orange) high.
  int x = 70 + (640 - 90) / 4;
  int blue_y = -1, orange_y = -1;
  for (int y = 0; y < img.height; ++y) {
    if (blue_y < 0 && near(img.at(x, y), 31, 119, 180, 30)) blue_y = y;
    if (orange_y < 0 && near(img.at(x, y), 255, 127, 14, 30)) orange_y = y;
  }
  ASSERT_GE(blue_y, 0);
  ASSERT_GE(orange_y, 0);
  EXPECT_GT(blue_y, orange_y); // smaller values lower in the picture
}

TEST(RenderPng, VolumeShowsItsMiddleZSlice) {
  Record r;
  r.kind = RecordKind::volume;
  r.nx = 2;
  r.ny = 1;
  r.nz = 3;
  r.count = 6;
  // x slowest, z fastest; the middle slice k = 1 holds 10 and 20.
  r.values = {0, 10, 100, 0, 20, 100};
  Image img = decode(zorv::render_png(Message{"vol", 1, {r}}, 400, 300, nullptr));
  ASSERT_EQ(img.width, 400);
  const auto &vir = zorv::colormap::viridis;
  Box lo = find(img, rgb(vir, 0)), hi = find(img, rgb(vir, 255));
  EXPECT_GT(lo.count, 500);
  EXPECT_GT(hi.count, 500);
  EXPECT_LT(lo.x1, hi.x0);
}

TEST(RenderPng, TheSmallestPicturesStillDraw) {
  Message field_frame{"f", 1, {field(2, 2, {0, 1, 0, 1}, {1, 2, 3, 4})}};
  Message curve_frame{"c", 1, {box_curve(0, 1, {1, 2})}};
  for (const Message *m : {&field_frame, &curve_frame}) {
    Image img = decode(zorv::render_png(*m, 16, 16, nullptr));
    EXPECT_EQ(img.width, 16) << m->name;
    EXPECT_EQ(img.height, 16) << m->name;
  }
}

TEST(RenderPng, NamesThatAreNotUtf8StillDraw) {
  Message m{std::string("bad\xff\xfe name\x01", 12), 1, {box_curve(0, 1, {1, 2})}};
  std::string error;
  EXPECT_EQ(decode(zorv::render_png(m, 300, 200, &error)).width, 300) << error;
}

TEST(RenderPng, RefusesWhatItCannotDraw) {
  struct Case {
    const char *what;
    Message frame;
    int w, h;
  } cases[] = {
      {"no records", Message{"x", 0, {}}, 400, 300},
      {"empty field", Message{"x", 1, {field(0, 5, {0, 1, 0, 1}, {})}}, 400, 300},
      {"values missing", Message{"x", 1, {field(3, 3, {0, 1, 0, 1}, {1, 2})}}, 400, 300},
      {"curve without points", Message{"x", 1, {box_curve(0, 1, {})}}, 400, 300},
      {"too small", Message{"x", 1, {box_curve(0, 1, {1, 2})}}, 10, 300},
      {"too large", Message{"x", 1, {box_curve(0, 1, {1, 2})}}, 400, 100000},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_TRUE(zorv::render_png(c.frame, c.w, c.h, &error).empty()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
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
