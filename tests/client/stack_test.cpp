// A send fits in a small thread stack: it runs on a 64 KiB stack with a guard
// page below it, and, measured by painting the stack beforehand, uses at most
// the 16 KiB that zorv_api.h promises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support.h"
#include "zorv_api.h"

using zorv_test::Listener;
using zorv_test::ScopedEnv;

namespace {

constexpr std::size_t kPromised = 16 * 1024;
// Sanitizers enlarge every frame; there the stack is only shown to suffice
// at a size they can live with.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr std::size_t kStackSize = 512 * 1024;
#else
constexpr bool kSanitized = false;
constexpr std::size_t kStackSize = 64 * 1024;
#endif

// A port that takes connections into its backlog and never reads.
struct SilentPort {
  unsigned short port = 0;
  int fd = zorv_test::listening_socket(&port);
  ~SilentPort() { ::close(fd); }
};

std::size_t touched_stack(std::function<void()> fn) {
  return zorv_test::touched_stack(std::move(fn), kStackSize);
}

// Everything a send needs (listener, environment, values) is made beforehand
// on the test's own thread; the small stack runs only the call.
using Call = std::function<int()>;

struct StackCase {
  const char *label;
  std::function<Call()> prepare;
  int expected;
};

void PrintTo(const StackCase &c, std::ostream *os) { *os << c.label; }

std::shared_ptr<std::vector<double>> field(int nx, int ny) {
  auto v = std::make_shared<std::vector<double>>(static_cast<std::size_t>(nx) * ny);
  for (std::size_t i = 0; i < v->size(); ++i) (*v)[i] = 0.1 * static_cast<double>(i);
  return v;
}

// A curve sent to `host`, on a port where nothing listens.
std::function<Call()> nothing_listening(const char *host_name) {
  return [host_name] {
    auto host = std::make_shared<ScopedEnv>("DAXOHOST", host_name);
    auto port =
        std::make_shared<ScopedEnv>("DAXOPORT", std::to_string(zorv_test::closed_port()));
    return Call([=] {
      (void)host, (void)port;
      const double bb[] = {0.0, 1.0}, values[] = {1.0};
      return zorv_bbser("ab", 1.0, bb, 1, values);
    });
  };
}

class SmallStack : public testing::TestWithParam<StackCase> {};

TEST_P(SmallStack, SendFitsInTheStatedStack) {
  const std::size_t baseline = touched_stack([] {});
  int result = -1;
  {
    const Call call = GetParam().prepare();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::size_t touched = touched_stack([&] { result = call(); });
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const std::size_t used = touched - baseline;
    std::printf("[ stack    ] %s: %zu bytes\n", GetParam().label, used);
    if (!kSanitized) {
      EXPECT_LE(used, kPromised);
    }
  }
  EXPECT_EQ(result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Send, SmallStack,
    testing::Values(
        // A field of many encoder buffers, to a server found by name through
        // the hosts file.
        StackCase{"FieldByHostName",
                  [] {
                    auto listener = std::make_shared<Listener>();
                    auto host = std::make_shared<ScopedEnv>("DAXOHOST", "localhost");
                    auto port = std::make_shared<ScopedEnv>(
                        "DAXOPORT", std::to_string(listener->port()));
                    auto values = field(200, 150);
                    return Call([=] {
                      const double bbox[] = {0.0, 1.0, 0.0, 1.0};
                      (void)host, (void)port, (void)listener;
                      return zorv_bbser2d("phi2d", 1.0, bbox, 200, 150, values->data());
                    });
                  },
                  0},
        StackCase{"VolumeWithItsLine",
                  [] {
                    auto listener = std::make_shared<Listener>();
                    auto host = std::make_shared<ScopedEnv>("DAXOHOST", "127.0.0.1");
                    auto port = std::make_shared<ScopedEnv>(
                        "DAXOPORT", std::to_string(listener->port()));
                    auto values = field(30, 20);
                    return Call([=] {
                      (void)host, (void)port, (void)listener;
                      return zorv_ser3d("v", 1.0, 30, 20, 1, values->data());
                    });
                  },
                  0},
        // The name service alone, started for the first time in a fresh
        // process when this case runs by itself.
        StackCase{"NameLookedUpNothingListening", nothing_listening("localhost"), 1},
        StackCase{"NothingListening", nothing_listening("127.0.0.1"), 1},
        // The write deadline passes and its line goes to an unbuffered
        // standard error.
        StackCase{"WriteDeadline",
                  [] {
                    auto silent = std::make_shared<SilentPort>();
                    auto host = std::make_shared<ScopedEnv>("DAXOHOST", "127.0.0.1");
                    auto port = std::make_shared<ScopedEnv>("DAXOPORT",
                                                            std::to_string(silent->port));
                    auto timeout = std::make_shared<ScopedEnv>("ZORV_TIMEOUT", "0.2");
                    // More than the socket buffers of a connection hold.
                    auto values = field(2049, 2049);
                    return Call([=] {
                      (void)host, (void)port, (void)timeout, (void)silent;
                      const double bbox[] = {0.0, 1.0, 0.0, 1.0};
                      return zorv_bbser2d("phi2d", 1.0, bbox, 2049, 2049, values->data());
                    });
                  },
                  1}),
    [](const testing::TestParamInfo<StackCase> &info) { return info.param.label; });

} // namespace
