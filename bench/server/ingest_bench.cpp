// Ingest throughput of the display server's protocol port, beside a trivial
// sink (accept, read and discard) measured in the same run on the same
// machine.
//
//   small: 33 x 33 field messages, one connection each, in messages/s
//   large: 2049 x 2049 field messages (16.8 MB), one after another, in MB/s
//
// The server part is the real listener (epoll loop, decoder) feeding the real
// frame store (with its eviction), in this process, without a recording and
// recording under each sync policy (as zorv_server --record --sync P does:
// the recorder's thread writes each entry, beside the listener's reading,
// before the message counts as accepted). Each figure is
// the best of a few rounds, since the machine is shared; the rounds of the
// variants alternate, so that the machine's load falls on all alike.
//
// Usage: zorv_ingest_bench [small_messages=20000] [large_messages=12] [rounds=3]
//                          [recording_dir=.]
// The recordings go to files in recording_dir (on the disk to be measured:
// not a tmpfs) and are removed after each round. Under `always` the small
// part sends a tenth of the messages (each costs a disk flush).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_net.h"
#include "common/crc32c.h"
#include "ingest/decoder.h"
#include "encode_bytes.h"
#include "ingest/listener.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string field_message(int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 977) * 0.01;
  const double box[4] = {-1, 1, -1, 1};
  return zorv::encode_bytes([&](zorv::Encoder &e) {
    zorv::encode_bbser2d(e, "phi2d", 20.0, box, n, n, v.data());
  });
}

void send_all(int port, const std::string &msg) {
  zorv_bench::send_message(port, msg, std::chrono::milliseconds(50), true);
}

// The baseline: one thread that accepts, reads to end of stream and discards.
using TrivialSink = zorv_bench::Sink;

// Sends `count` messages from `senders` threads and waits until `received`
// has grown by `count`; returns the seconds taken.
template <typename Received>
double run_round(int port, const std::string &msg, int count, int senders,
                 Received received);

// Processor time of the whole process (senders, listener, recorder), in
// seconds.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Best {
  double wall = 1e30; // seconds for the round
  double cpu = 1e30;  // processor seconds of the receiving thread
  double all = 1e30;  // processor seconds of the whole process
  template <typename Receiver>
  void round(Receiver &r, const std::string &msg, int count, int senders) {
    const double c0 = r.cpu(), p0 = process_cpu();
    wall =
        std::min(wall, run_round(r.port(), msg, count, senders, [&] { return r.done(); }));
    cpu = std::min(cpu, r.cpu() - c0);
    all = std::min(all, process_cpu() - p0);
  }
};

template <typename Received>
double run_round(int port, const std::string &msg, int count, int senders,
                 Received received) {
  const std::uint64_t start_count = received();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    const int share = count / senders + (s < count % senders ? 1 : 0);
    threads.emplace_back([&, share] {
      for (int i = 0; i < share; ++i) send_all(port, msg);
    });
  }
  for (auto &t : threads) t.join();
  while (received() - start_count < static_cast<std::uint64_t>(count)) {
    if (Clock::now() - t0 > std::chrono::minutes(2)) {
      std::fprintf(stderr, "ingest_bench: only %llu of %d messages arrived\n",
                   static_cast<unsigned long long>(received() - start_count), count);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The real listener feeding a real frame store, on a thread of this process,
// recording each message first when a recording is open.
class ServerUnderTest {
public:
  // Without keep_raw, as zorv_server without --record: the listener's thread
  // adds each message to the store. With it, as zorv_server --record: the
  // listener hands each message to the recorder's thread, which writes its
  // entry and then adds it to the store and counts it accepted.
  ServerUnderTest(std::size_t history_bytes, bool keep_raw)
      : store_(history_bytes),
        recorder_(keep_raw
                      ? std::make_unique<zorv::Recorder>(
                            [this](std::int64_t us, const std::vector<std::string> &raw,
                                   std::uint32_t *, std::uint64_t *, std::string *error) {
                              // The warm-up runs before a recording is opened.
                              return !writer_.is_open() || writer_.append(us, raw, error);
                            },
                            [this](zorv::Arrival &&a, const zorv::Recorder::Written &w) {
                              if (!w.recorded) {
                                std::fprintf(stderr, "ingest_bench: %s\n", w.error.c_str());
                                std::exit(1);
                              }
                              store_.add(
                                  std::make_shared<const zorv::Message>(std::move(a.msg)),
                                  a.received_ms);
                              listener_->settle(true, a.bytes, a.charge);
                            })
                      : nullptr),
        listener_(
            keep_raw
                ? std::make_unique<zorv::Listener>(
                      options(true),
                      [this](zorv::Arrival &&a) { recorder_->push(std::move(a)); })
                : std::make_unique<zorv::Listener>(
                      options(false), [this](zorv::Message &&m, std::string &&, double t) {
                        store_.add(std::make_shared<const zorv::Message>(std::move(m)), t);
                        return true;
                      })) {
    std::string error;
    if (!listener_->bind(&error)) {
      std::fprintf(stderr, "ingest_bench: %s\n", error.c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] { listener_->run(); });
  }
  ~ServerUnderTest() {
    listener_->stop();
    thread_.join();
    if (recorder_) recorder_->drain();
  }
  int port() const { return listener_->port(); }
  std::uint64_t done() const { return listener_->stats().accepted; }
  double cpu() { return zorv_bench::thread_cpu(thread_); }
  zorv::StoreStats stats() const { return store_.stats(); }

  // Between rounds only: starts recording to a new file, or stops.
  void record(const std::string &path, zorv::SyncPolicy sync) {
    std::string error;
    std::filesystem::remove(path);
    zorv::RecordingWriterOptions o;
    o.sync = sync;
    if (!writer_.open(path, o, nullptr, &error)) {
      std::fprintf(stderr, "ingest_bench: %s\n", error.c_str());
      std::exit(1);
    }
    path_ = path;
  }
  void stop_recording() {
    std::string error;
    if (!writer_.close(&error)) {
      std::fprintf(stderr, "ingest_bench: %s\n", error.c_str());
      std::exit(1);
    }
    std::filesystem::remove(path_);
  }

private:
  static zorv::ListenerOptions options(bool keep_raw) {
    zorv::ListenerOptions o;
    o.port = 0;
    o.keep_raw = keep_raw; // as zorv_server does with --record
    return o;
  }
  zorv::FrameStore store_;
  zorv::RecordingWriter writer_;
  std::string path_;
  std::unique_ptr<zorv::Recorder> recorder_;
  std::unique_ptr<zorv::Listener> listener_;
  std::thread thread_;
};

// The variants measured: no recording, then each sync policy.
struct Variant {
  const char *name;
  bool record;
  zorv::SyncPolicy sync;
};
constexpr Variant kVariants[] = {
    {"no recording", false, zorv::SyncPolicy::never},
    {"--sync never", true, zorv::SyncPolicy::never},
    {"--sync interval", true, zorv::SyncPolicy::interval},
    {"--sync always", true, zorv::SyncPolicy::always},
};
constexpr std::size_t kNumVariants = sizeof kVariants / sizeof kVariants[0];

} // namespace

int main(int argc, char **argv) {
  const int small_count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int large_count = argc > 2 ? std::atoi(argv[2]) : 12;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string dir = argc > 4 ? argv[4] : ".";
  const std::string file = dir + "/zorv_ingest_bench.zrec";
  constexpr std::size_t kHistory = std::size_t{256} << 20;

  zorv::tune_memory_for_frames(); // as zorv_server does
  TrivialSink sink(256 * 1024);
  const std::string small = field_message(33);
  const std::string large = field_message(2049);

  // Rounds of the sink and of each variant, alternating.
  // The variant without a recording runs on a server that keeps no raw
  // bytes, as zorv_server without --record.
  auto measure = [&](ServerUnderTest &plain, ServerUnderTest &server,
                     const std::string &msg, int count, int senders, Best &sink_best,
                     Best(&best)[kNumVariants]) {
    for (int r = 0; r < rounds; ++r) {
      sink_best.round(sink, msg, count, senders);
      {
        Best one;
        one.round(plain, msg, count, senders);
        best[0].wall = std::min(best[0].wall, one.wall);
        best[0].cpu = std::min(best[0].cpu, one.cpu);
        best[0].all = std::min(best[0].all, one.all);
      }
      for (std::size_t v = 1; v < kNumVariants; ++v) {
        const bool always = kVariants[v].sync == zorv::SyncPolicy::always;
        const int n = always && &msg == &small ? std::max(1, count / 10) : count;
        if (kVariants[v].record) server.record(file, kVariants[v].sync);
        Best one;
        one.round(server, msg, n, senders);
        if (kVariants[v].record) server.stop_recording();
        // Per message, so that variants with fewer messages compare.
        best[v].wall = std::min(best[v].wall, one.wall / n * count);
        best[v].cpu = std::min(best[v].cpu, one.cpu / n * count);
        best[v].all = std::min(best[v].all, one.all / n * count);
      }
    }
  };

  // Both parts measure the steady state: the history is full and evicted
  // frames make room for new ones, as in a server that has run for a while.
  // (While the history fills, every new frame is fresh memory that the
  // system must fault in; that costs about as much again on this machine.)
  Best small_sink, large_sink, small_server[kNumVariants], large_server[kNumVariants];
  zorv::StoreStats small_stats, large_stats;
  {
    // Small frames fill a smaller history sooner (about 15,000 of them).
    constexpr std::size_t kSmallHistory = std::size_t{64} << 20;
    ServerUnderTest plain(kSmallHistory, false), server(kSmallHistory, true);
    Best warm_up;
    warm_up.round(plain, small, int(kSmallHistory / small.size()) + 100, 2);
    warm_up.round(server, small, int(kSmallHistory / small.size()) + 100, 2);
    measure(plain, server, small, small_count, 2, small_sink, small_server);
    small_stats = server.stats();
  }
  {
    ServerUnderTest plain(kHistory, false), server(kHistory, true);
    Best warm_up;
    warm_up.round(plain, large, int(kHistory / large.size()) + 2, 1);
    warm_up.round(server, large, int(kHistory / large.size()) + 2, 1);
    measure(plain, server, large, large_count, 1, large_sink, large_server);
    large_stats = server.stats();
  }

  // The decoder alone on the large message, fed in the listener's read size:
  // how much of the server's processor time is decoding.
  double decode_best = 1e30, crc_best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    zorv::Decoder d;
    const auto *p = reinterpret_cast<const unsigned char *>(large.data());
    for (std::size_t off = 0; off < large.size(); off += 256 * 1024)
      d.feed(p + off, std::min<std::size_t>(256 * 1024, large.size() - off));
    zorv::Message m;
    if (d.finish(&m) != zorv::DecodeError::none) std::abort();
    const auto t1 = Clock::now();
    volatile std::uint32_t crc = zorv::crc32c(0, large.data(), large.size());
    (void)crc;
    decode_best = std::min(decode_best, std::chrono::duration<double>(t1 - t0).count());
    crc_best = std::min(crc_best, std::chrono::duration<double>(Clock::now() - t1).count());
  }

  // One write(2) of the large message to a file in the recording directory:
  // the least that recording it can cost.
  double write_best = 1e30;
  {
    std::filesystem::remove(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (int r = 0; fd >= 0 && r < rounds * 4; ++r) {
      const auto t0 = Clock::now();
      if (::write(fd, large.data(), large.size()) != static_cast<ssize_t>(large.size())) {
        std::perror("ingest_bench: write");
        break;
      }
      write_best =
          std::min(write_best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(file);
  }

  const double base_small = small_server[0].wall, base_large = large_server[0].wall;
  std::printf("small messages: %d x %zu bytes (33 x 33 field), one connection "
              "each, 2 sending threads, history full, best of %d\n",
              small_count, small.size(), rounds);
  for (std::size_t v = 0; v < kNumVariants; ++v)
    std::printf("  server, %-16s %10.0f messages/s  %6.2f us processor time per "
                "message  time / no recording %.2f\n",
                kVariants[v].name, small_count / small_server[v].wall,
                small_server[v].cpu / small_count * 1e6, small_server[v].wall / base_small);
  std::printf(
      "  trivial sink             %10.0f messages/s  %6.2f us processor time per message\n",
      small_count / small_sink.wall, small_sink.cpu / small_count * 1e6);
  std::printf("  server time / sink time %.2f  (goal: server >= 20000 messages/s: %s)\n",
              base_small / small_sink.wall,
              small_count / base_small >= 20000 ? "met" : "NOT met");
  const double mb = double(large.size()) * large_count / 1e6;
  std::printf("large messages: %d x %zu bytes (2049 x 2049 field), one after "
              "another, history full, best of %d\n",
              large_count, large.size(), rounds);
  for (std::size_t v = 0; v < kNumVariants; ++v)
    std::printf("  server, %-16s %10.1f MB/s  %6.2f ms processor time per "
                "message (listener), %6.2f ms (process)  time / no recording %.2f\n",
                kVariants[v].name, mb / large_server[v].wall,
                large_server[v].cpu / large_count * 1e3,
                large_server[v].all / large_count * 1e3, large_server[v].wall / base_large);
  std::printf(
      "  trivial sink             %10.1f MB/s  %6.2f ms processor time per message\n",
      mb / large_sink.wall, large_sink.cpu / large_count * 1e3);
  std::printf("  decoder alone             %6.2f ms per message (fed 256 KiB at a time)\n",
              decode_best * 1e3);
  std::printf("  CRC-32C alone             %6.2f ms per message\n", crc_best * 1e3);
  std::printf("  write(2) alone            %6.2f ms per message (to the end of a file)\n",
              write_best * 1e3);
  std::printf("  server time / sink time %.2f  (goal: <= 1.5: %s)\n",
              base_large / large_sink.wall,
              base_large / large_sink.wall <= 1.5 ? "met" : "NOT met");
  std::printf("  processors: %u; with fewer than three free, the sender, the listener\n"
              "  and the recorder share them and the process time bounds the rounds\n",
              std::thread::hardware_concurrency());
  std::printf("  --sync interval / no recording %.2f  (goal: <= 1.2: %s)\n",
              large_server[2].wall / base_large,
              large_server[2].wall / base_large <= 1.2 ? "met" : "NOT met");
  for (const auto *st : {&small_stats, &large_stats})
    std::printf("store after the %s run: %zu frames kept, %llu evicted, %zu bytes\n",
                st == &small_stats ? "small" : "large", st->frames_kept,
                static_cast<unsigned long long>(st->evictions), st->memory_bytes);
  return 0;
}
