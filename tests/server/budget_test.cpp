// The server's memory stays within its budgets whatever arrives: the
// protocol listener and the frame store wired as zorv_server wires them, in
// this process, fed by the sender library on loopback, with the resident
// memory read from /proc.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/listener.h"
#include "store/store.h"
#include "zorv_api.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_UNDER_ASAN 1
#endif
#endif

namespace zorv {
namespace {

using namespace std::chrono_literals;

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t status_bytes(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  return 0;
}

// A program that names every frame anew (step_0, step_1, ...) with 256 KiB
// fields: 2,000 of them are 512 MiB, under a 16 MiB history budget and an
// 8 MiB pending budget.
TEST(Budget, DistinctNamesFloodStaysWithinTheBudgets) {
  constexpr std::size_t kHistory = 16u << 20, kPending = 8u << 20;
  constexpr int kFrames = 2000, kNx = 128, kNy = 512;
  tune_memory_for_frames();
  FrameStore store(kHistory);
  ListenerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.max_pending_bytes = kPending;
  Listener listener(o, [&](Message &&m, std::string &&, double received) {
    store.add(std::make_shared<const Message>(std::move(m)), received);
    return true;
  });
  std::string error;
  ASSERT_TRUE(listener.bind(&error)) << error;
  std::thread loop([&] { listener.run(); });
  setenv("DAXOHOST", "127.0.0.1", 1);
  setenv("DAXOPORT", std::to_string(listener.port()).c_str(), 1);

  std::vector<double> v(static_cast<std::size_t>(kNx) * kNy, 0.5);
  const double box[4] = {0, 1, 0, 1};
  auto wait_added = [&](std::uint64_t n) {
    for (int i = 0; i < 6000 && store.stats().frames_added < n; ++i)
      std::this_thread::sleep_for(10ms);
    return store.stats().frames_added >= n;
  };
  // The process as it is before the flood: code, libraries, the test's own
  // buffers, one frame's worth of allocator state.
  ASSERT_EQ(zorv_bbser2d("warm-up", 0, box, kNx, kNy, v.data()), 0);
  ASSERT_TRUE(wait_added(1));
  const std::size_t before = status_bytes("VmRSS");

  for (int i = 0; i < kFrames; ++i) {
    const std::string name = "step_" + std::to_string(i);
    ASSERT_EQ(zorv_bbser2d(name.c_str(), i, box, kNx, kNy, v.data()), 0);
  }
  ASSERT_TRUE(wait_added(kFrames + 1));
  const std::size_t peak = status_bytes("VmHWM");
  listener.stop();
  loop.join();

  const StoreStats s = store.stats();
  EXPECT_LE(s.memory_bytes, kHistory);
  EXPECT_GT(s.objects_dropped, 1900u);
  EXPECT_EQ(s.objects + s.objects_dropped, kFrames + 1u);
  EXPECT_EQ(store.objects().back().name, "step_" + std::to_string(kFrames - 1));
  std::printf("resident before %.1f MiB, peak %.1f MiB: %.1f MiB over the "
              "budgets of %.0f + %.0f MiB\n",
              before / 1048576.0, peak / 1048576.0,
              (static_cast<double>(peak) - before - kHistory - kPending) / 1048576.0,
              kHistory / 1048576.0, kPending / 1048576.0);
#ifdef ZORV_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#else
  // Without the budget this held 512 MiB. The allowance covers the
  // allocator's slack and the event backlog.
  EXPECT_LE(peak, before + kHistory + kPending + (16u << 20));
#endif
}

} // namespace
} // namespace zorv
