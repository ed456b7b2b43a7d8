// http_request.h - the pure pieces of the HTTP API: which endpoint a request
// target names, its query parameters, a Range header, the access token.
// No sockets, no store, no allocation beyond the answers; every input is
// treated as hostile.
//
// Routing works on the request target as sent (before percent-decoding), so
// that an object name may hold any byte, '/' included: the name is one path
// segment, the percent-encoding of its raw bytes.
#ifndef ZORV_SERVER_HTTP_REQUEST_H
#define ZORV_SERVER_HTTP_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(const std::string &raw);
// %XX to bytes; nullopt when a % is not followed by two hex digits.
std::optional<std::string> percent_decode(const std::string &text);

enum class Endpoint {
  objects,   // /api/objects
  stats,     // /api/stats
  events,    // /api/events
  runs,      // /api/objects/{path}/runs
  probe,     // /api/objects/{path}/probe
  frames,    // /api/objects/{path}/frames
  frame,     // /api/objects/{path}/frames/{index|latest}
  picture,   // /api/objects/{path}/frames/{index|latest}.png
  values,    // /api/objects/{path}/frames/{index|latest}/records/{r}.f32
  npy,       // /api/objects/{path}/frames/{index|latest}/records/{r}.npy
  netcdf,    // /api/objects/{path}.nc
  file,      // anything outside /api: a viewer file
  not_found, // an /api target that names nothing (error says what)
};

struct Route {
  Endpoint endpoint = Endpoint::not_found;
  std::string name;                   // object name, decoded
  std::optional<std::uint64_t> index; // empty: the latest frame
  std::uint64_t record = 0;
  std::string file;  // decoded path for Endpoint::file
  bool gzip = false; // Endpoint::file: the client takes gzip
  const char *error = "no such endpoint";
};

// The target's path part (no '?'). Never fails: what names nothing is
// Endpoint::not_found with a reason, a bad percent-encoding included.
Route route_target(std::string_view path);

// Decimal digits only, no sign, at most 19 of them.
std::optional<std::uint64_t> parse_index(std::string_view s);

// The raw value of the first `key=` in a query string (no '?'), percent-
// decoded; nullopt when absent or badly encoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// An integer query parameter: `fallback` when absent, nullopt when present
// but not digits or outside [lo, hi].
std::optional<std::uint64_t> int_param(std::string_view query, std::string_view key,
                                       std::uint64_t fallback, std::uint64_t lo,
                                       std::uint64_t hi);

// Range: only one range of bytes is ever served. Several ranges, a unit other
// than bytes or a malformed header give the whole body (a server may ignore
// Range); a single range outside the body is unsatisfiable (416).
struct ByteRange {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0; // inclusive, for partial
};
ByteRange parse_range(std::string_view header, std::uint64_t size);

// Whether an Accept-Encoding header takes gzip: a "gzip" (or "*") entry
// whose q is not zero. Absent or malformed: no.
bool accepts_gzip(std::string_view header);

// The value of cookie `name` in a Cookie header; nullopt when absent.
std::optional<std::string_view> cookie_value(std::string_view header,
                                             std::string_view name);

// Equal strings, in time that depends on the lengths only.
bool tokens_equal(std::string_view a, std::string_view b);

// A bind address that only this machine can reach and that therefore serves
// without a token: 127.0.0.1, ::1, localhost. Other loopback addresses
// (127.0.0.2, ...) are treated like any other, so that the token path can be
// exercised without leaving the machine.
bool is_trusted_loopback(std::string_view host);

// A bind address on this machine's loopback: 127.0.0.0/8, ::1, localhost.
bool is_loopback_address(std::string_view host);

// A Host header value that names this machine's loopback: `localhost`
// (any case), an IPv4 address in 127.0.0.0/8 or `[::1]`, with or without a
// port. A server that answers without a token answers only these, so that a
// web page whose name was made to resolve to 127.0.0.1 (DNS rebinding) is
// refused: its requests carry the page's own name.
bool loopback_host_header(std::string_view host);

// An Origin header that names the same origin as `host` (the request's Host
// value): `http://HOST` or `https://HOST`, the authority compared without
// regard to case. `null` and every other site are not the same origin.
bool same_origin(std::string_view origin, std::string_view host);

// `bytes` random bytes from the system, as lower-case hex; empty on failure.
std::string random_token(std::size_t bytes);

} // namespace zorv

#endif
