// Ingest throughput of the display server's protocol port, beside a trivial
// sink (accept, read and discard) measured in the same run on the same
// machine.
//
//   small: 33 x 33 field messages, one connection each, in messages/s
//   large: 2049 x 2049 field messages (16.8 MB), one after another, in MB/s
//
// The server part is the real listener (epoll loop, decoder) feeding the real
// frame store (with its eviction), in this process. Each figure is the best of
// a few rounds, since the machine is shared.
//
// Usage: zorv_ingest_bench [small_messages=20000] [large_messages=12] [rounds=3]
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "decoder.h"
#include "encode_bytes.h"
#include "listener.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Processor time a thread has used, in seconds.
double thread_cpu(std::thread &t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 ||
      clock_gettime(id, &ts) != 0)
    return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string field_message(int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 977) * 0.01;
  const double box[4] = {-1, 1, -1, 1};
  return zorv::encode_bytes([&](zorv::Encoder &e) {
    zorv::encode_bbser2d(e, "phi2d", 20.0, box, n, n, v.data());
  });
}

int connect_to(int port) {
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    // Out of ephemeral ports for a moment: wait and retry.
    std::perror("connect");
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void send_all(int port, const std::string &msg) {
  int fd = connect_to(port);
  std::size_t off = 0;
  while (off < msg.size()) {
    ssize_t w = write(fd, msg.data() + off, msg.size() - off);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      std::perror("write");
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  close(fd);
}

// The baseline: one thread that accepts, reads to end of stream and discards.
class TrivialSink {
public:
  TrivialSink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, SOMAXCONN) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TrivialSink() {
    stop_ = true;
    close(connect_to(port_)); // wakes accept()
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::uint64_t done() const { return done_.load(); }
  double cpu() { return thread_cpu(thread_); }

private:
  void loop() {
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      while (read(c, buf.data(), buf.size()) > 0) {
      }
      close(c);
      ++done_;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> done_{0};
  std::thread thread_;
};

// Sends `count` messages from `senders` threads and waits until `received`
// has grown by `count`; returns the seconds taken.
template <typename Received>
double run_round(int port, const std::string &msg, int count, int senders,
                 Received received);

struct Best {
  double wall = 1e30; // seconds for the round
  double cpu = 1e30;  // processor seconds of the receiving thread
  template <typename Receiver>
  void round(Receiver &r, const std::string &msg, int count, int senders) {
    const double c0 = r.cpu();
    wall = std::min(wall, run_round(r.port(), msg, count, senders,
                                    [&] { return r.done(); }));
    cpu = std::min(cpu, r.cpu() - c0);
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
                   static_cast<unsigned long long>(received() - start_count),
                   count);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The real listener feeding a real frame store, on a thread of this process.
class ServerUnderTest {
public:
  explicit ServerUnderTest(std::size_t history_bytes)
      : store_(history_bytes),
        listener_(options(),
                  [this](zorv::Message &&m, std::string &&, double t) {
                    store_.add(std::make_shared<const zorv::Message>(std::move(m)), t);
                    return true;
                  }) {
    std::string error;
    if (!listener_.bind(&error)) {
      std::fprintf(stderr, "ingest_bench: %s\n", error.c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] { listener_.run(); });
  }
  ~ServerUnderTest() {
    listener_.stop();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::uint64_t done() const { return listener_.stats().accepted; }
  double cpu() { return thread_cpu(thread_); }
  zorv::StoreStats stats() const { return store_.stats(); }

private:
  static zorv::ListenerOptions options() {
    zorv::ListenerOptions o;
    o.port = 0;
    return o;
  }
  zorv::FrameStore store_;
  zorv::Listener listener_;
  std::thread thread_;
};

} // namespace

int main(int argc, char **argv) {
  const int small_count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int large_count = argc > 2 ? std::atoi(argv[2]) : 12;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  constexpr std::size_t kHistory = std::size_t{256} << 20;

  zorv::tune_memory_for_frames(); // as zorv_server does
  TrivialSink sink;
  const std::string small = field_message(33);
  const std::string large = field_message(2049);

  // Both parts measure the steady state: the history is full and evicted
  // frames make room for new ones, as in a server that has run for a while.
  // (While the history fills, every new frame is fresh memory that the
  // system must fault in; that costs about as much again on this machine.)
  Best small_server, small_sink, large_server, large_sink;
  zorv::StoreStats small_stats, large_stats;
  {
    // Small frames fill a smaller history sooner (about 15,000 of them).
    constexpr std::size_t kSmallHistory = std::size_t{64} << 20;
    ServerUnderTest server(kSmallHistory);
    Best warm_up;
    warm_up.round(server, small, int(kSmallHistory / small.size()) + 100, 2);
    for (int r = 0; r < rounds; ++r) {
      small_sink.round(sink, small, small_count, 2);
      small_server.round(server, small, small_count, 2);
    }
    small_stats = server.stats();
  }
  {
    ServerUnderTest server(kHistory);
    Best warm_up;
    warm_up.round(server, large, int(kHistory / large.size()) + 2, 1);
    for (int r = 0; r < rounds; ++r) {
      large_sink.round(sink, large, large_count, 1);
      large_server.round(server, large, large_count, 1);
    }
    large_stats = server.stats();
  }

  // The decoder alone on the large message, fed in the listener's read size:
  // how much of the server's processor time is decoding.
  double decode_best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    zorv::Decoder d;
    const auto *p = reinterpret_cast<const unsigned char *>(large.data());
    for (std::size_t off = 0; off < large.size(); off += 256 * 1024)
      d.feed(p + off, std::min<std::size_t>(256 * 1024, large.size() - off));
    zorv::Message m;
    if (d.finish(&m) != zorv::DecodeError::none) std::abort();
    decode_best = std::min(
        decode_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }

  const double mb = double(large.size()) * large_count / 1e6;
  std::printf("small messages: %d x %zu bytes (33 x 33 field), one connection "
              "each, 2 sending threads, history full, best of %d\n",
              small_count, small.size(), rounds);
  std::printf("  server        %10.0f messages/s  %6.2f us processor time per message\n",
              small_count / small_server.wall, small_server.cpu / small_count * 1e6);
  std::printf("  trivial sink  %10.0f messages/s  %6.2f us processor time per message\n",
              small_count / small_sink.wall, small_sink.cpu / small_count * 1e6);
  std::printf("  server time / sink time %.2f  (goal: server >= 20000 messages/s: %s)\n",
              small_server.wall / small_sink.wall,
              small_count / small_server.wall >= 20000 ? "met" : "NOT met");
  std::printf("large messages: %d x %zu bytes (2049 x 2049 field), one after "
              "another, history full, best of %d\n",
              large_count, large.size(), rounds);
  std::printf("  server        %10.1f MB/s  %6.2f ms processor time per message\n",
              mb / large_server.wall, large_server.cpu / large_count * 1e3);
  std::printf("  trivial sink  %10.1f MB/s  %6.2f ms processor time per message\n",
              mb / large_sink.wall, large_sink.cpu / large_count * 1e3);
  std::printf("  decoder alone             %6.2f ms per message (fed 256 KiB at a time)\n",
              decode_best * 1e3);
  std::printf("  server time / sink time %.2f  (goal: <= 1.5: %s)\n",
              large_server.wall / large_sink.wall,
              large_server.wall / large_sink.wall <= 1.5 ? "met" : "NOT met");
  for (const auto *st : {&small_stats, &large_stats})
    std::printf("store after the %s run: %zu frames kept, %llu evicted, %zu bytes\n",
                st == &small_stats ? "small" : "large", st->frames_kept,
                static_cast<unsigned long long>(st->evictions), st->memory_bytes);
  return 0;
}
