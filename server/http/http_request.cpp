// http_request.cpp - the pure pieces of the HTTP API (contract in
// http_request.h).
#include "http/http_request.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <vector>

namespace zorv {

// Worst case, each byte becomes three characters, which the reserve covers. The loop variable is
// unsigned because a plain char may be negative for bytes from 0x80 up, and c >> 4 would then
// index outside hex.
std::string percent_encode(const std::string &raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size() * 3);
  for (unsigned char c : raw) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Decodes once and leaves '+' as it is: %2541 gives the text %41. The result may hold any byte,
// NUL included.
std::optional<std::string> percent_decode(const std::string &text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes at i = 0 since 2 < 3, while "%4" fails
    // before text[i + 2] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

// The parts are views into p, so its characters must outlive them. Empty segments are kept:
// "/api/stats/" gives three parts and so fails route_target's test for two.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 1; // after the leading '/'
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    parts.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The endpoint keeps its default, not_found. Route stores the pointer, not a copy, so why must
// outlive the route; the callers here pass string literals.
Route not_found(const char *why) {
  Route r;
  r.error = why;
  return r;
}

// {index|latest}[suffix] and the rest of a frame route.
Route frame_route(std::string name, const std::vector<std::string_view> &rest) {
  // rest holds the segments after "frames" and must not be empty, as rest[0] is read at once.
  // "12/records/3.npy" gives index 12, record 3 and Endpoint::npy; "latest.png" gives a picture
  // with the index left empty.
  Route r;
  r.name = std::move(name);
  std::string_view index_text = rest[0];
  // Has to come before the plain one-segment case, where "12.png" would be taken as an index and
  // refused.
  if (rest.size() == 1 && ends_with(index_text, ".png")) {
    index_text.remove_suffix(4);
    r.endpoint = Endpoint::picture;
  } else if (rest.size() == 3 && rest[1] == "records" &&
             (ends_with(rest[2], ".f32") || ends_with(rest[2], ".npy"))) {
    auto rec = parse_index(rest[2].substr(0, rest[2].size() - 4));
    if (!rec) return not_found("no such record");
    r.record = *rec;
    r.endpoint = ends_with(rest[2], ".f32") ? Endpoint::values : Endpoint::npy;
  } else if (rest.size() == 1) {
    r.endpoint = Endpoint::frame;
  } else {
    return not_found("no such endpoint");
  }
  if (index_text != "latest") {
    r.index = parse_index(index_text);
    if (!r.index) return not_found("no such frame");
  }
  return r;
}

} // namespace

// The 19-digit limit rules out overflow without a test in the loop: the largest value taken,
// 9999999999999999999, is below 2^64 (about 1.8e19). Leading zeros are accepted and count towards
// the 19.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

Route route_target(std::string_view path) {
  if (path.empty() || path[0] != '/') return not_found("bad request target");
  // The slash in the prefix matters: "/apix" is a viewer file, not an API target. The undecoded
  // text is compared, so "/%61pi" is a file path too.
  if (path != "/api" && path.substr(0, 5) != "/api/") {
    auto decoded = percent_decode(std::string(path));
    if (!decoded) return not_found("bad percent-encoding");
    Route r;
    r.endpoint = Endpoint::file;
    r.file = std::move(*decoded);
    return r;
  }
  const auto parts = split_path(path); // parts[0] == "api"
  Route r;
  if (parts.size() == 2 && parts[1] == "objects") {
    r.endpoint = Endpoint::objects;
    return r;
  }
  if (parts.size() == 2 && parts[1] == "stats") {
    r.endpoint = Endpoint::stats;
    return r;
  }
  if (parts.size() == 2 && parts[1] == "events") {
    r.endpoint = Endpoint::events;
    return r;
  }
  // .nc is cut off only when the name is the last segment; in /api/objects/x.nc/runs it stays part
  // of the name.
  if (parts.size() == 3 && parts[1] == "objects" && ends_with(parts[2], ".nc")) {
    auto name = percent_decode(std::string(parts[2].substr(0, parts[2].size() - 3)));
    if (!name) return not_found("no such object");
    r.endpoint = Endpoint::netcdf;
    r.name = std::move(*name);
    return r;
  }
  if (parts.size() < 4 || parts[1] != "objects") return not_found("no such endpoint");
  auto name = percent_decode(std::string(parts[2]));
  if (!name) return not_found("no such object");
  if (parts.size() == 4 && parts[3] == "runs") {
    r.endpoint = Endpoint::runs;
    r.name = std::move(*name);
    return r;
  }
  if (parts.size() == 4 && parts[3] == "probe") {
    r.endpoint = Endpoint::probe;
    r.name = std::move(*name);
    return r;
  }
  if (parts[3] != "frames") return not_found("no such endpoint");
  if (parts.size() == 4) {
    r.endpoint = Endpoint::frames;
    r.name = std::move(*name);
    return r;
  }
  // At least five parts exist here, so frame_route gets the non-empty list it needs.
  return frame_route(std::move(*name),
                     std::vector<std::string_view>(parts.begin() + 4, parts.end()));
}

// Keys are compared as sent, without decoding, and the first match decides even if its value is
// badly encoded. Both "key" and "key=" give an empty string, unlike an absent key. Asking
// "a=1&b=%32" for b gives "2".
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // query moves on before the key test, so the continue below cannot meet the same pair again.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (k != key) continue;
    std::string_view v =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    return percent_decode(std::string(v));
  }
  return std::nullopt;
}

// query_value gives nullopt both for an absent key and for a badly encoded value, so presence
// needs a scan of its own. The fallback is returned without a check against lo and hi. With lo =
// 1, "n=0" and "n=" both give nullopt for n.
std::optional<std::uint64_t> int_param(std::string_view query, std::string_view key,
                                       std::uint64_t fallback, std::uint64_t lo,
                                       std::uint64_t hi) {
  bool present = false;
  for (std::string_view q = query; !q.empty();) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.substr(0, pair.find('=')) == key) {
      present = true;
      break;
    }
  }
  if (!present) return fallback;
  auto text = query_value(query, key);
  if (!text) return std::nullopt;
  auto v = parse_index(*text);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

// For size 1000, "bytes=0-99" gives 0 to 99, "bytes=900-" gives 900 to 999 and "bytes=-200" gives
// 800 to 999. A backward range such as "bytes=9-5" counts as malformed and gives the whole body.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  header = trim(header);
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view ranges = trim(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return whole; // never multipart
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim(ranges.substr(0, dash));
  std::string_view b = trim(ranges.substr(dash + 1));
  ByteRange r;
  r.kind = ByteRange::partial;
  if (a.empty()) { // the last b bytes
    auto n = parse_index(b);
    if (!n) return whole;
    // Settled before size - 1 below, which would wrap round for an empty body.
    if (*n == 0 || size == 0) return {ByteRange::unsatisfiable, 0, 0};
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = parse_index(a);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = parse_index(b);
    if (!last || *last < *first) return whole;
  }
  // Also catches size 0, because no first is below it, so size - 1 cannot wrap in the clamp that
  // follows: "bytes=900-5000" of 1000 bytes ends at 999.
  if (*first >= size) return {ByteRange::unsatisfiable, 0, 0};
  r.first = *first;
  r.last = last && *last < size ? *last : size - 1;
  return r;
}

// The result is a view into header, so that text must live as long as the value is used. The first
// match wins, names are compared with case, and the value is not percent-decoded.
std::optional<std::string_view> cookie_value(std::string_view header,
                                             std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) != name) continue;
    std::string_view v = trim(pair.substr(eq + 1));
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at whatever the contents.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // The shorter string is padded with zero bytes below, so without this start value "ab" would
  // equal "ab" followed by a NUL.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered rather than returned at once, so the position of the first mismatch
    // does not show in the running time.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// An exact match, case included. setup_http_access consults it when no token file is given, so a
// host added here would be served without a token.
bool is_trusted_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

bool is_loopback_address(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (host.size() > 15) return false;
  const std::string h(host);
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

} // namespace

// Cuts off and checks the port first, then judges the name. A bare ::1 is refused: its first ':'
// is at 0, so the port reads ":1" and fails the digit test.
bool loopback_host_header(std::string_view host) {
  std::string_view name = host;
  std::size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in name to match "[::1]" below. In "[::1]:8080" close is 4 and colon
    // becomes 5.
    name = host.substr(0, close + 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = host.find(':');
    name = host.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  if (ascii_iequal(name, "localhost") || name == "[::1]") return true;
  // Dotted quads only: inet_pton takes no other form of IPv4 address.
  if (name.size() < 7 || name.size() > 15) return false;
  const std::string h(name);
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool same_origin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) == scheme)
      return !host.empty() && ascii_iequal(origin.substr(scheme.size()), host);
  }
  return false;
}

// Gives two characters per byte, so 16 bytes make 32. setup_http_access takes an empty result as
// failure, which is why a partly filled buffer is never returned.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until the buffer is full.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A gzip entry decides at once, while "*" is only remembered because a gzip entry may still
// follow: "*, gzip;q=0" gives false and "*;q=0, gzip" gives true.
bool accepts_gzip(std::string_view header) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto lower_is = [](std::string_view v, std::string_view want) {
    if (v.size() != want.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(v[i])) != want[i]) return false;
    return true;
  };
  bool star = false;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header =
        comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // With "q=" gone, "0.00" holds only '0' and '.', so it counts as zero; the 5 in "0.5"
        // makes it non-zero.
        param.remove_prefix(2);
        // q=0, q=0., q=0.0, q=0.00, q=0.000: refused.
        zero = !param.empty() && param[0] == '0' &&
               param.find_first_not_of("0.", 0) == std::string_view::npos;
      }
    }
    if (lower_is(coding, "gzip")) return !zero;
    if (coding == "*") star = !zero;
  }
  return star;
}

} // namespace zorv
