// gate.cpp - what every HTTP request passes before it is answered: the
// target's length, the headers' count and size, the method, the Host and
// Origin of a server without a token, the token; then
// its route (routes.cpp) says who builds the answer, on which thread.
#include "http/http_internal.h"

#include <strings.h>

#include <cstring>

namespace zorv {

bool HttpApi::Impl::check_token(MHD_Connection *c, std::string_view query,
                                bool *set_cookie) {
  *set_cookie = false;
  if (opt.token.empty()) return true;
  if (const char *cookie = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Cookie")) {
    if (auto v = cookie_value(cookie, kTokenCookie); v && tokens_equal(*v, opt.token))
      return true;
  }
  if (const char *auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization")) {
    std::string_view a(auth);
    if (a.substr(0, 7) == "Bearer " && tokens_equal(a.substr(7), opt.token)) return true;
  }
  if (auto v = query_value(query, "token"); v && tokens_equal(*v, opt.token)) {
    *set_cookie = true;
    return true;
  }
  return false;
}

const char *HttpApi::Impl::foreign_request(MHD_Connection *c) {
  struct Hosts {
    std::size_t n = 0;
    const char *value = nullptr;
  } hosts;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void *cls, MHD_ValueKind, const char *k, const char *v) {
        if (strcasecmp(k, "Host") == 0) {
          auto *h = static_cast<Hosts *>(cls);
          ++h->n;
          h->value = v;
        }
        return MHD_YES;
      },
      &hosts);
  if (hosts.n != 1 || !hosts.value || !loopback_host_header(hosts.value)) return "host";
  // Browsers name the page's site in Origin on requests to another site
  // (scripts' fetches and event streams); the page served from here is
  // the only one to be answered.
  const char *origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
  if (origin && !same_origin(origin, hosts.value)) return "origin";
  return nullptr;
}

MHD_Result HttpApi::Impl::handle(MHD_Connection *c, Request &req, const char *method) {
  const bool head = std::strcmp(method, "HEAD") == 0;
  const char *range =
      head ? nullptr : MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Range");
  if (req.slot) { // resumed: the worker's answer is there
    if (!req.slot->ready.load()) return MHD_YES;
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
  if (count.n > opt.limits.max_header_count || count.bytes > opt.limits.max_header_bytes) {
    refuse("headers_too_large");
    return queue(c, error_answer(431, "request headers too large"), head, nullptr);
  }
  if (!head && std::strcmp(method, "GET") != 0) {
    refuse("method");
    Answer a = error_answer(405, "only GET is served");
    a.headers.emplace_back("Allow", "GET, HEAD");
    return queue(c, std::move(a), head, nullptr);
  }

  if (opt.token.empty() && is_loopback_address(opt.host)) {
    if (const char *why = foreign_request(c)) {
      refuse(why);
      const bool origin = std::strcmp(why, "origin") == 0;
      return queue(
          c,
          error_answer(origin ? 403 : 421, origin ? "requests from other sites are not "
                                                    "served"
                                                  : "this server answers only requests "
                                                    "addressed to localhost or "
                                                    "127.0.0.1"),
          head, nullptr);
    }
  }

  const std::size_t q = req.target.find('?');
  const std::string_view path = std::string_view(req.target).substr(0, q);
  const std::string_view query = q == std::string::npos
                                     ? std::string_view{}
                                     : std::string_view(req.target).substr(q + 1);
  bool set_cookie = false;
  if (!check_token(c, query, &set_cookie)) {
    refuse("token");
    Answer a =
        error_answer(401, "a token is required: open the address zorv_server printed");
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zorv\"");
    return queue(c, std::move(a), head, nullptr);
  }

  Route r = route_target(path);
  if (head && r.endpoint == Endpoint::netcdf) {
    // An export is made for a GET alone: HEAD says what it would be, without
    // its size (known only once the file is written).
    Answer a = error_answer(404, "no such object");
    if (store.contains(r.name)) {
      a = Answer{};
      a.type = "application/x-netcdf";
      a.size_unknown = true;
      a.headers.emplace_back("Cache-Control", "no-store");
    }
    return queue(c, std::move(a), head, nullptr);
  }
  if (r.endpoint == Endpoint::file) {
    const char *ae =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    r.gzip = ae && accepts_gzip(ae);
  }
  const RouteRow &row = route_row(r.endpoint);
  if (row.pool == Pool::stream) return start_events(c);
  if (row.pool == Pool::loop) {
    Answer a = (this->*row.build)(r, query);
    if (set_cookie) a.headers.emplace_back("Set-Cookie", token_cookie());
    return queue(c, std::move(a), head, range);
  }

  // Everything else reads the store and may compute: a worker builds it
  // while the connection is suspended.
  auto slot = std::make_shared<Slot>();
  const bool picture = row.pool == Pool::renders;
  std::string query_copy(query);
  auto job = [this, c, slot, set_cookie, build = row.build, r = std::move(r),
              query_copy = std::move(query_copy)]() mutable {
    Answer a = (this->*build)(r, query_copy);
    // The builders charge what they hold before they take it; a small body
    // none charged (an error, a short listing) is charged now.
    if (a.fd < 0 && !a.keep && a.body.size() > a.charge.bytes()) {
      if (!a.charge.add(answer_budget, a.body.size() - a.charge.bytes())) {
        a = busy_answer("busy: too many large answers in transfer; "
                        "try again shortly");
        a.refused = "answer_memory";
      }
    }
    slot->refused = a.refused;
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

} // namespace zorv
