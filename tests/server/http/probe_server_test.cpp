// Values over time: the probe endpoint against the values that were sent,
// for frames kept in memory and frames only in the recording (live, and
// from a recording indexed at start), and its answers to hostile queries.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_server.h"
#include "zorv_api.h"

namespace {

using namespace zorv_test;

constexpr int kNx = 12, kNy = 9; // record 0 of field "f"
constexpr int kMx = 3, kMy = 2;  // record 1
constexpr int kFirstRun = 40, kSecondRun = 5;

// The value sent at (i, j) of record `rec` in the frame of time t.
float sent(int rec, int t, int i, int j) {
  if (rec == 0 && i == 2 && j == 3) {
    if (t == 5) return std::numeric_limits<float>::quiet_NaN();
    if (t == 6) return std::numeric_limits<float>::infinity();
    if (t == 7) return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(rec * 1000 + t * 100 + i * 10 + j + 0.5);
}

void send_field(int t) {
  std::vector<double> v;
  for (int rec = 0; rec < 2; ++rec) {
    const int nx = rec ? kMx : kNx, ny = rec ? kMy : kNy;
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j) v.push_back(sent(rec, t, i, j));
  }
  const double times[2] = {double(t), double(t)};
  const double box[8] = {-1, 1, 0, 4, 0, 1, 0, 1};
  const int nx[2] = {kNx, kMx}, ny[2] = {kNy, kMy};
  ASSERT_EQ(zorv_bbmser2d("f", 2, times, box, nx, ny, v.data()), 0);
}

// Sends two runs of "f", a box-form curve "c", a point-form curve "p" and a
// volume "v"; returns the number of messages.
int send_all_objects() {
  int n = 0;
  for (int t = 1; t <= kFirstRun; ++t, ++n) send_field(t);
  for (int t = 1; t <= kSecondRun; ++t, ++n) send_field(t);
  for (int t = 1; t <= 20; ++t, n += 3) {
    std::vector<double> y(16), x(16), vol(3 * 4 * 5);
    for (int i = 0; i < 16; ++i) {
      y[i] = t + i * 0.25;
      x[i] = i * 0.5;
    }
    for (std::size_t k = 0; k < vol.size(); ++k) vol[k] = t * 1000.0 + k;
    const double bb[2] = {0, 3};
    EXPECT_EQ(zorv_bbser("c", t, bb, 16, y.data()), 0);
    EXPECT_EQ(zorv_ser("p", t, x.data(), y.data(), 16), 0);
    EXPECT_EQ(zorv_ser3d("v", t, 3, 4, 5, vol.data()), 0);
  }
  return n;
}

// The probe's values with their special cases put back: null is looked up
// in "special".
std::vector<float> probe_values(const json &a) {
  std::vector<float> v;
  for (const json &x : a["value"]) v.push_back(x.is_null() ? 0.0f : x.get<float>());
  for (const json &s : a["special"]) {
    const std::string kind = s[1];
    v[s[0].get<std::size_t>()] = kind == "NaN" ? std::numeric_limits<float>::quiet_NaN()
                                 : kind == "Infinity"
                                     ? std::numeric_limits<float>::infinity()
                                     : -std::numeric_limits<float>::infinity();
  }
  return v;
}

bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Every answer compared with what was sent: the field by indices and by
// coordinates, both runs, record 1, the summary; the curves and the volume.
void check_answers(httplib::Client &c) {
  const json page = get_json(c, "/api/objects/f/frames?limit=3");
  ASSERT_EQ(page["frames"][0]["in_memory"], false) << "the test needs frames only on disk";

  struct Case {
    std::string query;
    int rec, run, i, j;
  };
  // x = -1 + i * 2/11, y = j * 4/8: i = 7 is x = 0.2727..., j = 3 is y = 1.5.
  const Case cases[] = {
      {"i=2&j=3", 0, 1, 2, 3},
      {"i=2&j=3&run=0", 0, 0, 2, 3},
      {"i=2&j=3&run=1&from=0", 0, 1, 2, 3},
      {"x=0.28&y=1.45&run=0", 0, 0, 7, 3},
      {"x=-1&y=4&run=0", 0, 0, 0, 8},
      {"i=2&j=1&record=1&run=0", 1, 0, 2, 1},
      {"x=0.9&y=0.1&record=1&run=0", 1, 0, 2, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.query);
    const json a = get_json(c, "/api/objects/f/probe?" + k.query);
    const int frames = k.run == 0 ? kFirstRun : kSecondRun;
    ASSERT_EQ(a["frames"].size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(a["run"], k.run);
    EXPECT_EQ(a["record"], k.rec);
    EXPECT_TRUE(a["next"].is_null());
    EXPECT_TRUE(a["missing"].empty()) << a["missing"];
    const std::vector<float> v = probe_values(a);
    for (int n = 0; n < frames; ++n) {
      EXPECT_EQ(a["frames"][n], (k.run == 0 ? 0 : kFirstRun) + n);
      EXPECT_EQ(a["time"][n], n + 1);
      EXPECT_TRUE(same(v[n], sent(k.rec, n + 1, k.i, k.j)))
          << "frame " << n << ": " << v[n] << " sent " << sent(k.rec, n + 1, k.i, k.j);
    }
  }

  // Summaries: finite values only, the others counted.
  const json s = get_json(c, "/api/objects/f/probe?of=summary&run=0");
  ASSERT_EQ(s["min"].size(), static_cast<std::size_t>(kFirstRun));
  for (int n = 0; n < kFirstRun; ++n) {
    const int t = n + 1;
    float lo = INFINITY, hi = -INFINITY;
    double sum = 0;
    int finite = 0;
    for (int i = 0; i < kNx; ++i)
      for (int j = 0; j < kNy; ++j) {
        const float x = sent(0, t, i, j);
        if (!std::isfinite(x)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        sum += x;
        ++finite;
      }
    EXPECT_EQ(s["min"][n].get<float>(), lo) << n;
    EXPECT_EQ(s["max"][n].get<float>(), hi) << n;
    EXPECT_DOUBLE_EQ(s["mean"][n].get<double>(), sum / finite) << n;
    EXPECT_EQ(s["nonfinite"][n], kNx * kNy - finite) << n;
  }

  // Paging: the first 7, then the rest from "next".
  const json p1 = get_json(c, "/api/objects/f/probe?i=0&j=0&run=0&limit=7");
  ASSERT_EQ(p1["frames"].size(), 7u);
  ASSERT_EQ(p1["next"], 7);
  const json p2 = get_json(c, "/api/objects/f/probe?i=0&j=0&run=0&from=7");
  EXPECT_EQ(p2["frames"].size(), static_cast<std::size_t>(kFirstRun - 7));
  EXPECT_EQ(p2["frames"][0], 7);

  // Curves (box form by index and by x, point form by x) and the volume.
  const json cb = get_json(c, "/api/objects/c/probe?x=1.0"); // x_i = 0.2 i: i = 5
  const json cp = get_json(c, "/api/objects/p/probe?x=2.6"); // nearest x is 2.5: i = 5
  const json ci = get_json(c, "/api/objects/c/probe?i=15");
  const json vo = get_json(c, "/api/objects/v/probe?i=2&j=1&k=4");
  for (int n = 0; n < 20; ++n) {
    const int t = n + 1;
    EXPECT_EQ(cb["value"][n].get<float>(), static_cast<float>(t + 5 * 0.25)) << n;
    EXPECT_EQ(cp["value"][n].get<float>(), static_cast<float>(t + 5 * 0.25)) << n;
    EXPECT_EQ(ci["value"][n].get<float>(), static_cast<float>(t + 15 * 0.25)) << n;
    EXPECT_EQ(vo["value"][n].get<float>(),
              static_cast<float>(t * 1000.0 + (2 * 4 + 1) * 5 + 4))
        << n;
  }
  const json cs = get_json(c, "/api/objects/p/probe?of=summary");
  EXPECT_EQ(cs["min"][19].get<float>(), 20.0f);
  EXPECT_EQ(cs["max"][19].get<float>(), static_cast<float>(20 + 15 * 0.25));
}

TEST(Probe, ValuesAndSummariesMatchWhatWasSentInMemoryAndOnDisk) {
  const std::string file = ::testing::TempDir() + "probe_server_test.zrec";
  std::filesystem::remove(file);
  // About a dozen frames of "f" fit: the others are only in the recording.
  const std::vector<std::string> small = {"--max-history-bytes", "16000"};
  {
    std::vector<std::string> args = {"--record", file};
    args.insert(args.end(), small.begin(), small.end());
    ServerProcess srv(args);
    auto c = srv.client();
    const int n = send_all_objects();
    ASSERT_TRUE(wait_accepted(c, static_cast<std::uint64_t>(n)));
    check_answers(c);
    ASSERT_EQ(srv.stop(SIGINT), 0);
  }
  {
    SCOPED_TRACE("indexed at start");
    std::vector<std::string> args = {"--replay", file};
    args.insert(args.end(), small.begin(), small.end());
    ServerProcess srv(args);
    auto c = srv.client();
    check_answers(c);
  }
  std::filesystem::remove(file);
}

TEST(Probe, HostileQueriesAreRefusedWithTheirReason) {
  ServerProcess srv;
  auto c = srv.client();
  send_field(1);
  const double vol[8] = {};
  ASSERT_EQ(zorv_ser3d("v", 1, 2, 2, 2, vol), 0);
  ASSERT_TRUE(wait_accepted(c, 2));
  struct Case {
    const char *target;
    int status;
    const char *says;
  };
  const Case cases[] = {
      {"/api/objects/nope/probe?i=0&j=0", 404, "no such object"},
      {"/api/objects/f/probe?i=0&j=0&run=9", 404, "no such run (runs kept: 0 to 0)"},
      {"/api/objects/f/probe?i=12&j=0", 400, "outside the field's 12 x 9 points"},
      {"/api/objects/f/probe?x=1.2&y=0", 400, "outside the field's box"},
      {"/api/objects/f/probe?i=-1&j=0", 400, "i must be an index"},
      {"/api/objects/f/probe?i=99999999999999999999&j=0", 400, "i must be an index"},
      {"/api/objects/f/probe?x=nan&y=0", 400, "x must be a finite number"},
      {"/api/objects/f/probe?x=1e999&y=0", 400, "x must be a finite number"},
      {"/api/objects/f/probe?x=0x1p3&y=0", 400, "x must be a finite number"},
      {"/api/objects/f/probe?i=1&x=0", 400, "not both"},
      {"/api/objects/f/probe", 400, "give the point"},
      {"/api/objects/f/probe?i=0", 400, "a field takes i and j"},
      {"/api/objects/f/probe?i=0&j=0&k=0", 400, "a field takes i and j"},
      {"/api/objects/v/probe?x=0", 400, "a volume takes indices i, j and k"},
      {"/api/objects/f/probe?i=0&j=0&of=max", 400, "of must be value or summary"},
      {"/api/objects/f/probe?i=0&j=0&limit=0", 400, "limit must be from 1 to 100000"},
      {"/api/objects/f/probe?i=0&j=0&limit=100001", 400, "limit must be from 1 to 100000"},
      {"/api/objects/f/probe?i=0&j=0&record=4096", 400, "record must be a record number"},
      {"/api/objects/f/probe?i=0&j=0&run=x", 400, "run must be a run number"},
      {"/api/objects/f/probe?i=0&j=0&from=-3", 400, "from must be a frame index"},
  };
  for (const Case &k : cases) {
    const json a = get_json(c, k.target, k.status);
    EXPECT_NE(a.value("error", "").find(k.says), std::string::npos)
        << k.target << ": " << a.dump();
  }
  // A record the frames do not have is no error: each frame says so.
  const json a = get_json(c, "/api/objects/f/probe?i=0&j=0&record=7");
  ASSERT_EQ(a["missing"].size(), 1u);
  EXPECT_EQ(a["missing"][0][1], "no_record");
  EXPECT_TRUE(a["value"][0].is_null());
}

} // namespace
