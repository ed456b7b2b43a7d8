// child_server.h - zorv_server as a child process on free loopback ports,
// for the server's end-to-end tests (which stop it, kill it or starve it),
// with the few socket and HTTP helpers they share.
#ifndef ZORV_TESTS_CHILD_SERVER_H
#define ZORV_TESTS_CHILD_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zorv_test {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ServerSetup {
  std::vector<std::string> args;       // after --listen and --http
  std::string stderr_file;             // standard error goes here when set
  std::function<void()> in_child;      // runs in the child before exec
  std::string http_host = "127.0.0.1"; // where --http binds
};

// A command run to its end through the shell (arguments quoted by the
// caller), standard output and error together: for start-ups that must fail.
struct RunResult {
  int status = -1; // exit status; -1 when it did not exit normally
  std::string output;
};
inline RunResult run_to_exit(const std::string &command) {
  RunResult r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.output += buf;
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ServerProcess {
public:
  // `http_host` is where --http binds; extra options follow.
  explicit ServerProcess(std::vector<std::string> extra = {},
                         std::string http_host = "127.0.0.1")
      : ServerProcess(ServerSetup{std::move(extra), {}, {}, std::move(http_host)}) {}

  explicit ServerProcess(const ServerSetup &setup) : http_host_(setup.http_host) {
    std::vector<std::string> args = {ZORV_SERVER_PATH, "--listen", "127.0.0.1:0", "--http",
                                     http_host_ + ":0"};
    args.insert(args.end(), setup.args.begin(), setup.args.end());
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The server goes with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (!setup.stderr_file.empty()) {
        const int e =
            open(setup.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (e >= 0) dup2(e, STDERR_FILENO);
      }
      if (setup.in_child) setup.in_child();
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
    // The two start-up lines give the ports actually bound (and the token).
    static const std::regex http_line(
        R"(zorv_server: http on (https?)://([^:/]+):(\d+)/(\?token=(\S+))?)");
    const auto deadline = Clock::now() + 20s;
    while ((proto_port_ == 0 || http_port_ == 0) && Clock::now() < deadline) {
      std::string line = read_line(deadline);
      if (line.empty()) break;
      lines_.push_back(line);
      std::sscanf(line.c_str(), "zorv_server: protocol on 127.0.0.1:%d", &proto_port_);
      std::smatch m;
      if (std::regex_search(line, m, http_line)) {
        http_port_ = std::stoi(m[3]);
        token_ = m[5];
      }
    }
    if (proto_port_ == 0 || http_port_ == 0) {
      kill_now();
      throw std::runtime_error("the server did not start");
    }
    setenv("DAXOHOST", "127.0.0.1", 1);
    setenv("DAXOPORT", std::to_string(proto_port_).c_str(), 1);
  }
  ~ServerProcess() {
    kill_now();
    if (out_fd_ >= 0) close(out_fd_);
  }

  int proto_port() const { return proto_port_; }
  int http_port() const { return http_port_; }
  const std::string &http_host() const { return http_host_; }
  // The token printed at start ("" when none is required).
  const std::string &token() const { return token_; }
  pid_t pid() const { return pid_; }
  httplib::Client client() const {
    httplib::Client c(http_host_, http_port_);
    c.set_read_timeout(20s);
    if (!token_.empty()) c.set_bearer_token_auth(token_);
    return c;
  }
  // Standard output up to the start-up lines.
  const std::vector<std::string> &lines() const { return lines_; }

  // Sends sig and waits (bounded) for the exit; the exit status, or -1 when
  // it did not end normally in time.
  int stop(int sig = SIGTERM, std::chrono::seconds limit = 10s) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill_now();
    return -1;
  }

  // SIGKILL, as a crash would; waits for the end.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  std::string read_line(Clock::time_point deadline) {
    std::string line;
    char c;
    while (Clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out_fd_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  std::string http_host_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int proto_port_ = 0;
  int http_port_ = 0;
  std::string token_;
  std::vector<std::string> lines_;
};

inline json get_json(httplib::Client &c, const std::string &path, int status = 200) {
  auto r = c.Get(path);
  if (!r) {
    ADD_FAILURE() << "no answer for " << path;
    return {};
  }
  EXPECT_EQ(r->status, status) << path << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
  return json::parse(r->body); // throws (fails the test) on invalid JSON
}

inline json stats(httplib::Client &c) { return get_json(c, "/api/stats"); }

// Polls /api/stats until pred holds (bounded). A poll left unanswered (a
// server busy being flooded) is polled again; every answer must be JSON.
inline bool wait_stats(httplib::Client &c, const std::function<bool(const json &)> &pred,
                       std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  json last;
  while (Clock::now() < deadline) {
    if (auto r = c.Get("/api/stats")) {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      last = json::parse(r->body, nullptr, false);
      EXPECT_TRUE(last.is_object()) << r->body;
      if (last.is_object() && pred(last)) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "condition not reached; stats: " << last.dump();
  return false;
}

inline bool wait_accepted(httplib::Client &c, std::uint64_t n) {
  return wait_stats(c, [n](const json &s) { return s["accepted"] == n; });
}

// A TCP connection to host:port from the loopback address `source` (any
// 127.0.0.0/8 address; empty: the system's choice); -1 on failure.
inline int connect_to(int port, const std::string &host = "127.0.0.1",
                      const std::string &source = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes` (false when the peer closed first).
inline bool send_all(int fd, const std::string &bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// One message on one connection: connect, write, close. False when the
// server could not be reached or closed early; never raises SIGPIPE.
inline bool send_message(int port, const std::string &bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  const bool sent = send_all(fd, bytes);
  close(fd);
  return sent;
}

// Reads until the peer closes, `stop` is seen, or the deadline passes.
inline std::string read_until(int fd, const std::string &stop,
                              std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    if (!stop.empty() && out.find(stop) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer has closed the connection within `limit`.
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// The server's event stream, read on a thread of its own until the server
// closes it (the object waits for that when destroyed).
class EventStream {
public:
  explicit EventStream(int http_port)
      : reader_([this, http_port] {
          httplib::Client c("127.0.0.1", http_port);
          c.set_read_timeout(30s);
          c.Get("/api/events", [this](const char *d, std::size_t n) {
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(d, n);
            return true;
          });
        }) {}
  ~EventStream() { join(); }
  EventStream(const EventStream &) = delete;
  EventStream &operator=(const EventStream &) = delete;

  bool seen(const std::string &what) const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_.find(what) != std::string::npos;
  }
  // True once `what` was seen, false at the deadline.
  bool wait_for(const std::string &what, Clock::time_point deadline) const {
    while (!seen(what) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return seen(what);
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void join() {
    if (reader_.joinable()) reader_.join();
  }

private:
  mutable std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

} // namespace zorv_test

#endif
