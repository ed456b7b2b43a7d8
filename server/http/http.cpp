// http.cpp - the HTTP API on libmicrohttpd (design in http.h). This file
// binds, routes and hands out work; the answers' contents come from json.cpp,
// png.cpp, reduce.cpp and web_files.cpp.
//
// Threads: the loop thread (run()) runs every libmicrohttpd callback, so the
// connection table, the per-address counts and the refusal counters belong to
// it alone. Workers only build answers and resume their connection; the
// event pump only resumes streams.
#include "http/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_request.h"
#include "http/json.h"
#include "export/npy.h"
#include "export/object_export.h"
#include "http/png.h"
#include "http/reduce.h"
#include "http/reduce_cache.h"
#include "http/web_files.h"
#include "http/work_pool.h"

namespace zorv {

static_assert(std::endian::native == std::endian::little,
              "the .f32 endpoint sends host floats as little-endian");

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kCsp =
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
constexpr const char *kTokenCookie = "zorv_token";
// How often the loop looks for connections past their header deadline, and
// how often the event pump looks for streams whose client has gone.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// The loop wakes at least this often to notice stop().
constexpr auto kLoopWake = std::chrono::milliseconds(100);
constexpr auto kPumpWait = std::chrono::milliseconds(250);
constexpr auto kGoneCheckEvery = std::chrono::milliseconds(1000);
// A body sent with a GET is read and dropped up to this size, refused (413)
// beyond.
constexpr std::size_t kMaxIgnoredBody = 64 * 1024;
constexpr int kPictureDefaultW = 800;
constexpr int kPictureDefaultH = 600;
constexpr int kPictureMinSide = 16;
// A ?max= reduction below this side gives no useful picture of a field.
constexpr std::uint64_t kMaxReduceSide = 1000000;

// An answer built away from the loop: a status, headers and a body that is
// either owned text or a view into a frame kept alive by `keep`.
struct Answer {
  unsigned status = 200;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  FramePtr keep;
  const char *data = nullptr;
  std::size_t size = 0;
  int fd = -1; // a file sent from its descriptor, `size` bytes; closed by the answer
  std::size_t counted = 0; // bytes of `body` held against max_answer_bytes
  bool ranged = false; // honours Range on GET
};

Answer json_answer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer error_answer(unsigned status, const std::string &msg) {
  return json_answer(status,
                     nlohmann::json{{"error", msg}}.dump(
                         -1, ' ', false,
                         nlohmann::json::error_handler_t::replace));
}

// A refusal for a full queue or budget: the client may come back soon.
Answer busy_answer(const std::string &msg) {
  Answer a = error_answer(503, msg);
  a.headers.emplace_back("Retry-After", "1");
  return a;
}

std::string address_key(const sockaddr *sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET)
    return std::string(
        reinterpret_cast<const char *>(
            &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr),
        4);
  if (sa->sa_family == AF_INET6)
    return std::string(
        reinterpret_cast<const char *>(
            &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr),
        16);
  return {};
}

// One open connection, for the header deadline and the address caps.
struct Conn {
  MHD_socket fd = -1;
  std::string address;
  bool waiting = true;        // for a request's headers
  Clock::time_point since;    // ... since then
  bool cut = false;           // shut down for its deadline
  std::string target;         // of the request being read
};

// What one request carries between the library's calls of the handler.
struct Slot {
  Answer answer;
  std::atomic<bool> ready{false};
  const char *refused = nullptr; // a refusal to count, by the loop
};

// An answer's body with the budget it holds, given back when the library
// has sent it (or dropped it).
struct OwnedBody {
  std::string text;
  std::atomic<std::size_t> *budget = nullptr;
  std::size_t counted = 0;
  ~OwnedBody() {
    if (budget) budget->fetch_sub(counted);
  }
};

struct Request {
  std::string target; // as sent, query included
  bool headers_seen = false;
  bool checked = false;
  std::size_t body_bytes = 0;
  std::shared_ptr<Slot> slot; // set while a worker builds the answer
};

// One /api/events stream.
struct Stream {
  void *owner = nullptr; // the HttpApi::Impl
  MHD_Connection *connection = nullptr;
  MHD_socket fd = -1;
  std::uint64_t cursor = 0;
  std::string out;
  std::size_t sent = 0;
  Clock::time_point last_write;
  bool started = false;
  bool suspended = false;
  bool gone = false;
};

} // namespace

struct HttpApi::Impl {
  Impl(HttpOptions o, const FrameStore &s, std::function<ServerCounters()> c,
       const DiskHistory *d)
      : opt(std::move(o)), store(s), counters(std::move(c)), disk(d),
        answers(opt.limits.answer_threads, opt.limits.max_queued_answers),
        renders(opt.limits.render_threads
                    ? opt.limits.render_threads
                    : std::max(1u, std::thread::hardware_concurrency()),
                opt.limits.max_queued_renders),
        reductions(ReduceCacheLimits{
            opt.limits.prepared_reduction_bytes,
            opt.limits.prepared_reduction_bytes ? ReduceCacheLimits{}.max_watched : 0,
            ReduceCacheLimits{}.watch_for}) {}

  HttpOptions opt;
  const FrameStore &store;
  std::function<ServerCounters()> counters;
  const DiskHistory *disk; // null without a recording
  WorkPool answers;
  WorkPool renders;
  ReduceCache reductions;
  MHD_Daemon *daemon = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> answer_bytes{0}; // built, not yet sent
  // Written after a worker resumes a connection: the library's own wake-up
  // does not end the loop's wait on its epoll descriptor.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Loop thread only.
  std::unordered_map<std::string, std::size_t> per_address;
  std::list<Conn *> conns;
  Clock::time_point next_sweep;
  HttpStats stats; // but event_streams, render_queue, answer_queue

  struct Deferred {
    std::function<void()> job;
    std::shared_ptr<Slot> slot;
    MHD_Connection *connection;
    bool picture;
  };
  std::vector<Deferred> deferred; // jobs for the pools after this round
  void submit_deferred();

  // Event streams: the loop and the pump.
  std::mutex streams_mu;
  std::list<Stream *> streams;
  struct EventText {
    std::uint64_t seq;
    std::string text;
  };
  std::deque<EventText> event_texts; // the latest events, formatted
  std::thread pump;

  bool start_daemon(std::string *error);
  void refuse(const char *reason) { ++stats.refused[reason]; }
  void sweep();
  void pump_events();
  void prepare_reductions(const FrameEvent &ev, const FrameRef &frame);
  ShareWork share_answers() {
    return [this](std::size_t n, const std::function<void(std::size_t)> &part) {
      answers.share(n, part);
    };
  }

  MHD_Result handle(MHD_Connection *c, Request &req, const char *method);
  MHD_Result queue(MHD_Connection *c, Answer &&a, bool head,
                   const char *range);
  MHD_Result start_events(MHD_Connection *c);
  Answer file_answer(const std::string &path);
  bool check_token(MHD_Connection *c, std::string_view query,
                   bool *set_cookie);
  // The Set-Cookie value that hands the token to a browser.
  std::string token_cookie() const {
    std::string v = std::string(kTokenCookie) + "=" + opt.token +
                    "; Path=/; HttpOnly; SameSite=Strict";
    if (!opt.tls_cert.empty()) v += "; Secure";
    return v;
  }

  Answer objects_answer() { return json_answer(200, objects_json(store.objects())); }
  Answer runs_answer(const Route &r);
  Answer frames_answer(const Route &r, std::string_view query);
  Answer frame_answer(const Route &r, std::string_view query);
  Answer values_answer(const Route &r, std::string_view query);
  Answer picture_answer(const Route &r, std::string_view query);
  Answer npy_answer(const Route &r);
  Answer netcdf_answer(const Route &r, std::string_view query);
  // A frame from memory or, evicted, from the recording; an error answer in
  // *error otherwise.
  std::optional<FrameRef> lookup(const Route &r, Answer *error);

  // Callbacks from the library.
  static MHD_Result on_accept(void *cls, const sockaddr *addr, socklen_t len);
  static void on_connection(void *cls, MHD_Connection *c, void **socket_ctx,
                            MHD_ConnectionNotificationCode code);
  static void *on_uri(void *cls, const char *uri, MHD_Connection *c);
  static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url,
                               const char *method, const char *version,
                               const char *upload, std::size_t *upload_size,
                               void **req_ctx);
  static void on_completed(void *cls, MHD_Connection *c, void **req_ctx,
                           MHD_RequestTerminationCode code);
  static ssize_t read_events(void *cls, std::uint64_t pos, char *buf,
                             std::size_t max);
  static void free_events(void *cls);
  static void on_log(void *, const char *, va_list) {}
};

// ---- Connections ------------------------------------------------------------

MHD_Result HttpApi::Impl::on_accept(void *cls, const sockaddr *addr,
                                    socklen_t) {
  Impl &m = *static_cast<Impl *>(cls);
  if (m.conns.size() >= m.opt.limits.max_connections) {
    m.refuse("connections");
    return MHD_NO;
  }
  auto it = m.per_address.find(address_key(addr));
  if (it != m.per_address.end() &&
      it->second >= m.opt.limits.max_connections_per_address) {
    m.refuse("address_connections");
    return MHD_NO;
  }
  return MHD_YES;
}

void HttpApi::Impl::on_connection(void *cls, MHD_Connection *c,
                                  void **socket_ctx,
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

// A connection is closed when its request's headers are not complete in
// time; shutting the socket down makes the library see the end and close it
// through its usual path (and tell on_connection).
void HttpApi::Impl::sweep() {
  const auto now = Clock::now();
  if (now < next_sweep) return;
  next_sweep = now + kSweepEvery;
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

MHD_Result HttpApi::Impl::on_request(void *cls, MHD_Connection *c,
                                     const char *, const char *method,
                                     const char *, const char *,
                                     std::size_t *upload_size,
                                     void **req_ctx) {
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
    return m.queue(c, error_answer(413, "requests carry no body here"),
                   false, nullptr);
  }
  return m.handle(c, *req, method);
}

bool HttpApi::Impl::check_token(MHD_Connection *c, std::string_view query,
                                bool *set_cookie) {
  *set_cookie = false;
  if (opt.token.empty()) return true;
  if (const char *cookie =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Cookie")) {
    if (auto v = cookie_value(cookie, kTokenCookie);
        v && tokens_equal(*v, opt.token))
      return true;
  }
  if (const char *auth =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization")) {
    std::string_view a(auth);
    if (a.substr(0, 7) == "Bearer " && tokens_equal(a.substr(7), opt.token))
      return true;
  }
  if (auto v = query_value(query, "token"); v && tokens_equal(*v, opt.token)) {
    *set_cookie = true;
    return true;
  }
  return false;
}

MHD_Result HttpApi::Impl::handle(MHD_Connection *c, Request &req,
                                 const char *method) {
  const bool head = std::strcmp(method, "HEAD") == 0;
  const char *range = head ? nullptr
                           : MHD_lookup_connection_value(c, MHD_HEADER_KIND,
                                                         "Range");
  if (req.slot) { // resumed: the worker's answer is there
    if (!req.slot->ready.load()) return MHD_YES;
    if (req.slot->refused) refuse(req.slot->refused);
    Answer a = std::move(req.slot->answer);
    req.slot.reset();
    return queue(c, std::move(a), head, range);
  }
  if (req.checked) return MHD_YES;
  req.checked = true;

  if (req.target.size() > opt.limits.max_url_bytes) {
    refuse("url_too_long");
    return queue(c, error_answer(414, "request target too long"), head, nullptr);
  }
  struct Count {
    std::size_t n = 0, bytes = 0;
  } count;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void *cls, MHD_ValueKind, const char *k, const char *v) {
        auto *n = static_cast<Count *>(cls);
        ++n->n;
        n->bytes += std::strlen(k) + (v ? std::strlen(v) : 0) + 4;
        return MHD_YES;
      },
      &count);
  if (count.n > opt.limits.max_header_count ||
      count.bytes > opt.limits.max_header_bytes) {
    refuse("headers_too_large");
    return queue(c, error_answer(431, "request headers too large"), head,
                 nullptr);
  }
  if (!head && std::strcmp(method, "GET") != 0) {
    refuse("method");
    Answer a = error_answer(405, "only GET is served");
    a.headers.emplace_back("Allow", "GET, HEAD");
    return queue(c, std::move(a), head, nullptr);
  }

  const std::size_t q = req.target.find('?');
  const std::string_view path = std::string_view(req.target).substr(0, q);
  const std::string_view query =
      q == std::string::npos ? std::string_view{}
                             : std::string_view(req.target).substr(q + 1);
  bool set_cookie = false;
  if (!check_token(c, query, &set_cookie)) {
    refuse("token");
    Answer a = error_answer(
        401, "a token is required: open the address zorv_server printed");
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zorv\"");
    return queue(c, std::move(a), head, nullptr);
  }

  Route r = route_target(path);
  auto add_cookie = [&](Answer &a) {
    if (set_cookie) a.headers.emplace_back("Set-Cookie", token_cookie());
  };
  switch (r.endpoint) {
  case Endpoint::file: {
    Answer a = file_answer(r.file);
    add_cookie(a);
    return queue(c, std::move(a), head, range);
  }
  case Endpoint::stats: {
    HttpStats h = stats;
    h.connections_open = conns.size();
    {
      std::lock_guard<std::mutex> lock(streams_mu);
      h.event_streams = streams.size();
    }
    h.render_queue = renders.pending();
    h.answer_queue = answers.pending();
    h.answer_bytes = answer_bytes.load();
    const ReduceCacheStats rs = reductions.stats();
    h.prepared_made = rs.prepared;
    h.prepared_used = rs.used;
    h.prepared_unused = rs.unused;
    h.prepared_bytes = reductions.bytes();
    Answer a = json_answer(200, stats_json(counters(), store.stats(), h));
    add_cookie(a);
    return queue(c, std::move(a), head, nullptr);
  }
  case Endpoint::events:
    return start_events(c);
  case Endpoint::not_found: {
    Answer a = error_answer(404, r.error);
    add_cookie(a);
    return queue(c, std::move(a), head, nullptr);
  }
  default:
    break;
  }

  // Everything else reads the store and may compute: a worker builds it
  // while the connection is suspended.
  auto slot = std::make_shared<Slot>();
  const bool picture = r.endpoint == Endpoint::picture;
  std::string query_copy(query);
  auto job = [this, c, slot, set_cookie, r = std::move(r),
              query_copy = std::move(query_copy)]() mutable {
    Answer a;
    switch (r.endpoint) {
    case Endpoint::objects: a = objects_answer(); break;
    case Endpoint::runs: a = runs_answer(r); break;
    case Endpoint::frames: a = frames_answer(r, query_copy); break;
    case Endpoint::frame: a = frame_answer(r, query_copy); break;
    case Endpoint::values: a = values_answer(r, query_copy); break;
    case Endpoint::picture: a = picture_answer(r, query_copy); break;
    case Endpoint::npy: a = npy_answer(r); break;
    case Endpoint::netcdf: a = netcdf_answer(r, query_copy); break;
    default: a = error_answer(404, "no such endpoint"); break;
    }
    // Built answers wait for their clients, slow ones too: their bytes
    // together stay under a budget.
    if (a.fd < 0 && !a.keep && !a.body.empty()) {
      const std::size_t n = a.body.size();
      if (answer_bytes.fetch_add(n) + n > opt.limits.max_answer_bytes) {
        answer_bytes.fetch_sub(n);
        a = busy_answer("busy: too many large answers in transfer; "
                        "try again shortly");
        slot->refused = "answer_memory";
      } else {
        a.counted = n;
      }
    }
    if (set_cookie) a.headers.emplace_back("Set-Cookie", token_cookie());
    slot->answer = std::move(a);
    slot->ready.store(true);
    MHD_resume_connection(c);
    wake();
  };
  req.slot = slot;
  MHD_suspend_connection(c);
  // Handed to the pool once the library is done with this round: a worker
  // that resumed the connection before the library had put it among the
  // suspended ones would not be heard until some later wake-up.
  deferred.push_back({std::move(job), slot, c, picture});
  return MHD_YES;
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

MHD_Result HttpApi::Impl::queue(MHD_Connection *c, Answer &&a, bool head,
                                const char *range) {
  const bool view = a.keep || a.fd >= 0;
  std::size_t size = view ? a.size : a.body.size();
  std::size_t offset = 0;
  unsigned status = a.status;
  if (a.ranged && status == 200) {
    a.headers.emplace_back("Accept-Ranges", "bytes");
    const ByteRange br = range && !head ? parse_range(range, size) : ByteRange{};
    if (br.kind == ByteRange::unsatisfiable) {
      if (a.fd >= 0) ::close(a.fd);
      answer_bytes.fetch_sub(a.counted);
      Answer e = error_answer(416, "range not satisfiable");
      e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return queue(c, std::move(e), head, nullptr);
    }
    if (br.kind == ByteRange::partial) {
      a.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(br.first) + "-" +
                                 std::to_string(br.last) + "/" +
                                 std::to_string(size));
      offset = static_cast<std::size_t>(br.first);
      size = static_cast<std::size_t>(br.last - br.first + 1);
      status = 206;
    }
  }
  MHD_Response *res;
  if (a.fd >= 0) {
    res = MHD_create_response_from_fd_at_offset64(size, a.fd, offset);
    if (!res) ::close(a.fd);
  } else if (a.keep) {
    auto *keep = new FramePtr(std::move(a.keep));
    res = MHD_create_response_from_buffer_with_free_callback_cls(
        size, const_cast<char *>(a.data + offset),
        [](void *p) { delete static_cast<FramePtr *>(p); }, keep);
    if (!res) delete keep;
  } else {
    auto *body = new OwnedBody{std::move(a.body), a.counted ? &answer_bytes : nullptr,
                               a.counted};
    res = MHD_create_response_from_buffer_with_free_callback_cls(
        size, body->text.data() + offset,
        [](void *p) { delete static_cast<OwnedBody *>(p); }, body);
    if (!res) delete body;
  }
  if (!res) return MHD_NO;
  MHD_add_response_header(res, "Content-Type", a.type.c_str());
  MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
  if (!opt.token.empty())
    MHD_add_response_header(res, "Referrer-Policy", "no-referrer");
  for (const auto &[k, v] : a.headers)
    MHD_add_response_header(res, k.c_str(), v.c_str());
  const MHD_Result ok = MHD_queue_response(c, status, res);
  MHD_destroy_response(res);
  return ok;
}

Answer HttpApi::Impl::file_answer(const std::string &path) {
  WebFile f = open_web_file(opt.web_dir, path);
  Answer a;
  if (f.fd < 0) {
    a.status = 404;
    a.type = "text/plain; charset=utf-8";
    a.body = std::string(f.error) + "\n";
    return a;
  }
  a.type = f.type;
  a.fd = f.fd;
  a.size = static_cast<std::size_t>(f.size);
  a.ranged = true;
  a.headers.emplace_back("Cache-Control", "no-cache");
  if (f.html) a.headers.emplace_back("Content-Security-Policy", kCsp);
  return a;
}

// ---- Answers built by workers ----------------------------------------------

Answer HttpApi::Impl::runs_answer(const Route &r) {
  auto runs = store.runs(r.name);
  if (!runs) return error_answer(404, "no such object");
  return json_answer(200, runs_json(*runs));
}

Answer HttpApi::Impl::frames_answer(const Route &r, std::string_view query) {
  auto from = int_param(query, "from", 0, 0, UINT64_MAX >> 1);
  if (!from) return error_answer(400, "from must be a frame index");
  auto limit = int_param(query, "limit", opt.limits.default_page, 1,
                         opt.limits.max_page);
  if (!limit)
    return error_answer(400, "limit must be from 1 to " +
                                 std::to_string(opt.limits.max_page));
  // The store hands out the page (pointers to immutable frames, and what
  // is noted of those on disk): the JSON is written without its lock.
  auto page = store.page(r.name, *from, static_cast<std::size_t>(*limit));
  if (!page) return error_answer(404, "no such object");
  return json_answer(200, frames_page_json(*page, *from, static_cast<std::size_t>(*limit)));
}

Answer HttpApi::Impl::frame_answer(const Route &r, std::string_view query) {
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  const bool with_values = query_value(query, "values") != std::optional<std::string>("0");
  return json_answer(200, frame_json(r.name, *frame, with_values));
}

Answer HttpApi::Impl::values_answer(const Route &r, std::string_view query) {
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  const Message &msg = *frame->message;
  if (r.record >= msg.records.size()) return error_answer(404, "no such record");
  const Record &rec = msg.records[r.record];
  long long nx = rec.nx, ny = rec.ny, nz = rec.nz;
  Answer a;
  a.type = "application/octet-stream";
  a.headers.emplace_back("Cache-Control", "no-store");
  if (rec.kind == RecordKind::curve) {
    nx = rec.count;
    ny = rec.box ? 1 : 2;
    nz = 1;
  } else if (rec.kind == RecordKind::field) {
    nz = 1;
    auto max = int_param(query, "max", 0, 1, kMaxReduceSide);
    if (!max) return error_answer(400, "max must be a positive integer");
    // A field already within the size asked for is sent as it is, below.
    if (*max && plan_reduction(rec.nx, rec.ny, rec.values.size(),
                               static_cast<int>(*max))
                    .needed) {
      const int side = static_cast<int>(*max);
      reductions.asked(r.name, r.record, side, Clock::now());
      int ox = 0, oy = 0;
      std::vector<float> reduced;
      auto made = reductions.take(r.name, frame->index, r.record, side, frame->message);
      if (made && made->wait_for(&reduced, &ox, &oy)) {
        reductions.count_used();
      } else {
        reduced = reduce_field(rec.values, rec.nx, rec.ny, side, &ox, &oy,
                               share_answers());
      }
      a.body.assign(reinterpret_cast<const char *>(reduced.data()),
                    reduced.size() * sizeof(float));
      nx = ox;
      ny = oy;
    }
  }
  if (a.body.empty() && !rec.values.empty()) {
    a.keep = frame->message; // sent from the frame itself, no copy
    a.data = reinterpret_cast<const char *>(rec.values.data());
    a.size = rec.values.size() * sizeof(float);
  }
  a.ranged = true;
  a.headers.emplace_back("X-Zorv-Nx", std::to_string(nx));
  a.headers.emplace_back("X-Zorv-Ny", std::to_string(ny));
  a.headers.emplace_back("X-Zorv-Nz", std::to_string(nz));
  return a;
}

Answer HttpApi::Impl::picture_answer(const Route &r, std::string_view query) {
  const int max_side = opt.limits.max_picture_side;
  auto w = int_param(query, "w", kPictureDefaultW, kPictureMinSide, max_side);
  auto h = int_param(query, "h", kPictureDefaultH, kPictureMinSide, max_side);
  if (!w || !h)
    return error_answer(400, "w and h must be from " +
                                 std::to_string(kPictureMinSide) + " to " +
                                 std::to_string(max_side));
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  std::string error;
  std::string bytes = render_png(*frame->message, static_cast<int>(*w),
                                 static_cast<int>(*h), &error);
  if (bytes.empty()) return error_answer(422, error);
  Answer a;
  a.type = "image/png";
  a.body = std::move(bytes);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

namespace {

// Recorded messages were accepted under the server's limits when they
// arrived; reading them back is bounded by their size alone.
DecoderLimits recorded_limits() {
  DecoderLimits l;
  l.max_message_bytes = std::numeric_limits<std::size_t>::max();
  l.max_name_bytes = std::numeric_limits<std::size_t>::max();
  l.max_records = std::numeric_limits<std::size_t>::max();
  return l;
}

// Content-Disposition for a download: the object's path with anything but
// A-Z a-z 0-9 - . _ made '_'.
std::string download_name(const std::string &path, const std::string &suffix) {
  std::string s;
  for (char c : path)
    s += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                 c == '_'
             ? c
             : '_';
  return "attachment; filename=\"" + s + suffix + "\"";
}

} // namespace

std::optional<FrameRef> HttpApi::Impl::lookup(const Route &r, Answer *error) {
  bool from_disk = false;
  std::string why;
  auto frame = find_frame(store, disk, r.name, r.index, recorded_limits(),
                          &from_disk, &why);
  if (!frame) *error = error_answer(404, why);
  return frame;
}

Answer HttpApi::Impl::npy_answer(const Route &r) {
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  const Message &msg = *frame->message;
  if (r.record >= msg.records.size()) return error_answer(404, "no such record");
  Answer a;
  a.type = "application/octet-stream";
  a.body = record_npy(msg.records[r.record]);
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back(
      "Content-Disposition",
      download_name(percent_encode(r.name), "_" + std::to_string(frame->index) +
                                                "_" + std::to_string(r.record) +
                                                ".npy"));
  return a;
}

Answer HttpApi::Impl::netcdf_answer(const Route &r, std::string_view query) {
  auto from = int_param(query, "from", 0, 0, UINT64_MAX >> 1);
  auto to = int_param(query, "to", UINT64_MAX, 0, UINT64_MAX);
  if (!from || !to) return error_answer(400, "from and to must be frame numbers");
  if (*from > *to) return error_answer(400, "from is after to");
  std::string dir = opt.temp_dir;
  if (dir.empty()) {
    const char *t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  UnnamedFile file;
  std::string error;
  switch (export_object_netcdf(store, disk, r.name, *from, *to, dir,
                               recorded_limits(), &file, &error)) {
  case ExportStatus::ok:
    break;
  case ExportStatus::no_object:
    return error_answer(404, error);
  case ExportStatus::busy:
    return busy_answer(error);
  case ExportStatus::failed:
    return error_answer(500, error);
  }
  // The file has no name any more: the descriptor is all there is, and the
  // answer closes it when it is done or abandoned, which frees the space.
  Answer a;
  a.type = "application/x-netcdf";
  a.fd = file.fd;
  a.size = static_cast<std::size_t>(file.size);
  a.ranged = true;
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Content-Disposition",
                         download_name(percent_encode(r.name), ".nc"));
  return a;
}

// ---- Event streams ----------------------------------------------------------

MHD_Result HttpApi::Impl::start_events(MHD_Connection *c) {
  auto *s = new Stream;
  s->owner = this;
  s->connection = c;
  if (auto *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
    s->fd = i->connect_fd;
  s->cursor = store.last_event();
  s->last_write = Clock::now();
  MHD_Response *res = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &Impl::read_events, s, &Impl::free_events);
  if (!res) {
    delete s;
    return MHD_NO;
  }
  {
    std::lock_guard<std::mutex> lock(streams_mu);
    streams.push_back(s);
  }
  MHD_add_response_header(res, "Content-Type", "text/event-stream");
  MHD_add_response_header(res, "Cache-Control", "no-store");
  MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
  const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, res);
  MHD_destroy_response(res);
  return ok;
}

ssize_t HttpApi::Impl::read_events(void *cls, std::uint64_t, char *buf,
                                   std::size_t max) {
  auto *s = static_cast<Stream *>(cls);
  Impl &m = *static_cast<Impl *>(s->owner);
  std::lock_guard<std::mutex> lock(m.streams_mu);
  if (s->sent == s->out.size()) {
    s->out.clear();
    s->sent = 0;
    const auto now = Clock::now();
    if (!s->started) {
      s->started = true;
      s->out = "retry: 2000\n: connected\n\n";
    } else if (!s->gone && !m.stopping.load() && !m.store.closed()) {
      // The pump has formatted each event once for every stream.
      auto it = std::upper_bound(
          m.event_texts.begin(), m.event_texts.end(), s->cursor,
          [](std::uint64_t c, const EventText &e) { return c < e.seq; });
      for (; it != m.event_texts.end(); ++it) {
        s->out += it->text;
        s->cursor = it->seq;
      }
      if (s->out.empty() && now - s->last_write >= m.opt.limits.keep_alive)
        s->out = ": keep-alive\n\n";
    }
    if (s->out.empty()) {
      if (s->gone || m.stopping.load() || m.store.closed())
        return MHD_CONTENT_READER_END_OF_STREAM;
      // Nothing to say: the pump wakes the stream when there is.
      s->suspended = true;
      MHD_suspend_connection(s->connection);
      return 0;
    }
    s->last_write = now;
  }
  const std::size_t n = std::min(max, s->out.size() - s->sent);
  std::memcpy(buf, s->out.data() + s->sent, n);
  s->sent += n;
  return static_cast<ssize_t>(n);
}

void HttpApi::Impl::free_events(void *cls) {
  auto *s = static_cast<Stream *>(cls);
  Impl &m = *static_cast<Impl *>(s->owner);
  {
    std::lock_guard<std::mutex> lock(m.streams_mu);
    m.streams.remove(s);
  }
  delete s;
}

// Wakes suspended streams when the store has news, when a keep-alive is due,
// when their client has gone, and at shutdown.
void HttpApi::Impl::pump_events() {
  std::uint64_t seen = store.last_event();
  auto next_gone_check = Clock::now();
  for (;;) {
    const bool stop = stopping.load();
    std::vector<FrameEvent> events;
    if (!stop) events = store.wait_events(seen, kPumpWait, &seen);
    // Each event is formatted once for every stream, with its records'
    // metadata when the frame is still there; reductions are set going
    // before any stream hears of the frame.
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const FrameEvent &ev : events) {
      std::optional<FrameRef> frame;
      if (!ev.dropped) frame = store.frame(ev.name, ev.index);
      if (frame) prepare_reductions(ev, *frame);
      texts.push_back(event_message(ev, frame ? frame->message.get() : nullptr));
    }
    reductions.expire(Clock::now());
    const auto now = Clock::now();
    const bool check_gone = now >= next_gone_check;
    if (check_gone) next_gone_check = now + kGoneCheckEvery;
    bool woke = false;
    {
      std::lock_guard<std::mutex> lock(streams_mu);
      for (std::size_t i = 0; i < events.size(); ++i) {
        event_texts.push_back({events[i].seq, std::move(texts[i])});
        if (event_texts.size() > FrameStore::kEventBacklog)
          event_texts.pop_front();
      }
      const std::uint64_t last =
          event_texts.empty() ? 0 : event_texts.back().seq;
      for (Stream *s : streams) {
        if (!s->suspended) continue;
        if (check_gone && !s->gone && s->fd >= 0) {
          char b;
          const ssize_t n = ::recv(s->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                         errno != EINTR))
            s->gone = true;
        }
        if (stop || s->gone || s->cursor < last ||
            now - s->last_write >= opt.limits.keep_alive) {
          s->suspended = false;
          MHD_resume_connection(s->connection);
          woke = true;
        }
      }
    }
    if (woke) wake();
    if (stop) return;
  }
}

// Reductions asked for the object's earlier frames, made for the new one
// while the pages are still hearing of it. Only on a worker that is idle now:
// requests never wait behind this work, and with none idle the request makes
// its reduction itself, as it would anyway.
void HttpApi::Impl::prepare_reductions(const FrameEvent &ev,
                                       const FrameRef &frame) {
  const auto wanted = reductions.watched(ev.name, Clock::now());
  if (wanted.empty()) return;
  for (const auto &[record, side] : wanted) {
    if (record >= frame.message->records.size()) continue;
    const Record &rec = frame.message->records[record];
    if (rec.kind != RecordKind::field) continue;
    const ReducePlan p = plan_reduction(rec.nx, rec.ny, rec.values.size(), side);
    if (!p.needed) continue;
    auto made = reductions.add(ev.name, ev.index, record, side,
                               static_cast<std::size_t>(p.mx) * p.my * sizeof(float),
                               Clock::now(), frame.message);
    if (!made) continue;
    auto job = [this, made, msg = frame.message, record = record, side = side] {
      if (!made->start()) return; // a request took it over
      const Record &rec = msg->records[record];
      int ox = 0, oy = 0;
      // On this worker alone: the pages that will ask for it need the other
      // core to hear of the frame meanwhile.
      std::vector<float> v = reduce_field(rec.values, rec.nx, rec.ny, side, &ox, &oy);
      made->finish(std::move(v), ox, oy);
      reductions.count_prepared();
    };
    if (!answers.offer(std::move(job))) reductions.give_up(made);
  }
}

// ---- Start and stop ---------------------------------------------------------

bool HttpApi::Impl::start_daemon(std::string *error) {
  const HttpLimits &l = opt.limits;
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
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
      {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
      // The library's own caps stay above ours, which count what they refuse.
      {MHD_OPTION_CONNECTION_LIMIT,
       static_cast<intptr_t>(l.max_connections + 64), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(l.idle_timeout_s),
       nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
       static_cast<intptr_t>(l.connection_memory), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION,
       reinterpret_cast<intptr_t>(&Impl::on_connection), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_uri),
       this},
      {MHD_OPTION_NOTIFY_COMPLETED,
       reinterpret_cast<intptr_t>(&Impl::on_completed), this},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::on_log),
       this},
      {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
  };
  if (tls) {
    o.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                 const_cast<char *>(opt.tls_cert.c_str())});
    o.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0,
                 const_cast<char *>(opt.tls_key.c_str())});
  }
  o.push_back({MHD_OPTION_END, 0, nullptr});
  daemon = MHD_start_daemon(flags, 0, &Impl::on_accept, this, &Impl::on_request,
                            this, MHD_OPTION_ARRAY, o.data(), MHD_OPTION_END);
  if (!daemon) {
    *error = tls ? "cannot start HTTPS (is the certificate and key valid PEM?)"
                 : "cannot start the HTTP server";
    return false;
  }
  return true;
}

HttpApi::HttpApi(HttpOptions options, const FrameStore &store,
                 std::function<ServerCounters()> counters,
                 const DiskHistory *disk)
    : impl_(std::make_unique<Impl>(std::move(options), store,
                                   std::move(counters), disk)) {}

HttpApi::~HttpApi() {
  Impl &m = *impl_;
  m.answers.stop();
  m.renders.stop();
  if (m.daemon) MHD_stop_daemon(m.daemon);
  else if (m.listen_fd >= 0) ::close(m.listen_fd);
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
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  int saved = errno;
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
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
  m.port = ntohs(ss.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  m.listen_fd = fd;
  if (!m.start_daemon(error)) {
    ::close(fd);
    m.listen_fd = -1;
    return false;
  }
  return true;
}

int HttpApi::port() const { return impl_->port; }

void HttpApi::run() {
  Impl &m = *impl_;
  if (!m.daemon) return;
  m.pump = std::thread([&m] { m.pump_events(); });
  // The loop waits on the library's epoll descriptor and on wake_fd, then
  // runs the library once: a connection resumed by a worker or the event
  // pump is taken in at once (the library's own wake-up for a resume does
  // not end this wait, and MHD_run_wait would sit out its whole timeout).
  const MHD_DaemonInfo *info =
      MHD_get_daemon_info(m.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const int epoll_fd = info ? info->epoll_fd : -1;
  while (!m.stopping.load()) {
    int wait_ms = static_cast<int>(kLoopWake.count());
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(m.daemon, &timeout) == MHD_YES)
      wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, wait_ms));
    pollfd p[2] = {{epoll_fd, POLLIN, 0}, {m.wake_fd, POLLIN, 0}};
    if (wait_ms > 0) ::poll(p, 2, wait_ms);
    if (p[1].revents & POLLIN) {
      std::uint64_t n;
      while (::read(m.wake_fd, &n, sizeof n) > 0) {
      }
    }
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
  m.listen_fd = -1;
}

void HttpApi::stop() { impl_->stopping.store(true); }

} // namespace zorv
