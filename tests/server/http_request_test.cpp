// The pure pieces of the HTTP API: routing on the undecoded target, query
// parameters, Range, cookies and tokens, the listing page and the work pool.
// No sockets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_request.h"
#include "http_setup.h"
#include "json.h"
#include "work_pool.h"

namespace {

using namespace zorv;

TEST(HttpRequest, Routes) {
  struct Case {
    const char *target;
    Endpoint endpoint;
    const char *name;
    // Empty for "latest" as well as for endpoints without a frame, so the endpoint is needed to
    // tell the two apart.
    std::optional<std::uint64_t> index;
  } cases[] = {
      {"/api/objects", Endpoint::objects, "", {}},
      {"/api/stats", Endpoint::stats, "", {}},
      {"/api/events", Endpoint::events, "", {}},
      {"/api/objects/a%2Fb/runs", Endpoint::runs, "a/b", {}},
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
    // The path is split before its parts are decoded: a%2Fb stays one part and becomes the name
    // a/b. A number too large for 64 bits gives not_found instead of wrapping to some other frame.
    Route r = route_target(c.target);
    EXPECT_EQ(r.endpoint, c.endpoint);
    // For these two endpoints the name and index columns are only fillers and are not compared.
    if (c.endpoint == Endpoint::not_found || c.endpoint == Endpoint::file) continue;
    // As a C string the name in the table ends at its leading zero byte, so the two-byte name is
    // built here with its length given.
    const std::string want = c.endpoint == Endpoint::values ? std::string("\0\xff", 2) : c.name;
    EXPECT_EQ(r.name, want);
    EXPECT_EQ(r.index, c.index);
  }
  EXPECT_EQ(route_target("/api/objects/x/frames/0/records/2.f32").record, 2u);
  EXPECT_EQ(route_target("/a%20b").file, "/a b");
}

TEST(HttpRequest, IntegerParameters) {
  struct Case {
    const char *query;
    // Empty means the parameter is refused, which differs from 7, the default for a parameter that
    // is absent.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"", 7},         {"limit=5", 5},     {"a=1&limit=9", 9}, {"limit=0", {}},
      {"limit=11", {}}, {"limit=", {}},     {"limit=-1", {}},   {"limit=1e3", {}},
      {"limit=%31", 1}, {"limit=%zz", {}},  {"limits=3", 7},    {"limit=3&limit=4", 3},
      {"limit=99999999999999999999", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    // The allowed range is 1 to 10 and both ends are strict: 0 and 11 are refused, not moved to
    // the nearest limit. Of a repeated parameter the first counts, and "limits" is not taken for
    // "limit".
    EXPECT_EQ(int_param(c.query, "limit", 7, 1, 10), c.want);
  }
  EXPECT_EQ(query_value("values=0&token=a%2Bb", "token"), "a+b");
  EXPECT_EQ(query_value("values=0", "token"), std::nullopt);
}

TEST(HttpRequest, Ranges) {
  using K = ByteRange::Kind;
  struct Case {
    const char *header;
    // A header that is malformed, in another unit or lists several ranges gives whole, as if none
    // were sent. One that is well formed but selects no byte gives unsatisfiable.
    K kind;
    // Both ends are inclusive, and they are compared for partial only.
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
    // With 100 bytes the last is 99: "-10" gives 90..99, "90-1000" is clipped to 99, and "-1000"
    // starts at 0 rather than below it.
    ByteRange r = parse_range(c.header, 100);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
  // An empty body has no byte 0, so even the widest open range cannot be met.
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, K::unsatisfiable);
}

TEST(HttpRequest, CookiesAndTokens) {
  EXPECT_EQ(cookie_value("a=1; zorv_token=abc; b=2", "zorv_token"), "abc");
  EXPECT_EQ(cookie_value("zorv_token=\"abc\"", "zorv_token"), "abc");
  // The cookie's name must match whole; finding it at the end of a longer name is not enough.
  EXPECT_EQ(cookie_value("xzorv_token=abc", "zorv_token"), std::nullopt);
  EXPECT_EQ(cookie_value("zorv_token", "zorv_token"), std::nullopt);
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_FALSE(tokens_equal("", "a"));
  EXPECT_TRUE(tokens_equal("", ""));
  const std::string t = random_token(16);
  // The text is twice as long as the number asked for.
  EXPECT_EQ(t.size(), 32u);
  EXPECT_NE(t, random_token(16));
  for (const char *h : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(is_trusted_loopback(h)) << h;
  // The first of these lies in the loopback block too, yet is refused, and so are the wildcard
  // addresses, which stand for every interface.
  for (const char *h : {"127.0.0.2", "0.0.0.0", "10.0.0.1", "", "::"}) EXPECT_FALSE(is_trusted_loopback(h)) << h;
}

TEST(HttpSetup, DescriptorBudget) {
  // HTTP gets what the protocol cap and the reserve leave, two per connection.
  EXPECT_EQ(http_connection_cap(20000, 1024, 2048), 2048u);
  // 4096 - 64 - 1024 leaves 3008 descriptors, so 1504 connections. The line above would allow 9456
  // and is held to the cap of 2048.
  EXPECT_EQ(http_connection_cap(4096, 1024, 2048), (4096u - 64 - 1024) / 2);
  // The protocol cap alone uses up the limit; the result must be 0, not an unsigned subtraction
  // wrapped to a huge number.
  EXPECT_EQ(http_connection_cap(1024, 1024, 2048), 0u);
  // 1100 - 64 - 1024 leaves 12, enough for 6 connections, but so small a remainder also counts as
  // none.
  EXPECT_EQ(http_connection_cap(1100, 1024, 2048), 0u);
}

TEST(HttpJson, ListingPage) {
  std::vector<FrameRef> frames;
  auto msg = std::make_shared<Message>();
  // The indices run from 5 to 14, so that a frame's index and its position in the list differ.
  for (std::uint64_t i = 5; i < 15; ++i) frames.push_back(FrameRef{i, 0, 1.0, msg});
  struct Case {
    std::uint64_t from;
    std::size_t limit;
    std::size_t count;
    std::uint64_t first;
  } cases[] = {{0, 1000, 10, 5}, {7, 2, 2, 7}, {14, 5, 1, 14}, {15, 5, 0, 0}, {0, 1, 1, 5}};
  for (const Case &c : cases) {
    // from is a frame index, not a position: 7 starts at frame 7, the third in the list, and 0
    // starts at 5, the first one held. Past the end the page is empty, but total still says 10.
    auto j = nlohmann::json::parse(frames_page_json(frames, c.from, c.limit));
    EXPECT_EQ(j["total"], 10);
    EXPECT_EQ(j["from"], c.from);
    EXPECT_EQ(j["limit"], c.limit);
    ASSERT_EQ(j["frames"].size(), c.count);
    if (c.count) {
      EXPECT_EQ(j["frames"][0]["index"], c.first);
    }
  }
}

TEST(WorkPool, BoundedQueueRefusesBeyondIt) {
  // One worker and two waiting places. The pool is declared before the things its tasks use and so
  // is destroyed after them, which is why stop() must come before the end of the test.
  WorkPool pool(1, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  // Set once the worker has taken the blocker off the queue. Without waiting for it the blocker
  // might still fill one of the two places, and the second waiting task would be refused.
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
    // Changing release under the lock keeps the change from falling between the blocker's check
    // and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.stop();
  // The blocker and the two tasks that waited: stop() lets accepted work finish before it returns,
  // and the refused task never ran.
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(pool.submit([] {}));
}

} // namespace
