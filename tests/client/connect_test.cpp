// Locating and connecting to the server, the failures on the way, and a
// server that goes away while a message is being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include "encode_bytes.h"
#include "net.h"
#include "support.h"
#include "zorv_api.h"

using zorv_test::Bytes;
using zorv_test::Listener;
using zorv_test::ScopedEnv;

namespace {

using Env = std::optional<std::string>;

struct PortCase {
  const char *text;
  unsigned short port;
};

class ParsePort : public testing::TestWithParam<PortCase> {};

TEST_P(ParsePort, ReadsLikeAtoiAndKeepsTheLow16Bits) {
  EXPECT_EQ(zorv::parse_port(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Connect, ParsePort,
                         testing::Values(PortCase{"7653", 7653}, PortCase{"", 0},
                                         PortCase{"7000abc", 7000}, PortCase{"70000", 4464},
                                         PortCase{"-1", 65535}, PortCase{"  +80", 80},
                                         PortCase{"port", 0}, PortCase{"65536", 0}));

// Every entry point that connects, with arguments that would send a small
// message; each must fail the same way when no connection can be made.
std::vector<std::pair<std::string, std::function<int()>>> connecting_operations() {
  static const double values[8] = {0.25, -1.0, 0.5, 1.0, 2.0, 3.0, 4.0, 5.0};
  static const double t = 1.5;
  static const int one = 1;
  return {
      {"zorv_ser_", [] { return zorv_ser_("ab", &t, values, values, &one); }},
      {"zorv_ser", [] { return zorv_ser("ab", t, values, values, 1); }},
      {"zorv_mser_", [] { return zorv_mser_("ab", &one, &t, values, values, &one); }},
      {"zorv_mser", [] { return zorv_mser("ab", 1, &t, values, values, &one); }},
      {"zorv_bbser_", [] { return zorv_bbser_("ab", &t, values, &one, values); }},
      {"zorv_bbser", [] { return zorv_bbser("ab", t, values, 1, values); }},
      {"zorv_bbmser_", [] { return zorv_bbmser_("ab", &one, &t, values, &one, values); }},
      {"zorv_bbmser", [] { return zorv_bbmser("ab", 1, &t, values, &one, values); }},
      {"zorv_bbser2d_", [] { return zorv_bbser2d_("ab", &t, values, &one, &one, values); }},
      {"zorv_bbser2d", [] { return zorv_bbser2d("ab", t, values, 1, 1, values); }},
      {"zorv_bbmser2d_",
       [] { return zorv_bbmser2d_("ab", &one, &t, values, &one, &one, values); }},
      {"zorv_bbmser2d",
       [] { return zorv_bbmser2d("ab", 1, &t, values, &one, &one, values); }},
      {"zorv_ser3d_", [] { return zorv_ser3d_("ab", &t, &one, &one, &one, values); }},
      {"zorv_ser3d", [] { return zorv_ser3d("ab", t, 1, 1, 1, values); }},
      {"zorv_mser3d_",
       [] { return zorv_mser3d_("ab", &one, &t, &one, &one, &one, values); }},
      {"zorv_mser3d", [] { return zorv_mser3d("ab", 1, &t, &one, &one, &one, values); }},
  };
}

struct FailureCase {
  const char *label;
  std::function<Env()> host;
  std::function<Env()> port;
  std::string out; // standard output
  std::string err; // standard error
  // A name lookup may ask the network's resolver; a few calls are enough.
  bool every_operation = true;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.label; }

class ConnectionFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ConnectionFailure, PrintsOneLineOnItsStreamAndReturnsOne) {
  const FailureCase &c = GetParam();
  ScopedEnv host("DAXOHOST", c.host());
  ScopedEnv port("DAXOPORT", c.port());
  zorv::set_address_noted(true); // the once-a-process line has its own test

  auto check = [&](const std::string &label, const std::function<int()> &call,
                   int expected) {
    SCOPED_TRACE(label);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = call();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, expected);
    EXPECT_EQ(out, c.out); // zorv_ser3d prints no "command=" line either
    EXPECT_EQ(err, c.err);
  };
  check(
      "initialize", [] { return initialize(); }, -1);
  const auto operations = connecting_operations();
  for (std::size_t i = 0; i < operations.size(); ++i)
    if (c.every_operation || i % 5 == 0)
      check(operations[i].first, operations[i].second, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectionFailure,
    testing::Values(
        FailureCase{"HostUnset", [] { return Env(); }, [] { return Env("7653"); },
                    "Unknown server host name error ...\n", ""},
        FailureCase{"HostUnknown", [] { return Env("no-such-host.invalid"); },
                    [] { return Env(); }, "",
                    "initialize: gethostbyname(no-such-host.invalid) failed.\n", false},
        FailureCase{"HostEmpty", [] { return Env(""); }, [] { return Env(); }, "",
                    "initialize: gethostbyname() failed.\n"},
        // Digits and dots are an address or nothing: no name is looked up.
        FailureCase{"HostNumericOutOfRange", [] { return Env("999.0.0.1"); },
                    [] { return Env(); }, "",
                    "initialize: gethostbyname(999.0.0.1) failed.\n"},
        // The lookup is IPv4 only: an IPv6 literal has no IPv4 address.
        FailureCase{"HostIpv6Only", [] { return Env("::1"); }, [] { return Env(); }, "",
                    "initialize: gethostbyname(::1) failed.\n"},
        FailureCase{"NothingListening", [] { return Env("127.0.0.1"); },
                    [] { return Env(std::to_string(zorv_test::closed_port())); },
                    "Can't connect to zorv server.\n", ""}),
    [](const testing::TestParamInfo<FailureCase> &info) { return info.param.label; });

// The first refused connection of a process is followed, on standard error,
// by the address and port tried and the variables they came from; later
// ones print only the refusal line.
TEST(Connect, TheFirstRefusalNamesTheAddressTried) {
  const std::string closed = std::to_string(zorv_test::closed_port());
  struct Case {
    Env host, port;
    std::string says;
  } cases[] = {
      {"127.0.0.1", closed,
       "zorv_api: no server accepted a connection at 127.0.0.1:" + closed +
           " (DAXOHOST=127.0.0.1, DAXOPORT=" + closed + "); said once.\n"},
      {"127.1", closed + "xyz",
       "at 127.0.0.1:" + closed + " (DAXOHOST=127.1, DAXOPORT=" + closed + "xyz)"},
      // A hostile variable is shown short and printable.
      {"127.0.0.1", closed + "\x1b[2J" + std::string(200, 'x'),
       "(DAXOHOST=127.0.0.1, DAXOPORT=" + closed + "?[2J" +
           std::string(64 - closed.size() - 4, 'x') + "...)"},
  };
  for (const Case &c : cases) {
    ScopedEnv host("DAXOHOST", c.host);
    ScopedEnv port("DAXOPORT", c.port);
    zorv::set_address_noted(false);
    const double bb[] = {0.0, 1.0}, values[] = {1.0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zorv_bbser("ab", 1.0, bb, 1, values), 1);
    EXPECT_EQ(initialize(), -1);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Can't connect to zorv server.\nCan't connect to zorv server.\n");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // Without DAXOPORT the default port is named as such.
  char line[384];
  zorv::describe_address_tried("127.0.0.1:7653", "localhost", nullptr, line, sizeof line);
  EXPECT_STREQ(line, "zorv_api: no server accepted a connection at 127.0.0.1:7653 "
                     "(DAXOHOST=localhost, DAXOPORT not set: port 7653); said once.\n");
}

// With the descriptor limit reached the socket cannot be created.
TEST(Connect, NoSocketLeftToCreate) {
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  ScopedEnv port("DAXOPORT", std::to_string(zorv_test::closed_port()));
  const double values[] = {0.0, 1.0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int fd = initialize();
  const int result = zorv_bbser("ab", 1.0, values, 2, values);
  setrlimit(RLIMIT_NOFILE, &old);
  std::fflush(stdout);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Can't open stream socket.\nCan't open stream socket.\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Connect, InitializeReturnsAConnectedSocketTheCallerOwns) {
  Listener listener;
  const auto target = listener.target();
  const int fd = initialize();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_int4(fd, 201), 1);
  ::close(fd);
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], zorv_test::hex("00 00 00 C9"));
}

// The port text is read as atoi reads it, and only its low 16 bits count.
TEST(Connect, PortTextWithTrailingLettersOrAbove65535) {
  for (auto make_text : {+[](unsigned short p) { return std::to_string(p) + "abc"; },
                         +[](unsigned short p) { return std::to_string(p + 65536); }}) {
    Listener listener;
    ScopedEnv host("DAXOHOST", "127.0.0.1");
    ScopedEnv port("DAXOPORT", make_text(listener.port()));
    SCOPED_TRACE(std::getenv("DAXOPORT"));
    const double bb[] = {0.0, 1.0}, values[] = {1.0};
    EXPECT_EQ(zorv_bbser("ab", 1.0, bb, 1, values), 0);
    EXPECT_EQ(listener.messages().size(), 1u);
  }
}

// Each send starts again from the environment: a failure leaves nothing
// behind, and a changed DAXOPORT takes effect for the next send.
TEST(Connect, EachSendReadsTheEnvironmentAgain) {
  Listener first, second;
  const double values[] = {0.25, -1.0};
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  {
    ScopedEnv port("DAXOPORT", std::to_string(zorv_test::closed_port()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(zorv_bbser("ab", 1.0, values, 2, values), 1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't connect to zorv server.\n");
  }
  {
    ScopedEnv port("DAXOPORT", std::to_string(first.port()));
    EXPECT_EQ(zorv_bbser("ab", 1.0, values, 2, values), 0);
  }
  {
    ScopedEnv port("DAXOPORT", std::to_string(second.port()));
    EXPECT_EQ(zorv_bbser("ab", 2.0, values, 2, values), 0);
  }
  const auto a = first.messages();
  const auto b = second.messages();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].size(), 49u);
  EXPECT_EQ(b[0].size(), 49u);
  EXPECT_NE(a[0], b[0]); // the time stamps differ
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(Connect, ThousandsOfFailedSendsLeakNoDescriptor) {
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  ScopedEnv port("DAXOPORT", std::to_string(zorv_test::closed_port()));
  const double bb[] = {0.0, 1.0}, values[] = {1.0};
  const std::size_t before = open_descriptors();
  testing::internal::CaptureStdout();
  int failures = 0;
  for (int i = 0; i < 3000; ++i) failures += zorv_bbser("ab", 1.0, bb, 1, values);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures, 3000);
  EXPECT_EQ(out.size(), 3000 * std::string("Can't connect to zorv server.\n").size());
  EXPECT_EQ(open_descriptors(), before);
}

struct sigaction pipe_disposition() {
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  return sa;
}

// A server that reads the start of a big field and goes away: by a reset,
// by a close with the rest unread, or after its own FIN, when the sender's
// next write fails with EPIPE, the error that raises SIGPIPE. The sender
// stops, survives (SIGPIPE is left at its default, which would end the
// process) and reports 1.
struct HangUpCase {
  const char *label;
  Listener::Options options;
};

void PrintTo(const HangUpCase &c, std::ostream *os) { *os << c.label; }

class ServerHangsUp : public testing::TestWithParam<HangUpCase> {};

TEST_P(ServerHangsUp, SenderSurvivesAndGetsOne) {
  std::signal(SIGPIPE, SIG_DFL);
  const struct sigaction before = pipe_disposition();

  constexpr int n = 2049;
  std::vector<double> field(static_cast<std::size_t>(n) * n, 0.5);
  const double bbox[] = {-1.0, 1.0, -1.0, 1.0};
  Listener listener(1, GetParam().options);
  const auto target = listener.target();
  testing::internal::CaptureStdout();
  const int result = zorv_bbser2d("phi2d", 20.0, bbox, n, n, field.data());
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, "");
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 100u);
  const struct sigaction after = pipe_disposition();
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ServerHangsUp,
    testing::Values(HangUpCase{"Reset", {.hang_up_after = 100, .reset = true}},
                    HangUpCase{"Close", {.hang_up_after = 100, .reset = false}},
                    HangUpCase{
                        "FinThenClose",
                        {.hang_up_after = 100, .reset = false, .half_close_first = true}}),
    [](const testing::TestParamInfo<HangUpCase> &info) { return info.param.label; });

std::atomic<int> interruptions{0};
extern "C" void count_interruption(int) { interruptions.fetch_add(1); }

// A slow reader keeps the sender blocked while signals without SA_RESTART
// interrupt its writes: the interrupted and short writes are continued and
// the whole message arrives.
TEST(Connect, InterruptedWritesAreContinued) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  interruptions = 0;

  constexpr int nx = 2048, ny = 1024; // 8 MiB: more than the socket buffers hold
  std::vector<double> values(nx * ny);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = 0.001 * static_cast<double>(i);
  const double bbox[] = {0.0, 1.0, 0.0, 1.0};

  Listener listener(1, {.read_chunk = 64 * 1024, .pause_ms = 1});
  const auto target = listener.target();
  std::atomic<bool> done{false};
  const pthread_t sender = pthread_self();
  std::thread signaller([&] {
    for (int i = 0; i < 20000 && !done; ++i) {
      pthread_kill(sender, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int result = zorv_bbser2d("slow", 1.0, bbox, nx, ny, values.data());
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);

  std::string encoded;
  ASSERT_TRUE(zorv::encode_into(
      [&](zorv::Encoder &e) {
        zorv::encode_bbser2d(e, "slow", 1.0, bbox, nx, ny, values.data());
      },
      &encoded));
  const Bytes expected(encoded.begin(), encoded.end());

  EXPECT_EQ(result, 0);
  EXPECT_GT(interruptions.load(), 0);
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), expected.size());
  EXPECT_TRUE(messages[0] == expected);
}

} // namespace
