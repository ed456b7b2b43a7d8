// bench_net.h - what the benchmarks that talk to a server share: loopback
// connections, a message sent on a connection of its own, a sink that reads
// and throws away (the baseline a server is measured against), and
// zorv_server started as a child process on free loopback ports.
//
// Header only, so that each benchmark links what it did before.
#ifndef ZORV_BENCH_NET_H
#define ZORV_BENCH_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorv_bench {

// A connection to 127.0.0.1:port, or -1. `source`, when given, is the local
// address (the load of many clients from 127.0.1.x); `rcvbuf`, when not 0,
// the receive buffer (a client that reads slowly).
inline int connect_loopback(int port, const char *source = nullptr, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (source) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source, &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects until it succeeds: a flood of connections runs out of ephemeral
// ports for a moment. `say` prints each failure.
inline int connect_retrying(int port, std::chrono::milliseconds pause, bool say = false) {
  for (;;) {
    const int fd = connect_loopback(port);
    if (fd >= 0) return fd;
    if (say) std::perror("connect");
    std::this_thread::sleep_for(pause);
  }
}

// Writes every byte; false when the connection fails.
inline bool write_all(int fd, const std::string &s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One message on a connection of its own, as the sender library sends it:
// connect, write, close.
inline void send_message(int port, const std::string &msg, std::chrono::milliseconds retry,
                         bool say_retries = false) {
  const int fd = connect_retrying(port, retry, say_retries);
  if (!write_all(fd, msg)) std::perror("write");
  close(fd);
}

// Processor time a thread has used, in seconds.
inline double thread_cpu(std::thread &t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
    return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A stand-in server on a free loopback port: one thread accepts connection
// after connection and reads each to its end into a buffer of `read_bytes`
// that it throws away; a silent sink accepts and never reads (a server that
// has stopped). Its thread does nothing else (blocking accept, woken at the
// end by a connection of its own), so that its processor time is what
// receiving costs.
class Sink {
public:
  explicit Sink(std::size_t read_bytes, bool silent = false)
      : read_bytes_(read_bytes), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        listen(fd_, SOMAXCONN) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
    stop_ = true;
    close(connect_retrying(port_, std::chrono::milliseconds(20))); // wakes accept()
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  int port() const { return port_; }
  // Connections read to their end so far.
  std::uint64_t done() const { return done_.load(); }
  double cpu() { return thread_cpu(thread_); }

private:
  void run() {
    std::vector<char> buf(read_bytes_);
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (silent_) {
        held_.push_back(c);
        continue;
      }
      while (read(c, buf.data(), buf.size()) > 0) {
      }
      close(c);
      ++done_;
    }
  }
  std::size_t read_bytes_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> done_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// zorv_server as a child process: started with `args` (the program first),
// its standard output read until both start-up lines have named their
// ports. The child dies with this process; stop() ends it with SIGTERM.
struct ChildServer {
  pid_t pid = -1;
  int protocol = 0; // the ports it bound
  int http = 0;

  // False, with a message on standard error, when it did not start.
  bool start(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char c;
    while ((protocol == 0 || http == 0) && read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        text += c;
        continue;
      }
      std::sscanf(text.c_str(), "zorv_server: protocol on 127.0.0.1:%d", &protocol);
      std::sscanf(text.c_str(), "zorv_server: http on http://127.0.0.1:%d/", &http);
      text.clear();
    }
    if (!protocol || !http) {
      std::fprintf(stderr, "the server did not start\n");
      return false;
    }
    return true;
  }

  // A line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
  std::size_t status_kib(const char *key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
    return 0;
  }

  void stop() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

} // namespace zorv_bench

#endif
