// zorv_server as a child process on free loopback ports, for tests that
// need a real server they can stop, kill or starve.
#ifndef ZORV_TESTS_SERVER_SERVER_PROCESS_H
#define ZORV_TESTS_SERVER_SERVER_PROCESS_H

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
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zorv::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ServerSetup {
  std::vector<std::string> args;    // after --listen and --http
  std::string stderr_file;          // standard error goes here when set
  std::function<void()> in_child;   // runs in the child before exec
};

class ServerProcess {
public:
  explicit ServerProcess(const ServerSetup &setup) {
    std::vector<std::string> args = {ZORV_SERVER_PATH, "--listen",
                                     "127.0.0.1:0", "--http", "127.0.0.1:0"};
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
        const int e = open(setup.stderr_file.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    // The two start-up lines give the ports actually bound.
    const auto deadline = Clock::now() + 20s;
    while ((proto_port_ == 0 || http_port_ == 0) && Clock::now() < deadline) {
      std::string line = read_line(deadline);
      if (line.empty()) break;
      lines_.push_back(line);
      std::sscanf(line.c_str(), "zorv_server: protocol on 127.0.0.1:%d",
                  &proto_port_);
      std::sscanf(line.c_str(), "zorv_server: http on http://127.0.0.1:%d/",
                  &http_port_);
    }
    if (proto_port_ == 0 || http_port_ == 0) {
      kill_now();
      throw std::runtime_error("the server did not start");
    }
  }
  ~ServerProcess() {
    kill_now();
    if (out_fd_ >= 0) close(out_fd_);
  }

  int proto_port() const { return proto_port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_read_timeout(20s);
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
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill_now();
    return -1;
  }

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

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int proto_port_ = 0;
  int http_port_ = 0;
  std::vector<std::string> lines_;
};

// One message on one connection: connect, write, close. False when the
// server could not be reached or closed early; never raises SIGPIPE.
inline bool send_message(int port, const std::string &bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  close(fd);
  return off == bytes.size();
}

// /api/stats, or null when the server did not answer.
inline nlohmann::json server_stats(httplib::Client &c) {
  auto r = c.Get("/api/stats");
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Polls /api/stats until pred holds; false after the deadline.
inline bool wait_for_stats(httplib::Client &c,
                           const std::function<bool(const nlohmann::json &)> &pred,
                           std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const nlohmann::json s = server_stats(c);
    if (s.is_object() && pred(s)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

} // namespace zorv::testing

#endif
