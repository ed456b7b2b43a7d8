// The protocol listener in process, on loopback: who may connect (the allow
// list and its parser), the connection caps, the pending budget, and the
// hand-over to a recorder that writes slowly or not at all. Hogs and
// stalled senders are raw sockets bound to their own loopback addresses
// (127.0.0.2, 127.0.0.3), so that each is a host of its own; the real sender
// is the zorv_api library from 127.0.0.1.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/allow.h"
#include "encode_bytes.h"
#include "ingest/listener.h"
#include "recording/recorder.h"
#include "zorv_api.h"

namespace zorv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- The allow list --------------------------------------------------------

TEST(Allow, ParsesNetworksStrictly) {
  struct Case {
    const char *text;
    bool ok;
    const char *network; // when ok
    int prefix;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0", 8},
      {"0.0.0.0/0", true, "0.0.0.0", 0},
      {"192.168.1.7/32", true, "192.168.1.7", 32},
      {"192.168.1.7", true, "192.168.1.7", 32},
      {"172.16.0.0/12", true, "172.16.0.0", 12},
      {"255.255.255.255/32", true, "255.255.255.255", 32},
      {"10.1.2.3/8", false, "", 0}, // bits past the prefix
      {"10.0.0.0/33", false, "", 0},
      {"10.0.0.0/", false, "", 0},
      {"10.0.0.0/08", false, "", 0},
      {"10.0.0.0/-1", false, "", 0},
      {"10.0.0.0/8/8", false, "", 0},
      {"10.0.0/8", false, "", 0}, // three parts
      {"10.0.0.0.0/8", false, "", 0},
      {"256.0.0.0/8", false, "", 0},
      {"010.0.0.0/8", false, "", 0}, // octal to inet_aton
      {"1.2.3.04", false, "", 0},
      {"10.0.0.0 /8", false, "", 0},
      {" 10.0.0.0/8", false, "", 0},
      {"+1.2.3.4", false, "", 0},
      {"1..2.3", false, "", 0},
      {"1.2.3.4.", false, "", 0},
      {"::1/128", false, "", 0},
      {"localhost", false, "", 0},
      {"", false, "", 0},
      {"1.2.3.4/1x", false, "", 0},
      {"1234.0.0.0/8", false, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Cidr got;
    std::string error;
    ASSERT_EQ(parse_cidr(c.text, &got, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(got, (Cidr{*parse_ipv4(c.network), c.prefix}));
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
  std::string error;
  Cidr c;
  parse_cidr("10.1.2.3/16", &c, &error);
  EXPECT_NE(error.find("10.1.0.0/16"), std::string::npos) << error;
}

TEST(Allow, ListsAndMatching) {
  std::vector<Cidr> list;
  std::string error;
  ASSERT_TRUE(parse_cidr_list("10.0.0.0/8,192.168.1.0/24", &list, &error));
  ASSERT_EQ(list.size(), 2u);
  for (const char *bad : {"", ",", "10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/8,,1.2.3.4",
                          "10.0.0.0/8, 1.2.3.4"}) {
    std::vector<Cidr> untouched = list;
    EXPECT_FALSE(parse_cidr_list(bad, &untouched, &error)) << bad;
    EXPECT_EQ(untouched.size(), 2u);
  }
  const struct {
    const char *addr;
    bool in;
  } matches[] = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},
      {"9.255.255.255", false}, {"192.168.1.200", true},  {"192.168.2.1", false},
  };
  for (const auto &m : matches)
    EXPECT_EQ(allowed(list, *parse_ipv4(m.addr)), m.in) << m.addr;
  EXPECT_TRUE(allowed({Cidr{0, 0}}, *parse_ipv4("203.0.113.9")));
  EXPECT_FALSE(allowed({}, *parse_ipv4("127.0.0.1")));
}

// Loopback needs no allow list; any other address needs one, and the
// refusal names the option to add.
TEST(Allow, NonLoopbackListenNeedsAnAllowList) {
  const std::vector<Cidr> none, lab = {Cidr{*parse_ipv4("10.0.0.0"), 8}};
  for (const char *a : {"127.0.0.1", "127.0.0.2", "127.255.255.254"})
    EXPECT_FALSE(listen_access_error(*parse_ipv4(a), none)) << a;
  for (const char *a : {"0.0.0.0", "10.1.2.3", "192.168.1.5", "128.0.0.1"}) {
    const auto refusal = listen_access_error(*parse_ipv4(a), none);
    ASSERT_TRUE(refusal) << a;
    EXPECT_NE(refusal->find("--allow"), std::string::npos);
    EXPECT_NE(refusal->find("0.0.0.0/0"), std::string::npos);
    EXPECT_FALSE(listen_access_error(*parse_ipv4(a), lab)) << a;
  }
  // The listener applies the rule before it binds anything.
  ListenerOptions o;
  o.host = "0.0.0.0";
  o.port = 0;
  Listener l(o, [](Message &&, std::string &&, double) { return true; });
  std::string error;
  EXPECT_FALSE(l.bind(&error));
  EXPECT_NE(error.find("--allow"), std::string::npos) << error;
}

// ---- A listener on a thread, and senders -------------------------------------

class Running {
public:
  explicit Running(ListenerOptions o, std::function<bool(Message &)> keep = {})
      : keep_(std::move(keep)) {
    o.host = "127.0.0.1";
    o.port = 0;
    listener_ = std::make_unique<Listener>(o, [this](Message &&m, std::string &&, double) {
      if (keep_ && !keep_(m)) return false;
      std::lock_guard<std::mutex> lock(mu_);
      names_.push_back(m.name);
      return true;
    });
    std::string error;
    if (!listener_->bind(&error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { listener_->run(); });
    setenv("DAXOHOST", "127.0.0.1", 1);
    setenv("DAXOPORT", std::to_string(port()).c_str(), 1);
  }
  ~Running() {
    listener_->stop();
    thread_.join();
  }
  int port() const { return listener_->port(); }
  ListenerStats stats() const { return listener_->stats(); }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }
  // Polls until pred holds, for a deadline generous enough for a loaded
  // machine.
  bool wait(const std::function<bool(const ListenerStats &)> &pred,
            std::chrono::seconds limit = 30s) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (pred(stats())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred(stats());
  }

private:
  std::function<bool(Message &)> keep_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// A connection from the loopback address `from` (its own host).
int connect_from(const char *from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char *p, std::size_t n) {
  while (n != 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// True when the server has closed the connection (reads EOF or a reset).
bool closed_by_peer(int fd, std::chrono::seconds limit = 30s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  return read(fd, &b, 1) <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

int send_small(const char *name) {
  const double bb[2] = {0, 1}, v[3] = {1, 2, 3};
  return zorv_bbser(name, 1, bb, 3, v);
}

std::string encoded_field(const char *name, int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.25);
  const double box[4] = {0, 1, 0, 1};
  return encode_bytes([&](Encoder &e) { encode_bbser2d(e, name, 0, box, n, n, v.data()); });
}

std::uint64_t refused(const ListenerStats &s, const char *reason) {
  auto it = s.refused.find(reason);
  return it == s.refused.end() ? 0 : it->second;
}

// ---- Who may connect, and how many -------------------------------------------

TEST(Listener, AllowListRefusesOtherSenders) {
  ListenerOptions o;
  o.allow = {Cidr{*parse_ipv4("127.0.0.1"), 32}};
  Running l(o);
  int outsider = connect_from("127.0.0.2", l.port());
  ASSERT_GE(outsider, 0);
  EXPECT_TRUE(closed_by_peer(outsider));
  close(outsider);
  ASSERT_EQ(send_small("inside"), 0);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 1; }));
  const ListenerStats s = l.stats();
  EXPECT_EQ(refused(s, "not_allowed"), 1u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(l.names(), std::vector<std::string>{"inside"});
}

// At the cap nothing is accepted to be closed: the new connection waits in
// the backlog and its message arrives once a slot frees.
TEST(Listener, AtTheCapNewConnectionsWaitTheirTurn) {
  ListenerOptions o;
  o.max_connections = 4;
  Running l(o);
  std::vector<int> hogs;
  for (const char *from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"})
    hogs.push_back(connect_from(from, l.port()));
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.open == 4; }));
  // A small message fits in the socket buffers: the sender is done at once.
  ASSERT_EQ(send_small("waited"), 0);
  std::this_thread::sleep_for(300ms); // the turn it would take to accept it
  ListenerStats s = l.stats();
  EXPECT_EQ(s.accepted, 0u);
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.rejected, 0u);
  EXPECT_GE(s.cap_pauses, 1u);
  close(hogs.back());
  hogs.pop_back();
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 1; }));
  EXPECT_EQ(l.names(), std::vector<std::string>{"waited"});
  for (int fd : hogs) close(fd);
}

// One address holds at most its share; the rest of its connections are
// closed at once, and another host's sender still gets its frame through.
TEST(Listener, AHogCannotTakeEverySlot) {
  ListenerOptions o;
  o.max_connections = 16;
  o.max_connections_per_host = 4;
  Running l(o);
  std::vector<int> hog;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_from("127.0.0.2", l.port());
    ASSERT_GE(fd, 0);
    const char byte = 0;
    send(fd, &byte, 1, MSG_NOSIGNAL); // one byte each, as a hog would
    hog.push_back(fd);
  }
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.total == 40 && s.open == 4; }));
  ASSERT_EQ(send_small("real"), 0);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 1; }));
  const ListenerStats s = l.stats();
  EXPECT_EQ(refused(s, "host_limit"), 36u);
  EXPECT_EQ(s.rejected, 36u);
  EXPECT_EQ(l.names(), std::vector<std::string>{"real"});
  // The hog's slots free as it closes; its host may then use them again.
  for (int fd : hog) close(fd);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.open == 0; }));
  int again = connect_from("127.0.0.2", l.port());
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.open == 1; }));
  close(again);
}

TEST(Listener, AMessageTheSinkCannotKeepIsNotAccepted) {
  Running l({}, [](Message &m) { return m.name != "lost"; });
  ASSERT_EQ(send_small("lost"), 0);
  ASSERT_EQ(send_small("kept"), 0);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 1; }));
  ASSERT_TRUE(
      l.wait([](const ListenerStats &s) { return refused(s, "record_failed") == 1; }));
  const ListenerStats s = l.stats();
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_EQ(l.names(), std::vector<std::string>{"kept"});
}

// ---- The pending budget ------------------------------------------------------

// Eight senders each stop half-way through a 4 MiB field under an 8 MiB
// budget: they cannot hold more than the budget, a small sender still gets
// through, and the stall is broken by refusing the silent ones.
TEST(PendingBudget, StalledLargeSendersDoNotStopASmallOne) {
  constexpr std::size_t kBudget = 8u << 20;
  ListenerOptions o;
  o.max_pending_bytes = kBudget;
  o.idle_timeout_s = 0; // only the budget may end the stalled ones
  Running l(o);
  const std::string big = encoded_field("big", 1024);
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_from("127.0.0.2", l.port());
    ASSERT_GE(fd, 0);
    // Half of it: the socket buffers take what the server does not read.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t off = 0;
    while (off < big.size() / 2) {
      ssize_t w = send(fd, big.data() + off, big.size() / 2 - off, MSG_NOSIGNAL);
      if (w <= 0) break; // the server stopped reading this one
      off += static_cast<std::size_t>(w);
    }
    stalled.push_back(fd);
  }
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.paused > 0; }));
  ASSERT_EQ(send_small("small"), 0);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 1; }));
  EXPECT_EQ(l.names(), std::vector<std::string>{"small"});
  // Nobody progresses: the silent senders are refused one by one.
  ASSERT_TRUE(
      l.wait([](const ListenerStats &s) { return refused(s, "pending_limit") >= 2; }));
  ListenerStats s = l.stats();
  EXPECT_LE(s.pending_peak, kBudget);
  EXPECT_LE(s.pending_bytes, kBudget);
  for (int fd : stalled) close(fd);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.open == 0; }));
  EXPECT_EQ(l.stats().pending_bytes, 0u);
  EXPECT_EQ(l.stats().paused, 0u);
  ASSERT_EQ(send_small("after"), 0);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 2; }));
}

// Large senders that keep sending share the budget: those that do not fit
// wait, and every message either arrives whole or is refused as a whole.
TEST(PendingBudget, LargeSendersShareTheBudget) {
  constexpr std::size_t kBudget = 10u << 20; // two at once
  ListenerOptions o;
  o.max_pending_bytes = kBudget;
  Running l(o);
  const std::string big = encoded_field("shared", 700); // 1.9 MiB, charged 3.9
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i)
    senders.emplace_back([&] {
      int fd = connect_from("127.0.0.1", l.port());
      if (fd < 0) return;
      send_all(fd, big.data(), big.size());
      close(fd);
    });
  for (auto &t : senders) t.join();
  ASSERT_TRUE(l.wait([](const ListenerStats &s) {
    return s.accepted + refused(s, "pending_limit") == 6 && s.open == 0;
  }));
  const ListenerStats s = l.stats();
  EXPECT_GE(s.accepted, 2u); // at least the two that fit at once
  EXPECT_LE(s.pending_peak, kBudget);
}

TEST(PendingBudget, AMessageThatAloneCannotFitIsRefused) {
  ListenerOptions o;
  o.max_pending_bytes = 4u << 20;
  Running l(o);
  const std::string big = encoded_field("too_big", 1024); // 4 MiB, charged 8
  int fd = connect_from("127.0.0.1", l.port());
  ASSERT_GE(fd, 0);
  send_all(fd, big.data(), big.size()); // may stop early: the server closed
  close(fd);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) {
    return refused(s, "pending_limit") == 1 && s.open == 0;
  }));
  ASSERT_EQ(send_small("fits"), 0);
  ASSERT_TRUE(l.wait([](const ListenerStats &s) { return s.accepted == 1; }));
  EXPECT_LE(l.stats().pending_peak, 4u << 20);
}

// Two connections from two addresses paused by the pending budget, the
// older first: when memory comes back the older one resumes first, and the
// younger only when there is room for it too. A taker that holds each
// message until the test settles it decides when memory comes back.
TEST(PendingBudget, PausedConnectionsResumeOldestFirst) {
  ListenerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.max_pending_bytes = 8u << 20; // 7 MiB for large messages
  o.idle_timeout_s = 0;
  std::mutex mu;
  std::vector<Arrival> taken;
  Listener l(o, [&](Arrival &&a) {
    std::lock_guard<std::mutex> lock(mu);
    taken.push_back(std::move(a));
  });
  std::string error;
  ASSERT_TRUE(l.bind(&error)) << error;
  std::thread loop([&] { l.run(); });
  auto taken_names = [&] {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> names;
    for (const Arrival &a : taken) names.push_back(a.msg.name);
    return names;
  };
  auto wait = [&](const std::function<bool()> &pred) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && !pred()) std::this_thread::sleep_for(5ms);
    return pred();
  };
  auto settle_first_unsettled = [&](std::size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    l.settle(true, taken[i].bytes, taken[i].charge);
  };
  // Fields of 1.9 MiB, charged 3.9 MiB: one held, a second fits only in part.
  std::vector<std::thread> senders;
  auto send_from = [&](const char *from, const char *name) {
    senders.emplace_back([&l, from, m = encoded_field(name, 700)] {
      int fd = connect_from(from, l.port());
      if (fd < 0) return;
      send_all(fd, m.data(), m.size());
      close(fd);
    });
  };
  send_from("127.0.0.4", "held");
  ASSERT_TRUE(wait([&] { return taken_names().size() == 1; }));
  send_from("127.0.0.2", "older");
  ASSERT_TRUE(wait([&] { return l.stats().paused == 1; }));
  send_from("127.0.0.3", "younger");
  ASSERT_TRUE(wait([&] { return l.stats().paused == 2; }));

  settle_first_unsettled(0); // room for one of the two
  ASSERT_TRUE(wait([&] { return taken_names().size() == 2; }));
  EXPECT_EQ(taken_names()[1], "older");
  settle_first_unsettled(1);
  ASSERT_TRUE(wait([&] { return taken_names().size() == 3; }));
  EXPECT_EQ(taken_names()[2], "younger");
  settle_first_unsettled(2);
  for (auto &t : senders) t.join();
  ASSERT_TRUE(wait([&] { return l.stats().open == 0 && l.stats().accepted == 3; }));
  EXPECT_TRUE(l.stats().refused.empty());
  l.stop();
  loop.join();
}

// ---- Hand-over to a slow or stalled recorder ---------------------------------

// The listener hands messages to a recorder whose writes stall for a while
// and then go slowly. Memory held for messages that are read but not yet
// written stays within the pending budget: the listener stops reading and the
// sender waits (on a stall longer than the stall breaker's patience, too);
// nothing is refused, lost or reordered, and every message counts as
// accepted only after its write.
struct SlowDisk {
  const char *what;
  std::chrono::milliseconds stall;     // before the first write goes through
  std::chrono::milliseconds per_entry; // each write after that
};

std::string name_of(int i) {
  std::string name = "m";
  name += std::to_string(i);
  return name;
}

class RecorderBackPressure : public ::testing::TestWithParam<SlowDisk> {};

TEST_P(RecorderBackPressure, NothingLostOrReorderedWithinTheBudget) {
  constexpr std::size_t kBudget = 8u << 20;
  constexpr int kMessages = 30;
  const SlowDisk disk = GetParam();
  ListenerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.max_pending_bytes = kBudget;
  o.keep_raw = true;
  o.idle_timeout_s = 0;

  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> written, kept;
  std::uint64_t accepted_at_write = 0;
  std::unique_ptr<Listener> listener;
  Recorder recorder(
      [&](std::int64_t, const std::vector<std::string> &raw, std::uint32_t *,
          std::uint64_t *, std::string *) {
        std::unique_lock<std::mutex> lock(mu);
        opened.wait(lock, [&] { return open; });
        lock.unlock();
        std::this_thread::sleep_for(disk.per_entry);
        lock.lock();
        std::string whole;
        for (const std::string &piece : raw) whole += piece;
        written.push_back(whole);
        accepted_at_write = std::max(accepted_at_write, listener->stats().accepted);
        return true;
      },
      [&](Arrival &&a, const Recorder::Written &w) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (w.recorded) kept.push_back(a.msg.name);
        }
        listener->settle(w.recorded, a.bytes, a.charge);
      });
  listener =
      std::make_unique<Listener>(o, [&](Arrival &&a) { recorder.push(std::move(a)); });
  std::string error;
  ASSERT_TRUE(listener->bind(&error)) << error;
  std::thread loop([&] { listener->run(); });

  // 512 KiB fields, charged 1.5 MiB each: five fill the budget.
  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i)
    sent.push_back(encoded_field(name_of(i).c_str(), 256));
  std::thread sender([&] {
    for (const std::string &m : sent) {
      int fd = connect_from("127.0.0.1", listener->port());
      if (fd < 0) return;
      send_all(fd, m.data(), m.size());
      close(fd);
    }
  });

  auto wait = [&](const std::function<bool(const ListenerStats &)> &pred) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !pred(listener->stats()))
      std::this_thread::sleep_for(5ms);
    return pred(listener->stats());
  };
  // Stalled: reading stops at the budget, and nobody is refused.
  ASSERT_TRUE(
      wait([&](const ListenerStats &s) { return s.paused > 0 && recorder.queued() > 0; }));
  std::this_thread::sleep_for(disk.stall);
  {
    const ListenerStats s = listener->stats();
    EXPECT_EQ(s.accepted, 0u);
    EXPECT_TRUE(s.refused.empty());
    EXPECT_LE(s.pending_bytes, kBudget);
    EXPECT_GT(recorder.queued(), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  opened.notify_all();
  sender.join();
  ASSERT_TRUE(wait([&](const ListenerStats &s) {
    return s.accepted == static_cast<std::uint64_t>(kMessages) && s.open == 0;
  }));
  listener->stop();
  loop.join();
  recorder.drain();

  const ListenerStats s = listener->stats();
  EXPECT_TRUE(s.refused.empty());
  EXPECT_LE(s.pending_peak, kBudget);
  EXPECT_EQ(s.pending_bytes, 0u);
  EXPECT_LE(recorder.queued_peak() * sent[0].size() * 3, kBudget);
  EXPECT_EQ(written, sent); // every message, whole and in order
  std::vector<std::string> names;
  for (int i = 0; i < kMessages; ++i) names.push_back(name_of(i));
  EXPECT_EQ(kept, names);
  // No message was counted before its own write: at the time of the last
  // write, at most the ones before it were.
  EXPECT_LT(accepted_at_write, static_cast<std::uint64_t>(kMessages));
}

INSTANTIATE_TEST_SUITE_P(Disks, RecorderBackPressure,
                         ::testing::Values(SlowDisk{"stalled", 2500ms, 0ms},
                                           SlowDisk{"slow", 0ms, 30ms}),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace zorv
