#include "listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "clock.h"

namespace zorv {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// Reads per connection and turn, then the others have their turn. A sender's
// next connection can only start after it closed the previous one, when at
// most the socket buffers (a few MiB) of that one are still unread: a turn of
// 16 MiB drains them, so its messages complete in the order they were sent.
constexpr int kReadsPerWakeup = 64;
constexpr int kTickMs = 250;        // idle checks and accept back-off
constexpr int kAcceptsPerWakeup = 64; // then serve the open connections

std::int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

void close_fd(int fd) {
  // close() is not retried on EINTR on Linux: the descriptor is gone anyway.
  if (fd >= 0) ::close(fd);
}

std::string errno_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Tags for the two descriptors that are not connections.
char listen_tag, wake_tag;

} // namespace

struct Listener::Conn {
  explicit Conn(int f, const DecoderLimits &limits, bool keep_raw)
      : fd(f), decoder(limits, keep_raw) {}
  int fd;
  Decoder decoder;
  std::int64_t last_ms = 0;
};

bool parse_host_port(const std::string &text, std::string *host, int *port,
                     std::string *error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "expected HOST:PORT, got '" + text + "'";
    return false;
  }
  const std::string p = text.substr(colon + 1);
  long v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9' || v > 65535) {
      *error = "bad port in '" + text + "'";
      return false;
    }
    v = v * 10 + (ch - '0');
  }
  if (v > 65535) {
    *error = "port out of range in '" + text + "'";
    return false;
  }
  *host = text.substr(0, colon);
  *port = static_cast<int>(v);
  return true;
}

Listener::Listener(ListenerOptions options, MessageSink sink)
    : opt_(std::move(options)), sink_(std::move(sink)),
      buf_(new unsigned char[kReadBuffer]) {}

Listener::~Listener() {
  for (auto &kv : conns_) close_fd(kv.first->fd);
  close_fd(listen_fd_);
  close_fd(epoll_fd_);
  close_fd(wake_fd_);
}

bool Listener::bind(std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  const std::string port_text = std::to_string(opt_.port);
  int rc = ::getaddrinfo(opt_.host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    *error = "cannot resolve '" + opt_.host + "': " + ::gai_strerror(rc);
    return false;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = errno_text("socket");
    return false;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) <
      0) {
    *error = errno_text(("bind " + opt_.host + ":" + port_text).c_str());
    return false;
  }
  if (::listen(listen_fd_, SOMAXCONN) < 0) {
    *error = errno_text("listen");
    return false;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) <
      0) {
    *error = errno_text("getsockname");
    return false;
  }
  port_ = ntohs(addr.sin_port);

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    *error = errno_text("epoll/eventfd");
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listen_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) < 0) {
    *error = errno_text("epoll_ctl");
    return false;
  }
  ev.data.ptr = &wake_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) < 0) {
    *error = errno_text("epoll_ctl");
    return false;
  }
  return true;
}

void Listener::stop() {
  std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Listener::run() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  loop_ms_ = mono_ms();
  std::int64_t last_tick = loop_ms_;
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, kEvents, kTickMs);
    loop_ms_ = mono_ms(); // one clock read per turn is exact enough for idling
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zorv_server: epoll_wait: %s\n",
                   std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &wake_tag) return;
      if (tag == &listen_tag) {
        accept_ready();
      } else {
        read_ready(static_cast<Conn *>(tag));
      }
    }
    const std::int64_t now = loop_ms_;
    if (now - last_tick >= kTickMs) {
      last_tick = now;
      expire_idle();
      if (accept_paused_ && now >= accept_resume_ms_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &listen_tag;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0)
          accept_paused_ = false;
      }
    }
  }
}

void Listener::accept_ready() {
  // Take a limited number per turn: a backlog of thousands of finished
  // messages is then worked off in order instead of being accepted at once
  // and overflowing the connection cap.
  for (int turn = 0; turn < kAcceptsPerWakeup; ++turn) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: stop accepting for a moment rather
      // than spin on a listen socket that stays readable.
      std::fprintf(stderr, "zorv_server: accept: %s\n", std::strerror(errno));
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr) == 0) {
        accept_paused_ = true;
        accept_resume_ms_ = loop_ms_ + 100;
      }
      return;
    }
    ++total_;
    if (conns_.size() >= opt_.max_connections) {
      ++rejected_;
      close_fd(fd);
      continue;
    }
    auto c = std::make_unique<Conn>(fd, opt_.limits, opt_.keep_raw);
    c->last_ms = loop_ms_;
    Conn *key = c.get();
    conns_.emplace(key, std::move(c));
    open_.store(conns_.size());
    // A small message has usually arrived whole by now: read it at once and
    // register with epoll only when the connection has to wait. Only when no
    // other connection is open, though: an older one may hold an earlier
    // message of the same sender whose end epoll is about to report, and it
    // must complete first.
    if (conns_.size() == 1 && !read_ready(key)) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      std::fprintf(stderr, "zorv_server: epoll_ctl: %s\n",
                   std::strerror(errno));
      refuse("read_error");
      close_conn(key);
    }
  }
}

void Listener::close_conn(Conn *c) {
  // Closing the only descriptor of the socket also takes it out of epoll.
  close_fd(c->fd);
  conns_.erase(c); // destroys *c
  open_.store(conns_.size());
}

void Listener::refuse(const char *reason) {
  std::lock_guard<std::mutex> lock(refused_mu_);
  ++refused_[reason];
}

bool Listener::read_ready(Conn *c) {
  for (int i = 0; i < kReadsPerWakeup; ++i) {
    ssize_t got = ::read(c->fd, buf_.get(), kReadBuffer);
    if (got > 0) {
      c->last_ms = loop_ms_;
      if (!c->decoder.feed(buf_.get(), static_cast<std::size_t>(got))) {
        refuse(decode_error_name(c->decoder.error()));
        close_conn(c);
        return false;
      }
      continue;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      refuse("read_error");
      close_conn(c);
      return false;
    }
    // End of stream: the message is complete, or it never will be.
    const double received = now_ms();
    const std::size_t n = c->decoder.bytes_received();
    Message msg;
    DecodeError e = c->decoder.finish(&msg);
    std::string raw;
    if (e == DecodeError::none && opt_.keep_raw) raw = c->decoder.take_raw();
    close_conn(c);
    if (e != DecodeError::none) {
      refuse(n == 0 ? "empty" : decode_error_name(e));
      return false;
    }
    if (!sink_(std::move(msg), std::move(raw), received)) {
      refuse("record_failed");
      return false;
    }
    ++accepted_;
    bytes_ += n;
    return false;
  }
  return true; // more to read: epoll reports it again (level-triggered)
}

void Listener::expire_idle() {
  if (opt_.idle_timeout_s <= 0 || conns_.empty()) return;
  const auto limit = static_cast<std::int64_t>(opt_.idle_timeout_s * 1000.0);
  const std::int64_t now = loop_ms_;
  std::vector<Conn *> idle;
  for (auto &kv : conns_)
    if (now - kv.first->last_ms >= limit) idle.push_back(kv.first);
  for (Conn *c : idle) {
    refuse("idle_timeout");
    close_conn(c);
  }
}

ListenerStats Listener::stats() const {
  ListenerStats s;
  s.accepted = accepted_.load();
  s.bytes = bytes_.load();
  s.open = open_.load();
  s.total = total_.load();
  s.rejected = rejected_.load();
  std::lock_guard<std::mutex> lock(refused_mu_);
  s.refused = refused_;
  return s;
}

} // namespace zorv
