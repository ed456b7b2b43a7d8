// The pure pieces of the HTTP API: routing on the undecoded target, query
// parameters, Range, cookies and tokens, the listing page and the work pool.
// No sockets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/budget.h"
#include "http/http_request.h"
#include "http/http_setup.h"
#include "http/json.h"
#include "options.h"
#include "http/work_pool.h"

namespace {

using namespace zorv;

TEST(HttpRequest, Routes) {
  struct Case {
    const char *target;
    Endpoint endpoint;
    const char *name;
    std::optional<std::uint64_t> index;
  } cases[] = {
      {"/api/objects", Endpoint::objects, "", {}},
      {"/api/stats", Endpoint::stats, "", {}},
      {"/api/events", Endpoint::events, "", {}},
      {"/api/objects/a%2Fb/runs", Endpoint::runs, "a/b", {}},
      {"/api/objects/a%2Fb/probe", Endpoint::probe, "a/b", {}},
      {"/api/objects/a%2Fb/frames", Endpoint::frames, "a/b", {}},
      {"/api/objects/x/frames/latest", Endpoint::frame, "x", {}},
      {"/api/objects/x/frames/12", Endpoint::frame, "x", 12},
      {"/api/objects/x/frames/3.png", Endpoint::picture, "x", 3},
      {"/api/objects/x/frames/latest.png", Endpoint::picture, "x", {}},
      {"/api/objects/%00%FF/frames/0/records/2.f32", Endpoint::values, "\0\xff", 0},
      {"/api/objects/x/frames/-1", Endpoint::not_found, "", {}},
      {"/api/objects/x/frames/99999999999999999999", Endpoint::not_found, "", {}},
      {"/api/objects/x/frames/0/records/a.f32", Endpoint::not_found, "", {}},
      {"/api/objects/x/frames/0/extra", Endpoint::not_found, "", {}},
      {"/api/objects/x%zz/frames", Endpoint::not_found, "", {}},
      {"/api/nothing", Endpoint::not_found, "", {}},
      {"/api", Endpoint::not_found, "", {}},
      {"/app.js", Endpoint::file, "", {}},
      {"/%zz", Endpoint::not_found, "", {}},
      {"api/objects", Endpoint::not_found, "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Route r = route_target(c.target);
    EXPECT_EQ(r.endpoint, c.endpoint);
    if (c.endpoint == Endpoint::not_found || c.endpoint == Endpoint::file) continue;
    const std::string want =
        c.endpoint == Endpoint::values ? std::string("\0\xff", 2) : c.name;
    EXPECT_EQ(r.name, want);
    EXPECT_EQ(r.index, c.index);
  }
  EXPECT_EQ(route_target("/api/objects/x/frames/0/records/2.f32").record, 2u);
  EXPECT_EQ(route_target("/a%20b").file, "/a b");
}

TEST(HttpRequest, IntegerParameters) {
  struct Case {
    const char *query;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"", 7},
      {"limit=5", 5},
      {"a=1&limit=9", 9},
      {"limit=0", {}},
      {"limit=11", {}},
      {"limit=", {}},
      {"limit=-1", {}},
      {"limit=1e3", {}},
      {"limit=%31", 1},
      {"limit=%zz", {}},
      {"limits=3", 7},
      {"limit=3&limit=4", 3},
      {"limit=99999999999999999999", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(int_param(c.query, "limit", 7, 1, 10), c.want);
  }
  EXPECT_EQ(query_value("values=0&token=a%2Bb", "token"), "a+b");
  EXPECT_EQ(query_value("values=0", "token"), std::nullopt);
}

TEST(HttpRequest, Ranges) {
  using K = ByteRange::Kind;
  struct Case {
    const char *header;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-9", K::partial, 0, 9},
      {"bytes=5-", K::partial, 5, 99},
      {"bytes=-10", K::partial, 90, 99},
      {"bytes=-1000", K::partial, 0, 99},
      {"bytes=90-1000", K::partial, 90, 99},
      {" bytes = 1-2 ", K::whole, 0, 0}, // "bytes =" is not the unit
      {"bytes=0-0,1-1", K::whole, 0, 0},
      {"bytes=0-,0-,0-,0-", K::whole, 0, 0},
      {"bytes=100-", K::unsatisfiable, 0, 0},
      {"bytes=-0", K::unsatisfiable, 0, 0},
      {"bytes=9-3", K::whole, 0, 0},
      {"bytes=a-b", K::whole, 0, 0},
      {"bytes=", K::whole, 0, 0},
      {"lines=0-1", K::whole, 0, 0},
      {"bytes=99999999999999999999-", K::whole, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r = parse_range(c.header, 100);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, K::unsatisfiable);
}

// The last byte of a body of n bytes is n - 1: a range that starts at n is
// past the end (416), and one that ends at n or beyond is cut to n - 1, never
// a 206 that claims a byte the body does not have.
TEST(HttpRequest, RangeEndingAtTheBodySize) {
  using K = ByteRange::Kind;
  for (std::uint64_t size : {1u, 2u, 100u, 4096u}) {
    SCOPED_TRACE(size);
    const std::string n = std::to_string(size);
    ByteRange to_n = parse_range("bytes=0-" + n, size);
    EXPECT_EQ(to_n.kind, K::partial);
    EXPECT_EQ(to_n.first, 0u);
    EXPECT_EQ(to_n.last, size - 1);
    ByteRange last = parse_range("bytes=" + std::to_string(size - 1) + "-" + n, size);
    EXPECT_EQ(last.kind, K::partial);
    EXPECT_EQ(last.first, size - 1);
    EXPECT_EQ(last.last, size - 1);
    EXPECT_EQ(parse_range("bytes=" + n + "-" + n, size).kind, K::unsatisfiable);
    EXPECT_EQ(parse_range("bytes=" + n + "-", size).kind, K::unsatisfiable);
  }
}

TEST(HttpRequest, AcceptEncodingGzip) {
  struct Case {
    const char *header;
    bool gzip;
  } cases[] = {
      {"gzip", true},         {"gzip, deflate, br", true},
      {"br, GZip", true},     {"gzip;q=0.5", true},
      {"gzip ; q=1", true},   {"*", true},
      {"gzip;q=0", false},    {"gzip;q=0.000", false},
      {"gzip;q=0, *", false}, {"*;q=0", false},
      {"deflate, br", false}, {"", false},
      {"xgzip", false},       {"gzipx", false},
      {",,,", false},         {"gzip;Q=0", false},
  };
  for (const Case &c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

TEST(HttpRequest, CookiesAndTokens) {
  EXPECT_EQ(cookie_value("a=1; zorv_token=abc; b=2", "zorv_token"), "abc");
  EXPECT_EQ(cookie_value("zorv_token=\"abc\"", "zorv_token"), "abc");
  EXPECT_EQ(cookie_value("xzorv_token=abc", "zorv_token"), std::nullopt);
  EXPECT_EQ(cookie_value("zorv_token", "zorv_token"), std::nullopt);
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_FALSE(tokens_equal("", "a"));
  EXPECT_TRUE(tokens_equal("", ""));
  const std::string t = random_token(16);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_NE(t, random_token(16));
  for (const char *h : {"127.0.0.1", "::1", "localhost"})
    EXPECT_TRUE(is_trusted_loopback(h)) << h;
  for (const char *h : {"127.0.0.2", "0.0.0.0", "10.0.0.1", "", "::"})
    EXPECT_FALSE(is_trusted_loopback(h)) << h;
}

// The Host values a server without a token answers: this machine's loopback
// by name or address, any port. A rebinding page's name, anything that only
// starts like a loopback name, and a malformed port are refused.
TEST(HttpRequest, LoopbackHostHeaders) {
  for (const char *h : {"127.0.0.1", "127.0.0.1:7654", "localhost", "LocalHost:80",
                        "127.9.8.7:1", "[::1]", "[::1]:7654"})
    EXPECT_TRUE(loopback_host_header(h)) << h;
  for (const char *h : {"",
                        "evil.example",
                        "evil.example:7654",
                        "127.0.0.1.evil.example",
                        "localhost.evil.example",
                        "localhost.",
                        "128.0.0.1",
                        "0.0.0.0:7654",
                        "2130706433",
                        "127.1",
                        "0x7f.0.0.1",
                        "127.0.0.1:",
                        "127.0.0.1:x",
                        "127.0.0.1:123456",
                        "localhost:80:80",
                        "[::1",
                        "[::1]x",
                        "[::2]:80",
                        "127.0.0.1 ",
                        " 127.0.0.1",
                        "user@127.0.0.1"})
    EXPECT_FALSE(loopback_host_header(h)) << '"' << h << '"';
  for (const char *h : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "localhost"})
    EXPECT_TRUE(is_loopback_address(h)) << h;
  for (const char *h : {"0.0.0.0", "10.0.0.1", "", "::", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_address(h)) << h;
}

TEST(HttpRequest, SameOrigin) {
  EXPECT_TRUE(same_origin("http://127.0.0.1:7654", "127.0.0.1:7654"));
  EXPECT_TRUE(same_origin("https://LOCALHOST:7654", "localhost:7654"));
  EXPECT_FALSE(same_origin("http://evil.example:7654", "127.0.0.1:7654"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:7655", "127.0.0.1:7654"));
  EXPECT_FALSE(same_origin("http://localhost:7654", "127.0.0.1:7654"));
  EXPECT_FALSE(same_origin("null", "127.0.0.1:7654"));
  EXPECT_FALSE(same_origin("ftp://127.0.0.1:7654", "127.0.0.1:7654"));
  EXPECT_FALSE(same_origin("http://", ""));
}

TEST(HttpSetup, DescriptorBudget) {
  // HTTP gets what the protocol cap and the reserve leave, two per connection.
  EXPECT_EQ(http_connection_cap(20000, 1024, 2048), 2048u);
  EXPECT_EQ(http_connection_cap(4096, 1024, 2048), (4096u - 64 - 1024) / 2);
  EXPECT_EQ(http_connection_cap(1024, 1024, 2048), 0u);
  EXPECT_EQ(http_connection_cap(1100, 1024, 2048), 0u);
}

// Default protocol caps are lowered to fit a small descriptor limit; caps
// given on the command line are kept, and refused when nothing is left.
TEST(HttpSetup, ConnectionPlanFitsTheDescriptorLimit) {
  struct Case {
    std::size_t fds, protocol;
    bool given;
    std::size_t want_protocol, want_http;
    bool lowered;
  } cases[] = {
      {1 << 20, 1024, false, 1024, 2048, false}, // room for both defaults
      {4096, 1024, false, 1024, 1504, false},    // HTTP trimmed, still the larger
      {2048, 1024, false, 661, 661, true},
      {1024, 1024, false, 320, 320, true},
      {256, 1024, false, 64, 64, true},
      {1024, 1024, true, 1024, 0, false}, // asked for: refused
      {1024, 500, true, 500, 230, false},
      {80, 1024, false, 5, 0, true}, // too few for any HTTP at all
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.fds);
    const ConnectionPlan p = plan_connections(k.fds, k.protocol, k.given, 2048);
    EXPECT_EQ(p.protocol, k.want_protocol);
    EXPECT_EQ(p.http, k.want_http);
    EXPECT_EQ(p.protocol_lowered, k.lowered);
  }
}

// A listed frame in memory carries its records' metadata; one only on disk
// says so and has none, and a run older than the runs kept is null.
TEST(HttpJson, ListingPage) {
  auto msg = std::make_shared<Message>();
  msg->name.push_back('o'); // (assigning a literal trips a false -Wrestrict in GCC 12)
  Record r;
  r.kind = RecordKind::field;
  r.time = 2.5f;
  r.nx = r.ny = 2;
  r.values.assign(4, 1.0f);
  msg->records.push_back(r);
  FramePage page;
  page.total = 40;
  page.frames.push_back({7, std::nullopt, 1.5f, 1000.25, nullptr});
  page.frames.push_back({8, 3, 2.5f, 1001.5, msg});
  const auto j = nlohmann::json::parse(frames_page_json(page, 7, 2));
  EXPECT_EQ(j["total"], 40);
  EXPECT_EQ(j["from"], 7);
  EXPECT_EQ(j["limit"], 2);
  ASSERT_EQ(j["frames"].size(), 2u);
  const auto &disk = j["frames"][0];
  EXPECT_EQ(disk["index"], 7);
  EXPECT_TRUE(disk["run"].is_null());
  EXPECT_EQ(disk["time"], 1.5);
  EXPECT_EQ(disk["received"], 1000.25);
  EXPECT_EQ(disk["in_memory"], false);
  EXPECT_FALSE(disk.contains("records"));
  const auto &mem = j["frames"][1];
  EXPECT_EQ(mem["run"], 3);
  EXPECT_EQ(mem["in_memory"], true);
  ASSERT_EQ(mem["records"].size(), 1u);
  EXPECT_EQ(mem["records"][0]["nx"], 2);
  EXPECT_FALSE(mem["records"][0].contains("values"));
}

// Memory limits from the command line: a size within the option's range,
// else a usage error (2) before anything starts.
TEST(CommandLine, MemoryLimits) {
  using Member = std::size_t ServerOptions::*;
  const Member index = &ServerOptions::max_index_bytes;
  const Member prepared = &ServerOptions::http_prepared_memory;
  struct Case {
    const char *option;
    Member member;
    const char *text;
    int status;
    std::size_t want;
  } cases[] = {
      {"--max-index-bytes", index, nullptr, -1, std::size_t{256} << 20},
      {"--max-index-bytes", index, "1048576", -1, 1048576},
      {"--max-index-bytes", index, "65535", 2, 0},
      {"--max-index-bytes", index, "0", 2, 0},
      {"--max-index-bytes", index, "-1", 2, 0},
      {"--max-index-bytes", index, "1e9", 2, 0},
      {"--max-index-bytes", index, "99999999999999999999999", 2, 0},
      {"--max-index-bytes", index, "lots", 2, 0},
      {"--http-prepared-memory", prepared, nullptr, -1, std::size_t{64} << 20},
      {"--http-prepared-memory", prepared, "0", -1, 0},
      {"--http-prepared-memory", prepared, "-1", 2, 0},
      {"--http-prepared-memory", prepared, "2199023255553", 2, 0}, // 2 TiB + 1
      {"--http-prepared-memory", prepared, "99999999999999999999999", 2, 0},
      {"--http-prepared-memory", prepared, "", 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + (c.text ? c.text : "(default)"));
    std::vector<std::string> args = {"zorv_server"};
    if (c.text) args.insert(args.end(), {c.option, c.text});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    ServerOptions o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &o), c.status);
    testing::internal::GetCapturedStderr();
    if (c.status == -1) {
      EXPECT_EQ(o.*c.member, c.want);
    }
  }
}

TEST(WorkPool, BoundedQueueRefusesBeyondIt) {
  WorkPool pool(1, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  auto blocker = [&] {
    started = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    ++done;
  };
  ASSERT_TRUE(pool.submit(blocker));
  while (!started) std::this_thread::yield();
  // The worker is busy: two may wait, the third is refused.
  EXPECT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_FALSE(pool.submit([&] { ++done; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.stop();
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkPool, ShareRunsEveryPartOnceWithIdleWorkersOnly) {
  WorkPool pool(3, 1);
  // All idle: every part runs once, some of them on the workers.
  std::vector<std::atomic<int>> runs(40);
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.share(runs.size(), [&](std::size_t k) {
    ++runs[k];
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  for (auto &r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_GE(threads.size(), 1u);

  // Every worker busy: the caller runs every part itself, and the queue's
  // bound is what it was (one job may wait, the next is refused).
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  auto blocker = [&] {
    ++started;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(blocker));
  while (started.load() < 3) std::this_thread::yield();
  std::set<std::thread::id> busy_threads;
  std::mutex busy_mu;
  pool.share(8, [&](std::size_t) {
    std::lock_guard<std::mutex> lock(busy_mu);
    busy_threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(busy_threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(pool.pending(), 3u);
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_FALSE(pool.submit([] {}));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.stop();
  // A stopped pool still runs the parts, on the caller.
  int after = 0;
  pool.share(5, [&](std::size_t) { ++after; });
  EXPECT_EQ(after, 5);
}

// A charge is taken whole or not at all, follows its answer when moved, and
// gives back what it holds when brought down or destroyed.
TEST(MemoryBudget, ChargesAreTakenBeforeAndGivenBackAfter) {
  MemoryBudget b(100);
  {
    Charge a(b, 60);
    EXPECT_TRUE(a.ok());
    Charge refused(b, 41);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(b.bytes(), 60u);
    EXPECT_EQ(b.refused(), 1u);
    EXPECT_FALSE(a.add(b, 41));
    EXPECT_TRUE(a.add(b, 40));
    EXPECT_EQ(b.bytes(), 100u);
    a.shrink_to(30);
    EXPECT_EQ(b.bytes(), 30u);
    Charge moved = std::move(a);
    EXPECT_EQ(b.bytes(), 30u);
    EXPECT_EQ(moved.bytes(), 30u);
    EXPECT_FALSE(Charge(b, ~std::size_t{0}).ok()); // no overflow past the cap
  }
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_EQ(b.peak(), 100u);
}

} // namespace
