// The frame store's eviction and numbering, and the pure pieces of the HTTP
// API (percent-encoding, JSON of odd names, field reduction).
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json.h"
#include "reduce.h"
#include "store.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

FramePtr frame(const std::string &name, std::size_t values, float time = 0,
               RecordKind kind = RecordKind::field) {
  auto m = std::make_shared<Message>();
  m->name = name;
  m->object_count = 1;
  Record r;
  r.kind = kind;
  r.time = time;
  r.values.assign(values, 1.0f);
  m->records.push_back(std::move(r));
  return m;
}

std::vector<std::uint64_t> indices(const FrameStore &s, const std::string &n) {
  std::vector<std::uint64_t> out;
  const auto frames = s.frames(n);
  for (const FrameRef &f : *frames) out.push_back(f.index);
  return out;
}

TEST(FrameStore, EvictsGloballyOldestButKeepsEachLatest) {
  const std::size_t one = frame_bytes(*frame("a", 1000));
  FrameStore s(4 * one);
  s.add(frame("a", 1000), 1); // a0
  s.add(frame("b", 1000), 2); // b0
  s.add(frame("a", 1000), 3); // a1
  s.add(frame("c", 1000), 4); // c0
  EXPECT_EQ(s.stats().evictions, 0u);
  s.add(frame("b", 1000), 5); // b1: over budget, a0 is the oldest
  EXPECT_EQ(indices(s, "a"), (std::vector<std::uint64_t>{1}));
  s.add(frame("c", 1000), 6); // b0 next
  EXPECT_EQ(indices(s, "b"), (std::vector<std::uint64_t>{1}));
  // a1, b1, c0, c1 remain; every object's latest is protected, so only c0
  // can go, however far over the budget a big frame pushes the store.
  s.add(frame("d", 100000), 7);
  EXPECT_EQ(indices(s, "a"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(indices(s, "b"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(indices(s, "c"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(indices(s, "d"), (std::vector<std::uint64_t>{0}));
  StoreStats st = s.stats();
  EXPECT_EQ(st.evictions, 3u);
  EXPECT_EQ(st.frames_kept, 4u);
  EXPECT_GT(st.memory_bytes, 4 * one);

  // Indices are stable: evicted ones are gone, later ones keep their number.
  EXPECT_FALSE(s.frame("c", 0));
  EXPECT_EQ(s.frame("c", 1)->index, 1u);
  EXPECT_EQ(s.frame("c", std::nullopt)->received, 6);
  EXPECT_FALSE(s.frame("c", 2));
  EXPECT_FALSE(s.frame("zzz", std::nullopt));
  EXPECT_EQ(s.add(frame("c", 1), 8), 2u);
}

// A frame whose time does not increase starts a new run; frames without a
// time (no records) and NaN times stay in the current one.
TEST(FrameStore, RunsSplitWhereTimeDoesNotIncrease) {
  const float nan = std::nanf("");
  struct Case {
    const char *what;
    std::vector<std::optional<float>> times; // nullopt: a frame with no records
    std::vector<std::uint64_t> runs;
  };
  const Case cases[] = {
      {"one rising run", {20, 40, 60}, {0, 0, 0}},
      {"program started twice", {20, 40, 60, 20, 40, 60}, {0, 0, 0, 1, 1, 1}},
      {"equal time starts a run", {5, 5, 5}, {0, 1, 2}},
      {"no time stays", {1, std::nullopt, 2, std::nullopt, 0}, {0, 0, 0, 0, 1}},
      {"NaN stays", {1, nan, 2, nan, 3}, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FrameStore s(1 << 20);
    for (const auto &t : c.times) {
      if (t) {
        s.add(frame("o", 4, *t), 1);
      } else {
        auto none = std::make_shared<Message>();
        none->name = "o";
        s.add(none, 1);
      }
    }
    std::vector<std::uint64_t> got;
    const auto frames = s.frames("o");
    for (const FrameRef &f : *frames) got.push_back(f.run);
    EXPECT_EQ(got, c.runs);
    const auto runs = s.runs("o");
    ASSERT_EQ(runs->size(), c.runs.back() + 1);
    std::uint64_t total = 0;
    for (const RunSummary &r : *runs) total += r.frames;
    EXPECT_EQ(total, c.times.size());
    EXPECT_EQ(s.objects()[0].runs, runs->size());
  }
  FrameStore s(1 << 20);
  for (float t : {20.f, 40.f, 20.f, 40.f, 60.f}) s.add(frame("o", 4, t), 1);
  const auto runs = *s.runs("o");
  EXPECT_EQ(runs[1].first, 2u);
  EXPECT_EQ(runs[1].last, 4u);
  EXPECT_EQ(runs[1].frames, 3u);
  EXPECT_EQ(runs[1].t_first, 20.f);
  EXPECT_EQ(runs[1].t_last, 60.f);
  EXPECT_FALSE(s.runs("zzz"));
  const auto j = nlohmann::json::parse(runs_json(runs));
  EXPECT_EQ(j[1]["first"], 2);
  EXPECT_EQ(j[1]["t_last"], 60);
  EXPECT_EQ(nlohmann::json::parse(frames_json(*s.frames("o")))[4]["run"], 1);
}

TEST(FrameStore, SummariesAndKindOfFramesWithoutRecords) {
  FrameStore s(1 << 20);
  s.add(frame("v", 8, 2.5f, RecordKind::volume), 10);
  auto none = std::make_shared<Message>();
  none->name = "v";
  s.add(none, 11);
  auto empty_only = std::make_shared<Message>();
  empty_only->name = "e";
  s.add(empty_only, 12);
  auto objs = s.objects();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].name, "v");
  EXPECT_EQ(objs[0].kind, RecordKind::volume); // kept from earlier frames
  EXPECT_EQ(objs[0].frames, 2u);
  EXPECT_FALSE(objs[0].last_time);
  EXPECT_EQ(objs[0].received, 11);
  EXPECT_EQ(objs[1].kind, RecordKind::curve); // the default
}

TEST(FrameStore, EventsWaitAndSkipWhatFellOutOfTheBacklog) {
  FrameStore s(std::size_t{1} << 30);
  std::uint64_t next = 0;
  EXPECT_TRUE(s.wait_events(0, 1ms, &next).empty());
  s.add(frame("a", 1, 1.0f), 1);
  s.add(frame("a", 1, 2.0f), 2);
  auto evs = s.wait_events(0, 1s, &next);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].index, 1u);
  EXPECT_EQ(evs[1].time, 2.0f);
  EXPECT_EQ(next, 2u);
  for (std::size_t i = 0; i < FrameStore::kEventBacklog + 10; ++i)
    s.add(frame("b", 1), 3);
  evs = s.wait_events(next, 1s, &next);
  EXPECT_EQ(evs.size(), FrameStore::kEventBacklog);
  EXPECT_EQ(next, s.last_event());
  s.close();
  EXPECT_TRUE(s.wait_events(next, 10s, &next).empty()); // returns at once
}

TEST(HttpPieces, PercentEncodingRoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string enc = percent_encode(all);
  EXPECT_EQ(percent_decode(enc), all);
  EXPECT_EQ(percent_encode("a-Z_0.~/ %"), "a-Z_0.~%2F%20%25");
  EXPECT_FALSE(percent_decode("abc%2"));
  EXPECT_FALSE(percent_decode("%G0"));
}

TEST(HttpPieces, NamesCannotBreakTheJson) {
  for (const std::string &name :
       {std::string("\"},{\"x\":1"), std::string("\xc3\x28 \x80"),
        std::string("\0zero", 5), std::string("</script><script>")}) {
    const std::string s = json_string(name);
    auto parsed = nlohmann::json::parse(s);
    ASSERT_TRUE(parsed.is_string()) << s;
    if (name[0] != '\xc3') {
      EXPECT_EQ(parsed.get<std::string>(), name);
    }
  }
}

TEST(HttpPieces, FieldReduction) {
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
  EXPECT_EQ(reduce_field(v, -4, -4, 2, &nx, &ny).size(), 16u);
  EXPECT_EQ(nx, -4);
  // Long and thin: only the long side shrinks.
  auto thin = reduce_field(std::vector<float>(1000, 2.0f), 1000, 1, 10, &nx, &ny);
  EXPECT_EQ(nx, 10);
  EXPECT_EQ(ny, 1);
  EXPECT_EQ(thin, std::vector<float>(10, 2.0f));
}

TEST(HttpPieces, RecordJsonTurnsNonFiniteIntoNull) {
  Record r;
  r.kind = RecordKind::curve;
  r.box = true;
  r.count = 3;
  r.time = 0.1f;
  r.bbox = {0, INFINITY, 0, 0};
  r.values = {1.5f, NAN, -INFINITY};
  auto j = nlohmann::json::parse(record_json(r, true));
  EXPECT_EQ(j["time"], 0.1); // the float's shortest decimal
  EXPECT_EQ(j["bbox"], nlohmann::json({0, nullptr}));
  EXPECT_EQ(j["values"], nlohmann::json({1.5, nullptr, nullptr}));
}

} // namespace
} // namespace zorv
