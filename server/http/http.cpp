// http.cpp - the HTTP API on libmicrohttpd (design in http.h): the
// library's callbacks for connections and requests, sending an answer,
// binding and the loop. What a request gets is decided in gate.cpp and
// routes.cpp and built in answers.cpp; event streams are in events.cpp.
#include "http/http_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zorv {

// ---- Connections ------------------------------------------------------------

MHD_Result HttpApi::Impl::on_accept(void *cls, const sockaddr *addr, socklen_t) {
  Impl &m = *static_cast<Impl *>(cls);
  if (m.conns.size() >= m.opt.limits.max_connections) {
    m.refuse("connections");
    return MHD_NO;
  }
  auto it = m.per_address.find(address_key(addr));
  if (it != m.per_address.end() && it->second >= m.opt.limits.max_connections_per_address) {
    m.refuse("address_connections");
    return MHD_NO;
  }
  return MHD_YES;
}

void HttpApi::Impl::on_connection(void *cls, MHD_Connection *c, void **socket_ctx,
                                  MHD_ConnectionNotificationCode code) {
  Impl &m = *static_cast<Impl *>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto *conn = new Conn;
    if (auto *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
      conn->fd = i->connect_fd;
    if (auto *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      conn->address = address_key(i->client_addr);
    conn->since = Clock::now();
    ++m.per_address[conn->address];
    m.conns.push_back(conn);
    ++m.stats.connections_total;
    *socket_ctx = conn;
    return;
  }
  auto *conn = static_cast<Conn *>(*socket_ctx);
  if (!conn) return;
  auto it = m.per_address.find(conn->address);
  if (it != m.per_address.end() && --it->second == 0) m.per_address.erase(it);
  m.conns.remove(conn);
  delete conn;
  *socket_ctx = nullptr;
}

void HttpApi::Impl::accept_arrivals() {
  for (;;) {
    Arrival a;
    a.len = sizeof a.addr;
    a.fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&a.addr), &a.len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return; // EAGAIN, or out of descriptors: the backlog waits
    }
    const auto *sa = reinterpret_cast<const sockaddr *>(&a.addr);
    // The library's caps, with the arrivals counted in.
    if (conns.size() + arrivals.size() >= opt.limits.max_connections) {
      refuse("connections");
      ::close(a.fd);
      continue;
    }
    a.address = address_key(sa);
    auto it = per_address.find(a.address);
    if (it != per_address.end() && it->second >= opt.limits.max_connections_per_address) {
      refuse("address_connections");
      ::close(a.fd);
      continue;
    }
    ++per_address[a.address];
    a.since = Clock::now();
    arrivals.push_back(std::move(a));
  }
}

void HttpApi::Impl::drop_arrival(std::size_t i) {
  Arrival &a = arrivals[i];
  auto it = per_address.find(a.address);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  if (i + 1 != arrivals.size()) a = std::move(arrivals.back());
  arrivals.pop_back();
}

bool HttpApi::Impl::check_arrival(std::size_t i) {
  unsigned char first = 0;
  const ssize_t n = ::recv(arrivals[i].fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  Arrival a = arrivals[i];
  drop_arrival(i);
  if (n == 1 && first == 0) {
    refuse("protocol_message");
    note_wrong_port(a);
    ::close(a.fd);
  } else if (n <= 0) {
    ::close(a.fd); // gone before its first byte
  } else {
    // The library closes the socket itself when it cannot take it.
    MHD_add_connection(daemon, a.fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len);
  }
  return true;
}

// One line at the first such message and at most one every ten seconds
// after it, so that a sender in a loop cannot fill the log.
void HttpApi::Impl::note_wrong_port(const Arrival &a) {
  const auto now = Clock::now();
  const std::uint64_t count = stats.refused["protocol_message"];
  if (count > 1 && now - last_wrong_port_note < std::chrono::seconds(10)) return;
  last_wrong_port_note = now;
  const int pp = protocol_port.load();
  const std::string to = pp > 0 ? "the protocol port: DAXOPORT=" + std::to_string(pp)
                                : std::string("the protocol port (--listen)");
  char from[INET6_ADDRSTRLEN] = "?";
  if (a.addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr, from,
              sizeof from);
  else if (a.addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr, from,
              sizeof from);
  std::fprintf(stderr,
               "zorv_server: a protocol message from %s arrived on the HTTP "
               "port %d and was refused (%llu so far); senders use %s\n",
               from, port, static_cast<unsigned long long>(count), to.c_str());
}

// A connection is closed when its request's headers are not complete in
// time; shutting the socket down makes the library see the end and close it
// through its usual path (and tell on_connection).
void HttpApi::Impl::sweep() {
  const auto now = Clock::now();
  if (now < next_sweep) return;
  next_sweep = now + kSweepEvery;
  for (std::size_t i = arrivals.size(); i-- > 0;) {
    if (now - arrivals[i].since < opt.limits.header_timeout) continue;
    const int fd = arrivals[i].fd;
    drop_arrival(i);
    refuse("header_timeout");
    ::close(fd);
  }
  for (Conn *conn : conns) {
    if (!conn->waiting || conn->cut) continue;
    if (now - conn->since < opt.limits.header_timeout) continue;
    conn->cut = true;
    refuse("header_timeout");
    ::shutdown(conn->fd, SHUT_RDWR);
  }
}

static Conn *conn_of(MHD_Connection *c) {
  auto *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return i ? static_cast<Conn *>(i->socket_context) : nullptr;
}

// ---- Requests ---------------------------------------------------------------

// The target as sent (the library decodes the one it hands to on_request).
// It is kept with the connection, not in a new request context: the library
// drops a context it never handed to on_request without telling anyone.
void *HttpApi::Impl::on_uri(void *, const char *uri, MHD_Connection *c) {
  if (Conn *conn = conn_of(c)) conn->target = uri ? uri : "";
  return nullptr;
}

void HttpApi::Impl::on_completed(void *cls, MHD_Connection *c, void **req_ctx,
                                 MHD_RequestTerminationCode) {
  Impl &m = *static_cast<Impl *>(cls);
  delete static_cast<Request *>(*req_ctx);
  *req_ctx = nullptr;
  if (Conn *conn = conn_of(c)) {
    conn->waiting = true;
    conn->since = Clock::now();
  }
  ++m.stats.requests;
}

MHD_Result HttpApi::Impl::on_request(void *cls, MHD_Connection *c, const char *,
                                     const char *method, const char *, const char *,
                                     std::size_t *upload_size, void **req_ctx) {
  Impl &m = *static_cast<Impl *>(cls);
  auto *req = static_cast<Request *>(*req_ctx);
  Conn *conn = conn_of(c);
  if (!req) {
    req = new Request;
    if (conn) req->target = std::move(conn->target);
    *req_ctx = req;
  }
  if (conn) conn->waiting = false;
  // The answer waits for the library's last call, after any body: an answer
  // queued earlier makes it close the connection instead of keeping it.
  if (!req->headers_seen) {
    req->headers_seen = true;
    return MHD_YES;
  }
  if (*upload_size > 0) { // a body on a GET: read and dropped, up to a limit
    req->body_bytes += *upload_size;
    *upload_size = 0;
    if (req->body_bytes <= kMaxIgnoredBody || req->checked) return MHD_YES;
    req->checked = true;
    m.refuse("body_too_large");
    return m.queue(c, error_answer(413, "requests carry no body here"), false, nullptr);
  }
  return m.handle(c, *req, method);
}

void HttpApi::Impl::submit_deferred() {
  for (Deferred &d : deferred) {
    if ((d.picture ? renders : answers).submit(std::move(d.job))) continue;
    refuse(d.picture ? "render_queue_full" : "answer_queue_full");
    Answer a = busy_answer("busy: try again shortly");
    d.slot->answer = std::move(a);
    d.slot->ready.store(true);
    MHD_resume_connection(d.connection);
  }
  deferred.clear();
}

namespace {

// An answer sent from a descriptor with something to keep until the library
// is done with it (an export's place and disk bytes).
struct HeldFile {
  int fd;
  std::uint64_t offset;
  std::shared_ptr<void> hold;
  ~HeldFile() { ::close(fd); }
};

ssize_t read_held(void *cls, std::uint64_t pos, char *buf, std::size_t max) {
  auto *f = static_cast<HeldFile *>(cls);
  for (;;) {
    const ssize_t n = ::pread(f->fd, buf, max, static_cast<off_t>(f->offset + pos));
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

} // namespace

MHD_Result HttpApi::Impl::queue(MHD_Connection *c, Answer &&a, bool head,
                                const char *range) {
  if (a.refused) refuse(a.refused);
  const bool view = a.keep || a.fd >= 0;
  std::size_t size = view ? a.size : a.body.size();
  std::size_t offset = 0;
  unsigned status = a.status;
  if (a.ranged && status == 200) {
    a.headers.emplace_back("Accept-Ranges", "bytes");
    const ByteRange br = range && !head ? parse_range(range, size) : ByteRange{};
    if (br.kind == ByteRange::unsatisfiable) {
      if (a.fd >= 0) ::close(a.fd);
      Answer e = error_answer(416, "range not satisfiable");
      e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      // The length given is the chosen encoding's, so a cache must key the
      // refusal on it as it keys the file.
      for (const auto &h : a.headers)
        if (h.first == "Vary") e.headers.push_back(h);
      return queue(c, std::move(e), head, nullptr);
    }
    if (br.kind == ByteRange::partial) {
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(br.first) + "-" +
                                                  std::to_string(br.last) + "/" +
                                                  std::to_string(size));
      offset = static_cast<std::size_t>(br.first);
      size = static_cast<std::size_t>(br.last - br.first + 1);
      status = 206;
    }
  }
  MHD_Response *res;
  if (a.size_unknown) {
    res = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096,
        [](void *, std::uint64_t, char *, std::size_t) -> ssize_t {
          return MHD_CONTENT_READER_END_OF_STREAM;
        },
        nullptr, nullptr);
  } else if (a.fd >= 0 && a.hold) {
    auto *file = new HeldFile{a.fd, offset, std::move(a.hold)};
    res = MHD_create_response_from_callback(size, 64 * 1024, &read_held, file, [](void *p) {
      delete static_cast<HeldFile *>(p);
    });
    if (!res) delete file;
  } else if (a.fd >= 0) {
    res = MHD_create_response_from_fd_at_offset64(size, a.fd, offset);
    if (!res) ::close(a.fd);
  } else {
    auto *body = new OwnedBody{std::move(a.body), std::move(a.keep), std::move(a.charge)};
    const char *from = body->keep ? a.data : body->text.data();
    res = MHD_create_response_from_buffer_with_free_callback_cls(
        size, const_cast<char *>(from + offset),
        [](void *p) { delete static_cast<OwnedBody *>(p); }, body);
    if (!res) delete body;
  }
  if (!res) return MHD_NO;
  MHD_add_response_header(res, "Content-Type", a.type.c_str());
  MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
  if (!opt.token.empty()) MHD_add_response_header(res, "Referrer-Policy", "no-referrer");
  for (const auto &[k, v] : a.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
  const MHD_Result ok = MHD_queue_response(c, status, res);
  MHD_destroy_response(res);
  return ok;
}

// ---- Start and stop ---------------------------------------------------------

bool HttpApi::Impl::start_daemon(std::string *error) {
  const HttpLimits &l = opt.limits;
  // The loop accepts connections itself (see Arrival) and hands requests
  // over with MHD_add_connection.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
                   MHD_USE_NO_LISTEN_SOCKET;
  const bool tls = !opt.tls_cert.empty() || !opt.tls_key.empty();
  if (tls) {
    if (opt.tls_cert.empty() || opt.tls_key.empty()) {
      *error = "TLS needs both a certificate and a key";
      return false;
    }
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      *error = "this libmicrohttpd has no TLS support";
      return false;
    }
    flags |= MHD_USE_TLS;
  }
  std::vector<MHD_OptionItem> o = {
      // The library's own caps stay above ours, which count what they refuse.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(l.max_connections + 64), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(l.idle_timeout_s), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(l.connection_memory),
       nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection),
       this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_uri), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), this},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::on_log), this},
      {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
  };
  if (tls) {
    o.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(opt.tls_cert.c_str())});
    o.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(opt.tls_key.c_str())});
  }
  o.push_back({MHD_OPTION_END, 0, nullptr});
  daemon = MHD_start_daemon(flags, 0, &Impl::on_accept, this, &Impl::on_request, this,
                            MHD_OPTION_ARRAY, o.data(), MHD_OPTION_END);
  if (!daemon) {
    *error = tls ? "cannot start HTTPS (is the certificate and key valid PEM?)"
                 : "cannot start the HTTP server";
    return false;
  }
  return true;
}

HttpApi::HttpApi(HttpOptions options, const FrameStore &store,
                 std::function<ServerCounters()> counters, const DiskHistory *disk)
    : impl_(std::make_unique<Impl>(std::move(options), store, std::move(counters), disk)) {}

HttpApi::~HttpApi() {
  Impl &m = *impl_;
  m.answers.stop();
  m.renders.stop();
  if (m.daemon) MHD_stop_daemon(m.daemon);
  for (const auto &a : m.arrivals) ::close(a.fd);
  if (m.listen_fd >= 0) ::close(m.listen_fd);
  if (m.wake_fd >= 0) ::close(m.wake_fd);
}

bool HttpApi::bind(std::string *error) {
  Impl &m = *impl_;
  const std::string where = m.opt.host + ":" + std::to_string(m.opt.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const std::string port = std::to_string(m.opt.port);
  std::string host = m.opt.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *error = "cannot listen on " + where + ": " + gai_strerror(rc);
    return false;
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int saved = errno;
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      saved = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    *error = "cannot listen on " + where + ": " + std::strerror(saved);
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  m.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  m.listen_fd = fd;
  std::string temp = m.opt.temp_dir;
  if (temp.empty()) {
    const char *t = std::getenv("TMPDIR");
    temp = t && *t ? t : "/tmp";
  }
  std::size_t cleared = 0;
  if (!m.export_dir.open(temp, &cleared, error)) {
    ::close(fd);
    m.listen_fd = -1;
    return false;
  }
  if (!m.start_daemon(error)) {
    ::close(fd);
    m.listen_fd = -1;
    return false;
  }
  return true;
}

int HttpApi::port() const { return impl_->port; }

void HttpApi::set_protocol_port(int port) { impl_->protocol_port.store(port); }

void HttpApi::run() {
  Impl &m = *impl_;
  if (!m.daemon) return;
  m.pump = std::thread([&m] { m.pump_events(); });
  // The loop waits on the library's epoll descriptor and on wake_fd, then
  // runs the library once: a connection resumed by a worker or the event
  // pump is taken in at once (the library's own wake-up for a resume does
  // not end this wait, and MHD_run_wait would sit out its whole timeout).
  const MHD_DaemonInfo *info = MHD_get_daemon_info(m.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const int epoll_fd = info ? info->epoll_fd : -1;
  while (!m.stopping.load()) {
    int wait_ms = static_cast<int>(kLoopWake.count());
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(m.daemon, &timeout) == MHD_YES)
      wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, wait_ms));
    std::vector<pollfd> &p = m.poll_set;
    p.assign({{epoll_fd, POLLIN, 0}, {m.wake_fd, POLLIN, 0}, {m.listen_fd, POLLIN, 0}});
    for (const auto &a : m.arrivals) p.push_back({a.fd, POLLIN, 0});
    ::poll(p.data(), p.size(), std::max(wait_ms, 0));
    if (p[1].revents & POLLIN) {
      std::uint64_t n;
      while (::read(m.wake_fd, &n, sizeof n) > 0) {
      }
    }
    // Back to front: check_arrival moves the last arrival into the gap.
    for (std::size_t i = p.size(); i-- > 3;)
      if (p[i].revents) m.check_arrival(i - 3);
    if (p[2].revents & POLLIN) m.accept_arrivals();
    MHD_run(m.daemon);
    m.submit_deferred();
    m.sweep();
  }
  // Finish the answers in hand, end the streams, then close everything.
  m.answers.stop();
  m.renders.stop();
  m.pump.join();
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    MHD_run_wait(m.daemon, 10);
    m.submit_deferred(); // the pools refuse now: 503 and resumed
    std::lock_guard<std::mutex> lock(m.streams_mu);
    bool suspended = false;
    for (Stream *s : m.streams) {
      if (s->suspended) {
        s->suspended = false;
        MHD_resume_connection(s->connection);
        suspended = true;
      }
    }
    if ((!suspended && m.streams.empty()) || Clock::now() > deadline) break;
  }
  MHD_run_wait(m.daemon, 10);
  m.submit_deferred();
  MHD_stop_daemon(m.daemon);
  m.daemon = nullptr;
  for (const auto &a : m.arrivals) ::close(a.fd);
  m.arrivals.clear();
  ::close(m.listen_fd);
  m.listen_fd = -1;
}

void HttpApi::stop() { impl_->stopping.store(true); }

} // namespace zorv
