// Frames assembled from pieces: a seeded field split unevenly with overlaps
// comes back as the pieces painted in arrival order; partial frames after the
// deadline, after a later time completes and under the limits; hostile
// floods stay bounded and are counted.
#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <map>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ingest/decoder.h"
#include "encode_bytes.h"
#include "ingest/piece_assembler.h"

namespace zorv {
namespace {

struct Published {
  Message frame;
  double received;
};

struct Rect {
  int i0, j0, k0, nx, ny, nz;
};

// A fixture-free harness: an assembler whose frames land in a vector.
struct Harness {
  std::vector<Published> out;
  PieceAssembler a;
  explicit Harness(PieceLimits limits = {})
      : a(limits, [this](Message &&m, double at) {
          out.push_back({std::move(m), at});
        }) {}
};

// The message a rank sends: its pieces of one or more frames, through the
// sender's encoder and the server's decoder.
Message decoded(const std::string &bytes) {
  Message m;
  EXPECT_EQ(decode_message(reinterpret_cast<const unsigned char *>(bytes.data()),
                           bytes.size(), {}, &m),
            DecodeError::none);
  return m;
}

const double kBox[4] = {-1, 1, -2, 2};

Message pieces2d(const std::string &name, double time, int gnx, int gny,
                 const std::vector<Rect> &rects, const std::vector<double> &global) {
  std::vector<double> times, boxes, values;
  std::vector<int> gx, gy, i0, j0, nx, ny;
  for (const Rect &r : rects) {
    times.push_back(time);
    boxes.insert(boxes.end(), kBox, kBox + 4);
    gx.push_back(gnx);
    gy.push_back(gny);
    i0.push_back(r.i0);
    j0.push_back(r.j0);
    nx.push_back(r.nx);
    ny.push_back(r.ny);
    for (int i = 0; i < r.nx; ++i)
      for (int j = 0; j < r.ny; ++j) values.push_back(global[(r.i0 + i) * gny + r.j0 + j]);
  }
  const int m = static_cast<int>(rects.size());
  return decoded(encode_bytes([&](Encoder &e) {
    encode_mtile2d(e, name.c_str(), m, times.data(), boxes.data(), gx.data(), gy.data(),
                   i0.data(), j0.data(), nx.data(), ny.data(), values.data());
  }));
}

Message piece2d(const std::string &name, double time, int gnx, int gny, Rect r,
                double value) {
  std::vector<double> global(static_cast<std::size_t>(gnx) * gny, value);
  return pieces2d(name, time, gnx, gny, {r}, global);
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(PieceAssembler, UnevenOverlappingPiecesGiveTheFieldPaintedInArrivalOrder) {
  std::mt19937 rng(19);
  const int gnx = 37, gny = 23;
  // Uneven cuts along both axes, each piece widened by a random halo.
  const std::vector<int> xs = {0, 5, 6, 20, 37}, ys = {0, 11, 12, 23};
  std::vector<Rect> rects;
  for (std::size_t a = 0; a + 1 < xs.size(); ++a)
    for (std::size_t b = 0; b + 1 < ys.size(); ++b) {
      const int h = std::uniform_int_distribution<int>(0, 2)(rng);
      const int i0 = std::max(0, xs[a] - h), i1 = std::min(gnx, xs[a + 1] + h);
      const int j0 = std::max(0, ys[b] - h), j1 = std::min(gny, ys[b + 1] + h);
      rects.push_back({i0, j0, 0, i1 - i0, j1 - j0, 1});
    }
  std::shuffle(rects.begin(), rects.end(), rng);

  // Each piece carries its own values (a rank's view of its halo differs):
  // the expected frame is every piece painted over the earlier ones.
  std::vector<float> want(gnx * gny, std::nanf(""));
  Harness h;
  std::vector<Message> messages;
  for (std::size_t k = 0; k < rects.size(); ++k) {
    std::vector<double> global(gnx * gny);
    for (double &v : global) v = std::uniform_real_distribution<double>(-5, 5)(rng);
    const Rect &r = rects[k];
    for (int i = 0; i < r.nx; ++i)
      for (int j = 0; j < r.ny; ++j)
        want[(r.i0 + i) * gny + r.j0 + j] =
            static_cast<float>(global[(r.i0 + i) * gny + r.j0 + j]);
    // Two pieces per message where there are two: a node's gather.
    if (k + 1 < rects.size() && k % 3 == 0) {
      std::vector<double> g2 = global;
      const Rect &r2 = rects[k + 1];
      for (int i = 0; i < r2.nx; ++i)
        for (int j = 0; j < r2.ny; ++j) {
          g2[(r2.i0 + i) * gny + r2.j0 + j] =
              std::uniform_real_distribution<double>(-5, 5)(rng);
          want[(r2.i0 + i) * gny + r2.j0 + j] =
              static_cast<float>(g2[(r2.i0 + i) * gny + r2.j0 + j]);
        }
      // The first piece's points overwritten by the second stay the second's.
      messages.push_back(pieces2d("phi", 7, gnx, gny, {r}, global));
      messages.push_back(pieces2d("phi", 7, gnx, gny, {r2}, g2));
      ++k;
    } else {
      messages.push_back(pieces2d("phi", 7, gnx, gny, {r}, global));
    }
  }
  for (std::size_t k = 0; k < messages.size(); ++k) {
    EXPECT_TRUE(h.out.empty()) << "published before the last piece";
    h.a.add(std::move(messages[k]), 1000.0 + 10.0 * k);
  }

  ASSERT_EQ(h.out.size(), 1u);
  const Message &f = h.out[0].frame;
  ASSERT_EQ(f.records.size(), 1u);
  const Record &r = f.records[0];
  EXPECT_EQ(r.kind, RecordKind::field);
  EXPECT_EQ(r.nx, gnx);
  EXPECT_EQ(r.ny, gny);
  EXPECT_EQ(r.count, gnx * gny);
  EXPECT_EQ(r.time, 7.0f);
  EXPECT_FALSE(r.piece.has_value());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r.bbox[k], static_cast<float>(kBox[k]));
  ASSERT_EQ(r.values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(bits(r.values[i]), bits(want[i])) << "point " << i;
  ASSERT_TRUE(f.assembly.has_value());
  EXPECT_FALSE(f.assembly->partial);
  EXPECT_EQ(f.assembly->cells, static_cast<std::uint64_t>(gnx * gny));
  EXPECT_EQ(f.assembly->pieces.size(), rects.size());
  EXPECT_EQ(f.assembly->pieces.front().lag_ms, 0.0);
  EXPECT_EQ(f.assembly->pieces.back().lag_ms, 10.0 * (messages.size() - 1));
  EXPECT_EQ(h.out[0].received, 1000.0 + 10.0 * (messages.size() - 1));
  EXPECT_EQ(h.a.stats().frames_complete, 1u);
  EXPECT_EQ(h.a.stats().assembling, 0u);
  EXPECT_EQ(h.a.stats().bytes, 0u);
}

TEST(PieceAssembler, VolumePiecesLandAtTheirPlace) {
  const int gnx = 3, gny = 4, gnz = 5;
  std::vector<double> global(gnx * gny * gnz);
  for (std::size_t i = 0; i < global.size(); ++i) global[i] = 0.5 * i - 3;
  // Split along z at 2 and along x at 1: four pieces.
  const std::vector<Rect> rects = {
      {0, 0, 0, 1, 4, 2}, {1, 0, 0, 2, 4, 2}, {0, 0, 2, 1, 4, 3}, {1, 0, 2, 2, 4, 3}};
  Harness h;
  for (const Rect &r : rects) {
    std::vector<double> v;
    for (int i = 0; i < r.nx; ++i)
      for (int j = 0; j < r.ny; ++j)
        for (int k = 0; k < r.nz; ++k)
          v.push_back(global[((r.i0 + i) * gny + r.j0 + j) * gnz + r.k0 + k]);
    h.a.add(decoded(encode_bytes([&](Encoder &e) {
              encode_tile3d(e, "vol", 2, gnx, gny, gnz, r.i0, r.j0, r.k0, r.nx, r.ny, r.nz,
                            v.data());
            })),
            0);
  }
  ASSERT_EQ(h.out.size(), 1u);
  const Record &r = h.out[0].frame.records.at(0);
  EXPECT_EQ(r.kind, RecordKind::volume);
  EXPECT_EQ(r.nz, gnz);
  ASSERT_EQ(r.values.size(), global.size());
  for (std::size_t i = 0; i < global.size(); ++i)
    EXPECT_EQ(r.values[i], static_cast<float>(global[i])) << i;
}

TEST(PieceAssembler, MissingPiecesGiveAPartialFrameAtTheDeadline) {
  PieceLimits l;
  l.timeout_ms = 500;
  Harness h(l);
  h.a.add(piece2d("p", 1, 4, 4, {0, 0, 0, 2, 4, 1}, 1.0), 100);
  h.a.add(piece2d("p", 1, 4, 4, {2, 0, 0, 1, 4, 1}, 2.0), 250);
  h.a.expire(599);
  EXPECT_TRUE(h.out.empty());
  h.a.expire(600);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.out[0].received, 600.0) << "published at its deadline";
  // Kept as its two pieces came; painted when its values are asked for.
  ASSERT_TRUE(PieceAssembler::held(h.out[0].frame));
  EXPECT_TRUE(h.out[0].frame.records.at(0).values.empty());
  EXPECT_EQ(h.out[0].frame.assembly->held->size(), 2u);
  EXPECT_EQ(PieceAssembler::dense_bytes(h.out[0].frame), 16 * sizeof(float));
  const Message f = PieceAssembler::dense(h.out[0].frame);
  EXPECT_FALSE(PieceAssembler::held(f));
  ASSERT_TRUE(f.assembly.has_value());
  EXPECT_TRUE(f.assembly->partial);
  EXPECT_EQ(f.assembly->cells, 12u);
  EXPECT_EQ(f.assembly->cells_total, 16u);
  ASSERT_EQ(f.assembly->pieces.size(), 2u);
  EXPECT_EQ(f.assembly->pieces[1].i0, 2);
  EXPECT_EQ(f.assembly->pieces[1].nx, 1);
  EXPECT_EQ(f.assembly->pieces[1].lag_ms, 150.0);
  const auto &v = f.records.at(0).values;
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[2 * 4 + 3], 2.0f);
  for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isnan(v[3 * 4 + j])) << j;
  EXPECT_EQ(h.a.stats().partial_timeout, 1u);

  // The slow rank's piece, after its frame went out, is refused as late.
  h.a.add(piece2d("p", 1, 4, 4, {3, 0, 0, 1, 4, 1}, 3.0), 700);
  EXPECT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.a.stats().refused.at("late"), 1u);
  EXPECT_EQ(h.a.stats().assembling, 0u);
}

TEST(PieceAssembler, OverlappingPiecesOfOneMessageKeepTheLaterOnesValues) {
  // A node's gather: two pieces in one message sharing row 1; the second
  // one's values win there, as they would from two messages.
  Harness h;
  Message m = piece2d("p", 1, 3, 2, {0, 0, 0, 2, 2, 1}, 1.0);
  m.records.push_back(std::move(piece2d("p", 1, 3, 2, {1, 0, 0, 2, 2, 1}, 2.0).records[0]));
  h.a.add(std::move(m), 0);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_FALSE(h.out[0].frame.assembly->partial);
  EXPECT_EQ(h.out[0].frame.records[0].values, (std::vector<float>{1, 1, 2, 2, 2, 2}));
}

TEST(PieceAssembler, APieceSentAgainAfterItsFrameCompletedIsLate) {
  // A rank that sends its piece twice: the frame is out once, complete,
  // and the second copy opens no second frame.
  Harness h;
  h.a.add(piece2d("p", 1, 2, 2, {0, 0, 0, 1, 2, 1}, 1.0), 0);
  h.a.add(piece2d("p", 1, 2, 2, {1, 0, 0, 1, 2, 1}, 2.0), 10);
  h.a.add(piece2d("p", 1, 2, 2, {1, 0, 0, 1, 2, 1}, 2.0), 20);
  h.a.flush();
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_FALSE(h.out[0].frame.assembly->partial);
  EXPECT_EQ(h.a.stats().refused.at("late"), 1u);
}

TEST(PieceAssembler, APieceAfterTheDeadlineFindsItsFrameGoneWithoutATimer) {
  // What replay relies on: arrival times alone decide, no clock.
  PieceLimits l;
  l.timeout_ms = 500;
  Harness h(l);
  h.a.add(piece2d("p", 1, 2, 2, {0, 0, 0, 1, 2, 1}, 1.0), 0);
  h.a.add(piece2d("p", 1, 2, 2, {1, 0, 0, 1, 2, 1}, 2.0), 500);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_TRUE(h.out[0].frame.assembly->partial);
  EXPECT_EQ(h.out[0].received, 500.0);
  EXPECT_EQ(h.a.stats().refused.at("late"), 1u);
}

TEST(PieceAssembler, ALaterTimeCompletingPublishesTheEarlierOnesFirst) {
  Harness h;
  h.a.add(piece2d("p", 1, 2, 2, {0, 0, 0, 1, 2, 1}, 1.0), 0);
  h.a.add(piece2d("q", 1, 2, 2, {0, 0, 0, 1, 2, 1}, 1.0), 0); // another object waits
  h.a.add(piece2d("p", 2, 2, 2, {0, 0, 0, 1, 2, 1}, 1.0), 10);
  h.a.add(piece2d("p", 3, 2, 2, {0, 0, 0, 2, 2, 1}, 1.0), 20);
  ASSERT_EQ(h.out.size(), 3u);
  EXPECT_EQ(h.out[0].frame.records[0].time, 1.0f);
  EXPECT_EQ(h.out[1].frame.records[0].time, 2.0f);
  EXPECT_EQ(h.out[2].frame.records[0].time, 3.0f);
  EXPECT_TRUE(h.out[0].frame.assembly->partial);
  EXPECT_TRUE(h.out[1].frame.assembly->partial);
  EXPECT_FALSE(h.out[2].frame.assembly->partial);
  for (const auto &p : h.out) EXPECT_EQ(p.frame.name, "p");
  EXPECT_EQ(h.a.stats().partial_later_time, 2u);
  EXPECT_EQ(h.a.stats().assembling, 1u);
  h.a.flush();
  ASSERT_EQ(h.out.size(), 4u);
  EXPECT_EQ(h.out[3].frame.name, "q");
}

// Runs of pieces follow the rule of whole frames: a time stamp going back
// opens a new run; only a piece of a frame the current run published is late.
TEST(PieceAssembler, ATimeStampGoingBackStartsANewRunUnlessItsFrameWasPublished) {
  struct Send {
    double time;
    bool whole; // the whole 2 x 2 field, or its first half
  };
  struct Case {
    std::string label;
    std::vector<Send> sends;
    std::vector<std::pair<float, bool>> published; // time, partial
    std::uint64_t late;
    std::uint64_t new_run; // frames left partial by a new run
  };
  std::vector<Send> long_run;
  for (int t = 0; t < 4200; ++t) long_run.push_back({double(t), true});
  long_run.push_back({5, false});
  const std::vector<Case> cases = {
      {"a job started again from its first time stamp",
       {{1, true}, {2, true}, {3, true}, {1, true}, {2, true}},
       {{1, false}, {2, false}, {3, false}, {1, false}, {2, false}},
       0,
       0},
      {"a slow rank's piece of a frame already published",
       {{1, true}, {2, true}, {3, true}, {2, false}},
       {{1, false}, {2, false}, {3, false}},
       1,
       0},
      {"a restart from a time the run never had",
       {{10, true}, {20, true}, {30, true}, {15, true}, {25, true}},
       {{10, false}, {20, false}, {30, false}, {15, false}, {25, false}},
       0,
       0},
      {"a time before the run's first",
       {{10, true}, {20, true}, {5, true}},
       {{10, false}, {20, false}, {5, false}},
       0,
       0},
      {"a job started again while its last frame waits for a rank",
       {{1, true}, {2, false}, {1, true}, {2, true}},
       {{1, false}, {2, true}, {1, false}, {2, false}},
       0,
       1},
      {"a run of one frame sent again cannot be told from a slow rank",
       {{1, true}, {1, false}},
       {{1, false}},
       1,
       0},
      {"a piece of a frame forgotten since, older than those remembered",
       long_run,
       {},
       1,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    double at = 0;
    for (const Send &send : c.sends)
      h.a.add(piece2d("p", send.time, 2, 2,
                      send.whole ? Rect{0, 0, 0, 2, 2, 1} : Rect{0, 0, 0, 1, 2, 1},
                      send.time),
              at += 1);
    h.a.flush();
    const PieceStats s = h.a.stats();
    EXPECT_EQ(s.refused.count("late") ? s.refused.at("late") : 0, c.late);
    EXPECT_EQ(s.partial_new_run, c.new_run);
    if (c.published.empty()) {
      EXPECT_EQ(h.out.size(), c.sends.size() - c.late);
      continue;
    }
    ASSERT_EQ(h.out.size(), c.published.size());
    for (std::size_t k = 0; k < h.out.size(); ++k) {
      EXPECT_EQ(h.out[k].frame.records.at(0).time, c.published[k].first) << k;
      EXPECT_EQ(h.out[k].frame.assembly->partial, c.published[k].second) << k;
    }
  }
}

// Late pieces are said at once, then at most once per kLateNoticeMs of
// arrival time (the only clock the assembler has), with counts per object.
TEST(PieceAssembler, LatePiecesAreToldAtOnceThenAtMostEveryTenSeconds) {
  std::vector<std::string> lines, late;
  PieceAssembler::Hooks hooks;
  hooks.notice = [&](const std::string &line) { lines.push_back(line); };
  hooks.late = [&](const std::string &name) { late.push_back(name); };
  std::vector<Message> out;
  PieceAssembler a({}, hooks, [&](Message &&m, double) { out.push_back(std::move(m)); });
  const auto whole = [](const std::string &name, double at, PieceAssembler &to) {
    to.add(piece2d(name, 1, 2, 2, {0, 0, 0, 2, 2, 1}, 1), at);
  };
  for (int o = 0; o < 11; ++o) whole("o" + std::to_string(o), 0, a);
  whole("q\n\"", 0, a);
  whole("p", 0, a);
  whole("p", 100, a); // told at once
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("1 of \"p\""), std::string::npos) << lines[0];
  whole("p", 200, a);
  whole("p", 300, a);
  whole("q\n\"", 400, a);
  for (int o = 0; o < 11; ++o) whole("o" + std::to_string(o), 500, a);
  a.expire(10099);
  EXPECT_EQ(lines.size(), 1u) << "not within ten seconds";
  a.expire(10100);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("2 of \"p\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("1 of \"q\\x0a\\\"\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" and 5 of other objects"), std::string::npos) << lines[1];
  a.expire(30000);
  EXPECT_EQ(lines.size(), 2u) << "nothing more to tell";
  EXPECT_EQ(late.size(), 15u);
  EXPECT_EQ(a.stats().refused.at("late"), 15u);
}

// A declared global shape costs nothing by itself: a frame under assembly,
// and a partial frame published, cost about what their pieces carried.
TEST(PieceAssembler, PiecesOfAHugeShapeCostWhatArrived) {
  struct Case {
    std::string label;
    int gnx, gny;
    std::vector<Rect> rects; // one message each
  };
  std::vector<Rect> sixteen, diagonal;
  for (int k = 0; k < 16; ++k) sixteen.push_back({k * 256, k * 128, 0, 1, 1, 1});
  for (int k = 0; k < 64; ++k) diagonal.push_back({k * 128, k * 256, 0, 16, 16, 1});
  const std::vector<Case> cases = {
      {"one point of 2^27", 8192, 16384, {{0, 0, 0, 1, 1, 1}}},
      {"sixteen points of a 4096 x 2048 shape", 4096, 2048, sixteen},
      {"64 pieces of 16 x 16 scattered over 2^27 points", 8192, 16384, diagonal},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    std::size_t arrived = 0;
    for (const Rect &r : c.rects) {
      // (Encoded directly: piece2d would fill the whole global field.)
      const std::vector<double> v(std::size_t(r.nx) * r.ny, 1.0);
      Message m = decoded(encode_bytes([&](Encoder &e) {
        encode_tile2d(e, "p", 1, kBox, c.gnx, c.gny, r.i0, r.j0, r.nx, r.ny, v.data());
      }));
      arrived += 64 + m.records[0].values.size() * sizeof(float);
      h.a.add(std::move(m), 0);
    }
    // Within a small factor of the bytes of the pieces (a piece record's
    // header and values): its record, place and the coverage words touched.
    const std::size_t factor = 8;
    EXPECT_LE(h.a.stats().peak_bytes, factor * arrived + 1024);
    h.a.flush();
    ASSERT_EQ(h.out.size(), 1u);
    const Message &f = h.out[0].frame;
    EXPECT_TRUE(f.assembly->partial);
    EXPECT_EQ(f.assembly->cells_total, std::uint64_t(c.gnx) * std::uint64_t(c.gny));
    EXPECT_LE(frame_bytes(f), factor * arrived + 1024)
        << "kept at the size of what arrived";
    // Asked for, its values are painted: the pieces where they lie.
    const Message d = PieceAssembler::dense(f);
    const auto &v = d.records.at(0).values;
    ASSERT_EQ(v.size(), f.assembly->cells_total);
    std::uint64_t set = 0;
    for (float x : v) set += !std::isnan(x);
    EXPECT_EQ(set, f.assembly->cells);
    const Rect &last = c.rects.back();
    EXPECT_EQ(v[std::size_t(last.i0) * c.gny + last.j0], 1.0f);
  }
}

// One clock for assembly: live, messages are stamped as their bytes arrive
// and may reach the assembler much later (a recorder writing a backlog
// first) while the timer ticks; the frames are those a replay at the stamps
// gives, whatever the delay.
TEST(PieceAssembler, LiveFramesAreTheReplaysWhateverTheHandOverDelay) {
  PieceLimits l;
  l.timeout_ms = 500;
  // Pieces of a 2 x 2 field: (time, column, arrival in ms).
  struct Piece {
    double time;
    int column;
    double at;
  };
  const std::vector<Piece> pieces = {{1, 0, 0},    {1, 1, 400},  {2, 0, 600},
                                     {2, 1, 1200}, {3, 0, 1300}, {3, 1, 1700}};
  const auto send = [](PieceAssembler &a, const Piece &p, double at) {
    a.add(piece2d("p", p.time, 2, 2, {p.column, 0, 0, 1, 2, 1}, p.time), at);
  };
  // The replay: each message at its stamp, no timer.
  Harness replay(l);
  for (const Piece &p : pieces) send(replay.a, p, p.at);
  replay.a.flush();
  ASSERT_EQ(replay.out.size(), 3u);

  for (double delay : {0.0, 90.0, 450.0, 3000.0}) {
    SCOPED_TRACE("hand-over delay " + std::to_string(delay) + " ms");
    double clock = 0;
    ArrivalGate gate([&] { return clock; });
    Harness live(l);
    // Messages stamped, waiting for the writer: (stamp, piece).
    std::deque<std::pair<double, Piece>> queue;
    std::size_t next = 0;
    for (clock = 0; clock <= 6000; clock += 10) {
      while (next < pieces.size() && pieces[next].at <= clock)
        queue.emplace_back(gate.stamp(), pieces[next++]);
      // The writer hands each one over `delay` after its arrival.
      while (!queue.empty() && queue.front().first + delay <= clock) {
        send(live.a, queue.front().second, queue.front().first);
        gate.release(queue.front().first);
        queue.pop_front();
      }
      live.a.expire(gate.horizon()); // the timer, every 10 ms
    }
    live.a.flush();
    ASSERT_EQ(live.out.size(), replay.out.size());
    for (std::size_t k = 0; k < live.out.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      EXPECT_EQ(live.out[k].frame.records[0].time, replay.out[k].frame.records[0].time);
      EXPECT_EQ(live.out[k].frame.assembly->partial, replay.out[k].frame.assembly->partial);
      EXPECT_EQ(live.out[k].frame.assembly->cells, replay.out[k].frame.assembly->cells);
      EXPECT_EQ(live.out[k].received, replay.out[k].received);
    }
  }
  // The case that shows it: frame 2's second piece came 600 ms after its
  // first, so it is partial in both, and frame 1 complete in both.
  EXPECT_FALSE(replay.out[0].frame.assembly->partial);
  EXPECT_TRUE(replay.out[1].frame.assembly->partial);
}

// Hostile streams of pieces, each bounded and counted.
TEST(PieceAssembler, HostilePiecesAreBoundedAndCounted) {
  struct Case {
    std::string label;
    PieceLimits limits;
    std::function<void(PieceAssembler &)> send;
    std::string refused; // reason counted, or empty
    std::uint64_t refused_count;
    std::function<void(const PieceStats &, const std::vector<Published> &)> check;
  };
  PieceLimits small;
  small.max_bytes = 64 * 1024;
  small.max_frames_per_object = 3;
  PieceLimits few_pieces;
  few_pieces.max_pieces_per_frame = 5;

  const std::vector<Case> cases = {
      {"a flood of distinct times of one object never completing", small,
       [](PieceAssembler &a) {
         for (int t = 0; t < 1000; ++t)
           a.add(piece2d("p", t, 8, 8, {0, 0, 0, 1, 8, 1}, t), t);
       },
       "", 0,
       [](const PieceStats &s, const std::vector<Published> &out) {
         EXPECT_EQ(s.assembling, 3u);
         EXPECT_EQ(s.partial_frame_limit, 997u);
         EXPECT_EQ(out.size(), 997u);
       }},
      {"a flood of objects never completing", small,
       [](PieceAssembler &a) {
         for (int o = 0; o < 1000; ++o)
           a.add(piece2d(std::to_string(o) + "o", 1, 32, 32, {0, 0, 0, 1, 32, 1}, 1), o);
       },
       "", 0,
       [](const PieceStats &s, const std::vector<Published> &) {
         EXPECT_LE(s.peak_bytes, 64u * 1024);
         EXPECT_GT(s.partial_memory, 900u);
         EXPECT_LE(s.bytes, 64u * 1024);
       }},
      {"one frame larger than the whole budget", small,
       [](PieceAssembler &a) {
         a.add(piece2d("p", 1, 256, 256, {0, 0, 0, 1, 1, 1}, 1), 0);
       },
       "over_budget", 1,
       [](const PieceStats &s, const std::vector<Published> &out) {
         EXPECT_EQ(s.assembling, 0u);
         EXPECT_EQ(s.peak_bytes, 0u);
         EXPECT_TRUE(out.empty());
       }},
      {"a second message disagreeing on the shape",
       {},
       [](PieceAssembler &a) {
         a.add(piece2d("p", 1, 4, 4, {0, 0, 0, 1, 4, 1}, 1), 0);
         a.add(piece2d("p", 1, 5, 4, {1, 0, 0, 4, 4, 1}, 1), 1);
       },
       "inconsistent_pieces",
       1,
       [](const PieceStats &s, const std::vector<Published> &out) {
         EXPECT_EQ(s.assembling, 1u);
         EXPECT_TRUE(out.empty());
       }},
      {"the same piece sent over and over", few_pieces,
       [](PieceAssembler &a) {
         for (int k = 0; k < 20; ++k)
           a.add(piece2d("p", 1, 4, 4, {0, 0, 0, 1, 1, 1}, k), k);
       },
       "too_many_pieces", 15,
       [](const PieceStats &s, const std::vector<Published> &) {
         EXPECT_EQ(s.pieces, 5u);
         EXPECT_EQ(s.assembling, 1u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Harness h(c.limits);
    c.send(h.a);
    const PieceStats s = h.a.stats();
    if (!c.refused.empty()) {
      ASSERT_TRUE(s.refused.count(c.refused));
      EXPECT_EQ(s.refused.at(c.refused), c.refused_count);
    } else {
      EXPECT_TRUE(s.refused.empty());
    }
    c.check(s, h.out);
  }
}

TEST(PieceAssembler, AFrameIsAssembledAgainFromWhereItsPiecesCameFrom) {
  // Messages "on disk": one per source offset. The second carries a piece of
  // another frame too, which the frame's source must leave out.
  PieceLimits l;
  l.timeout_ms = 1000;
  Harness h(l);
  std::map<std::uint64_t, Message> disk;
  auto arrive = [&](Message m, std::uint64_t offset, double at) {
    disk[offset] = m;
    PieceSource origin;
    origin.offset = offset;
    origin.received_ms = at;
    h.a.add(std::move(m), at, &origin);
  };
  std::vector<double> g(6 * 4);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = 0.5 * i;
  arrive(pieces2d("p", 1, 6, 4, {{0, 0, 0, 3, 4, 1}}, g), 100, 10);
  Message two = pieces2d("p", 1, 6, 4, {{3, 0, 0, 2, 4, 1}}, g);
  Message other = pieces2d("p", 2, 6, 4, {{0, 0, 0, 1, 1, 1}}, g);
  two.records.push_back(other.records[0]);
  arrive(std::move(two), 200, 30);
  h.a.flush(); // frame 1 partial (column 5 missing), frame 2 partial too
  ASSERT_EQ(h.out.size(), 2u);
  const Message first = PieceAssembler::dense(h.out[0].frame);
  ASSERT_TRUE(first.assembly->sources);
  ASSERT_EQ(first.assembly->sources->size(), 2u);
  EXPECT_EQ((*first.assembly->sources)[1].records, std::vector<std::uint32_t>{0});

  Message again;
  std::string error;
  ASSERT_TRUE(PieceAssembler::assemble_again(
      *first.assembly->sources,
      [&](const PieceSource &s, Message *m, std::string *) {
        *m = disk.at(s.offset);
        return true;
      },
      &again, &error))
      << error;
  EXPECT_EQ(again.name, first.name);
  const auto &a = first.records[0].values, &b = again.records[0].values;
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(b[i])) << i;
  EXPECT_TRUE(again.assembly->partial);
  EXPECT_EQ(again.assembly->cells, first.assembly->cells);
  ASSERT_EQ(again.assembly->pieces.size(), 2u);
  EXPECT_EQ(again.assembly->pieces[1].lag_ms, 20.0);

  // A source that cannot be read, or that names a record it does not have.
  EXPECT_FALSE(PieceAssembler::assemble_again(
      *first.assembly->sources,
      [](const PieceSource &, Message *, std::string *e) {
        *e = "gone";
        return false;
      },
      &again, &error));
  EXPECT_EQ(error, "gone");
  std::vector<PieceSource> lying = *first.assembly->sources;
  lying[0].records = {7};
  EXPECT_FALSE(PieceAssembler::assemble_again(
      lying,
      [&](const PieceSource &s, Message *m, std::string *) {
        *m = disk.at(s.offset);
        return true;
      },
      &again, &error));
}

TEST(PieceAssembler, AMessageBuiltElsewhereIsCheckedAgain) {
  Harness h;
  Message m = piece2d("p", 1, 4, 4, {0, 0, 0, 2, 2, 1}, 1.0);
  m.records[0].piece->i0 = 3; // past the shape
  h.a.add(std::move(m), 0);
  Message n = piece2d("p", 1, 4, 4, {0, 0, 0, 2, 2, 1}, 1.0);
  n.records[0].values.pop_back(); // fewer values than the sizes say
  h.a.add(std::move(n), 0);
  EXPECT_EQ(h.a.stats().refused.at("piece_outside"), 2u);
  EXPECT_EQ(h.a.stats().assembling, 0u);
}

} // namespace
} // namespace zorv
