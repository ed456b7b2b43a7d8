// The relaxation sweep: known answers of the first sweep and of the whole run.
#include "mivol.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kN = 33;
constexpr double kOmega = 1.7;

std::vector<double> corner(int nx, int ny) {
  std::vector<double> v;
  for (int j = 0; j < ny; ++j) {
    v.insert(v.end(), &phi[j][0], &phi[j][0] + nx);
  }
  return v;
}

TEST(Relax0, FirstSweepOverTheStartingGrid) {
  double dx = 0.0;
  double dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  double res = -1.0;
  relax0(kN, kN, dx, dy, kOmega, &res);
  // (1, 1) holds 2 with neighbours 1, 0, 1, 0: r = -1536 and the point moves
  // by 1.7 * r / 131072. The stencil's own diagonal would have given -0.55.
  EXPECT_DOUBLE_EQ(phi[1][1], 1.980078125);
  EXPECT_EQ(std::llround(res), 573783203);
}

TEST(Relax0, HeldPointsNeverChange) {
  double dx = 0.0;
  double dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  const std::vector<double> start = corner(kN, kN);
  double res = 0.0;
  for (int sweep = 0; sweep < 2000; ++sweep) {
    relax0(kN, kN, dx, dy, kOmega, &res);
  }
  int held = 0;
  int moved = 0;
  for (int j = 0; j < kN; ++j) {
    for (int i = 0; i < kN; ++i) {
      const bool border = i == 0 || j == 0 || i == kN - 1 || j == kN - 1;
      if (chars[j][i] == 1.0 || border) {
        held += chars[j][i] == 1.0;
        EXPECT_EQ(phi[j][i], start[j * kN + i]) << i << "," << j;
      } else {
        moved += phi[j][i] != start[j * kN + i];
      }
    }
  }
  EXPECT_EQ(held, 52);
  EXPECT_EQ(moved, 909);
}

TEST(Relax0, GridsBelowThreePointsHaveNoInterior) {
  const struct { int nx, ny; } table[] = {{2, 2}, {2, 33}, {33, 2}, {2, 3}};
  for (const auto &c : table) {
    SCOPED_TRACE(::testing::Message() << c.nx << " x " << c.ny);
    double dx = 0.0;
    double dy = 0.0;
    setup1(c.nx, c.ny, &dx, &dy);
    const std::vector<double> before = corner(c.nx, c.ny);
    double res = 123.0;
    relax0(c.nx, c.ny, dx, dy, kOmega, &res);
    EXPECT_EQ(res, 0.0);
    EXPECT_EQ(corner(c.nx, c.ny), before);
  }
}

// A marker other than 0 and 1 is reported once per sweep and the point is
// treated as held: the same grid and residual as with the marker 1.
TEST(Relax0, UnexpectedMarkerIsReportedAndSkipped) {
  const struct {
    double marker;
    const char *line;
  } table[] = {
      {2.0, "relax0: unexpected chars value 2\n"},
      {-1.5, "relax0: unexpected chars value -1\n"},
      {0.5, "relax0: unexpected chars value 0\n"},
  };
  double dx = 0.0;
  double dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  chars[5][7] = 1.0;
  double want_res = 0.0;
  relax0(kN, kN, dx, dy, kOmega, &want_res);
  const std::vector<double> want = corner(kN, kN);

  for (const auto &c : table) {
    SCOPED_TRACE(c.marker);
    setup1(kN, kN, &dx, &dy);
    chars[5][7] = c.marker;
    double res = 0.0;
    ::testing::internal::CaptureStdout();
    relax0(kN, kN, dx, dy, kOmega, &res);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(res, want_res);
    EXPECT_EQ(corner(kN, kN), want);
  }
}

// What a kernel does to a grid over some sweeps: every residual sum, the
// final grid (as bit patterns) and what it printed.
struct Trace {
  std::vector<std::uint64_t> sums;
  std::vector<std::uint64_t> grid;
  std::string out;
};

using Kernel = void (*)(int, int, double, double, double, double *);

Trace trace(Kernel sweep, int nx, int ny, int sweeps) {
  double dx = 0.0;
  double dy = 0.0;
  setup1(nx, ny, &dx, &dy);
  if (nx > 4 && ny > 4) {
    chars[ny / 3][nx / 2] = 2.0;
    chars[ny - 2][nx - 2] = -7.0;
  }
  Trace t;
  ::testing::internal::CaptureStdout();
  for (int s = 0; s < sweeps; ++s) {
    double res = 0.0;
    sweep(nx, ny, dx, dy, kOmega, &res);
    t.sums.push_back(std::bit_cast<std::uint64_t>(res));
  }
  t.out = ::testing::internal::GetCapturedStdout();
  for (double v : corner(nx, ny)) {
    t.grid.push_back(std::bit_cast<std::uint64_t>(v));
  }
  return t;
}

// The wavefront sweep must give the plain sweep's results bit for bit, on
// grids narrower, wider and taller than its bands.
TEST(Relax0, MatchesThePlainSweepBitForBit) {
  const struct {
    int nx, ny;
  } table[] = {{33, 33}, {3, 3},    {4, 50}, {50, 4}, {9, 17}, {17, 9},
               {65, 65}, {100, 23}, {2, 10}, {5, 5},  {6, 7}};
  for (const auto &c : table) {
    SCOPED_TRACE(::testing::Message() << c.nx << " x " << c.ny);
    const Trace plain = trace(relax0_ref, c.nx, c.ny, 60);
    const Trace fast = trace(relax0, c.nx, c.ny, 60);
    EXPECT_EQ(fast.sums, plain.sums);
    EXPECT_EQ(fast.grid, plain.grid);
    EXPECT_EQ(fast.out, plain.out);
  }
}

// The driver's loop: sweep until the residual sum is no longer above 0.9.
TEST(Relax0, WholeRunConvergesAfter23061Sweeps) {
  double dx = 0.0;
  double dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  double res = 0.0;
  double previous = 0.0;
  int sweeps = 0;
  do {
    previous = res;
    relax0(kN, kN, dx, dy, kOmega, &res);
    ++sweeps;
  } while (res > 0.9 && sweeps < 100000);
  EXPECT_EQ(sweeps, 23061);
  EXPECT_GT(previous, 0.9);
  EXPECT_NEAR(previous, 0.90023, 0.00001);
  EXPECT_NEAR(res, 0.89978, 0.00001);
}

} // namespace
