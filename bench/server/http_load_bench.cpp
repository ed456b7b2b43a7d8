// Latency of the HTTP API while hostile or merely idle clients hold
// connections, beside the same requests on the unloaded server in the same
// run.
//
// The real zorv_server runs as a child process on free loopback ports. A
// sender adds a 33 x 33 field once, or `rate` times a second throughout (then
// every event stream carries each frame's event). Measured, one
// request at a time on a keep-alive connection: GET /api/objects and GET of
// the latest 33 x 33 frame (JSON with values). First unloaded, then with
//   - 1,000 idle connections (connected, never a byte),
//   - 200 open /api/events streams (read by the benchmark),
//   - 64 connections sending their request headers one byte a second,
// all held open. The server runs with --http-header-timeout 3600 so that the
// idle and slow connections stay for the whole measurement (the default of
// 10 s would close them, which is the point of the default but not of this
// benchmark), and the load comes from the source addresses 127.0.1.x so that
// the per-address cap (256) is not what is measured.
//
// Prints p50 and p99 of each, the ratio of loaded to unloaded p99, and the
// server's resident memory before and with the load.
//
// Usage: zorv_http_load_bench [requests=400] [rate=0]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

using zorv_bench::ChildServer;
using zorv_bench::connect_loopback;
using zorv_bench::write_all;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One GET on a keep-alive connection; false on any failure.
bool get(int fd, const std::string &target) {
  if (!write_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    return false;
  std::string in;
  char buf[65536];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && in.size() >= need) return in.compare(9, 3, "200") == 0;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures measure(int port, const std::string &target, int n) {
  int fd = connect_loopback(port, nullptr);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!get(fd, target)) {
      close(fd);
      fd = connect_loopback(port, nullptr);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  close(fd);
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

std::string source(std::size_t i) { return "127.0.1." + std::to_string(2 + i / 200); }

} // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 400;
  const double rate = argc > 2 ? std::atof(argv[2]) : 0.0;
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  ChildServer server;
  if (!server.start({ZORV_SERVER_PATH, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                     "--http-header-timeout", "3600"}))
    return 1;
  const int proto = server.protocol, http = server.http;
  setenv("DAXOHOST", "127.0.0.1", 1);
  setenv("DAXOPORT", std::to_string(proto).c_str(), 1);

  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<double> v(33 * 33);
    const double bb[4] = {0, 1, 0, 1};
    for (int t = 0; !done.load(); ++t) {
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i + t) % 97);
      if (t == 0 || rate > 0) zorv_bbser2d("f", t, bb, 33, 33, v.data());
      std::this_thread::sleep_for(rate > 0 ? std::chrono::duration<double>(1.0 / rate)
                                           : std::chrono::duration<double>(0.05));
    }
  });
  std::this_thread::sleep_for(500ms);
  const std::string objects = "/api/objects", frame = "/api/objects/f/frames/latest";
  measure(http, objects, 50); // warm-up
  const std::size_t rss_idle = server.status_kib("VmRSS");
  const Figures u_obj = measure(http, objects, n), u_frame = measure(http, frame, n);

  std::vector<int> idle, streams, slow;
  for (std::size_t i = 0; i < 1000; ++i)
    idle.push_back(connect_loopback(http, source(i).c_str()));
  for (std::size_t i = 0; i < 200; ++i) {
    int fd = connect_loopback(http, source(1000 + i).c_str());
    write_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.push_back(fd);
  }
  for (std::size_t i = 0; i < 64; ++i)
    slow.push_back(connect_loopback(http, source(1200 + i).c_str()));
  const long failed = std::count(idle.begin(), idle.end(), -1) +
                      std::count(streams.begin(), streams.end(), -1) +
                      std::count(slow.begin(), slow.end(), -1);
  std::thread reader([&] {
    std::vector<pollfd> p;
    for (int fd : streams) p.push_back({fd, POLLIN, 0});
    char buf[65536];
    while (!done.load()) {
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      for (auto &q : p)
        if (q.revents & POLLIN) recv(q.fd, buf, sizeof buf, 0);
    }
  });
  std::thread trickle([&] {
    const std::string req = "GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t k = 0; !done.load(); ++k) {
      for (int fd : slow) send(fd, &req[std::min(k, req.size() - 1)], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(2s);
  const std::size_t rss_loaded = server.status_kib("VmRSS");
  const Figures l_obj = measure(http, objects, n), l_frame = measure(http, frame, n);

  std::printf("requests per figure: %d; frames sent per second: %g; connections that "
              "failed to open: %ld\n",
              n, rate, failed);
  std::printf("%-28s %10s %10s %10s %10s %8s\n", "request", "p50 idle", "p99 idle",
              "p50 load", "p99 load", "p99 x");
  auto row = [](const char *name, Figures u, Figures l) {
    std::printf("%-28s %8.2fms %8.2fms %8.2fms %8.2fms %8.2f\n", name, u.p50, u.p99, l.p50,
                l.p99, u.p99 > 0 ? l.p99 / u.p99 : 0.0);
  };
  row("GET /api/objects", u_obj, l_obj);
  row("GET 33x33 frame (JSON)", u_frame, l_frame);
  std::printf("server memory: %zu KiB unloaded, %zu KiB with 1,264 connections held "
              "(%.1f KiB each)\n",
              rss_idle, rss_loaded, (static_cast<double>(rss_loaded) - rss_idle) / 1264.0);

  done.store(true);
  sender.join();
  reader.join();
  trickle.join();
  for (auto *v : {&idle, &streams, &slow})
    for (int fd : *v)
      if (fd >= 0) close(fd);
  server.stop();
  return 0;
}
