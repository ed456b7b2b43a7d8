// Set-up of the grid and its electrodes.
#include "mivol.h"

#include <gtest/gtest.h>

namespace {

struct Point {
  int i, j; // x index, y index
  double phi;
  double chars;
};

class Setup33 : public ::testing::Test {
protected:
  void SetUp() override { setup1(33, 33, &dx, &dy); }
  double dx = 0.0;
  double dy = 0.0;
};

TEST_F(Setup33, SpacingsAndBox) {
  EXPECT_EQ(dx, 0.0625);
  EXPECT_EQ(dy, 0.0625);
  EXPECT_EQ(bbox[0], -1.0);
  EXPECT_EQ(bbox[1], 1.0);
  EXPECT_EQ(bbox[2], -1.0);
  EXPECT_EQ(bbox[3], 1.0);
}

TEST_F(Setup33, PointsOfNote) {
  const Point table[] = {
      // Checkerboard start: 0 where both indices are even, 2 where both odd.
      {1, 1, 2.0, 0.0},
      {2, 1, 1.0, 0.0},
      {1, 2, 1.0, 0.0},
      {2, 2, 0.0, 0.0},
      {16, 16, 0.0, 0.0},
      {15, 17, 2.0, 0.0},
      // Side electrodes at +2: columns 8 and 24, rows 8 to 24.
      {8, 8, 2.0, 1.0},
      {8, 16, 2.0, 1.0},
      {8, 24, 2.0, 1.0},
      {24, 8, 2.0, 1.0},
      {24, 24, 2.0, 1.0},
      {8, 7, 1.0, 0.0},
      {8, 25, 1.0, 0.0},
      // Lower and upper electrodes at -3: rows 8 and 24, columns 12 to 20.
      {12, 8, -3.0, 1.0},
      {20, 8, -3.0, 1.0},
      {16, 24, -3.0, 1.0},
      {12, 24, -3.0, 1.0},
      {20, 24, -3.0, 1.0},
      // The open corners keep their starting values.
      {9, 8, 1.0, 0.0},
      {10, 8, 0.0, 0.0},
      {11, 8, 1.0, 0.0},
      {21, 8, 1.0, 0.0},
      {23, 24, 1.0, 0.0},
      {22, 24, 0.0, 0.0},
  };
  for (const Point &p : table) {
    SCOPED_TRACE(::testing::Message() << "i=" << p.i << " j=" << p.j);
    EXPECT_EQ(phi[p.j][p.i], p.phi);
    EXPECT_EQ(chars[p.j][p.i], p.chars);
  }
}

TEST_F(Setup33, BorderIsFreeAndZero) {
  for (int k = 0; k < 33; ++k) {
    for (const auto &[i, j] : {std::pair{k, 0}, {k, 32}, {0, k}, {32, k}}) {
      EXPECT_EQ(phi[j][i], 0.0) << i << "," << j;
      EXPECT_EQ(chars[j][i], 0.0) << i << "," << j;
    }
  }
}

TEST_F(Setup33, ExactlyTheElectrodePointsAreHeld) {
  int held = 0;
  int free_interior = 0;
  for (int j = 0; j < 33; ++j) {
    for (int i = 0; i < 33; ++i) {
      const bool side = (i == 8 || i == 24) && j >= 8 && j <= 24;
      const bool cap = (j == 8 || j == 24) && i >= 12 && i <= 20;
      ASSERT_EQ(chars[j][i], side || cap ? 1.0 : 0.0) << i << "," << j;
      if (side || cap) {
        ++held;
        EXPECT_EQ(phi[j][i], cap ? -3.0 : 2.0) << i << "," << j;
      } else if (i > 0 && i < 32 && j > 0 && j < 32) {
        ++free_interior;
      }
    }
  }
  EXPECT_EQ(held, 52);
  EXPECT_EQ(free_interior, 909);
}

TEST(Setup1, SpacingsFollowTheirOwnAxis) {
  double dx = 0.0;
  double dy = 0.0;
  setup1(5, 9, &dx, &dy);
  EXPECT_EQ(dx, 0.5);
  EXPECT_EQ(dy, 0.25);
  setup1(17, 3, &dx, &dy);
  EXPECT_EQ(dx, 0.125);
  EXPECT_EQ(dy, 1.0);
}

// On 5 x 5 the electrodes meet: the corners of their square end at -3.0.
TEST(Setup1, ElectrodesMeetOnFiveByFive) {
  double dx = 0.0;
  double dy = 0.0;
  setup1(5, 5, &dx, &dy);
  // Rows from j = 0 (ymin) up.
  const double want_phi[5][5] = {
      {0, 0, 0, 0, 0},    {0, -3, -3, -3, 0}, {0, 2, 0, 2, 0},
      {0, -3, -3, -3, 0}, {0, 0, 0, 0, 0},
  };
  const double want_chars[5][5] = {
      {0, 0, 0, 0, 0}, {0, 1, 1, 1, 0}, {0, 1, 0, 1, 0}, {0, 1, 1, 1, 0}, {0, 0, 0, 0, 0},
  };
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(phi[j][i], want_phi[j][i]) << i << "," << j;
      EXPECT_EQ(chars[j][i], want_chars[j][i]) << i << "," << j;
    }
  }
}

} // namespace
