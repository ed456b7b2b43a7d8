// The frame store's eviction and numbering, and the pure pieces of the HTTP
// API (percent-encoding, JSON of odd names, field reduction).
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/json.h"
#include "store/store.h"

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

std::vector<std::string> names(const FrameStore &s) {
  std::vector<std::string> out;
  for (const ObjectSummary &o : s.objects()) out.push_back(o.name);
  return out;
}

// The events after `after`, as "frame NAME INDEX" or "dropped NAME".
std::vector<std::string> events_after(const FrameStore &s, std::uint64_t after) {
  std::uint64_t next = 0;
  std::vector<std::string> out;
  for (const FrameEvent &ev : s.wait_events(after, 0ms, &next))
    out.push_back(ev.dropped ? "dropped " + ev.name
                             : "frame " + ev.name + " " + std::to_string(ev.index));
  return out;
}

// Frames kept on disk are numbered and counted in runs like the others but
// keep no values here; frames added later go on from their numbers.
TEST(FrameStore, FramesKeptElsewhereAreNumberedNotKept) {
  FrameStore s(1 << 20);
  EXPECT_EQ(s.add_elsewhere("a", RecordKind::field, 1.0f, 10), 0u);
  EXPECT_EQ(s.add_elsewhere("a", RecordKind::field, 2.0f, 11), 1u);
  EXPECT_EQ(s.add_elsewhere("a", RecordKind::field, 0.5f, 12), 2u); // a new run
  std::vector<ObjectSummary> o = s.objects();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].frames, 0u);
  EXPECT_EQ(o[0].last, 2u);
  EXPECT_EQ(o[0].last_time, 0.5f);
  EXPECT_EQ(o[0].received, 12);
  EXPECT_EQ(o[0].runs, 2u);
  EXPECT_FALSE(s.frame("a", std::nullopt)) << "the latest is not in memory";
  EXPECT_FALSE(s.frame("a", 0));
  EXPECT_EQ(s.add(frame("a", 10, 3.0f), 13), 3u);
  EXPECT_EQ(s.frame("a", std::nullopt)->index, 3u);
  EXPECT_EQ(s.objects()[0].last_time, 3.0f);
  EXPECT_EQ(indices(s, "a"), (std::vector<std::uint64_t>{3}));
}

// A batch of frames kept elsewhere is numbered and counted in runs exactly
// as the same frames added one at a time: times that go back start runs, a
// missing time stays in the run, the latest kind and time are the object's.
TEST(FrameStore, FramesKeptElsewhereInABatchAsOneByOne) {
  using F = ElsewhereFrame;
  const std::optional<float> none;
  struct Case {
    const char *what;
    std::vector<F> before; // of "a", one by one
    std::vector<F> batch;  // of "a"
  } cases[] = {
      {"a new object", {}, {{RecordKind::curve, 1.0f, 10}, {RecordKind::curve, 2.0f, 11}}},
      {"times going back",
       {{RecordKind::field, 5.0f, 1}},
       {{RecordKind::field, 6.0f, 2},
        {RecordKind::field, 1.0f, 3},
        {RecordKind::field, 1.0f, 4},
        {RecordKind::field, 2.0f, 5}}},
      {"no time, no kind",
       {{RecordKind::volume, 1.0f, 1}},
       {{std::nullopt, none, 2}, {RecordKind::curve, 0.5f, 3}, {std::nullopt, none, 4}}},
      {"more runs than kept",
       {},
       std::vector<F>(FrameStore::kMaxRuns + 5, F{RecordKind::field, 1.0f, 7})},
      {"empty", {{RecordKind::field, 1.0f, 1}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FrameStore batch(1 << 20), single(1 << 20);
    single.add_elsewhere("other", RecordKind::curve, 1.0f, 0);
    batch.add_elsewhere("other", RecordKind::curve, 1.0f, 0);
    for (const F &f : c.before) {
      single.add_elsewhere("a", f.kind, f.time, f.received_ms);
      batch.add_elsewhere("a", f.kind, f.time, f.received_ms);
    }
    std::uint64_t first_single = c.before.size();
    for (std::size_t k = 0; k < c.batch.size(); ++k) {
      const F &f = c.batch[k];
      const std::uint64_t i = single.add_elsewhere("a", f.kind, f.time, f.received_ms);
      if (k == 0) first_single = i;
    }
    EXPECT_EQ(batch.add_elsewhere("a", c.batch), first_single);
    const std::vector<ObjectSummary> b = batch.objects(), s = single.objects();
    ASSERT_EQ(b.size(), s.size());
    for (std::size_t k = 0; k < b.size(); ++k) {
      EXPECT_EQ(b[k].name, s[k].name);
      EXPECT_EQ(b[k].kind, s[k].kind);
      EXPECT_EQ(b[k].first, s[k].first);
      EXPECT_EQ(b[k].last, s[k].last);
      EXPECT_EQ(b[k].last_time, s[k].last_time);
      EXPECT_EQ(b[k].received, s[k].received);
      EXPECT_EQ(b[k].run, s[k].run);
      EXPECT_EQ(b[k].runs, s[k].runs);
    }
    if (!c.before.empty() || !c.batch.empty()) {
      const std::vector<RunSummary> rb = *batch.runs("a"), rs = *single.runs("a");
      ASSERT_EQ(rb.size(), rs.size());
      for (std::size_t k = 0; k < rb.size(); ++k) {
        EXPECT_EQ(rb[k].run, rs[k].run);
        EXPECT_EQ(rb[k].first, rs[k].first);
        EXPECT_EQ(rb[k].last, rs[k].last);
        EXPECT_EQ(rb[k].frames, rs[k].frames);
        EXPECT_EQ(rb[k].t_first, rs[k].t_first);
        EXPECT_EQ(rb[k].t_last, rs[k].t_last);
      }
    } else {
      EXPECT_FALSE(batch.runs("a")) << "an empty batch creates no object";
    }
    EXPECT_EQ(batch.stats().memory_bytes, single.stats().memory_bytes);
  }
}

TEST(FrameStore, EvictsOldestFramesThenLeastRecentlyUpdatedObjects) {
  const std::size_t one = FrameStore::frame_cost(*frame("a", 1000));
  const std::size_t object = FrameStore::object_cost("a") + FrameStore::run_cost();
  FrameStore s(3 * object + 4 * one);
  s.add(frame("a", 1000, 1), 1); // a0
  s.add(frame("b", 1000, 2), 2); // b0
  s.add(frame("a", 1000, 3), 3); // a1
  s.add(frame("c", 1000, 4), 4); // c0
  EXPECT_EQ(s.stats().evictions, 0u);
  EXPECT_EQ(s.stats().memory_bytes, 3 * object + 4 * one);
  s.add(frame("b", 1000, 5), 5); // b1: over budget, a0 is the oldest
  EXPECT_EQ(indices(s, "a"), (std::vector<std::uint64_t>{1}));
  s.add(frame("c", 1000, 6), 6); // b0 next
  EXPECT_EQ(indices(s, "b"), (std::vector<std::uint64_t>{1}));

  // a1, b1, c0, c1 remain. A bigger d pushes out c0, the only frame that is
  // not some object's latest, and then a, the least recently updated object.
  const std::uint64_t before = s.last_event();
  s.add(frame("d", 1500, 7), 7);
  EXPECT_EQ(names(s), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(indices(s, "c"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(events_after(s, before), (std::vector<std::string>{"frame d 0", "dropped a"}));
  StoreStats st = s.stats();
  EXPECT_EQ(st.evictions, 4u); // a0, b0, c0, a1
  EXPECT_EQ(st.objects_dropped, 1u);
  EXPECT_EQ(st.objects, 3u);
  EXPECT_EQ(st.frames_kept + st.evictions, st.frames_added);
  EXPECT_LE(st.memory_bytes, 3 * object + 4 * one);
  EXPECT_FALSE(s.frame("a", std::nullopt));
  EXPECT_FALSE(s.frames("a"));

  // Indices are stable: evicted ones are gone, later ones keep their number.
  EXPECT_FALSE(s.frame("c", 0));
  EXPECT_EQ(s.frame("c", 1)->index, 1u);
  EXPECT_EQ(s.frame("c", std::nullopt)->received, 6);
  EXPECT_FALSE(s.frame("c", 2));
  EXPECT_FALSE(s.frame("zzz", std::nullopt));
  EXPECT_EQ(s.add(frame("c", 1), 8), 2u);

  // A name that comes back after its object was dropped starts afresh.
  EXPECT_EQ(s.add(frame("a", 1), 9), 0u);
}

TEST(FrameStore, AnObjectThatAloneCannotFitGoesAtOnce) {
  FrameStore s(64 * 1024);
  s.add(frame("small", 10), 1);
  const std::uint64_t before = s.last_event();
  EXPECT_EQ(s.add(frame("huge", 100000), 2), 0u);
  EXPECT_EQ(events_after(s, before),
            (std::vector<std::string>{"frame huge 0", "dropped huge"}));
  EXPECT_EQ(names(s), (std::vector<std::string>{"small"}));
  EXPECT_LE(s.stats().memory_bytes, 64u * 1024);
}

TEST(FrameStore, MaxObjectsDropsTheLeastRecentlyUpdated) {
  FrameStore s(1 << 20, 3);
  for (const char *n : {"a", "b", "c", "a", "d", "e"}) s.add(frame(n, 4), 1);
  // b went for d, c for e; a was updated after both.
  EXPECT_EQ(names(s), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(s.stats().objects_dropped, 2u);
  EXPECT_EQ(events_after(s, 0),
            (std::vector<std::string>{"frame a 0", "frame b 0", "frame c 0", "frame a 1",
                                      "dropped b", "frame d 0", "dropped c", "frame e 0"}));
}

// A program that names every frame anew (step_1, step_2, ...) with long
// names: the names, indexes and latest frames all stay within the budget.
TEST(FrameStore, DistinctNamesStayWithinTheBudget) {
  constexpr std::size_t kBudget = 1 << 20;
  FrameStore s(kBudget);
  const std::string pad(1000, 'x');
  for (int i = 0; i < 20000; ++i) {
    s.add(frame(pad + std::to_string(i), 64), i);
    ASSERT_LE(s.stats().memory_bytes, kBudget) << i;
  }
  const StoreStats st = s.stats();
  EXPECT_GT(st.objects, 100u);
  EXPECT_EQ(st.objects + st.objects_dropped, 20000u);
  EXPECT_EQ(s.objects().back().name, pad + "19999");
}

TEST(FrameStore, KeepsTheLatestRunsOnly) {
  FrameStore s(1 << 24);
  const std::size_t n = FrameStore::kMaxRuns + 10;
  for (std::size_t i = 0; i < n; ++i) s.add(frame("o", 1, 1.0f), 1); // each a run
  const auto runs = *s.runs("o");
  ASSERT_EQ(runs.size(), FrameStore::kMaxRuns);
  EXPECT_EQ(runs.front().run, 10u);
  EXPECT_EQ(runs.back().run, n - 1);
  EXPECT_EQ(s.objects()[0].runs, n);
}

TEST(FrameStore, DroppedObjectsAsServerSentEvents) {
  FrameEvent ev;
  ev.dropped = true;
  ev.name = "a/b\xff";
  EXPECT_EQ(
      event_message(ev),
      "event: dropped\ndata: {\"name\":\"a/b\xef\xbf\xbd\",\"path\":\"a%2Fb%FF\"}\n\n");
  ev.dropped = false;
  ev.name = "a";
  const std::string m = event_message(ev);
  EXPECT_EQ(m.rfind("event: frame\ndata: {", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(m.substr(19))["path"], "a");
  EXPECT_FALSE(nlohmann::json::parse(m.substr(19)).contains("records"));
}

// With its frame, an event carries the records' metadata (never the values)
// up to kEventRecordsMax records, so that a page need not ask for it.
TEST(FrameStore, FrameEventsCarryRecordMetadata) {
  FrameEvent ev;
  ev.name = "f";
  ev.kind = RecordKind::field;
  auto message_of = [](std::size_t records) {
    Message m;
    m.name = "f";
    for (std::size_t i = 0; i < records; ++i) {
      Record r;
      r.kind = RecordKind::field;
      r.time = 1.5f;
      r.nx = 2;
      r.ny = 3;
      r.bbox = {0, 1, -1, 1};
      r.values = {1, 2, 3, 4, 5, 6};
      m.records.push_back(r);
    }
    return m;
  };
  struct Case {
    std::size_t records;
    bool carried;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{kEventRecordsMax, true},
                       Case{kEventRecordsMax + 1, false}}) {
    SCOPED_TRACE(c.records);
    const Message m = message_of(c.records);
    const std::string text = event_message(ev, &m);
    const auto j = nlohmann::json::parse(text.substr(19));
    ASSERT_EQ(j.contains("records"), c.carried);
    if (!c.carried) continue;
    ASSERT_EQ(j["records"].size(), c.records);
    for (const auto &r : j["records"]) {
      EXPECT_EQ(r, (nlohmann::json{{"type", "field"},
                                   {"time", 1.5},
                                   {"nx", 2},
                                   {"ny", 3},
                                   {"bbox", {0, 1, -1, 1}}}));
    }
  }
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
      // The frame after a NaN is compared with the run's latest real time
      // stamp, not with the NaN.
      {"NaN does not reset the comparison", {1, 2, nan, 1, nan, 1}, {0, 0, 0, 1, 1, 2}},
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
    for (const FrameRef &f : *frames) got.push_back(f.run.value());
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
  EXPECT_EQ(nlohmann::json::parse(
                frames_page_json(*s.page("o", 0, 10), 0, 10))["frames"][4]["run"],
            1);
}

DiskEntry on_disk(double received, float time) {
  DiskEntry e;
  e.received_ms = received;
  e.time = time;
  e.kind = RecordKind::field;
  return e;
}

std::vector<std::string> listed(const FramePage &p) {
  std::vector<std::string> out;
  for (const ListedFrame &f : p.frames)
    out.push_back(std::to_string(f.index) + (f.message ? "m" : "d"));
  return out;
}

// With a recording the listings reach every frame: those still in memory and
// those only on disk ("d"), in index order, paged across the boundary and
// across a stretch that neither holds.
TEST(FrameStore, ListsFramesOnDiskBesideThoseInMemory) {
  const std::size_t each = FrameStore::frame_cost(*frame("o", 1000));
  FrameStore s(3 * each + FrameStore::object_cost("o") + 4 * FrameStore::run_cost());
  DiskHistory disk;
  s.keep_on_disk(&disk);
  // 0-2 recorded, 3-5 not (evicted: gone), 6-8 recorded and in memory.
  for (int i = 0; i < 9; ++i) {
    const DiskEntry e = on_disk(100 + i, static_cast<float>(i));
    s.add(frame("o", 1000, static_cast<float>(i)), 100 + i, i < 3 || i > 5 ? &e : nullptr);
  }
  ASSERT_EQ(indices(s, "o"), (std::vector<std::uint64_t>{6, 7, 8}));
  struct Case {
    std::uint64_t from;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, 100, {"0d", "1d", "2d", "6m", "7m", "8m"}},
      {1, 2, {"1d", "2d"}},
      {2, 2, {"2d", "6m"}},
      {3, 2, {"6m", "7m"}},
      {8, 5, {"8m"}},
      {9, 5, {}},
      {UINT64_MAX >> 1, 5, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    const auto p = s.page("o", c.from, c.limit);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->total, 6u);
    EXPECT_EQ(listed(*p), c.want);
  }
  const ListedFrame f1 = s.page("o", 1, 1)->frames.at(0);
  EXPECT_EQ(f1.time, 1.0f);
  EXPECT_EQ(f1.received, 101);
  EXPECT_EQ(f1.run, 0u);
  const ObjectSummary o = s.objects().at(0);
  EXPECT_EQ(o.frames, 6u);
  EXPECT_EQ(o.in_memory, 3u);
  EXPECT_EQ(o.first, 0u);
  EXPECT_EQ(o.last, 8u);
  EXPECT_FALSE(s.page("zz", 0, 10));

  // Without a recording only the frames in memory are listed.
  FrameStore plain(3 * each + FrameStore::object_cost("o") + 4 * FrameStore::run_cost());
  for (int i = 0; i < 9; ++i) plain.add(frame("o", 1000, static_cast<float>(i)), 100 + i);
  EXPECT_EQ(listed(*plain.page("o", 0, 100)), (std::vector<std::string>{"6m", "7m", "8m"}));
  EXPECT_EQ(plain.page("o", 0, 100)->total, 3u);
  EXPECT_EQ(plain.objects().at(0).frames, 3u);
}

// Beyond the runs the store keeps in memory, a frame on disk keeps the run
// it was numbered into, whether it arrived live or was found by a replay.
TEST(FrameStore, FramesOnDiskKeepTheirRunsBeyondTheRunsKept) {
  constexpr std::uint64_t kFrames = 2 * FrameStore::kMaxRuns + 100;
  const auto time_of = [](std::uint64_t i) { return static_cast<float>(i % 2); };
  for (const bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "replayed" : "live");
    FrameStore s(FrameStore::frame_cost(*frame("o", 10)) + FrameStore::object_cost("o") +
                 (FrameStore::kMaxRuns + 1) * FrameStore::run_cost());
    DiskHistory disk;
    s.keep_on_disk(&disk);
    if (replayed) {
      std::vector<ElsewhereFrame> frames;
      std::vector<DiskEntry> entries;
      for (std::uint64_t i = 0; i < kFrames; ++i) {
        frames.push_back({RecordKind::curve, time_of(i), 100.0 + i});
        entries.push_back(on_disk(100.0 + i, time_of(i)));
      }
      std::vector<std::uint64_t> runs(kFrames);
      const std::uint64_t first = s.add_elsewhere("o", frames, runs);
      for (std::uint64_t i = 0; i < kFrames; ++i) entries[i].run = runs[i];
      ASSERT_EQ(disk.note("o", first, entries), kFrames);
    } else {
      for (std::uint64_t i = 0; i < kFrames; ++i) {
        const DiskEntry e = on_disk(100.0 + i, time_of(i));
        s.add(frame("o", 10, time_of(i)), 100.0 + i, &e);
      }
    }
    const auto p = s.page("o", 0, kFrames);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->frames.size(), kFrames);
    for (std::uint64_t i = 0; i < kFrames; i += 97) {
      EXPECT_EQ(p->frames[i].run, i / 2) << i;
    }
    EXPECT_EQ(p->frames[0].run, 0u);
    EXPECT_EQ(p->frames[kFrames - 1].run, (kFrames - 1) / 2);
    EXPECT_FALSE(s.run_of("o", 0)) << "the store itself no longer keeps run 0";
  }
}

// A dropped object is forgotten on disk too: when its name comes back it
// starts afresh, and its frame 0 is the new one, not the dropped one's.
TEST(FrameStore, DroppedObjectsAreForgottenOnDisk) {
  FrameStore s(1 << 20, 1);
  DiskHistory disk;
  s.keep_on_disk(&disk);
  for (int i = 0; i < 3; ++i) {
    const DiskEntry e = on_disk(i, static_cast<float>(i));
    s.add(frame("a", 4, static_cast<float>(i)), i, &e);
  }
  const DiskEntry eb = on_disk(50, 0);
  s.add(frame("b", 4), 50, &eb); // drops "a"
  EXPECT_EQ(disk.frames("a"), 0u);
  const DiskEntry again = on_disk(77, 9);
  EXPECT_EQ(s.add(frame("a", 4, 9), 77, &again), 0u);
  ASSERT_TRUE(disk.find("a", 0));
  EXPECT_EQ(disk.find("a", 0)->received_ms, 77);
  EXPECT_EQ(s.page("a", 0, 10)->total, 1u);

  // An object too large for the budget goes as it arrives, and leaves
  // nothing noted behind.
  FrameStore tiny(1000);
  tiny.keep_on_disk(&disk);
  const DiskEntry big = on_disk(1, 1);
  tiny.add(frame("huge", 10000), 1, &big);
  EXPECT_EQ(disk.frames("huge"), 0u);
  EXPECT_FALSE(tiny.contains("huge"));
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
  for (std::size_t i = 0; i < FrameStore::kEventBacklog + 10; ++i) s.add(frame("b", 1), 3);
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
       {std::string("\"},{\"x\":1"), std::string("\xc3\x28 \x80"), std::string("\0zero", 5),
        std::string("</script><script>")}) {
    const std::string s = json_string(name);
    auto parsed = nlohmann::json::parse(s);
    ASSERT_TRUE(parsed.is_string()) << s;
    if (name[0] != '\xc3') {
      EXPECT_EQ(parsed.get<std::string>(), name);
    }
  }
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

// The answer budget is charged with these bounds before a byte is written:
// the longest texts, from names that escape worst and numbers that print
// longest, must stay within them.
TEST(HttpPieces, AnswersStayWithinTheirBoundsForTheLongestTexts) {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  // Floats whose shortest form is longest, and non-finite ones.
  const std::vector<float> longest = {-1.2345679e-38f, -3.4028235e+38f, -1.1754942e-38f,
                                      -1.401298e-45f,  -0.00012345679f, NAN};
  const double received = -2.2250738585072014e-308;
  std::vector<Record> records;
  for (RecordKind kind : {RecordKind::curve, RecordKind::field, RecordKind::volume}) {
    for (bool box : {false, true}) {
      Record r;
      r.kind = kind;
      r.box = box;
      r.time = longest[0];
      r.count = std::numeric_limits<int>::min();
      r.nx = r.ny = r.nz = std::numeric_limits<int>::min();
      r.bbox = {longest[0], longest[1], longest[2], longest[3]};
      for (int i = 0; i < 100; ++i) r.values.push_back(longest[i % longest.size()]);
      records.push_back(r);
    }
  }
  for (const std::string &name :
       {std::string(1024, '\x01'), std::string(1024, '\xff'), std::string(1024, '"'),
        std::string("plain"), std::string()}) {
    auto m = std::make_shared<Message>();
    m->name = name;
    m->records = records;
    // Assembled from many pieces whose numbers print longest.
    Assembly a;
    a.partial = true;
    a.cells = a.cells_total = kMax64;
    const std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    a.pieces.assign(1000, PlacedPiece{lo, lo, lo, lo, lo, lo, received});
    m->assembly = a;
    const FrameRef f{kMax64, kMax64, received, m};
    for (bool with_values : {false, true})
      EXPECT_LE(frame_json(name, f, with_values).size(),
                frame_json_bound(name, *m, with_values));
    ObjectSummary o;
    o.name = name;
    o.frames = o.in_memory = std::numeric_limits<std::size_t>::max();
    o.first = o.last = o.run = o.runs = o.late_pieces = kMax64;
    o.last_time = longest[0];
    o.received = received;
    const std::vector<ObjectSummary> objects(3, o);
    EXPECT_LE(objects_json(objects).size(), objects_json_bound(objects));
    FramePage page;
    page.total = kMax64;
    page.frames.push_back({kMax64, kMax64, longest[0], received, m});
    page.frames.push_back({kMax64, std::nullopt, std::nullopt, received, nullptr});
    EXPECT_LE(
        frames_page_json(page, kMax64, std::numeric_limits<std::size_t>::max()).size(),
        frames_page_json_bound(page));
    FrameEvent ev{kMax64, false,  name,       RecordKind::volume,
                  kMax64, kMax64, longest[0], received};
    ev.late_pieces = kMax64;
    m->records.resize(kEventRecordsMax);
    EXPECT_LE(event_message(ev, m.get()).size(), event_message_bound(ev, m.get()));
    ev.late = true;
    EXPECT_LE(event_message(ev).size(), event_message_bound(ev));
    ev.late = false;
    ev.dropped = true;
    EXPECT_LE(event_message(ev).size(), event_message_bound(ev));
  }
  const std::vector<RunSummary> runs(
      5, RunSummary{kMax64, kMax64, kMax64, kMax64, longest[0], longest[1]});
  EXPECT_LE(runs_json(runs).size(), runs_json_bound(runs.size()));
}

} // namespace
} // namespace zorv
