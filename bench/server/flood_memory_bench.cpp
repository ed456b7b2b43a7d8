// The server's resident memory against the sum of its budgets, under a flood
// of long names: every message names a new object with a 1,024-byte name
// (bytes that JSON escapes six-fold), while clients list the objects, ask for
// the newest frames as JSON and .npy, and hold event streams open, half of
// them never reading.
//
// The real zorv_server runs as a child process on free loopback ports with
// small budgets (below), so that the budgets, not the machine, bound it.
// Prints the peak resident memory (VmHWM) when idle and at the end, the sum
// of the budgets, and the server's counters of what it refused.
//
// Usage: zorv_flood_memory_bench [messages=20000]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "zorv_api.h"

namespace {

using namespace std::chrono_literals;
using zorv_bench::ChildServer;
using zorv_bench::connect_loopback;

// The budgets the server runs with, in bytes.
struct Budget {
  const char *option;
  std::size_t bytes;
};
constexpr Budget kBudgets[] = {
    {"--max-history-bytes", std::size_t{32} << 20},
    {"--max-pending-bytes", std::size_t{8} << 20},
    {"--http-answer-memory", std::size_t{16} << 20},
    {"--http-event-memory", std::size_t{4} << 20},
    {"--http-prepared-memory", std::size_t{4} << 20},
};

// One GET on a new connection; the whole answer, or empty.
std::string get(int port, const std::string &target) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return {};
  }
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    in.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return in;
}

std::string percent(const std::string &s) {
  static const char *hex = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

std::string name_of(int i) {
  std::string n(1024, '\x01');
  const std::string tag = std::to_string(i);
  n.replace(0, tag.size(), tag);
  return n;
}

} // namespace

int main(int argc, char **argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = {ZORV_SERVER_PATH, "--listen", "127.0.0.1:0", "--http",
                                   "127.0.0.1:0"};
  std::size_t sum = 0;
  for (const Budget &b : kBudgets) {
    args.push_back(b.option);
    args.push_back(std::to_string(b.bytes));
    sum += b.bytes;
  }
  ChildServer server;
  if (!server.start(args)) return 1;
  const int proto = server.protocol, http = server.http;
  setenv("DAXOHOST", "127.0.0.1", 1);
  setenv("DAXOPORT", std::to_string(proto).c_str(), 1);
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = server.status_kib("VmHWM");

  // Event streams: four that read, four whose clients never read.
  std::vector<int> streams;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_loopback(http, nullptr, i < 4 ? 0 : 4096);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    streams.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      char buf[65536];
      while (!done.load())
        if (recv(streams[static_cast<std::size_t>(i)], buf, sizeof buf, MSG_DONTWAIT) <= 0)
          std::this_thread::sleep_for(1ms);
    });
  std::atomic<std::uint64_t> answers{0}, refused{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      while (!done.load()) {
        const int last = sent.load() - 1;
        const std::string path = "/api/objects/" + percent(name_of(last < 0 ? 0 : last));
        const std::string target = i == 0   ? "/api/objects"
                                   : i == 1 ? path + "/frames/latest"
                                   : i == 2 ? path + "/frames/0/records/0.npy"
                                            : path + "/frames";
        const std::string a = get(http, target);
        (a.compare(9, 3, "503") == 0 ? refused : answers).fetch_add(1);
      }
    });
  std::vector<double> v(64 * 64, 0.25);
  const double bb[4] = {0, 1, 0, 1};
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([&, s] {
      for (int i = s; i < messages; i += 2) {
        zorv_bbser2d(name_of(i).c_str(), 1, bb, 64, 64, v.data());
        sent.store(i + 1);
      }
    });
  for (auto &t : senders) t.join();
  std::this_thread::sleep_for(2s);
  done.store(true);
  for (auto &t : threads) t.join();
  const std::size_t peak = server.status_kib("VmHWM"), now = server.status_kib("VmRSS");
  const std::string stats = get(http, "/api/stats");
  for (int fd : streams) close(fd);
  server.stop();

  std::printf("messages: %d with 1,024-byte names, 64 x 64 fields\n", messages);
  std::printf("budgets:");
  for (const Budget &b : kBudgets) std::printf(" %s %zu MiB", b.option, b.bytes >> 20);
  std::printf("\nsum of the budgets: %zu MiB\n", sum >> 20);
  std::printf("resident memory: idle peak %zu MiB, peak under the flood %zu MiB, at the "
              "end %zu MiB\n",
              idle >> 10, peak >> 10, now >> 10);
  std::printf("peak above idle / sum of the budgets: %.2f\n",
              static_cast<double>((peak - idle) << 10) / static_cast<double>(sum));
  std::printf("HTTP answers: %llu, refused 503: %llu\n",
              static_cast<unsigned long long>(answers.load()),
              static_cast<unsigned long long>(refused.load()));
  const std::size_t body = stats.find("\r\n\r\n");
  std::printf("stats: %s\n", body == std::string::npos ? "" : stats.c_str() + body + 4);
  return 0;
}
