// The HTTP side against hostile clients: zorv_server as a child process,
// clients that never finish their headers, send too many of them, ask for
// thousands of ranges, hold connections and streams open, or come without
// the token. A normal request must still be answered meanwhile.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_server.h"
#include "zorv_api.h"

namespace {

using namespace zorv_test;
namespace fs = std::filesystem;

// A generous bound for "promptly" on a loaded machine.
constexpr auto kPromptly = 10s;

struct Reply {
  int status = 0;
  std::string head; // status line and headers
  std::string body;
};

Reply parse_reply(const std::string &raw) {
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::sscanf(r.head.c_str(), "HTTP/1.%*d %d", &r.status);
  return r;
}

std::string header_of(const Reply &r, const std::string &name) {
  std::string lower_head = r.head, lower_name = name;
  for (auto &c : lower_head) c = static_cast<char>(std::tolower(c));
  for (auto &c : lower_name) c = static_cast<char>(std::tolower(c));
  auto at = lower_head.find("\r\n" + lower_name + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  auto end = r.head.find("\r\n", at);
  std::string v = r.head.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// One request on a fresh connection (closed by the server after the answer).
Reply request(const ServerProcess &srv, const std::string &target,
              const std::string &headers = "", const std::string &source = "") {
  int fd = connect_to(srv.http_port(), srv.http_host(), source);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect";
    return {};
  }
  send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                   headers + "\r\n");
  Reply r = parse_reply(read_until(fd, "", 30s));
  close(fd);
  return r;
}

std::size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A directory with the viewer's index.html and a 1 MiB file.
struct WebDir {
  fs::path dir = fs::temp_directory_path() / ("zorv_http_web_" + std::to_string(getpid()));
  WebDir() {
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<!doctype html><title>t</title>\n";
    std::ofstream big(dir / "big.js", std::ios::binary);
    for (int i = 0; i < 1024 * 1024; ++i) big.put(static_cast<char>('a' + i % 26));
  }
  ~WebDir() { fs::remove_all(dir); }
};

// ---- Requests ---------------------------------------------------------------

TEST(HttpLimits, RangeIsOneRangeOrTheWholeBody) {
  WebDir web;
  ServerProcess srv({"--web", web.dir.string()});
  std::string many = "bytes=0-";
  for (int i = 0; i < 2600; ++i) many += ",0-";
  struct Case {
    std::string range;
    int status;
    std::size_t length;
  } cases[] = {
      {"", 200, 1 << 20},
      {"bytes=0-9", 206, 10},
      {"bytes=-5", 206, 5},
      {"bytes=1048570-", 206, 6},
      {"bytes=0-0,5-9", 200, 1 << 20}, // never multipart
      {many, 200, 1 << 20},
      {"bytes=2000000-", 416, 0},
      {"items=0-9", 200, 1 << 20},
      {"bytes=9-0", 200, 1 << 20}, // malformed: ignored
  };
  const std::size_t before = rss_kib(srv.pid());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    Reply r = request(srv, "/big.js", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(r.body.size(), c.length);
    }
    EXPECT_EQ(r.head.find("multipart"), std::string::npos);
  }
  // Twenty thousand-range requests at once cost no more than their answers.
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&] { request(srv, "/big.js", "Range: " + many + "\r\n"); });
  for (auto &t : ts) t.join();
  EXPECT_LT(rss_kib(srv.pid()), before + 200 * 1024);
}

TEST(HttpLimits, OversizedRequestsAreRefusedNotHoarded) {
  ServerProcess srv;
  auto c = srv.client();
  struct Case {
    const char *what;
    std::string target, headers;
    std::vector<int> statuses; // any of these
  } cases[] = {
      {"long target", "/api/objects?x=" + std::string(20000, 'a'), "", {414}},
      {"huge target", "/api/objects?x=" + std::string(200000, 'a'), "", {414, 431, 400}},
      {"many headers",
       "/api/objects",
       [] {
         std::string h;
         for (int i = 0; i < 200; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
         return h;
       }(),
       {431}},
      {"long header", "/api/objects", "X-Long: " + std::string(30000, 'b') + "\r\n", {431}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = request(srv, k.target, k.headers);
    EXPECT_NE(std::find(k.statuses.begin(), k.statuses.end(), r.status), k.statuses.end())
        << r.status;
  }
  // Endless header lines: answered and closed, memory stays put.
  int fd = connect_to(srv.http_port());
  ASSERT_GE(fd, 0);
  const std::size_t before = rss_kib(srv.pid());
  send_all(fd, "GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const std::string line = "X-Filler: " + std::string(8000, 'c') + "\r\n";
  bool cut = false;
  for (int i = 0; i < 1000 && !cut; ++i) cut = !send_all(fd, line);
  Reply r = parse_reply(read_until(fd, "\r\n\r\n", kPromptly));
  EXPECT_TRUE(r.status == 431 || r.status == 400 || cut) << r.status;
  EXPECT_TRUE(closed_within(fd, kPromptly));
  close(fd);
  EXPECT_LT(rss_kib(srv.pid()), before + 50 * 1024);
  json s = stats(c);
  EXPECT_GE(s["http"]["refused"]["url_too_long"], 1);
  EXPECT_GE(s["http"]["refused"]["headers_too_large"], 1);
}

TEST(HttpLimits, PagesOfAListing) {
  ServerProcess srv;
  auto c = srv.client();
  const double bb[2] = {0, 1}, v[1] = {1};
  for (int i = 0; i < 30; ++i) ASSERT_EQ(zorv_bbser("p", i, bb, 1, v), 0);
  ASSERT_TRUE(wait_accepted(c, 30));
  struct Case {
    const char *query;
    int status;
    int first, count;
  } cases[] = {
      {"", 200, 0, 30},
      {"?limit=5", 200, 0, 5},
      {"?from=25", 200, 25, 5},
      {"?from=28&limit=10", 200, 28, 2},
      {"?from=99", 200, -1, 0},
      {"?limit=0", 400, 0, 0},
      {"?limit=10001", 400, 0, 0},
      {"?from=x", 400, 0, 0},
      {"?limit=-1", 400, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.query);
    json j = get_json(c, std::string("/api/objects/p/frames") + k.query, k.status);
    if (k.status != 200) continue;
    EXPECT_EQ(j["total"], 30);
    ASSERT_EQ(j["frames"].size(), static_cast<std::size_t>(k.count));
    if (k.count) {
      EXPECT_EQ(j["frames"][0]["index"], k.first);
    }
    EXPECT_TRUE(j["frames"].empty() || j["frames"][0].contains("run"));
  }
}

// ---- Connections ------------------------------------------------------------

TEST(HttpLimits, SlowAndIdleConnectionsDoNotDelayOthers) {
  ServerProcess srv({"--http-header-timeout", "3"});
  auto c = srv.client();
  // Idle connections, slow header senders and event streams from several
  // source addresses (the per-address cap is not what this test is about).
  std::vector<int> held;
  auto source = [](std::size_t i) { return "127.0.1." + std::to_string(2 + i % 8); };
  for (std::size_t i = 0; i < 400; ++i) {
    int fd = connect_to(srv.http_port(), "127.0.0.1", source(i));
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::vector<int> slow;
  for (std::size_t i = 0; i < 64; ++i) {
    int fd = connect_to(srv.http_port(), "127.0.0.1", source(i));
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /api/objects HTTP/1.1\r\n");
    slow.push_back(fd);
  }
  std::vector<int> streams;
  for (std::size_t i = 0; i < 100; ++i) {
    int fd = connect_to(srv.http_port(), "127.0.0.1", source(i));
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.push_back(fd);
  }
  ASSERT_TRUE(
      wait_stats(c, [](const json &s) { return s["http"]["event_streams"] == 100; }));
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    for (int fd : slow) send_all(fd, "X");
    auto r = c.Get("/api/objects");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(Clock::now() - start, kPromptly);
  // The slow ones and the idle ones are cut at their header deadline.
  for (int fd : slow) EXPECT_TRUE(closed_within(fd, kPromptly));
  for (int fd : held) EXPECT_TRUE(closed_within(fd, kPromptly));
  EXPECT_GE(stats(c)["http"]["refused"]["header_timeout"], 464);
  for (int fd : slow) close(fd);
  for (int fd : held) close(fd);
  // Streams stay; once their clients go, so do they.
  EXPECT_EQ(stats(c)["http"]["event_streams"], 100);
  for (int fd : streams) close(fd);
  EXPECT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["event_streams"] == 0; }));
}

TEST(HttpLimits, AThousandEventStreams) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ServerProcess srv;
  auto c = srv.client();
  std::vector<int> streams;
  for (std::size_t i = 0; i < 1000; ++i) {
    int fd =
        connect_to(srv.http_port(), "127.0.0.1", "127.0.2." + std::to_string(2 + i / 200));
    ASSERT_GE(fd, 0) << i;
    send_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.push_back(fd);
  }
  ASSERT_TRUE(
      wait_stats(c, [](const json &s) { return s["http"]["event_streams"] == 1000; }));
  const double bb[2] = {0, 1}, v[1] = {1};
  ASSERT_EQ(zorv_bbser("to all", 1, bb, 1, v), 0);
  for (int fd : streams)
    EXPECT_NE(read_until(fd, "event: frame", kPromptly).find("event: frame"),
              std::string::npos);
  for (int fd : streams) close(fd);
  EXPECT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["event_streams"] == 0; }));
}

// The most common mistake: a sender given the HTTP port (the one in the
// viewer's address). Its message is refused with a line on standard error
// that names the protocol port, and counted; requests still get through.
TEST(HttpLimits, AProtocolMessageOnTheHttpPortIsNamedAndCounted) {
  const std::string err_file = (std::filesystem::temp_directory_path() /
                                ("zorv_wrong_port_" + std::to_string(getpid()) + ".err"))
                                   .string();
  ServerProcess srv(ServerSetup{{}, err_file, {}, "127.0.0.1"});
  auto c = srv.client();
  setenv("DAXOPORT", std::to_string(srv.http_port()).c_str(), 1);
  const double bb[2] = {0, 1}, v[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) zorv_bbser("lost", 20.0 * (i + 1), bb, 3, v);
  setenv("DAXOPORT", std::to_string(srv.proto_port()).c_str(), 1);
  ASSERT_TRUE(wait_stats(c, [](const json &s) {
    return s["http"]["refused"].value("protocol_message", 0) == 3;
  }));
  const json s = stats(c);
  EXPECT_EQ(s["accepted"], 0);
  EXPECT_EQ(s["http"]["protocol_port"], srv.proto_port());
  std::ifstream in(err_file);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(err_file);
  const std::string expected =
      "zorv_server: a protocol message from 127.0.0.1 arrived on the HTTP port " +
      std::to_string(srv.http_port()) +
      " and was refused (1 so far); senders use the protocol port: DAXOPORT=" +
      std::to_string(srv.proto_port()) + "\n";
  EXPECT_EQ(err, expected) << "one line, not one a message";
  // Requests on the same port, and senders on the right one, are served.
  auto r = c.Get("/api/objects");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(zorv_bbser("found", 20.0, bb, 3, v), 0);
  EXPECT_TRUE(wait_accepted(c, 1));
}

TEST(HttpLimits, ConnectionCapsInTotalAndPerAddress) {
  ServerProcess srv({"--http-max-connections", "12", "--http-max-per-address", "4"});
  std::vector<int> held;
  auto open_from = [&](const std::string &src) {
    int fd = connect_to(srv.http_port(), "127.0.0.1", src);
    if (fd >= 0) held.push_back(fd);
    return fd;
  };
  for (int i = 0; i < 4; ++i) ASSERT_GE(open_from("127.0.3.2"), 0);
  // The fifth from the same address is closed at once; others still come in.
  int fifth = open_from("127.0.3.2");
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(closed_within(fifth, kPromptly));
  for (int i = 0; i < 4; ++i) ASSERT_GE(open_from("127.0.3.3"), 0);
  for (int i = 0; i < 4; ++i) ASSERT_GE(open_from("127.0.3.4"), 0);
  // 12 open: the total cap closes the next at once, whatever its address.
  int over = open_from("127.0.3.5");
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closed_within(over, kPromptly));
  // The ones let in are served.
  send_all(held[11],
           "GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(read_until(held[11], "", kPromptly)).status, 200);
  for (int fd : held) close(fd);
  auto c = srv.client();
  json s;
  ASSERT_TRUE(wait_stats(c, [&](const json &j) {
    s = j;
    return j["http"]["connections_open"] <= 1;
  }));
  EXPECT_GE(s["http"]["refused"]["address_connections"], 1);
  EXPECT_GE(s["http"]["refused"]["connections"], 1);
  // The protocol port is another budget: a sender still gets through.
  const double bb[2] = {0, 1}, v[1] = {1};
  EXPECT_EQ(zorv_bbser("still", 1, bb, 1, v), 0);
  EXPECT_TRUE(wait_accepted(c, 1));
}

TEST(HttpLimits, LargeAnswersInTransferHaveABudget) {
  // A 1000 x 1000 field is about 9 MB of JSON with its values.
  ServerProcess srv({"--http-answer-memory", "4000000"});
  auto c = srv.client();
  const double bb[4] = {0, 1, 0, 1};
  std::vector<double> v(1000 * 1000, 0.123456);
  ASSERT_EQ(zorv_bbser2d("big", 1, bb, 1000, 1000, v.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 1));
  auto r = c.Get("/api/objects/big/frames/0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  // What fits still goes, the raw values (sent from the frame) too.
  EXPECT_EQ(get_json(c, "/api/objects/big/frames/0?values=0")["index"], 0);
  auto raw = c.Get("/api/objects/big/frames/0/records/0.f32");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body.size(), 4000000u);
  json s = stats(c);
  EXPECT_EQ(s["http"]["refused"]["answer_memory"], 1);
  EXPECT_EQ(s["http"]["answer_bytes"], 0);
}

// ---- Exports ----------------------------------------------------------------

// Sends a GET for target and leaves the answer unread; the socket stays open.
int unread_request(const ServerProcess &srv, const std::string &target) {
  int fd = connect_to(srv.http_port());
  // A small receive window keeps most of the file on the server's side.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return fd;
}

// Ten 512 x 512 fields: an export of about 10 MB.
void send_big_object(httplib::Client &c) {
  const double bb[4] = {0, 1, 0, 1};
  std::vector<double> v(512 * 512);
  for (int k = 0; k < 10; ++k) {
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<double>(i % 977) * (k + 1);
    ASSERT_EQ(zorv_bbser2d("big", k, bb, 512, 512, v.data()), 0);
  }
  ASSERT_TRUE(wait_accepted(c, 10));
}

// Exports whose clients never read them hold their place and their bytes:
// beyond the cap the next one is refused until a client goes. HEAD says what
// an export would be without making one, even then.
TEST(HttpLimits, UnreadExportsCountAgainstTheCap) {
  ServerProcess srv;
  auto c = srv.client();
  send_big_object(c);
  std::vector<int> held;
  for (int k = 0; k < 2; ++k) held.push_back(unread_request(srv, "/api/objects/big.nc"));
  // Both written, both waiting for their clients.
  ASSERT_TRUE(wait_stats(c, [](const json &s) {
    return s["http"]["exports"]["open"] == 2 && s["http"]["answer_queue"] == 0;
  }));
  EXPECT_GT(stats(c)["http"]["exports"]["bytes"], 5000000);
  auto third = c.Get("/api/objects/big.nc");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(stats(c)["history"]["exports_refused"], 1);
  auto head = c.Head("/api/objects/big.nc");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/x-netcdf");
  EXPECT_EQ(c.Head("/api/objects/nothing.nc")->status, 404);
  EXPECT_EQ(stats(c)["history"]["exports_refused"], 1);
  // The clients go: their places and bytes come back.
  for (int fd : held) close(fd);
  ASSERT_TRUE(wait_stats(c, [](const json &s) {
    return s["http"]["exports"]["open"] == 0 && s["http"]["exports"]["bytes"] == 0;
  }));
  auto again = c.Get("/api/objects/big.nc?from=0&to=1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body.substr(1, 3), "HDF");
}

// An export that would pass --export-disk-bytes is refused before it is
// written out; a smaller one still fits.
TEST(HttpLimits, ExportsHaveADiskBudget) {
  ServerProcess srv({"--export-disk-bytes", "3000000"});
  auto c = srv.client();
  send_big_object(c);
  auto all = c.Get("/api/objects/big.nc");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 503);
  EXPECT_NE(all->body.find("--export-disk-bytes"), std::string::npos) << all->body;
  auto one = c.Get("/api/objects/big.nc?from=3&to=3");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  const json s = stats(c);
  EXPECT_EQ(s["http"]["refused"]["export_disk"], 1);
  EXPECT_EQ(s["http"]["exports"]["bytes"], 0);
}

// A server killed while it writes an export leaves the file in its private
// directory; the next start with the same TMPDIR removes it, and a running
// server's directory is left alone.
TEST(HttpLimits, KillDuringAnExportLeavesNothingAfterTheNextStart) {
  const fs::path tmp =
      fs::temp_directory_path() / ("zorv_exports_" + std::to_string(getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  ServerSetup setup;
  setup.in_child = [tmp] { setenv("TMPDIR", tmp.c_str(), 1); };
  const auto files = [&] {
    std::size_t n = 0;
    for (const auto &d : fs::recursive_directory_iterator(tmp))
      if (d.is_regular_file()) ++n;
    return n;
  };
  const auto dirs = [&] {
    std::vector<fs::path> v;
    for (const auto &d : fs::directory_iterator(tmp)) v.push_back(d.path());
    return v;
  };
  {
    ServerProcess victim(setup);
    auto c = victim.client();
    send_big_object(c);
    // Exports of all ten frames, one after another, until one is caught
    // while its file is being written.
    bool caught = false;
    for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
      const int fd = unread_request(victim, "/api/objects/big.nc");
      const auto deadline = Clock::now() + 5s;
      while (Clock::now() < deadline && !caught) {
        if (files() > 0) {
          victim.kill_now();
          caught = true;
        }
      }
      close(fd);
    }
    if (!caught) GTEST_SKIP() << "no export was caught while written";
  }
  ASSERT_EQ(dirs().size(), 1u);
  EXPECT_GE(files(), 1u);
  ServerProcess other(setup); // a running server: its directory stays
  ServerProcess next(setup);
  const std::vector<fs::path> left = dirs();
  EXPECT_EQ(left.size(), 2u); // one each for the two running servers
  EXPECT_EQ(files(), 0u);
  auto c = next.client();
  const double bb[2] = {0, 1}, v[2] = {1, 2};
  ASSERT_EQ(zorv_bbser("curve", 1, bb, 2, v), 0);
  ASSERT_TRUE(wait_accepted(c, 1));
  auto r = c.Get("/api/objects/curve.nc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(files(), 0u);
  next.stop();
  other.stop();
  EXPECT_TRUE(dirs().empty());
  fs::remove_all(tmp);
}

// The peak resident memory of a process ("VmHWM"), in KiB.
std::size_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST(HttpLimits, LargeAnswersAreRefusedBeforeTheyAreBuilt) {
  // A 2048 x 2048 field: its JSON would be about 50 MB, its .npy 16 MB,
  // each beyond an 8 MiB budget. Four of each asked at once must be refused
  // without the server's memory growing by what they would have taken.
  constexpr int kSide = 2048;
  ServerProcess srv({"--http-answer-memory", "8388608"});
  auto c = srv.client();
  const double bb[4] = {0, 1, 0, 1};
  {
    std::vector<double> v(std::size_t{kSide} * kSide);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / 3.0 + static_cast<double>(i);
    ASSERT_EQ(zorv_bbser2d("big", 1, bb, kSide, kSide, v.data()), 0);
  }
  ASSERT_TRUE(wait_accepted(c, 1));
  const std::size_t before = peak_rss_kib(srv.pid());
  for (const char *target : {"/api/objects/big/frames/0", "/api/objects/big/frames/latest",
                             "/api/objects/big/frames/0/records/0.npy"}) {
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        auto ci = srv.client();
        auto r = ci.Get(target);
        if (r && r->status == 503 && r->get_header_value("Retry-After") == "1") ++refused;
      });
    for (auto &t : clients) t.join();
    EXPECT_EQ(refused, 4) << target;
  }
  const std::size_t after = peak_rss_kib(srv.pid());
  // The kernel updates the peak lazily: read twice it may even come back a
  // page or two lower, which is no growth.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 10)
      << "peak resident memory grew from " << before << " to " << after << " KiB";
  // What fits still goes: the values sent from the frame, the metadata.
  auto raw = c.Get("/api/objects/big/frames/0/records/0.f32");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body.size(), std::size_t{kSide} * kSide * 4);
  EXPECT_EQ(get_json(c, "/api/objects/big/frames/0?values=0")["index"], 0);
  // A charge is given back once the library has let go of the answer, which
  // may be a moment after the client has it all.
  EXPECT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["answer_bytes"] == 0; }));
  json s = stats(c);
  EXPECT_EQ(s["http"]["refused"]["answer_memory"], 12);
  EXPECT_LE(s["http"]["answer_peak"], 8388608);
}

// A fresh folder for a recording, removed with everything in it at the end.
class ScratchDir {
public:
  explicit ScratchDir(const std::string &prefix)
      : dir_(fs::temp_directory_path() / (prefix + std::to_string(getpid()))) {
    fs::create_directories(dir_);
  }
  ~ScratchDir() { fs::remove_all(dir_); }
  std::string file() const { return (dir_ / "run.zrec").string(); }

private:
  fs::path dir_;
};

TEST(HttpLimits, FramesReadBackFromTheRecordingAreCharged) {
  // A 1024 x 1024 field is 4 MiB of values: read back from the recording it
  // needs its entry and the decoded message, beyond a 6 MiB answer budget;
  // the one kept in memory is sent from where it is.
  const ScratchDir rec("zorv_http_readback_");
  const std::string file = rec.file();
  ServerProcess srv({"--record", file, "--max-history-bytes", "6000000",
                     "--http-answer-memory", "6291456"});
  auto c = srv.client();
  const double bb[4] = {0, 1, 0, 1};
  std::vector<double> v(1024 * 1024, 0.5);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(zorv_bbser2d("f", 1, bb, 1024, 1024, v.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 2));
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["frames_kept"] == 1; }));
  auto kept = c.Get("/api/objects/f/frames/1/records/0.f32");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  auto evicted = c.Get("/api/objects/f/frames/0/records/0.f32");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->status, 503);
  // Its metadata alone needs the whole entry read back too.
  auto meta = c.Get("/api/objects/f/frames/0?values=0");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 503);
  EXPECT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["answer_bytes"] == 0; }));
  EXPECT_EQ(stats(c)["http"]["refused"]["answer_memory"], 2);
}

// A frame assembled from pieces and read back from the recording is charged
// its pieces' messages and its whole values before it is built: two pieces
// of 2 MiB make a 4 MiB frame, 12 MiB to read back, beyond a 6 MiB budget,
// although each piece's message alone would fit.
TEST(HttpLimits, AssembledFramesReadBackAreChargedAtTheirFullSize) {
  const ScratchDir rec("zorv_http_readback_pieces_");
  const std::string file = rec.file();
  ServerProcess srv({"--record", file, "--max-history-bytes", "6000000",
                     "--http-answer-memory", "6291456"});
  auto c = srv.client();
  const double bb[4] = {0, 1, 0, 1};
  std::vector<double> half(512 * 1024, 0.25);
  for (int t = 1; t <= 2; ++t)
    for (int i0 : {0, 512})
      ASSERT_EQ(zorv_tile2d("f", t, bb, 1024, 1024, i0, 0, 512, 1024, half.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 4));
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["frames_kept"] == 1; }));
  auto kept = c.Get("/api/objects/f/frames/1/records/0.f32");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body.size(), std::size_t{1024} * 1024 * 4);
  auto evicted = c.Get("/api/objects/f/frames/0/records/0.f32");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->status, 503);
  EXPECT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["answer_bytes"] == 0; }));
  EXPECT_EQ(stats(c)["http"]["refused"]["answer_memory"], 1);
  EXPECT_LE(stats(c)["http"]["answer_peak"], 6291456);
}

TEST(HttpLimits, AStreamLeftBehindIsClosedAndCounted) {
  // Events with names of 1000 control bytes (about 9 KB formatted) under a
  // 64 KiB event budget, while one stream's client reads nothing: the
  // stream is closed once its client reads again, the budget holds, and a
  // new stream hears of new frames.
  ServerProcess srv({"--http-event-memory", "65536"});
  auto c = srv.client();
  int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  int small = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(srv.http_port()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  send_all(slow, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["event_streams"] == 1; }));
  const std::string name(1000, '\x01');
  const double bb[2] = {0, 1}, v[1] = {1};
  constexpr int kFrames = 1500;
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(zorv_bbser(name.c_str(), 1, bb, 1, v), 0);
  ASSERT_TRUE(wait_accepted(c, kFrames));
  EXPECT_LE(stats(c)["http"]["event_peak"], 65536);
  // Read what was sent, then the end of the stream.
  std::string got = read_until(slow, "0\r\n\r\n", 30s);
  EXPECT_NE(got.find("0\r\n\r\n"), std::string::npos) << "the stream was not closed";
  close(slow);
  EXPECT_TRUE(wait_stats(c, [](const json &s) {
    return s["http"]["refused"].value("slow_stream", 0) == 1 &&
           s["http"]["event_streams"] == 0;
  }));
  int fresh = connect_to(srv.http_port());
  send_all(fresh, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["http"]["event_streams"] == 1; }));
  ASSERT_EQ(zorv_bbser("after", 1, bb, 1, v), 0);
  EXPECT_NE(read_until(fresh, "\"after\"", kPromptly).find("\"after\""), std::string::npos);
  close(fresh);
}

// ---- Pictures ---------------------------------------------------------------

TEST(HttpLimits, PicturesOfAnyShapeAndTheRenderQueue) {
  // One picture may wait: with none, a request right behind an answered one
  // could find the drawing thread not yet back for the next.
  ServerProcess srv({"--http-render-queue", "1"});
  auto c = srv.client();
  const double bb[4] = {0, 1, 0, 1};
  std::vector<double> wide(40000, 1.0);
  for (std::size_t i = 0; i < wide.size(); i += 7) wide[i] = std::nan("");
  ASSERT_EQ(zorv_bbser2d("wide", 1, bb, 40000, 1, wide.data()), 0);
  ASSERT_EQ(zorv_bbser2d("tall", 1, bb, 1, 40000, wide.data()), 0);
  std::vector<double> big(2000 * 2000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i % 977);
  ASSERT_EQ(zorv_bbser2d("big", 1, bb, 2000, 2000, big.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 3));
  struct Case {
    const char *target;
    int status;
  } cases[] = {
      {"/api/objects/wide/frames/latest.png", 200},
      {"/api/objects/tall/frames/latest.png?w=64&h=4096", 200},
      {"/api/objects/tall/frames/0.png?w=8192&h=8192", 400},
      {"/api/objects/tall/frames/0.png?w=15", 400},
      {"/api/objects/big/frames/0.png?w=300&h=200", 200},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.Get(k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status == 200) {
      EXPECT_EQ(r->body.substr(1, 3), "PNG");
    }
  }
  // Many large pictures at once: one per core is drawn, one waits, the rest
  // are told to come back, and the server stays up.
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&] {
      Reply r = request(srv, "/api/objects/big/frames/0.png?w=4096&h=4096");
      if (r.status == 200) ++ok;
      if (r.status == 503) {
        ++busy;
        EXPECT_EQ(header_of(r, "Retry-After"), "1");
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_GE(ok.load(), 1);
  EXPECT_GE(busy.load(), 1);
  EXPECT_EQ(ok + busy, 16);
  EXPECT_EQ(stats(c)["http"]["refused"]["render_queue_full"], busy.load());
}

// ---- Access -----------------------------------------------------------------

// A Bearer token is compared whole: a wrong one, one that is the right one
// cut short, and one that is the right one with more after it are all 401,
// and each is counted as a token refusal.
TEST(HttpAccess, WrongBearerTokenIsRefused) {
  ServerProcess srv({}, "127.0.0.2");
  const std::string t = srv.token();
  ASSERT_FALSE(t.empty());
  const std::string cases[] = {
      "wrong",
      t.substr(0, t.size() - 1), // a prefix of the right one
      t + "0",                   // the right one as a prefix
      t.substr(0, t.size() - 1) + (t.back() == 'a' ? "b" : "a"), // last byte differs
      "",
  };
  for (const std::string &bearer : cases) {
    SCOPED_TRACE(bearer);
    Reply r = request(srv, "/api/objects", "Authorization: Bearer " + bearer + "\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(header_of(r, "WWW-Authenticate").find("Bearer"), std::string::npos);
  }
  EXPECT_EQ(request(srv, "/api/objects", "Authorization: Bearer " + t + "\r\n").status,
            200);
  auto c = srv.client();
  EXPECT_EQ(stats(c)["http"]["refused"]["token"], std::size(cases));
}

TEST(HttpAccess, TokenRequiredByBindAddress) {
  struct Case {
    const char *host;
    std::vector<std::string> extra;
    bool token;
  } cases[] = {
      {"127.0.0.1", {}, false},
      {"127.0.0.2", {}, true},
      {"127.0.0.2", {"--no-token"}, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.host) + (k.extra.empty() ? "" : " --no-token"));
    ServerProcess srv(k.extra, k.host);
    EXPECT_EQ(!srv.token().empty(), k.token);
    Reply bare = request(srv, "/api/objects");
    EXPECT_EQ(bare.status, k.token ? 401 : 200);
    if (!k.token) continue;
    EXPECT_GE(srv.token().size(), 32u); // 128 bits as hex
    EXPECT_EQ(request(srv, "/").status, 401);
    EXPECT_EQ(request(srv, "/api/objects?token=wrong" + srv.token()).status, 401);
    EXPECT_EQ(
        request(srv, "/api/objects", "Cookie: zorv_token=" + srv.token() + "x\r\n").status,
        401);
    // The page's address with the token sets the cookie...
    Reply first = request(srv, "/?token=" + srv.token());
    EXPECT_NE(first.status, 401);
    const std::string cookie = header_of(first, "Set-Cookie");
    EXPECT_NE(cookie.find("zorv_token=" + srv.token()), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // ... which then opens the API, as does a bearer token.
    EXPECT_EQ(
        request(srv, "/api/objects", "Cookie: a=b; zorv_token=" + srv.token() + "\r\n")
            .status,
        200);
    EXPECT_EQ(request(srv, "/api/objects", "Authorization: Bearer " + srv.token() + "\r\n")
                  .status,
              200);
    auto c = srv.client();
    EXPECT_GE(stats(c)["http"]["refused"]["token"], 4);
  }
}

// A server without a token answers only requests addressed to this
// machine's loopback by a page of its own: a page on a name made to resolve
// to 127.0.0.1 sends its own name as Host, a page of another site its Origin.
// The page, the API and event streams alike; a token server judges by token.
TEST(HttpAccess, ForeignHostsAndOriginsAreRefusedWithoutAToken) {
  ServerProcess srv;
  ASSERT_TRUE(srv.token().empty());
  const std::string port = std::to_string(srv.http_port());
  const auto raw = [&](const std::string &head) {
    int fd = connect_to(srv.http_port());
    send_all(fd, head + "Connection: close\r\n\r\n");
    Reply r = parse_reply(read_until(fd, "", 30s));
    close(fd);
    return r;
  };
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"GET /api/objects HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", 421},
      {"GET /api/events HTTP/1.1\r\nHost: evil.example\r\n", 421},
      {"GET /api/objects/a/frames/0 HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n", 421},
      {"HEAD /api/stats HTTP/1.1\r\nHost: localhost.evil.example:" + port + "\r\n", 421},
      {"GET /api/objects HTTP/1.0\r\n", 421},
      {"GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 421},
      {"GET /api/objects HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:" + port +
           "\r\n",
       421},
      {"GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nOrigin: http://evil.example\r\n",
       403},
      {"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", 200},
      {"GET /api/objects HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n", 200},
      {"GET /api/objects HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", 200},
      {"GET /api/objects HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nOrigin: http://localhost:" + port + "\r\n",
       200},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.head);
    EXPECT_EQ(raw(k.head).status, k.status);
  }
  auto c = srv.client();
  const json s = stats(c);
  EXPECT_EQ(s["http"]["refused"]["host"],
            std::count_if(std::begin(cases), std::end(cases),
                          [](const Case &k) { return k.status == 421; }));
  EXPECT_EQ(s["http"]["refused"]["origin"], 2);

  // With a token the token decides, whatever the Host.
  ServerProcess tok({}, "127.0.0.2");
  int fd = connect_to(tok.http_port(), tok.http_host());
  send_all(fd, "GET /api/objects HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " +
                   tok.token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(read_until(fd, "", 30s)).status, 200);
  close(fd);
}

TEST(HttpAccess, TokenFromAFile) {
  const fs::path file =
      fs::temp_directory_path() / ("zorv_token_" + std::to_string(getpid()));
  const fs::path err =
      fs::temp_directory_path() / ("zorv_token_err_" + std::to_string(getpid()));
  const std::string token = "a-token-from-a-file-0123456789";
  std::ofstream(file) << token << "\n";
  // Readable by others: served, with a warning that names the file; private:
  // no warning.
  for (const auto perms : {fs::perms(0644), fs::perms(0600)}) {
    fs::permissions(file, perms);
    const bool shared = (perms & fs::perms::others_read) != fs::perms::none;
    SCOPED_TRACE(shared ? "0644" : "0600");
    std::string text;
    {
      ServerProcess srv(
          ServerSetup{{"--token-file", file.string()}, err.string(), {}, "127.0.0.2"});
      EXPECT_EQ(srv.token(), token);
      EXPECT_EQ(
          request(srv, "/api/objects", "Authorization: Bearer " + token + "\r\n").status,
          200);
      std::ifstream in(err);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(text.find("warning: " + file.string() + " can be read by other users") !=
                  std::string::npos,
              shared)
        << text;
  }
  fs::remove(file);
  fs::remove(err);
}

// TLS files that do not give a certificate and its key stop the start with
// the file and the reason; the server never falls back to plain HTTP.
TEST(HttpAccess, UnusableTlsFilesStopTheStart) {
  const fs::path dir =
      fs::temp_directory_path() / ("zorv_badtls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto at = [&](const char *name) { return (dir / name).string(); };
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout ";
  if (std::system((make + at("key.pem") + " -out " + at("cert.pem") + " >/dev/null 2>&1")
                      .c_str()) != 0 ||
      std::system((make + at("other_key.pem") + " -out " + at("other_cert.pem") +
                   " >/dev/null 2>&1")
                      .c_str()) != 0 ||
      std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 "
                   "-pass pass:secret -out " +
                   at("locked_key.pem") + " >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "openssl cannot make a certificate";
  std::ofstream(at("empty.pem")).flush();
  std::ofstream(at("text.pem")) << "not a certificate\n";
  fs::create_directories(at("dir.pem"));
  struct Case {
    std::string cert, key;
    std::string named; // the file the message names
    const char *reason;
  } cases[] = {
      {at("empty.pem"), at("key.pem"), at("empty.pem"), "is empty"},
      {"/dev/null", "/dev/null", "/dev/null", "is empty"},
      {at("dir.pem"), at("dir.pem"), at("dir.pem"), "is a directory"},
      {at("cert.pem"), at("dir.pem"), at("dir.pem"), "is a directory"},
      {at("missing.pem"), at("key.pem"), at("missing.pem"), "No such file"},
      {at("text.pem"), at("key.pem"), at("text.pem"), "holds no PEM certificate"},
      {at("key.pem"), at("cert.pem"), at("key.pem"), "holds no PEM certificate"},
      {at("cert.pem"), at("text.pem"), at("text.pem"), "holds no usable PEM private key"},
      {at("cert.pem"), at("empty.pem"), at("empty.pem"), "is empty"},
      {at("cert.pem"), at("locked_key.pem"), at("locked_key.pem"),
       "holds no usable PEM private key"},
      {at("cert.pem"), at("other_key.pem"), at("other_key.pem"),
       "does not belong to the certificate"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.cert + " " + k.key);
    const RunResult r =
        run_to_exit(std::string(ZORV_SERVER_PATH) +
                    " --listen 127.0.0.1:0 --http 127.0.0.1:0 --tls-cert '" + k.cert +
                    "' --tls-key '" + k.key + "'");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(k.named), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(k.reason), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("http on"), std::string::npos) << r.output;
  }
  // An empty name is no way to turn TLS off either.
  const RunResult blank = run_to_exit(
      std::string(ZORV_SERVER_PATH) +
      " --listen 127.0.0.1:0 --http 127.0.0.1:0 --tls-cert '' --tls-key " + at("key.pem"));
  EXPECT_EQ(blank.status, 2) << blank.output;
  EXPECT_NE(blank.output.find("--tls-cert: needs a file name"), std::string::npos)
      << blank.output;
  fs::remove_all(dir);
}

TEST(HttpAccess, HttpsWithASelfSignedCertificate) {
  const fs::path dir = fs::temp_directory_path() / ("zorv_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  ServerProcess srv({"--tls-cert", cert, "--tls-key", key});
  httplib::SSLClient c("127.0.0.1", srv.http_port());
  c.enable_server_certificate_verification(false);
  c.set_read_timeout(20s);
  auto r = c.Get("/api/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(json::parse(r->body).contains("http"));
  // Plain HTTP on the TLS port gets no answer.
  Reply plain = request(srv, "/api/stats");
  EXPECT_NE(plain.status, 200);
  fs::remove_all(dir);
}

} // namespace
