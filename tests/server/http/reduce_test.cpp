// Field reduction: known answers, extremes kept, windows, and the fast kernel (alone and
// shared out over a pool) against the plain definition, bit for bit, over a table of shapes
// and contents.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "http/reduce.h"
#include "http/reduce_cache.h"
#include "http/work_pool.h"

namespace zorv {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

ReduceRequest mean(int side) { return ReduceRequest{side, Reduction::mean, {}}; }

TEST(Reduce, KnownAnswers) {
  std::vector<float> v(4 * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  v[0] = std::nanf("");
  int nx, ny;
  auto r = reduce_field(v, 4, 4, mean(2), &nx, &ny);
  EXPECT_EQ(nx, 2);
  EXPECT_EQ(ny, 2);
  // Block (0,0) holds NaN, 1, 4, 5: it shows the NaN.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(std::vector<float>(r.begin() + 1, r.end()),
            (std::vector<float>{4.5f, 10.5f, 12.5f}));
  // The other reductions of the same blocks.
  const std::pair<Reduction, std::vector<float>> by[] = {
      {Reduction::min, {0, 2, 8, 10}},
      {Reduction::max, {0, 7, 13, 15}},
      {Reduction::absmax, {0, 7, 13, 15}},
  };
  for (const auto &[how, want] : by) {
    r = reduce_field(v, 4, 4, ReduceRequest{2, how, {}}, &nx, &ny);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(std::vector<float>(r.begin() + 1, r.end()),
              std::vector<float>(want.begin() + 1, want.end()));
  }
  // Already small enough, or not a proper field: unchanged.
  EXPECT_EQ(reduce_field(v, 4, 4, mean(4), &nx, &ny).size(), 16u);
  EXPECT_EQ(reduce_field(v, -4, -4, mean(2), &nx, &ny).size(), 16u);
  EXPECT_EQ(nx, -4);
  EXPECT_EQ(reduce_field(v, 4, 5, mean(2), &nx, &ny).size(), 16u); // 16 values, not 20
  EXPECT_EQ(ny, 5);
  // Long and thin: only the long side shrinks.
  auto thin = reduce_field(std::vector<float>(1000, 2.0f), 1000, 1, mean(10), &nx, &ny);
  EXPECT_EQ(nx, 10);
  EXPECT_EQ(ny, 1);
  EXPECT_EQ(thin, std::vector<float>(10, 2.0f));
  // A block holding an infinity shows it; one holding a NaN, or both
  // infinities in a mean, is NaN.
  std::vector<float> odd = {-kInf, 1, kInf, 5, 2, 3, kInf, -kInf};
  auto o = reduce_field(odd, 1, 8, mean(4), &nx, &ny);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0], -kInf);
  EXPECT_EQ(o[1], kInf);
  EXPECT_EQ(o[2], 2.5f);
  EXPECT_TRUE(std::isnan(o[3]));
  o = reduce_field(odd, 1, 8, ReduceRequest{4, Reduction::absmax, {}}, &nx, &ny);
  EXPECT_EQ(o, (std::vector<float>{-kInf, kInf, 3, kInf}));
  o = reduce_field(odd, 1, 8, ReduceRequest{4, Reduction::min, {}}, &nx, &ny);
  EXPECT_EQ(o, (std::vector<float>{-kInf, kInf, 2, -kInf}));
  // Of x and -x the largest magnitude is x; -0 is below +0.
  const std::vector<float> ties = {-3, 3, 3, -3, -0.0f, 0.0f, 0.0f, -0.0f};
  o = reduce_field(ties, 1, 8, ReduceRequest{4, Reduction::absmax, {}}, &nx, &ny);
  EXPECT_EQ(o, (std::vector<float>{3, 3, 0, 0}));
  EXPECT_FALSE(std::signbit(o[2]) || std::signbit(o[3]));
  o = reduce_field(ties, 1, 8, ReduceRequest{4, Reduction::min, {}}, &nx, &ny);
  EXPECT_TRUE(std::signbit(o[2]) && std::signbit(o[3]));
  o = reduce_field(ties, 1, 8, ReduceRequest{4, Reduction::max, {}}, &nx, &ny);
  EXPECT_FALSE(std::signbit(o[2]) || std::signbit(o[3]));
}

// A field of 1000 x 1000 smooth values in [-1, 1] shown at 36 a side
// (blocks of 28 x 28, the last ones smaller), with one special value at a
// corner, the centre or either side of a block edge: the block holding it
// shows it. NaN and the infinities show in every reduction, as themselves;
// a spike in max
// and absmax, a negative one in min and absmax, both exactly; in the mean
// each makes its block the reduced field's extreme.
TEST(Reduce, OneSpecialValueIsNeverLost) {
  constexpr int kN = 1000, kSide = 36;
  const float nan = std::nanf("");
  const float specials[] = {nan, kInf, -kInf, 1e6f, -1e6f};
  const std::pair<int, int> places[] = {{0, 0},           {0, kN - 1}, {kN - 1, 0},
                                        {kN - 1, kN - 1}, {500, 500},  {27, 28},
                                        {28, 27},         {980, 979}};
  const Reduction all[] = {Reduction::mean, Reduction::min, Reduction::max,
                           Reduction::absmax};
  std::vector<float> base(static_cast<std::size_t>(kN) * kN);
  for (std::size_t q = 0; q < base.size(); ++q)
    base[q] = std::sin(0.001f * static_cast<float>(q % 7919));
  for (float special : specials) {
    for (const auto &[pi, pj] : places) {
      std::vector<float> v = base;
      v[static_cast<std::size_t>(pi) * kN + pj] = special;
      for (Reduction how : all) {
        SCOPED_TRACE(std::to_string(special) + " at " + std::to_string(pi) + ", " +
                     std::to_string(pj) + " by " + std::string(reduction_name(how)));
        int nx, ny;
        const auto r = reduce_field(v, kN, kN, ReduceRequest{kSide, how, {}}, &nx, &ny);
        ASSERT_EQ(nx, 36);
        ASSERT_EQ(ny, 36);
        const float got = r[static_cast<std::size_t>(pi / 28) * ny + pj / 28];
        if (std::isnan(special)) {
          EXPECT_TRUE(std::isnan(got));
        } else if (std::isinf(special)) {
          EXPECT_EQ(got, special);
        } else if (how == Reduction::mean) {
          for (float x : r)
            EXPECT_TRUE(special > 0 ? x <= got : x >= got) << x << " beside " << got;
        } else if (how == Reduction::absmax || (how == Reduction::max) == (special > 0)) {
          EXPECT_EQ(got, special);
        }
      }
    }
  }
}

TEST(Reduce, PlanMatchesTheDefinition) {
  const ReducePlan p = plan_reduction(2049, 2049, 2049u * 2049u, ReduceRequest{448});
  EXPECT_TRUE(p.needed);
  EXPECT_EQ(p.fx, 5);
  EXPECT_EQ(p.fy, 5);
  EXPECT_EQ(p.mx, 410);
  EXPECT_EQ(p.my, 410);
  EXPECT_FALSE(plan_reduction(448, 448, 448u * 448u, ReduceRequest{448}).needed);
  EXPECT_FALSE(plan_reduction(2049, 2049, 7, ReduceRequest{448}).needed);
  EXPECT_FALSE(plan_reduction(2049, 2049, 2049u * 2049u, ReduceRequest{0}).needed);
  EXPECT_FALSE(plan_reduction(0, 5, 0, ReduceRequest{1}).needed);
}

// Windows: clipped to the field, and reduced as a field of their own size.
TEST(Reduce, WindowsAreClippedAndReduced) {
  constexpr int kInt = std::numeric_limits<int>::max();
  struct Case {
    const char *what;
    Window w;
    int side;
    bool valid, needed;
    int i0, j0, wx, wy, fx, fy, mx, my;
  } cases[] = {
      {"whole field", {}, 100, true, false, 0, 0, 40, 30, 1, 1, 40, 30},
      {"inside", {10, 20, 5, 25}, 100, true, true, 10, 5, 10, 20, 1, 1, 10, 20},
      {"reduced", {0, 40, 0, 30}, 7, true, true, 0, 0, 40, 30, 6, 5, 7, 6},
      {"at the far edges", {39, 40, 29, 30}, 1, true, true, 39, 29, 1, 1, 1, 1, 1, 1},
      {"one cell", {3, 4, 7, 8}, 100, true, true, 3, 7, 1, 1, 1, 1, 1, 1},
      {"beyond, clipped",
       {30, kInt, 20, kInt},
       100,
       true,
       true,
       30,
       20,
       10,
       10,
       1,
       1,
       10,
       10},
      {"wholly beyond", {40, 50, 0, 30}, 100, false, false, 0, 0, 0, 0, 1, 1, 0, 0},
      {"wholly beyond j", {0, 40, 30, kInt}, 100, false, false, 0, 0, 0, 0, 1, 1, 0, 0},
      {"no limit", {0, 40, 0, 1}, kInt, true, true, 0, 0, 40, 1, 1, 1, 40, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ReducePlan p =
        plan_reduction(40, 30, 1200, ReduceRequest{c.side, kDefaultReduction, c.w});
    EXPECT_EQ(p.valid, c.valid);
    EXPECT_EQ(p.needed, c.needed);
    if (!p.valid) continue;
    EXPECT_EQ(p.i0, c.i0);
    EXPECT_EQ(p.j0, c.j0);
    EXPECT_EQ(p.wx, c.wx);
    EXPECT_EQ(p.wy, c.wy);
    EXPECT_EQ(p.fx, c.fx);
    EXPECT_EQ(p.fy, c.fy);
    EXPECT_EQ(p.mx, c.mx);
    EXPECT_EQ(p.my, c.my);
  }
  // A window's values, as they are when it fits.
  std::vector<float> v(40 * 30);
  for (std::size_t q = 0; q < v.size(); ++q) v[q] = float(q);
  int nx, ny;
  auto r = reduce_field(
      v, 40, 30, ReduceRequest{100, Reduction::mean, Window{2, 4, 28, kInt}}, &nx, &ny);
  EXPECT_EQ(nx, 2);
  EXPECT_EQ(ny, 2);
  EXPECT_EQ(r, (std::vector<float>{88, 89, 118, 119}));
  r = reduce_field(v, 40, 30, ReduceRequest{1, Reduction::max, Window{2, 4, 28, kInt}}, &nx,
                   &ny);
  EXPECT_EQ(r, (std::vector<float>{119}));
}

enum class Fill {
  smooth,
  wide_range,
  sparse_nonfinite,
  rows_nonfinite,
  all_nan,
  signed_zeros
};

std::vector<float> make(int nx, int ny, Fill fill) {
  std::vector<float> v(static_cast<std::size_t>(nx) * ny);
  unsigned s = 12345;
  auto rnd = [&] {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xffff;
  };
  for (std::size_t q = 0; q < v.size(); ++q) {
    const float base = std::sin(0.37f * static_cast<float>(q)) * 3.0f;
    switch (fill) {
    case Fill::smooth: v[q] = base; break;
    case Fill::wide_range: // sums whose order matters in double
      v[q] = std::ldexp(base, static_cast<int>(rnd() % 200) - 100);
      break;
    case Fill::sparse_nonfinite: {
      const unsigned r = rnd() % 50;
      v[q] = r == 0 ? std::nanf("") : r == 1 ? kInf : r == 2 ? -kInf : base;
      break;
    }
    case Fill::rows_nonfinite: // whole blocks without a finite value
      v[q] = (q / static_cast<std::size_t>(ny)) % 3 == 1 ? std::nanf("") : base;
      break;
    case Fill::all_nan: v[q] = (q % 2) ? std::nanf("") : -kInf; break;
    case Fill::signed_zeros: v[q] = (q % 3) ? -0.0f : 0.0f; break;
    }
  }
  return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Reduce, FastKernelIsBitIdenticalToTheDefinition) {
  struct Case {
    int nx, ny, max_side;
  };
  const Case shapes[] = {
      {1, 1000, 7},     {1000, 1, 7},     {1, 100003, 512},   {100003, 1, 512},
      {2, 2, 1},        {3, 5, 2},        {7, 11, 3},         {33, 33, 16},
      {31, 37, 5},      {100, 7, 9},      {7, 100, 9},        {1025, 1025, 384},
      {1025, 513, 100}, {513, 1025, 100}, {1100, 1100, 1099}, {2049, 2049, 448},
      {50, 4000, 3},    {4000, 50, 3},    {9, 9, 8},          {64, 64, 64},
  };
  const Fill fills[] = {Fill::smooth,         Fill::wide_range, Fill::sparse_nonfinite,
                        Fill::rows_nonfinite, Fill::all_nan,    Fill::signed_zeros};
  WorkPool pool(3, 16);
  const ShareWork share = [&](std::size_t n, const std::function<void(std::size_t)> &part) {
    pool.share(n, part);
  };
  for (const Case &c : shapes) {
    for (Fill f : fills) {
      // The largest shapes once, with the awkward content.
      if (static_cast<std::size_t>(c.nx) * c.ny > 1u << 20 && f != Fill::sparse_nonfinite)
        continue;
      SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) + " to " +
                   std::to_string(c.max_side) + ", fill " +
                   std::to_string(static_cast<int>(f)));
      const std::vector<float> v = make(c.nx, c.ny, f);
      // The whole field, and a window from a third of each side to past
      // the far edge.
      const Window windows[] = {{}, {c.nx / 3, c.nx + 5, c.ny / 3, c.ny + 5}};
      for (const Window &w : windows) {
        for (Reduction how :
             {Reduction::mean, Reduction::min, Reduction::max, Reduction::absmax}) {
          SCOPED_TRACE(std::string(reduction_name(how)) + (w.whole() ? "" : ", window"));
          const ReduceRequest ask{c.max_side, how, w};
          int rx, ry, fx, fy, sx, sy;
          const auto want = reduce_field_ref(v, c.nx, c.ny, ask, &rx, &ry);
          const auto fast = reduce_field(v, c.nx, c.ny, ask, &fx, &fy);
          const auto shared = reduce_field(v, c.nx, c.ny, ask, &sx, &sy, share);
          EXPECT_LE(rx, c.max_side);
          EXPECT_LE(ry, c.max_side);
          EXPECT_EQ(fx, rx);
          EXPECT_EQ(fy, ry);
          EXPECT_EQ(sx, rx);
          EXPECT_EQ(sy, ry);
          EXPECT_TRUE(same_bits(fast, want));
          EXPECT_TRUE(same_bits(shared, want));
        }
      }
    }
  }
}

// ---- Reductions made in advance ---------------------------------------------

using namespace std::chrono_literals;

TEST(ReduceCache, WatchesWhatWasAskedForAWhile) {
  ReduceCache cache(ReduceCacheLimits{1 << 20, 2, 5000ms});
  const auto t0 = ReduceCache::Clock::now();
  cache.asked("a", 0, ReduceRequest{448}, t0);
  cache.asked("a", 1, ReduceRequest{64}, t0 + 1ms);
  EXPECT_EQ(cache.watched("a", t0 + 2ms),
            (std::vector<std::pair<std::size_t, ReduceRequest>>{{0, ReduceRequest{448}},
                                                                {1, ReduceRequest{64}}}));
  EXPECT_TRUE(cache.watched("b", t0 + 2ms).empty());
  // Asked again: the latest; a third pushes out the least recently asked.
  cache.asked("a", 0, ReduceRequest{448}, t0 + 3ms);
  cache.asked("b", 0, ReduceRequest{512}, t0 + 4ms);
  EXPECT_EQ(cache.watched("a", t0 + 5ms),
            (std::vector<std::pair<std::size_t, ReduceRequest>>{{0, ReduceRequest{448}}}));
  // Not asked for longer than watch_for: forgotten.
  EXPECT_TRUE(cache.watched("a", t0 + 3ms + 5001ms).empty());
  EXPECT_TRUE(cache.watched("b", t0 + 4ms + 5001ms).empty());
  // A panning page's windows: only the latest few of one record.
  ReduceCache pan(ReduceCacheLimits{1 << 20, 16, 5000ms, 4});
  for (int k = 0; k < 6; ++k)
    pan.asked("a", 0, ReduceRequest{448, kDefaultReduction, Window{k, k + 100, 0, 100}},
              t0);
  pan.asked("a", 1, ReduceRequest{448}, t0);
  const auto kept = pan.watched("a", t0);
  ASSERT_EQ(kept.size(), 5u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(kept[k].second.window.i0, k + 2);
  EXPECT_EQ(kept[4].first, 1u);
  // Nothing watched at all when the limit is 0.
  ReduceCache off(ReduceCacheLimits{1 << 20, 0, 5000ms});
  off.asked("a", 0, ReduceRequest{448}, t0);
  EXPECT_TRUE(off.watched("a", t0).empty());
}

// An entry is for the very frame it was made from: an object dropped and
// come back under its name numbers its frames from 0 again, and a request
// for the new frame must not get the old one's values, even when the new
// frame lies where the old one was freed.
TEST(ReduceCache, HandsAnEntryOnlyForItsOwnFrame) {
  ReduceCache cache(ReduceCacheLimits{1000, 16, 5000ms});
  const auto t0 = ReduceCache::Clock::now();
  auto old_frame = std::make_shared<int>(1);
  auto made = cache.add("a", 0, 0, ReduceRequest{64}, 100, t0, old_frame);
  ASSERT_TRUE(made);
  auto other = std::make_shared<int>(2);
  EXPECT_EQ(cache.take("a", 0, 0, ReduceRequest{64}, other), nullptr);
  EXPECT_EQ(cache.take("a", 0, 0, ReduceRequest{64}), nullptr);
  old_frame.reset();
  auto reborn = std::make_shared<int>(3); // possibly at the old address
  EXPECT_EQ(cache.take("a", 0, 0, ReduceRequest{64}, reborn), nullptr);

  auto frame = std::make_shared<int>(4);
  auto mine = cache.add("b", 0, 0, ReduceRequest{64}, 100, t0, frame);
  EXPECT_EQ(cache.take("b", 0, 0, ReduceRequest{64}, frame), mine);
}

TEST(ReduceCache, KeepsWithinItsBudgetAndHandsEachEntryOnce) {
  ReduceCache cache(ReduceCacheLimits{1000, 16, 5000ms});
  const auto t0 = ReduceCache::Clock::now();
  EXPECT_EQ(cache.add("a", 1, 0, ReduceRequest{64}, 1001, t0), nullptr); // could never fit
  auto e1 = cache.add("a", 1, 0, ReduceRequest{64}, 400, t0);
  auto e2 = cache.add("a", 2, 0, ReduceRequest{64}, 400, t0);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(cache.bytes(), 800u);
  auto e3 = cache.add("a", 3, 0, ReduceRequest{64}, 400, t0); // pushes out frame 1
  ASSERT_TRUE(e3);
  EXPECT_EQ(cache.bytes(), 800u);
  EXPECT_EQ(cache.stats().unused, 1u);
  EXPECT_EQ(cache.take("a", 1, 0, ReduceRequest{64}), nullptr);
  EXPECT_EQ(cache.take("a", 2, 0, ReduceRequest{32}), nullptr); // another size
  EXPECT_EQ(cache.take("a", 2, 0, ReduceRequest{64, Reduction::mean, {}}), nullptr);
  EXPECT_EQ(cache.take("a", 2, 0, ReduceRequest{64, kDefaultReduction, Window{0, 9, 0, 9}}),
            nullptr);
  EXPECT_EQ(cache.take("a", 2, 0, ReduceRequest{64}), e2);
  EXPECT_EQ(cache.take("a", 2, 0, ReduceRequest{64}), nullptr); // taken already
  cache.give_up(e3);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.stats().unused, 2u);
  // Entries nobody asked for go after watch_for.
  cache.add("a", 4, 0, ReduceRequest{64}, 100, t0);
  cache.expire(t0 + 4999ms);
  EXPECT_EQ(cache.bytes(), 100u);
  cache.expire(t0 + 5001ms);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.stats().unused, 3u);
}

TEST(PreparedReduction, MadeOnceByWhoeverStartsFirst) {
  // Nobody started: the request makes the values, the worker then does not.
  PreparedReduction waiting;
  std::vector<float> got;
  int nx = 0, ny = 0;
  EXPECT_FALSE(waiting.wait_for(&got, &nx, &ny));
  EXPECT_FALSE(waiting.start());

  // A worker at it: the request waits for its values.
  PreparedReduction making;
  ASSERT_TRUE(making.start());
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    making.finish({1, 2, 3, 4, 5, 6}, 2, 3);
  });
  EXPECT_TRUE(making.wait_for(&got, &nx, &ny));
  worker.join();
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(nx, 2);
  EXPECT_EQ(ny, 3);
}

} // namespace
} // namespace zorv
