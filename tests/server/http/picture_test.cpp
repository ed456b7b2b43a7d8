// Pictures of awkward grids: any shape renders at the size asked for, or
// says why not, and the cost follows the picture, not the frame.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "http/png.h"

namespace {

using namespace zorv;

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string &png) {
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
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

TEST(Pictures, CurvesOfMillionsOfPointsAreThinned) {
  Message m;
  m.name = "c";
  Record r;
  r.kind = RecordKind::curve;
  r.box = true;
  r.count = 2000000;
  r.bbox = {0, 1, 0, 0};
  r.values.resize(static_cast<std::size_t>(r.count));
  for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = static_cast<float>(std::sin(i * 1e-3));
  r.values[123457] = 50.f; // a spike
  m.records.push_back(r);
  std::string error;
  EXPECT_FALSE(render_png(m, 400, 300, &error).empty()) << error;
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
