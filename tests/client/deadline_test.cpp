// The sender's deadlines: a server that never reads, a port whose accept
// backlog is full, and a slow reader that still progresses. Each case checks
// what the call returned, what it printed and that it finished within a
// generous bound; none measures how fast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "encode_bytes.h"
#include "net.h"
#include "support.h"
#include "zorv_api.h"

using zorv_test::Bytes;
using zorv_test::Listener;
using zorv_test::ScopedEnv;

namespace {

using Clock = std::chrono::steady_clock;

// However loaded the machine, a deadline of a second or two is met well
// within this.
constexpr auto kGenerous = std::chrono::seconds(60);

struct TimeoutCase {
  const char *text;
  int ms;
};

class ParseTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(ParseTimeout, SecondsWithAFractionElseTheFallback) {
  constexpr int fallback = 4321;
  EXPECT_EQ(zorv::parse_timeout_ms(GetParam().text, fallback), GetParam().ms)
      << '"' << (GetParam().text ? GetParam().text : "(unset)") << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, ParseTimeout,
    testing::Values(
        TimeoutCase{nullptr, 4321}, TimeoutCase{"5", 5000}, TimeoutCase{" 12 ", 12000},
        TimeoutCase{"0.25", 250}, TimeoutCase{".5", 500}, TimeoutCase{"2.", 2000},
        TimeoutCase{"1.0005", 1001}, TimeoutCase{"0.0001", 1},
        TimeoutCase{"0", zorv::kWaitForever}, TimeoutCase{"0.000", zorv::kWaitForever},
        TimeoutCase{"99999999999999999999", zorv::kMaxTimeoutMs},
        TimeoutCase{"2000001", zorv::kMaxTimeoutMs}, TimeoutCase{"", 4321},
        TimeoutCase{" ", 4321}, TimeoutCase{".", 4321}, TimeoutCase{"-1", 4321},
        TimeoutCase{"+5", 4321}, TimeoutCase{"5s", 4321}, TimeoutCase{"1e3", 4321},
        TimeoutCase{"0x10", 4321}, TimeoutCase{"1,5", 4321}, TimeoutCase{"ten", 4321},
        TimeoutCase{"1.2.3", 4321}));

// Plays a server that accepts every connection and never reads from it.
class SilentServer {
public:
  SilentServer() : fd_(zorv_test::listening_socket(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR); // ends the accept
    thread_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
  }
  unsigned short port() const { return port_; }

private:
  unsigned short port_ = 0;
  int fd_;
  std::vector<int> accepted_;
  std::thread thread_;
};

struct Outcome {
  int result;
  std::string out, err;
  Clock::duration took;
};

template <class Call> Outcome run_captured(Call call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  const int result = call();
  const auto took = Clock::now() - start;
  std::fflush(stdout);
  return {result, testing::internal::GetCapturedStdout(),
          testing::internal::GetCapturedStderr(), took};
}

std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.001 * static_cast<double>(i);
  return v;
}

// A server that accepts and never reads: the field stops being written, and
// after ZORV_TIMEOUT without a byte written the frame is dropped with one line
// and the caller goes on. The field is 2049 x 2049 (16.8 MB): the loopback
// socket buffers of a connection can hold over 4 MB between them, so a
// 1025 x 1025 field (4.2 MB) may rightly go out whole with nobody reading.
TEST(Deadline, ServerThatNeverReadsDropsTheFrame) {
  SilentServer server;
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  ScopedEnv port("DAXOPORT", std::to_string(server.port()));
  ScopedEnv timeout("ZORV_TIMEOUT", "1");
  constexpr int n = 2049;
  const auto field = ramp(static_cast<std::size_t>(n) * n);
  const double bbox[] = {-1.0, 1.0, -1.0, 1.0};

  const Outcome o =
      run_captured([&] { return zorv_bbser2d("phi2d", 20.0, bbox, n, n, field.data()); });

  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.out, "");
  const std::string head =
      "zorv_bbser2d: the server at 127.0.0.1:" + std::to_string(server.port()) +
      " took no data for 1 s (ZORV_TIMEOUT); frame dropped after ";
  EXPECT_EQ(o.err.rfind(head, 0), 0u) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "exactly one line: " << o.err;
  EXPECT_NE(o.err.find(" bytes.\n"), std::string::npos) << o.err;
  EXPECT_GE(o.took, std::chrono::milliseconds(900));
  EXPECT_LT(o.took, kGenerous);

  // The caller goes on: the next frame to a server that reads arrives whole.
  Listener listener;
  const auto target = listener.target();
  const double bb[] = {0.0, 2.0}, values[] = {0.25, -1.0};
  EXPECT_EQ(zorv_bbser("ab", 1.5, bb, 2, values), 0);
  ASSERT_EQ(listener.messages().size(), 1u);
  EXPECT_EQ(listener.messages()[0].size(), 49u);
}

// A listening socket whose accept backlog is full: the kernel answers no
// more connection requests, so a connect waits until ZORV_CONNECT_TIMEOUT.
class FullBacklog : public testing::Test {
protected:
  void SetUp() override {
    listen_fd_ = zorv_test::listening_socket_at("127.0.0.1", &port_, 0);
    for (int &fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      ASSERT_GE(fd, 0);
      // Completes at once into the backlog, or stays pending: either fills it.
      (void)::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
  }
  void TearDown() override {
    for (int fd : fillers_)
      if (fd >= 0) ::close(fd);
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  unsigned short port_ = 0;
  int listen_fd_ = -1;
  int fillers_[3] = {-1, -1, -1};
};

TEST_F(FullBacklog, SendGivesUpAfterTheConnectDeadline) {
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  ScopedEnv port("DAXOPORT", std::to_string(port_));
  ScopedEnv timeout("ZORV_CONNECT_TIMEOUT", "1");
  const double bb[] = {0.0, 2.0}, values[] = {0.25, -1.0};

  const Outcome o = run_captured([&] { return zorv_bbser("ab", 1.5, bb, 2, values); });

  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "zorv_bbser: no connection to " + address() +
                       " within 1 s (ZORV_CONNECT_TIMEOUT); frame dropped.\n");
  EXPECT_GE(o.took, std::chrono::milliseconds(900));
  EXPECT_LT(o.took, kGenerous);
}

TEST_F(FullBacklog, InitializeGivesUpWithAFractionalDeadline) {
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  ScopedEnv port("DAXOPORT", std::to_string(port_));
  ScopedEnv timeout("ZORV_CONNECT_TIMEOUT", "0.5");

  const Outcome o = run_captured([] { return initialize(); });

  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "initialize: no connection to " + address() +
                       " within 0.5 s (ZORV_CONNECT_TIMEOUT).\n");
  EXPECT_LT(o.took, kGenerous);
}

// A reader that takes 64 KiB every 50 ms: the 8.4 MB field takes seconds,
// longer than the two-second deadline, but bytes keep moving, so it is never
// cut.
TEST(Deadline, SlowReaderThatProgressesIsNeverCut) {
  constexpr int nx = 2049, ny = 1025;
  const auto field = ramp(static_cast<std::size_t>(nx) * ny);
  const double bbox[] = {0.0, 1.0, 0.0, 1.0};
  Listener listener(1, {.read_chunk = 64 * 1024, .pause_ms = 50});
  const auto target = listener.target();
  ScopedEnv timeout("ZORV_TIMEOUT", "2");

  const Outcome o =
      run_captured([&] { return zorv_bbser2d("slow", 1.0, bbox, nx, ny, field.data()); });

  std::string encoded;
  ASSERT_TRUE(zorv::encode_into(
      [&](zorv::Encoder &e) {
        zorv::encode_bbser2d(e, "slow", 1.0, bbox, nx, ny, field.data());
      },
      &encoded));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), encoded.size());
  EXPECT_TRUE(messages[0] == Bytes(encoded.begin(), encoded.end()));
  // Premise of the test, not a speed check: the transfer outlasted the deadline.
  EXPECT_GT(o.took, std::chrono::seconds(2));
}

// 0 waits as long as it takes: a reader that pauses longer than any short
// deadline still gets the whole message.
TEST(Deadline, ZeroWaitsForever) {
  constexpr int nx = 1024, ny = 1024;
  const auto field = ramp(static_cast<std::size_t>(nx) * ny);
  const double bbox[] = {0.0, 1.0, 0.0, 1.0};
  Listener listener(1, {.read_chunk = 1024 * 1024, .pause_ms = 300});
  const auto target = listener.target();
  ScopedEnv timeout("ZORV_TIMEOUT", "0");
  ScopedEnv connect_timeout("ZORV_CONNECT_TIMEOUT", "0");

  const Outcome o =
      run_captured([&] { return zorv_bbser2d("wait", 1.0, bbox, nx, ny, field.data()); });

  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(listener.messages().size(), 1u);
  EXPECT_EQ(listener.messages()[0].size(), 58u + 4u * nx * ny);
}

} // namespace
