// http_internal.h - what the files of the HTTP API share (http.cpp: the
// library's callbacks, sending, bind and run; gate.cpp: the checks every
// request passes and the hand-over to its builder; routes.cpp: which builder
// answers which endpoint, on which thread; answers.cpp: the builders;
// events.cpp: the event streams and the reductions made in advance).
// Private to server/http/.
//
// Threads: the loop thread (HttpApi::run()) runs every libmicrohttpd
// callback, so the connection table, the per-address counts and the refusal
// counters belong to it alone. Workers only build answers and resume their
// connection; the event pump only resumes streams.
#ifndef ZORV_SERVER_HTTP_INTERNAL_H
#define ZORV_SERVER_HTTP_INTERNAL_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_dir.h"
#include "export/object_export.h"
#include "common/budget.h"
#include "http/http.h"
#include "http/http_request.h"
#include "http/reduce.h"
#include "http/reduce_cache.h"
#include "http/work_pool.h"

namespace zorv {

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
// A ?max= reduction below this side gives no useful picture of a field.
constexpr std::uint64_t kMaxReduceSide = 1000000;

// An answer built away from the loop: a status, headers and a body that is
// either owned text or a view into a frame kept alive by `keep`. `charge`
// holds the memory it stands for (its body, a frame read back from the
// recording for it) against the answer budget until the library has sent it.
struct Answer {
  unsigned status = 200;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  FramePtr keep;
  const char *data = nullptr;
  std::size_t size = 0;
  int fd = -1; // a file sent from its descriptor, `size` bytes; closed by the answer
  Charge charge;
  const char *refused = nullptr; // a refusal to count, by the loop
  bool ranged = false;           // honours Range on GET
  // Kept until the library is done with the answer (sent or abandoned): an
  // export's place and disk bytes (answers from `fd` only).
  std::shared_ptr<void> hold;
  // A body whose size is not known (HEAD of an export): no Content-Length.
  bool size_unknown = false;
};

inline Answer json_answer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

inline Answer error_answer(unsigned status, const std::string &msg) {
  return json_answer(status, nlohmann::json{{"error", msg}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A refusal for a full queue or budget: the client may come back soon.
inline Answer busy_answer(const std::string &msg) {
  Answer a = error_answer(503, msg);
  a.headers.emplace_back("Retry-After", "1");
  return a;
}

inline std::string address_key(const sockaddr *sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET)
    return std::string(reinterpret_cast<const char *>(
                           &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr),
                       4);
  if (sa->sa_family == AF_INET6)
    return std::string(reinterpret_cast<const char *>(
                           &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr),
                       16);
  return {};
}

// One open connection, for the header deadline and the address caps.
struct Conn {
  MHD_socket fd = -1;
  std::string address;
  bool waiting = true;     // for a request's headers
  Clock::time_point since; // ... since then
  bool cut = false;        // shut down for its deadline
  std::string target;      // of the request being read
};

// What one request carries between the library's calls of the handler.
struct Slot {
  Answer answer;
  std::atomic<bool> ready{false};
  const char *refused = nullptr; // a refusal to count, by the loop
};

// What a response sends from: owned text or a frame kept alive, with the
// charge it holds, given back when the library has sent it (or dropped it).
struct OwnedBody {
  std::string text;
  FramePtr keep;
  Charge charge;
};

struct Request {
  std::string target; // as sent, query included
  bool headers_seen = false;
  bool checked = false;
  std::size_t body_bytes = 0;
  std::shared_ptr<Slot> slot; // set while a worker builds the answer
};

// One event, formatted once for every stream, with its bytes charged to the
// event budget for as long as the backlog or a stream sending it holds it.
struct EventText {
  std::uint64_t seq;
  std::string text;
  Charge charge;
};
using EventTextPtr = std::shared_ptr<const EventText>;

// One /api/events stream. It copies nothing: it sends from the event it is
// at (`at`, `sent` bytes of it so far) or from a short text of its own.
struct Stream {
  void *owner = nullptr; // the HttpApi::Impl
  MHD_Connection *connection = nullptr;
  MHD_socket fd = -1;
  std::uint64_t cursor = 0;
  EventTextPtr at;
  std::string own; // the opening lines or a keep-alive
  std::size_t sent = 0;
  Clock::time_point last_write;
  bool started = false;
  bool suspended = false;
  bool gone = false;
};

// Which thread builds an endpoint's answer: the loop itself (cheap, or reads
// loop-only state), the answer workers, the picture workers; or none, for an
// event stream.
enum class Pool { loop, answers, renders, stream };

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
            ReduceCacheLimits{}.watch_for}),
        exports(kMaxNetcdfExports, opt.limits.max_export_bytes) {}

  HttpOptions opt;
  const FrameStore &store;
  std::function<ServerCounters()> counters;
  const DiskHistory *disk; // null without a recording
  WorkPool answers;
  WorkPool renders;
  ReduceCache reductions;
  ExportBudget exports;
  ExportDir export_dir; // made by bind()
  MHD_Daemon *daemon = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Answers being built or waiting for their clients, and the frames read
  // back from the recording for them; the formatted events waiting for the
  // streams.
  MemoryBudget answer_budget{opt.limits.max_answer_bytes};
  MemoryBudget event_budget{opt.limits.event_bytes};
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

  // Connections the loop has accepted that have not sent a byte yet. The
  // first byte tells a protocol message (it starts with a zero byte, which
  // no HTTP request or TLS handshake does) from a request: the message is
  // refused with a note naming the protocol port, the request goes to the
  // library. They count against the same caps and header deadline.
  struct Arrival {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string address;
    Clock::time_point since;
  };
  std::vector<Arrival> arrivals;
  std::vector<pollfd> poll_set;
  std::atomic<int> protocol_port{0}; // 0: not known
  Clock::time_point last_wrong_port_note;
  void accept_arrivals();
  // Looks at the first byte of arrivals[i]; true when it has left the list.
  bool check_arrival(std::size_t i);
  void drop_arrival(std::size_t i);
  void note_wrong_port(const Arrival &a);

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
  std::deque<EventTextPtr> event_texts; // the latest events, formatted
  // Every event after this one is in event_texts: a stream whose cursor is
  // older has missed some and is closed ("slow_stream").
  std::uint64_t events_base = 0;
  std::thread pump;

  bool start_daemon(std::string *error);
  void refuse(const char *reason) { ++stats.refused[reason]; }
  // Why a request to a server without a token comes from elsewhere: "host"
  // (no Host, two of them, or one that does not name the loopback),
  // "origin" (another site's page); nullptr when it does not.
  const char *foreign_request(MHD_Connection *c);
  void sweep();
  void pump_events();
  void prepare_reductions(const FrameEvent &ev, const FrameRef &frame);
  ShareWork share_answers() {
    return [this](std::size_t n, const std::function<void(std::size_t)> &part) {
      answers.share(n, part);
    };
  }

  MHD_Result handle(MHD_Connection *c, Request &req, const char *method);
  MHD_Result queue(MHD_Connection *c, Answer &&a, bool head, const char *range);
  MHD_Result start_events(MHD_Connection *c);
  bool check_token(MHD_Connection *c, std::string_view query, bool *set_cookie);
  // The Set-Cookie value that hands the token to a browser.
  std::string token_cookie() const {
    std::string v =
        std::string(kTokenCookie) + "=" + opt.token + "; Path=/; HttpOnly; SameSite=Strict";
    if (!opt.tls_cert.empty()) v += "; Secure";
    return v;
  }

  // The answer builders (answers.cpp), one a route (routes.cpp): the route
  // and the query string (no '?') of the request.
  Answer file_answer(const Route &r, std::string_view query);
  Answer stats_answer(const Route &r, std::string_view query);
  Answer not_found_answer(const Route &r, std::string_view query);
  Answer objects_answer(const Route &r, std::string_view query);
  Answer runs_answer(const Route &r, std::string_view query);
  Answer probe_answer(const Route &r, std::string_view query);
  Answer frames_answer(const Route &r, std::string_view query);
  Answer frame_answer(const Route &r, std::string_view query);
  Answer values_answer(const Route &r, std::string_view query);
  Answer picture_answer(const Route &r, std::string_view query);
  Answer npy_answer(const Route &r, std::string_view query);
  Answer netcdf_answer(const Route &r, std::string_view query);
  // A frame from memory or, evicted, from the recording; an error answer in
  // *error otherwise.
  // The bytes read back from the recording for it are charged to the answer
  // budget (in *held) before they are read.
  std::optional<FrameRef> lookup(const Route &r, Answer *error, Charge *held);
  // `n` bytes of the answer budget, or a 503 in *refusal.
  bool charge_answer(std::size_t n, Charge *c, Answer *refusal);

  // Callbacks from the library.
  static MHD_Result on_accept(void *cls, const sockaddr *addr, socklen_t len);
  static void on_connection(void *cls, MHD_Connection *c, void **socket_ctx,
                            MHD_ConnectionNotificationCode code);
  static void *on_uri(void *cls, const char *uri, MHD_Connection *c);
  static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url,
                               const char *method, const char *version, const char *upload,
                               std::size_t *upload_size, void **req_ctx);
  static void on_completed(void *cls, MHD_Connection *c, void **req_ctx,
                           MHD_RequestTerminationCode code);
  static ssize_t read_events(void *cls, std::uint64_t pos, char *buf, std::size_t max);
  static void free_events(void *cls);
  static void on_log(void *, const char *, va_list) {}
};

// One row of the route table: the endpoint, who builds its answer, and the
// builder (none for an event stream). Every endpoint answers GET and HEAD
// alone; the gate refuses other methods before any route is looked at.
struct RouteRow {
  Endpoint endpoint;
  Pool pool;
  Answer (HttpApi::Impl::*build)(const Route &r, std::string_view query);
};

// The row of an endpoint (routes.cpp).
const RouteRow &route_row(Endpoint e);

} // namespace zorv

#endif
