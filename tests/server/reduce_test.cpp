// Field reduction: known answers, and the fast kernel (alone and shared out
// over a pool) against the plain definition, bit for bit, over a table of
// shapes and contents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "reduce.h"
#include "work_pool.h"

namespace zorv {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The 4 x 4 field to at most 2 gives blocks of 2 x 2; the second, for example, is (2 + 3 + 6 + 7)
// / 4 = 4.5.
TEST(Reduce, KnownAnswers) {
  std::vector<float> v(4 * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  v[0] = std::nanf("");
  int nx, ny;
  auto r = reduce_field(v, 4, 4, 2, &nx, &ny);
  EXPECT_EQ(nx, 2);
  EXPECT_EQ(ny, 2);
  // Block (0,0) holds NaN, 1, 4, 5: the NaN is left out of the mean.
  EXPECT_EQ(r, (std::vector<float>{10.0f / 3, 4.5f, 10.5f, 12.5f}));
  // Already small enough, or not a proper field: unchanged.
  EXPECT_EQ(reduce_field(v, 4, 4, 4, &nx, &ny).size(), 16u);
  // The product of -4 and -4 is 16 and matches the value count, so the signs have to be checked on
  // their own. The sides are still written back unchanged.
  EXPECT_EQ(reduce_field(v, -4, -4, 2, &nx, &ny).size(), 16u);
  EXPECT_EQ(nx, -4);
  EXPECT_EQ(reduce_field(v, 4, 5, 2, &nx, &ny).size(), 16u); // 16 values, not 20
  EXPECT_EQ(ny, 5);
  // Long and thin: only the long side shrinks.
  auto thin = reduce_field(std::vector<float>(1000, 2.0f), 1000, 1, 10, &nx, &ny);
  EXPECT_EQ(nx, 10);
  EXPECT_EQ(ny, 1);
  EXPECT_EQ(thin, std::vector<float>(10, 2.0f));
  // A block with no finite value keeps its first value, whatever it is.
  std::vector<float> odd = {-kInf, std::nanf(""), kInf, std::nanf(""), 2, 3};
  auto o = reduce_field(odd, 1, 6, 3, &nx, &ny);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0], -kInf);
  EXPECT_EQ(o[1], kInf);
  EXPECT_EQ(o[2], 2.5f);
}

TEST(Reduce, PlanMatchesTheDefinition) {
  // The factor is rounded up: 4 * 448 = 1792 is less than 2049, so it takes 5. The reduced side is
  // rounded up too, 2049 / 5 to 410, and the last block holds the 4 values left over.
  const ReducePlan p = plan_reduction(2049, 2049, 2049u * 2049u, 448);
  EXPECT_TRUE(p.needed);
  EXPECT_EQ(p.fx, 5);
  EXPECT_EQ(p.fy, 5);
  EXPECT_EQ(p.mx, 410);
  EXPECT_EQ(p.my, 410);
  EXPECT_FALSE(plan_reduction(448, 448, 448u * 448u, 448).needed);
  EXPECT_FALSE(plan_reduction(2049, 2049, 7, 448).needed);
  EXPECT_FALSE(plan_reduction(2049, 2049, 2049u * 2049u, 0).needed);
  // Here the count does match, 0 * 5 = 0, so an empty side must be refused for itself.
  EXPECT_FALSE(plan_reduction(0, 5, 0, 1).needed);
}

enum class Fill { smooth, wide_range, sparse_nonfinite, rows_nonfinite, all_nan, signed_zeros };

// The seed is fixed, so each call with the same arguments gives the same field and a failure can
// be repeated.
std::vector<float> make(int nx, int ny, Fill fill) {
  std::vector<float> v(static_cast<std::size_t>(nx) * ny);
  unsigned s = 12345;
  auto rnd = [&] {
    s = s * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so they are shifted out.
    return (s >> 8) & 0xffff;
  };
  for (std::size_t q = 0; q < v.size(); ++q) {
    const float base = std::sin(0.37f * static_cast<float>(q)) * 3.0f;
    switch (fill) {
    case Fill::smooth: v[q] = base; break;
    case Fill::wide_range: // sums whose order matters in double
      // Exponents run from -100 to 99. With base at most 3 in size, the values stay finite as
      // floats.
      v[q] = std::ldexp(base, static_cast<int>(rnd() % 200) - 100);
      break;
    case Fill::sparse_nonfinite: {
      const unsigned r = rnd() % 50;
      v[q] = r == 0 ? std::nanf("") : r == 1 ? kInf : r == 2 ? -kInf : base;
      break;
    }
    case Fill::rows_nonfinite: // whole blocks without a finite value
      // q / ny is the row, so rows 1, 4, 7 and so on are NaN. A block gets no finite value when it
      // is one row high, as for 7 x 100 to 9.
      v[q] = (q / static_cast<std::size_t>(ny)) % 3 == 1 ? std::nanf("") : base;
      break;
    // Alternates -inf and NaN, so no block has a finite value and each result must be the first
    // value of its block.
    case Fill::all_nan: v[q] = (q % 2) ? std::nanf("") : -kInf; break;
    case Fill::signed_zeros: v[q] = (q % 3) ? -0.0f : 0.0f; break;
    }
  }
  return v;
}

// Comparing the vectors with == would fail on equal NaNs and let 0.0 pass for -0.0. The sizes are
// compared first so that memcmp stays within both.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Reduce, FastKernelIsBitIdenticalToTheDefinition) {
  struct Case {
    int nx, ny, max_side;
  };
  const Case shapes[] = {
      {1, 1000, 7},     {1000, 1, 7},    {1, 100003, 512}, {100003, 1, 512},
      {2, 2, 1},        {3, 5, 2},       {7, 11, 3},       {33, 33, 16},
      {31, 37, 5},      {100, 7, 9},     {7, 100, 9},      {1025, 1025, 384},
      {1025, 513, 100}, {513, 1025, 100}, {1100, 1100, 1099}, {2049, 2049, 448},
      {50, 4000, 3},    {4000, 50, 3},   {9, 9, 8},        {64, 64, 64},
  };
  const Fill fills[] = {Fill::smooth,         Fill::wide_range,
                        Fill::sparse_nonfinite, Fill::rows_nonfinite,
                        Fill::all_nan,          Fill::signed_zeros};
  WorkPool pool(3, 16);
  const ShareWork share = [&](std::size_t n,
                              const std::function<void(std::size_t)> &part) {
    pool.share(n, part);
  };
  for (const Case &c : shapes) {
    for (Fill f : fills) {
      // The largest shapes once, with the awkward content.
      if (static_cast<std::size_t>(c.nx) * c.ny > 1u << 20 &&
          f != Fill::sparse_nonfinite)
        continue;
      SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) +
                   " to " + std::to_string(c.max_side) + ", fill " +
                   std::to_string(static_cast<int>(f)));
      const std::vector<float> v = make(c.nx, c.ny, f);
      int rx, ry, fx, fy, sx, sy;
      const auto want = reduce_field_ref(v, c.nx, c.ny, c.max_side, &rx, &ry);
      const auto fast = reduce_field(v, c.nx, c.ny, c.max_side, &fx, &fy);
      const auto shared = reduce_field(v, c.nx, c.ny, c.max_side, &sx, &sy, share);
      EXPECT_LE(rx, c.max_side);
      EXPECT_LE(ry, c.max_side);
      // Equal data alone would not tell 2 x 3 from 3 x 2, so the sides are compared as well. This
      // also carries the max_side bound over to both fast results.
      EXPECT_EQ(fx, rx);
      EXPECT_EQ(fy, ry);
      EXPECT_EQ(sx, rx);
      EXPECT_EQ(sy, ry);
      EXPECT_TRUE(same_bits(fast, want));
      EXPECT_TRUE(same_bits(shared, want));
    }
  }
}

} // namespace
} // namespace zorv
