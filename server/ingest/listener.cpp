#include "ingest/listener.h"

#include <algorithm>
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

#include "common/clock.h"

namespace zorv {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// Reads per connection and turn, then the others have their turn. A sender's
// next connection can only start after it closed the previous one, when at
// most the socket buffers (a few MiB) of that one are still unread: a turn of
// 16 MiB drains them, so its messages complete in the order they were sent.
constexpr int kReadsPerWakeup = 64;
constexpr int kTickMs = 250;          // idle checks and accept back-off
constexpr int kAcceptsPerWakeup = 64; // then serve the open connections

std::int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void close_fd(int fd) {
  // close() is not retried on EINTR on Linux: the descriptor is gone anyway.
  if (fd >= 0) ::close(fd);
}

std::string errno_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Tags for the two descriptors that are not connections.
char listen_tag, wake_tag, settle_tag;

} // namespace

struct Listener::Conn {
  explicit Conn(int f, std::uint32_t h, const DecoderLimits &limits, bool keep_raw)
      : fd(f), host(h), decoder(limits, keep_raw) {}
  int fd;
  std::uint32_t host;    // the peer's IPv4 address, host byte order
  std::uint64_t seq = 0; // accept order
  Decoder decoder;
  std::int64_t last_ms = 0;
  std::size_t charged = 0; // this connection's part of pending_
  bool in_epoll = false;
  bool paused = false; // waiting for pending memory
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
      charge_factor_(opt_.keep_raw ? 3 : 2), buf_(new unsigned char[kReadBuffer]) {}

Listener::Listener(ListenerOptions options, MessageHandoff handoff)
    : opt_(std::move(options)), handoff_(std::move(handoff)),
      charge_factor_(opt_.keep_raw ? 3 : 2), buf_(new unsigned char[kReadBuffer]) {}

Listener::~Listener() {
  for (auto &kv : conns_) close_fd(kv.first->fd);
  close_fd(listen_fd_);
  close_fd(epoll_fd_);
  close_fd(wake_fd_);
  close_fd(settle_fd_);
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
  if (auto refusal = listen_access_error(ntohl(addr.sin_addr.s_addr), opt_.allow)) {
    *error = *refusal;
    return false;
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = errno_text("socket");
    return false;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    *error = errno_text(("bind " + opt_.host + ":" + port_text).c_str());
    return false;
  }
  if (::listen(listen_fd_, SOMAXCONN) < 0) {
    *error = errno_text("listen");
    return false;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
    *error = errno_text("getsockname");
    return false;
  }
  port_ = ntohs(addr.sin_port);

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  settle_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || settle_fd_ < 0) {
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
  ev.data.ptr = &settle_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, settle_fd_, &ev) < 0) {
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

void Listener::settle(bool kept, std::size_t bytes, std::size_t charge) {
  if (kept) {
    ++accepted_;
    bytes_ += bytes;
  } else {
    refuse("record_failed");
  }
  released_ += charge;
  std::uint64_t one = 1;
  while (::write(settle_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Listener::take_settled() {
  std::uint64_t count;
  while (::read(settle_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  const std::size_t freed = released_.exchange(0);
  if (freed == 0) return;
  pending_ -= freed;
  handed_ -= freed;
  pending_now_.store(pending_);
  pending_release_ms_ = loop_ms_; // memory came back: progress
  resume_paused();
}

void Listener::run() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  loop_ms_ = mono_ms();
  pending_release_ms_ = loop_ms_;
  std::int64_t last_tick = loop_ms_;
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, kEvents, kTickMs);
    loop_ms_ = mono_ms(); // one clock read per turn is exact enough for idling
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zorv_server: epoll_wait: %s\n", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &wake_tag) return;
      if (tag == &settle_tag) {
        take_settled();
        continue;
      }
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
      break_pending_stall();
      if (accept_error_pause_ && now >= accept_resume_ms_) {
        accept_error_pause_ = false;
        update_accepting();
      }
    }
  }
}

void Listener::update_accepting() {
  const bool want = conns_.size() < opt_.max_connections && !accept_error_pause_;
  if (want == accepting_) return;
  if (want) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_tag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) accepting_ = true;
  } else if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr) == 0) {
    accepting_ = false;
    if (!accept_error_pause_) ++cap_pauses_;
  }
}

void Listener::accept_ready() {
  // Take a limited number per turn: a backlog of thousands of finished
  // messages is then worked off in order.
  for (int turn = 0; turn < kAcceptsPerWakeup; ++turn) {
    if (conns_.size() >= opt_.max_connections) break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: stop accepting for a moment rather
      // than spin on a listen socket that stays readable.
      std::fprintf(stderr, "zorv_server: accept: %s\n", std::strerror(errno));
      accept_error_pause_ = true;
      accept_resume_ms_ = loop_ms_ + 100;
      break;
    }
    ++total_;
    const std::uint32_t host = ntohl(peer.sin_addr.s_addr);
    if (!opt_.allow.empty() && !allowed(opt_.allow, host)) {
      ++rejected_;
      refuse("not_allowed");
      close_fd(fd);
      continue;
    }
    std::size_t &from_host = per_host_[host];
    if (from_host >= opt_.max_connections_per_host) {
      ++rejected_;
      refuse("host_limit");
      close_fd(fd);
      continue;
    }
    ++from_host;
    auto c = std::make_unique<Conn>(fd, host, opt_.limits, opt_.keep_raw);
    c->last_ms = loop_ms_;
    c->seq = next_seq_++;
    Conn *key = c.get();
    conns_.emplace(key, std::move(c));
    open_.store(conns_.size());
    // A small message has usually arrived whole by now: read it at once and
    // register with epoll only when the connection has to wait. Only when no
    // other connection is open, though: an older one may hold an earlier
    // message of the same sender whose end epoll is about to report, and it
    // must complete first.
    if (conns_.size() == 1 && !read_ready(key)) continue;
    if (key->paused) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      std::fprintf(stderr, "zorv_server: epoll_ctl: %s\n", std::strerror(errno));
      refuse("read_error");
      close_conn(key);
      continue;
    }
    key->in_epoll = true;
  }
  update_accepting();
}

void Listener::close_conn(Conn *c) {
  // Closing the only descriptor of the socket also takes it out of epoll.
  close_fd(c->fd);
  if (auto it = per_host_.find(c->host); it != per_host_.end() && --it->second == 0)
    per_host_.erase(it);
  // Memory freed, or younger connections of its host no longer behind it.
  const bool released = c->charged != 0 || c->paused;
  if (c->charged >= kSmallMessageBytes * charge_factor_) pending_release_ms_ = loop_ms_;
  pending_ -= c->charged;
  if (c->paused) unpause(c);
  conns_.erase(c); // destroys *c
  open_.store(conns_.size());
  pending_now_.store(pending_);
  paused_now_.store(paused_count_);
  update_accepting();
  if (released) resume_paused();
}

std::size_t Listener::room_for(const Conn *c) const {
  // Up to kSmallMessageBytes a connection may use the whole budget; past
  // it, the last eighth stays free for small messages. A read either keeps
  // the connection small or leaves the reserve alone.
  const std::size_t budget = opt_.max_pending_bytes;
  const std::size_t large_limit = budget - budget / 8;
  const std::size_t small_charge = kSmallMessageBytes * charge_factor_;
  std::size_t room = 0;
  if (pending_ < large_limit) room = (large_limit - pending_) / charge_factor_;
  if (c->charged < small_charge && pending_ < budget)
    room = std::max(room, std::min(small_charge - c->charged, budget - pending_) /
                              charge_factor_);
  return room;
}

void Listener::pause(Conn *c) {
  if (c->in_epoll && ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr) == 0)
    c->in_epoll = false;
  if (!c->paused) {
    c->paused = true;
    ++paused_count_;
    paused_by_host_[c->host].insert(c->seq);
    paused_now_.store(paused_count_);
  }
}

void Listener::unpause(Conn *c) {
  c->paused = false;
  --paused_count_;
  paused_now_.store(paused_count_);
  auto it = paused_by_host_.find(c->host);
  it->second.erase(c->seq);
  if (it->second.empty()) paused_by_host_.erase(it);
}

bool Listener::behind_paused(const Conn *c) const {
  auto it = paused_by_host_.find(c->host);
  return it != paused_by_host_.end() && *it->second.begin() < c->seq;
}

void Listener::resume_paused() {
  if (paused_count_ == 0) return;
  std::vector<Conn *> waiting;
  for (auto &kv : conns_)
    if (kv.first->paused) waiting.push_back(kv.first);
  // Oldest first: the event loop then serves them in this order, and an
  // older message of a sender completes before its younger ones.
  std::sort(waiting.begin(), waiting.end(),
            [](const Conn *a, const Conn *b) { return a->seq < b->seq; });
  for (Conn *c : waiting) {
    if (room_for(c) == 0 || behind_paused(c)) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    if (!c->in_epoll && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) < 0)
      continue; // stays paused; the stall breaker will see to it
    c->in_epoll = true;
    c->last_ms = loop_ms_; // the wait was ours, not the sender's
    unpause(c);
  }
}

void Listener::break_pending_stall() {
  // Memory held by handed-over messages comes back when they are settled:
  // that is worth waiting for (a slow disk slows the senders, it does not
  // cost them messages).
  if (paused_count_ == 0 || handed_ != 0 ||
      loop_ms_ - pending_release_ms_ < kPendingStallMs)
    return;
  // Every partial message waits for memory that others hold. Refuse one:
  // the largest message whose sender went silent by itself, else the
  // largest one waiting; small ones only when no large one holds anything.
  const std::size_t large = kSmallMessageBytes * charge_factor_;
  auto rank = [&](const Conn *c) {
    const bool silent = !c->paused && loop_ms_ - c->last_ms >= kPendingStallMs;
    const int tier = c->charged >= large                       ? (silent ? 3 : 2)
                     : (silent || c->paused) && c->charged > 0 ? 1
                                                               : 0;
    return std::make_pair(tier, c->charged);
  };
  Conn *victim = nullptr;
  for (auto &kv : conns_) {
    Conn *c = kv.first;
    if (!c->paused && loop_ms_ - c->last_ms < kPendingStallMs) continue;
    if (rank(c).first > 0 && (!victim || rank(c) > rank(victim))) victim = c;
  }
  if (!victim) return;
  refuse("pending_limit");
  pending_release_ms_ = loop_ms_;
  close_conn(victim);
}

void Listener::refuse(const char *reason) {
  std::lock_guard<std::mutex> lock(refused_mu_);
  ++refused_[reason];
}

bool Listener::read_ready(Conn *c) {
  if (behind_paused(c)) {
    // An older message of this sender may be waiting for memory: this one
    // waits behind it.
    pause(c);
    return true;
  }
  for (int i = 0; i < kReadsPerWakeup; ++i) {
    const std::size_t room = std::min(room_for(c), kReadBuffer);
    ssize_t got;
    if (room == 0) {
      // No memory to take more bytes: look whether the sender has ended
      // (that needs none) or is waiting with more.
      char byte;
      got = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0) {
        const std::size_t budget = opt_.max_pending_bytes;
        if (c->charged + charge_factor_ > budget - budget / 8) {
          // It alone would need more than any message may hold.
          refuse("pending_limit");
          close_conn(c);
          return false;
        }
        pause(c);
        return true;
      }
    } else {
      got = ::read(c->fd, buf_.get(), room);
    }
    if (got > 0) {
      c->last_ms = loop_ms_;
      if (!c->decoder.feed(buf_.get(), static_cast<std::size_t>(got))) {
        refuse(decode_error_name(c->decoder.error()));
        close_conn(c);
        return false;
      }
      const std::size_t now_charged = c->decoder.bytes_received() * charge_factor_;
      if (now_charged >= kSmallMessageBytes * charge_factor_)
        pending_release_ms_ = loop_ms_;
      pending_ += now_charged - c->charged;
      c->charged = now_charged;
      pending_now_.store(pending_);
      if (pending_ > pending_peak_.load()) pending_peak_.store(pending_);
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
    if (e == DecodeError::none && handoff_) {
      // The message's memory stays charged until the taker settles it.
      Arrival a{std::move(msg), {}, received, n, c->charged};
      if (opt_.keep_raw) a.raw = c->decoder.take_raw_pieces();
      handed_ += c->charged;
      c->charged = 0;
      close_conn(c);
      handoff_(std::move(a));
      return false;
    }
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
  // A paused connection waits for us, not for its sender.
  for (auto &kv : conns_)
    if (!kv.first->paused && now - kv.first->last_ms >= limit) idle.push_back(kv.first);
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
  s.cap_pauses = cap_pauses_.load();
  s.pending_bytes = pending_now_.load();
  s.pending_peak = pending_peak_.load();
  s.paused = paused_now_.load();
  std::lock_guard<std::mutex> lock(refused_mu_);
  s.refused = refused_;
  return s;
}

} // namespace zorv
