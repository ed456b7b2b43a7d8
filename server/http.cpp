/*
 * Serves the viewer's files and a read-only JSON and binary API over HTTP, on top of cpp-httplib.
 * The library's routing is bypassed: its pre-routing hook passes the request to dispatch(), which
 * either serves a file from the web directory or splits the still-encoded path and picks an
 * endpoint. Frames come from the shared store or, through find_frame(), from the recordings on
 * disk; the handlers run on pool threads and change neither. Calls go in order: construct, bind(),
 * then run(), which blocks until another thread calls stop(). The atomic flags stopping and
 * finished link those last two with the open event streams.
 */
#include "http.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "json.h"
#include "npy.h"
#include "object_export.h"
#include "png.h"
#include "reduce.h"

namespace zorv {

static_assert(std::endian::native == std::endian::little,
              "the .f32 endpoint sends host floats as little-endian");

std::string content_type_for(const std::string &file) {
  // The suffix match is case-sensitive and includes the dot: "app.mjs" does not match ".js",
  // because its last three characters are "mjs". The type matters more than usual, since setup()
  // sends nosniff with the answers and browsers then refuse a script or style sheet sent under the
  // wrong type.
  static const std::pair<const char *, const char *> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto &t : types) {
    const std::size_t n = std::strlen(t.first);
    if (file.size() >= n && file.compare(file.size() - n, n, t.first) == 0)
      return t.second;
  }
  return "application/octet-stream";
}

// ---- The server -----------------------------------------------------------

namespace {

// Sent with .html files. The page may load scripts, styles and data from this server alone, with
// images also allowed from data: and blob: URLs, so a viewer change that uses an inline script or
// another host needs a change here too.
constexpr const char *kCsp =
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Longest time an event stream sleeps before it looks at the stopping flag again, and so roughly
// how long an idle stream can delay a shutdown.
constexpr auto kWakeUp = std::chrono::milliseconds(500);

void set_body(httplib::Response &res, int status, std::string body,
              const char *type) {
  // Headers set earlier, such as Allow or Retry-After, stay in the answer. The library's
  // set_header adds a line instead of replacing one, so calling this twice for one answer would
  // send two Content-Type headers.
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", type);
}

void send_json(httplib::Response &res, int status, std::string body) {
  set_body(res, status, std::move(body), "application/json");
  res.set_header("Cache-Control", "no-store");
}

void send_error(httplib::Response &res, int status, const std::string &msg) {
  // Messages can contain text that is not valid UTF-8. With the default error handler dump() would
  // throw on it; replace puts the substitution character there instead.
  send_json(res, status,
            nlohmann::json{{"error", msg}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> split_path(const std::string &p) {
  std::vector<std::string> parts;
  // Empty parts are kept: "/api/" gives "api" and "", since start then equals the size and the
  // loop runs once more. A trailing slash therefore changes the number of parts, and dispatch()
  // sees a different path.
  std::size_t start = 1; // after the leading '/'
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    parts.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Digits only, no sign, fits in 64 bits.
std::optional<std::uint64_t> parse_index(const std::string &s) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum below cannot
  // overflow. Numbers of twenty digits are refused even where they would fit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::optional<int> int_param(const httplib::Request &req, const char *key) {
  // Absent and bad are kept apart: nullopt lets the caller use its default, while -1 stands for
  // text that is not a number or is above 1000000. Callers must range-check the result, which
  // turns the -1 into a 400.
  if (!req.has_param(key)) return std::nullopt;
  auto v = parse_index(req.get_param_value(key));
  if (!v || *v > 1000000) return -1;
  return static_cast<int>(*v);
}

} // namespace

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

// A file name for Content-Disposition: the object's path with anything but
// A-Z a-z 0-9 - . _ made '_'.
std::string download_name(const std::string &path, const std::string &suffix) {
  // For example "a%2Fb" with ".nc" becomes a_2Fb.nc. Quotes and control characters in the path
  // turn into '_' as well, so they cannot end the quoted name or the header line. The suffix is
  // added unchanged and must already be fit for a header.
  std::string s;
  for (char c : path)
    s += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'
             ? c : '_';
  return "attachment; filename=\"" + s + suffix + "\"";
}

} // namespace

struct HttpApi::Impl {
  Impl(HttpOptions o, const FrameStore &s, std::function<ServerCounters()> c,
       const DiskHistory *d)
      : opt(std::move(o)), store(s), counters(std::move(c)), disk(d) {}

  HttpOptions opt;
  // Neither the store nor the disk history is owned here; both must outlive the server and its
  // open streams.
  const FrameStore &store;
  // Called from pool threads for the stats endpoint, possibly by several at once.
  std::function<ServerCounters()> counters;
  const DiskHistory *disk;
  httplib::Server svr;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false}; // run() has returned or will not listen

  void setup();
  void dispatch(const httplib::Request &req, httplib::Response &res);
  void object_route(const std::string &name,
                    const std::vector<std::string> &rest,
                    const httplib::Request &req, httplib::Response &res);
  void events(httplib::Response &res);
  void netcdf(const std::string &path, const httplib::Request &req,
              httplib::Response &res);
  void static_file(const std::string &path, httplib::Response &res);
};

void HttpApi::Impl::setup() {
  const int threads = opt.threads;
  // The library calls this when it starts to listen and owns the pool it gets. A connection
  // occupies one pool thread while it is served, and an event stream keeps its thread as long as
  // it is open, so opt.threads bounds streams and ordinary requests together.
  svr.new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  svr.set_payload_max_length(64 * 1024);
  svr.set_pre_routing_handler(
      [this](const httplib::Request &req, httplib::Response &res) {
        // Debian's cpp-httplib compresses text and JSON answers whenever the
        // client accepts it, with brotli at its highest quality: 10 to 20 ms
        // for a small frame and a fifth of a second for the page's script,
        // where the uncompressed answer takes a millisecond on the loopback
        // this server is for. The request object is the library's own
        // mutable one, handed over as const; dropping the header before the
        // answer is written turns compression off.
        const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
        dispatch(req, res);
        // Handled tells the library that the answer is complete, so its own routes and file
        // serving are not tried.
        return httplib::Server::HandlerResponse::Handled;
      });
}

void HttpApi::Impl::dispatch(const httplib::Request &req,
                             httplib::Response &res) {
  // HEAD goes through the same code as GET; the library leaves the body out when it writes the
  // answer.
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    send_error(res, 405, "only GET is served");
    return;
  }
  // Route on the target as sent: decoding first would let a '/' inside a
  // name split it.
  std::string target = req.target.substr(0, req.target.find('?'));
  if (target.empty() || target[0] != '/') {
    send_error(res, 400, "bad request target");
    return;
  }
  // "/api" itself counts as API and ends in the JSON 404 below, while "/apix" is looked up as a
  // file. File paths are decoded whole before static_file() checks them, so an encoded ".." is
  // seen there as "..".
  if (target.rfind("/api/", 0) != 0 && target != "/api") {
    auto decoded = percent_decode(target);
    if (!decoded) {
      send_error(res, 400, "bad percent-encoding");
      return;
    }
    static_file(*decoded, res);
    return;
  }
  const std::vector<std::string> parts = split_path(target);
  // parts[0] == "api"
  if (parts.size() == 2 && parts[1] == "objects") {
    send_json(res, 200, objects_json(store.objects()));
  } else if (parts.size() == 2 && parts[1] == "stats") {
    send_json(res, 200, stats_json(counters(), store.stats()));
  } else if (parts.size() == 2 && parts[1] == "events") {
    events(res);
  } else if (parts.size() == 3 && parts[1] == "objects" &&
             ends_with(parts[2], ".nc")) {
    // The name goes on still encoded: netcdf() decodes it for the lookup and uses the encoded form
    // for the download's file name.
    netcdf(parts[2].substr(0, parts[2].size() - 3), req, res);
  } else if (parts.size() == 4 && parts[1] == "objects" &&
             parts[3] == "runs") {
    auto name = percent_decode(parts[2]);
    // A name that does not decode is answered like one the store does not know.
    auto runs = name ? store.runs(*name) : std::nullopt;
    if (!runs) return send_error(res, 404, "no such object");
    send_json(res, 200, runs_json(*runs));
  } else if (parts.size() >= 4 && parts[1] == "objects" &&
             parts[3] == "frames") {
    auto name = percent_decode(parts[2]);
    if (!name) {
      send_error(res, 404, "no such object");
      return;
    }
    // With exactly four parts the rest is empty, which object_route() takes as a request for the
    // frame list.
    object_route(*name, std::vector<std::string>(parts.begin() + 4, parts.end()),
                 req, res);
  } else {
    send_error(res, 404, "no such endpoint");
  }
}

void HttpApi::Impl::object_route(const std::string &name,
                                 const std::vector<std::string> &rest,
                                 const httplib::Request &req,
                                 httplib::Response &res) {
  if (rest.empty()) {
    auto frames = store.frames(name);
    if (!frames) return send_error(res, 404, "no such object");
    send_json(res, 200, frames_json(*frames));
    return;
  }
  std::string index_text = rest[0];
  const bool png = rest.size() == 1 && ends_with(index_text, ".png");
  // "12.png" leaves "12" and "latest.png" leaves "latest", so both forms work for images. The
  // index stays empty for latest, which is how find_frame() is asked for the newest frame.
  if (png) index_text.resize(index_text.size() - 4);
  std::optional<std::uint64_t> index;
  if (index_text != "latest") {
    index = parse_index(index_text);
    if (!index) return send_error(res, 404, "no such frame");
  }
  const bool f32 = rest.size() == 3 && rest[1] == "records" &&
                   ends_with(rest[2], ".f32");
  const bool npy = rest.size() == 3 && rest[1] == "records" &&
                   ends_with(rest[2], ".npy");
  if (rest.size() != 1 && !f32 && !npy)
    return send_error(res, 404, "no such endpoint");

  bool from_disk = false;
  std::string why;
  auto frame = find_frame(store, disk, name, index, recorded_limits(), &from_disk, &why);
  if (!frame) return send_error(res, 404, why);
  // Refers into the message that frame holds, so frame must stay alive until the answer is built.
  const Message &msg = *frame->message;

  if (npy) {
    auto r = parse_index(rest[2].substr(0, rest[2].size() - 4));
    // A bare ".npy" leaves an empty number, which parse_index() refuses, so it ends here as well.
    if (!r || *r >= msg.records.size())
      return send_error(res, 404, "no such record");
    set_body(res, 200, record_npy(msg.records[*r]), "application/octet-stream");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition",
                   download_name(percent_encode(name), "_" + std::to_string(frame->index) +
                                                           "_" + std::to_string(*r) + ".npy"));
    return;
  }

  if (png) {
    auto w = int_param(req, "w").value_or(800);
    auto h = int_param(req, "h").value_or(600);
    // Also catches the -1 that int_param() gives for a malformed size; without parameters the
    // image is 800 by 600.
    if (w < 16 || h < 16 || w > 8192 || h > 8192)
      return send_error(res, 400, "w and h must be from 16 to 8192");
    std::string error;
    std::string bytes = render_png(msg, w, h, &error);
    if (bytes.empty()) return send_error(res, 500, error);
    set_body(res, 200, std::move(bytes), "image/png");
    res.set_header("Cache-Control", "no-store");
    return;
  }

  if (f32) {
    auto r = parse_index(rest[2].substr(0, rest[2].size() - 4));
    if (!r || *r >= msg.records.size())
      return send_error(res, 404, "no such record");
    const Record &rec = msg.records[*r];
    // The body is bare floats, so the shape travels in the X-Zorv headers. A curve of 100 points
    // answers 100, 2, 1 without a box and 100, 1, 1 with one; a volume keeps its own three sizes.
    long long nx = rec.nx, ny = rec.ny, nz = rec.nz;
    // Declared outside the branch because values may point at it until the body has been copied.
    std::vector<float> reduced;
    const std::vector<float> *values = &rec.values;
    if (rec.kind == RecordKind::curve) {
      nx = rec.count;
      ny = rec.box ? 1 : 2;
      nz = 1;
    } else if (rec.kind == RecordKind::field) {
      nz = 1;
      auto max = int_param(req, "max");
      if (max && *max < 1)
        return send_error(res, 400, "max must be a positive integer");
      if (max) {
        int ox, oy;
        reduced = reduce_field(rec.values, rec.nx, rec.ny, *max, &ox, &oy);
        values = &reduced;
        nx = ox;
        ny = oy;
      }
    }
    std::string body(reinterpret_cast<const char *>(values->data()),
                     values->size() * sizeof(float));
    set_body(res, 200, std::move(body), "application/octet-stream");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Zorv-Nx", std::to_string(nx));
    res.set_header("X-Zorv-Ny", std::to_string(ny));
    res.set_header("X-Zorv-Nz", std::to_string(nz));
    return;
  }

  // Exactly "0" switches the values off; a missing parameter reads as an empty string and leaves
  // them on.
  const bool with_values = req.get_param_value("values") != "0";
  send_json(res, 200, frame_json(name, *frame, with_values));
}

void HttpApi::Impl::netcdf(const std::string &path, const httplib::Request &req,
                           httplib::Response &res) {
  auto name = percent_decode(path);
  if (!name) return send_error(res, 404, "no such object");
  // Without parameters the range covers all frame numbers; from alone means from there to the
  // newest.
  std::uint64_t from = 0, to = std::numeric_limits<std::uint64_t>::max();
  for (auto [key, value] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    if (!req.has_param(key)) continue;
    auto v = parse_index(req.get_param_value(key));
    if (!v) return send_error(res, 400, std::string(key) + " must be a frame number");
    *value = *v;
  }
  if (from > to) return send_error(res, 400, "from is after to");
  std::string dir = opt.temp_dir;
  if (dir.empty()) {
    const char *t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  UnnamedFile file;
  std::string error;
  switch (export_object_netcdf(store, disk, *name, from, to, dir, recorded_limits(),
                               &file, &error)) {
  case ExportStatus::ok:
    break;
  case ExportStatus::no_object:
    return send_error(res, 404, error);
  case ExportStatus::busy:
    // Busy passes once another export finishes, so the client is told to try again after a second.
    res.set_header("Retry-After", "1");
    return send_error(res, 503, error);
  case ExportStatus::failed:
    return send_error(res, 500, error);
  }
  // The file has no name any more: the descriptor is all there is, and
  // closing it (when the answer is done or abandoned) frees the space.
  auto fd = std::shared_ptr<int>(new int(file.fd), [](int *p) {
    ::close(*p);
    delete p;
  });
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Disposition", download_name(path, ".nc"));
  // The size is announced up front and the library then asks for pieces by offset. The lambdas
  // hold copies of fd, which keeps the file open after this function returns, until the library
  // drops the answer.
  res.set_content_provider(
      static_cast<std::size_t>(file.size), "application/x-netcdf",
      [fd](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
        char buf[1 << 16];
        // At most 64 KiB go out per call; a short read is fine, as the next call continues from
        // the new offset.
        const ssize_t r = ::pread(*fd, buf, std::min(length, sizeof buf),
                                  static_cast<off_t>(offset));
        // An error or an early end of file returns false and breaks off the answer, since the
        // announced size can no longer be met.
        return r > 0 && sink.write(buf, static_cast<std::size_t>(r));
      },
      [fd](bool) {});
}

void HttpApi::Impl::events(httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  struct State {
    std::uint64_t cursor;
    std::chrono::steady_clock::time_point last_write;
    bool started = false;
  };
  // The provider runs after events() has returned, so its state is shared with the lambda. The
  // cursor starts at the latest event: a new client gets what happens from now on, not the past.
  auto st = std::make_shared<State>(
      State{store.last_event(), std::chrono::steady_clock::now()});
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st](std::size_t, httplib::DataSink &sink) {
        // Written before any waiting, so the client sees at once that the stream is open. The
        // retry line asks the browser to wait 2000 ms before reconnecting.
        if (!st->started) {
          st->started = true;
          static const char hello[] = "retry: 2000\n: connected\n\n";
          return sink.write(hello, sizeof hello - 1);
        }
        if (stopping.load() || store.closed()) return false;
        auto evs = store.wait_events(st->cursor, kWakeUp, &st->cursor);
        // Checked again because the wait may have lasted up to kWakeUp; events gathered meanwhile
        // are dropped on shutdown.
        if (stopping.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        std::string out;
        for (const FrameEvent &ev : evs) {
          out += event_message(ev);
        }
        // A line starting with a colon is a comment that clients ignore. With 500 ms waits, a
        // quiet stream sends one after about 15 seconds of silence.
        if (out.empty() && now - st->last_write >= kKeepAlive)
          out = ": keep-alive\n\n";
        // True with nothing written means no news yet, and the library calls again; false would
        // end the stream.
        if (out.empty()) return true;
        st->last_write = now;
        return sink.write(out.data(), out.size());
      });
}

void HttpApi::Impl::static_file(const std::string &path,
                                httplib::Response &res) {
  namespace fs = std::filesystem;
  auto not_found = [&res](const char *msg) {
    set_body(res, 404, msg, "text/plain; charset=utf-8");
  };
  if (opt.web_dir.empty()) return not_found("the viewer is not installed\n");
  if (path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos)
    return not_found("not found\n");
  // Relies on the leading '/' that dispatch() checked. "/" becomes "index.html" and "/docs/"
  // becomes "docs/index.html".
  std::string rel = path.substr(1);
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  for (const std::string &seg : split_path("/" + rel))
    if (seg == ".." || seg == ".") return not_found("not found\n");

  std::error_code ec;
  const fs::path root = fs::weakly_canonical(opt.web_dir, ec);
  if (ec) return not_found("the viewer is not installed\n");
  // The file need not exist yet for this to succeed. If rel itself starts with '/', as for "//x",
  // the join drops root and gives "/x", which the comparison below refuses.
  fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return not_found("not found\n");
  // Also refuses symbolic links that lead out of the directory.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(),
                              file.end());
  // The comparison goes by path component: with root /srv/web, the file /srv/web2/a stops at web
  // against web2 and is refused, where comparing plain text would let it through.
  if (r != root.end()) return not_found("not found\n");
  if (fs::is_directory(file, ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return not_found("not found\n");

  std::ifstream in(file, std::ios::binary);
  if (!in) return not_found("not found\n");
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string type = content_type_for(file.filename().string());
  set_body(res, 200, ss.str(), type.c_str());
  // Browsers may keep the file but must ask before using it again, so an updated viewer shows up
  // on the next load.
  res.set_header("Cache-Control", "no-cache");
  if (ends_with(file.filename().string(), ".html"))
    res.set_header("Content-Security-Policy", kCsp);
}

HttpApi::HttpApi(HttpOptions options, const FrameStore &store,
                 std::function<ServerCounters()> counters,
                 const DiskHistory *disk)
    : impl_(std::make_unique<Impl>(std::move(options), store,
                                   std::move(counters), disk)) {
  impl_->setup();
}

// Defined here because destroying impl_ needs the full Impl, which the header does not have.
HttpApi::~HttpApi() = default;

bool HttpApi::bind(std::string *error) {
  Impl &m = *impl_;
  // Port 0 lets the system choose a free port; port() reports the chosen one once this has
  // succeeded, and 0 before.
  if (m.opt.port == 0) {
    m.port = m.svr.bind_to_any_port(m.opt.host);
    if (m.port > 0) return true;
  } else if (m.svr.bind_to_port(m.opt.host, m.opt.port)) {
    m.port = m.opt.port;
    return true;
  }
  *error = "cannot listen on " + m.opt.host + ":" +
           std::to_string(m.opt.port) + ": " + std::strerror(errno);
  return false;
}

int HttpApi::port() const { return impl_->port; }

void HttpApi::run() {
  if (!impl_->stopping.load()) impl_->svr.listen_after_bind();
  // Set even when listening was skipped or failed, so that stop() does not wait its full time.
  impl_->finished.store(true);
}

void HttpApi::stop() {
  Impl &m = *impl_;
  // Must come before the server is stopped: open event streams end when they see this flag, and
  // the library waits for their threads. It also keeps a run() that has not begun yet from
  // listening.
  m.stopping.store(true);
  // A stop that comes before run() has started listening would be lost:
  // wait (bounded) until the server runs or run() has given up.
  for (int i = 0; i < 500 && !m.finished.load(); ++i) {
    if (m.svr.is_running()) {
      m.svr.stop();
      return;
    }
    // 500 rounds of 10 ms limit the wait to about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.svr.stop();
}

} // namespace zorv
