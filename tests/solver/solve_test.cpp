// The driver's solve phase: when it stops and when it takes frames.
#include "mivol.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kN = 33;

std::vector<int> frames_taken;

void note_frame(int, MivolRun *run) { frames_taken.push_back(run->iter); }

// With the shipped constants: 23,061 sweeps and a frame at 20, 40, 60, 80 and
// every 400th sweep (iteration 100 is none), 61 in all.
TEST(Solve, RunsToConvergenceOnTheFrameSchedule) {
  double dx = 0.0, dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  frames_taken.clear();
  MivolRun run;
  mivol_solve(kN, dx, dy, 1.7, 0.9, &run, note_frame);
  EXPECT_EQ(run.iter, 23061);
  EXPECT_LE(run.res, 0.9);
  std::vector<int> expected{20, 40, 60, 80};
  for (int it = 400; it <= 23061; it += 400) expected.push_back(it);
  EXPECT_EQ(frames_taken, expected);
}

// A residual that is not a number is not above epsi: the loop ends after the
// sweep that produced it instead of sweeping forever.
TEST(Solve, ResidualThatIsNotANumberEndsTheLoop) {
  double dx = 0.0, dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  ASSERT_EQ(chars[5][7], 0.0); // a free point: the sweep reads and moves it
  phi[5][7] = std::numeric_limits<double>::quiet_NaN();
  frames_taken.clear();
  MivolRun run;
  mivol_solve(kN, dx, dy, 1.7, 0.9, &run, note_frame);
  EXPECT_EQ(run.iter, 1);
  EXPECT_TRUE(std::isnan(run.res));
  EXPECT_TRUE(frames_taken.empty());
}

} // namespace
