#include "net.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zorv_api.h"
#include "zorv_wire.h"

// Every diagnostic line is flushed at once: callers in other languages (a
// Fortran program's own output, say) buffer their output apart from C's, and
// the lines should appear in the order things happened.

namespace zorv {

long long monotonic_ms() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

unsigned short parse_port(const char *text) {
  // strtol reads what atoi reads; it is used for its defined behaviour on
  // out-of-range text. Only the low 16 bits matter.
  const long v = std::strtol(text, nullptr, 10);
  return static_cast<unsigned short>(static_cast<unsigned long>(v) & 0xFFFFu);
}

ssize_t write_quietly(int fd, const void *data, std::size_t n) {
  ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
  if (r >= 0 || errno != ENOTSOCK) return r;

  // Not a socket (a pipe, say). A write to a vanished reader raises SIGPIPE
  // in this thread: block it for the write and take the one raised, so that
  // neither the process nor its signal dispositions are touched.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  r = ::write(fd, data, n);
  const int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return r;
}

bool write_all(int fd, const void *data, std::size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    const ssize_t r = write_quietly(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int parse_timeout_ms(const char *text, int fallback_ms) {
  if (text == nullptr) return fallback_ms;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const char *p = text;
  while (space(*p)) ++p;
  // Whole seconds saturate long before they could overflow; the result is
  // cut to kMaxTimeoutMs below anyway.
  constexpr unsigned long long kSaturate = 1000ull * 1000 * 1000 * 1000;
  unsigned long long whole = 0, fraction_ms = 0;
  int digits = 0, fraction_digits = 0;
  bool below_a_millisecond = false;
  for (; digit(*p); ++p, ++digits)
    if (whole < kSaturate) whole = whole * 10 + static_cast<unsigned>(*p - '0');
  if (*p == '.') {
    for (++p; digit(*p); ++p, ++digits, ++fraction_digits) {
      if (fraction_digits < 3)
        fraction_ms = fraction_ms * 10 + static_cast<unsigned>(*p - '0');
      else if (*p != '0')
        below_a_millisecond = true;
    }
  }
  while (space(*p)) ++p;
  if (*p != '\0' || digits == 0) return fallback_ms;
  for (; fraction_digits < 3; ++fraction_digits) fraction_ms *= 10;
  const unsigned long long ms = whole * 1000 + fraction_ms + (below_a_millisecond ? 1 : 0);
  if (ms == 0) return kWaitForever;
  return ms > static_cast<unsigned long long>(kMaxTimeoutMs) ? kMaxTimeoutMs
                                                             : static_cast<int>(ms);
}

int timeout_from_env(const char *name, int fallback_ms) {
  return parse_timeout_ms(std::getenv(name), fallback_ms);
}

namespace {

// How long a writer waiting for room under a deadline sleeps before it tries
// again even without word from poll: a socket can take bytes well before poll
// calls it writable (only once much of its buffer is free), and a deadline
// must not pass while a slow reader is in fact making room.
constexpr int kRoomCheckMs = 200;

long long now_ms() { return monotonic_ms(); }

// Milliseconds left of timeout_ms counted from start_ms; kWaitForever stays.
int remaining_ms(int timeout_ms, long long start_ms) {
  if (timeout_ms == kWaitForever) return kWaitForever;
  const long long left = timeout_ms - (now_ms() - start_ms);
  return left > 0 ? static_cast<int>(left) : 0;
}

// "5 s", "0.25 s".
void format_seconds(int ms, char *out, std::size_t size) {
  if (ms % 1000 == 0) {
    std::snprintf(out, size, "%d s", ms / 1000);
    return;
  }
  int fraction = ms % 1000, width = 3;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  std::snprintf(out, size, "%d.%0*d s", ms / 1000, width, fraction);
}

// The first IPv4 address of host, in the order the lookup lists them, with
// the platform's classic lookup in its thread-safe form. Kept out of line so
// that the lookup's scratch space is not on the stack while a line is
// printed.
[[gnu::noinline]] bool lookup_first_address(const char *host, struct in_addr *out) {
  // A text of digits and dots, not ending in a dot, is an address and nothing
  // else, read as inet_aton reads it ("127.1", "0177.0.0.1"): the lookup's
  // own first step, taken here so that an address needs no name service,
  // and no descriptor for its configuration files.
  if (host[0] >= '0' && host[0] <= '9') {
    const char *p = host;
    while ((*p >= '0' && *p <= '9') || *p == '.') ++p;
    if (*p == '\0' && p[-1] != '.') return ::inet_aton(host, out) != 0;
  }
  struct hostent entry;
  struct hostent *found = nullptr;
  char scratch[kHostLookupBytes];
  int lookup_error = 0;
  if (::gethostbyname_r(host, &entry, scratch, sizeof scratch, &found, &lookup_error) !=
          0 ||
      found == nullptr || found->h_addrtype != AF_INET ||
      found->h_length != static_cast<int>(sizeof *out) || found->h_addr_list[0] == nullptr)
    return false;
  std::memcpy(out, found->h_addr_list[0], sizeof *out);
  return true;
}

enum class Connected { kYes, kRefused, kTimedOut };

// Connects a non-blocking socket within timeout_ms. A connection that has not
// completed at once goes on in the background; poll waits for it, across
// interruptions by signals, and SO_ERROR gives its outcome.
Connected connect_within(int fd, const struct sockaddr_in &addr, int timeout_ms) {
  const long long start = now_ms();
  if (::connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0)
    return Connected::kYes;
  if (errno != EINPROGRESS && errno != EINTR) return Connected::kRefused;
  struct pollfd p = {fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, remaining_ms(timeout_ms, start));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return Connected::kTimedOut;
  if (r < 0) return Connected::kRefused;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
    return Connected::kRefused;
  if (err != 0) {
    errno = err;
    return Connected::kRefused;
  }
  return Connected::kYes;
}

void say(const char *line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

} // namespace

int connect_quietly(const char *who, ConnectFor purpose, const char *host,
                    const char *port_text, int timeout_ms, ConnectError *error,
                    std::atomic<int> *opened) {
  auto fail = [error](bool to_stderr) {
    error->to_stderr = to_stderr;
    return -1;
  };
  if (host == nullptr) {
    std::snprintf(error->line, sizeof error->line, "Unknown server host name error ...\n");
    return fail(false);
  }
  const unsigned short port =
      port_text != nullptr ? parse_port(port_text) : ZORV_DEFAULT_PORT;

  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!lookup_first_address(host, &addr.sin_addr)) {
    std::snprintf(error->line, sizeof error->line,
                  "initialize: gethostbyname(%s) failed.\n", host);
    return fail(true);
  }

  const int cloexec = purpose == ConnectFor::kSend ? SOCK_CLOEXEC : 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | cloexec, 0);
  if (fd < 0) {
    std::snprintf(error->line, sizeof error->line, "Can't open stream socket.\n");
    return fail(false);
  }
  if (opened != nullptr) opened->store(fd);
  auto close_socket = [fd, opened] {
    if (opened != nullptr) opened->store(-1);
    ::close(fd);
  };
  switch (connect_within(fd, addr, timeout_ms)) {
  case Connected::kYes: break;
  case Connected::kRefused: {
    close_socket();
    std::snprintf(error->line, sizeof error->line, "Can't connect to zorv server.\n");
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, address, sizeof address);
    std::snprintf(error->tried, sizeof error->tried, "%s:%u", address,
                  static_cast<unsigned>(port));
    return fail(false);
  }
  case Connected::kTimedOut: {
    close_socket();
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, address, sizeof address);
    char waited[32];
    format_seconds(timeout_ms, waited, sizeof waited);
    std::snprintf(error->line, sizeof error->line,
                  "%s: no connection to %s:%u within %s (%s)%s\n", who, address,
                  static_cast<unsigned>(port), waited, kConnectTimeoutEnv,
                  purpose == ConnectFor::kSend ? "; frame dropped." : ".");
    return fail(true);
  }
  }
  if (purpose == ConnectFor::kCaller) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      close_socket();
      std::snprintf(error->line, sizeof error->line, "Can't connect to zorv server.\n");
      return fail(false);
    }
  }
  return fd;
}

namespace {
std::atomic<bool> address_noted{false};

// At most 64 bytes of an environment value, printable ASCII only, so that
// the line stays one short line whatever the variable holds.
void printable(const char *text, char *out, std::size_t size) {
  std::size_t n = 0;
  for (const char *p = text; *p != '\0' && n + 4 < size && p - text < 64; ++p)
    out[n++] = (*p >= 0x20 && *p < 0x7f) ? *p : '?';
  if (std::strlen(text) > 64 && n + 4 < size)
    out[n++] = '.', out[n++] = '.', out[n++] = '.';
  out[n] = '\0';
}
} // namespace

void describe_address_tried(const char *tried, const char *host, const char *port_text,
                            char *line, std::size_t size) {
  char host_text[72], port_shown[96];
  printable(host != nullptr ? host : "", host_text, sizeof host_text);
  if (port_text != nullptr) {
    char p[72];
    printable(port_text, p, sizeof p);
    std::snprintf(port_shown, sizeof port_shown, "%s=%s", ZORV_PORT_ENV, p);
  } else {
    std::snprintf(port_shown, sizeof port_shown, "%s not set: port %d", ZORV_PORT_ENV,
                  ZORV_DEFAULT_PORT);
  }
  std::snprintf(line, size,
                "zorv_api: no server accepted a connection at %s (%s=%s, %s); said once.\n",
                tried, ZORV_HOST_ENV, host_text, port_shown);
}

void set_address_noted(bool noted) { address_noted.store(noted); }

int connect_to_server(const char *who, ConnectFor purpose) {
  ConnectError error;
  const char *host = std::getenv(ZORV_HOST_ENV);
  const char *port_text = std::getenv(ZORV_PORT_ENV);
  const int fd = connect_quietly(
      who, purpose, host, port_text,
      timeout_from_env(kConnectTimeoutEnv, kDefaultConnectTimeoutMs), &error);
  if (fd >= 0) return fd;
  if (error.to_stderr) {
    std::fputs(error.line, stderr);
  } else {
    say(error.line);
  }
  // The refusal line says nothing of where; the first one of a process is
  // followed by the address tried, so that a wrong variable shows at once.
  if (error.tried[0] != '\0' && !address_noted.exchange(true)) {
    char line[384];
    describe_address_tried(error.tried, host, port_text, line, sizeof line);
    std::fputs(line, stderr);
  }
  return -1;
}

namespace {

// Zero-initialised static storage: its pages are touched only by sends
// large enough to use them.
alignas(64) unsigned char piece_buffer[kPieceBufferBytes];
std::atomic_flag piece_buffer_held = ATOMIC_FLAG_INIT;

} // namespace

unsigned char *claim_piece_buffer() {
  return piece_buffer_held.test_and_set(std::memory_order_acquire) ? nullptr : piece_buffer;
}

void release_piece_buffer() { piece_buffer_held.clear(std::memory_order_release); }

// MSG_DONTWAIT makes each write non-blocking without changing the socket;
// MSG_MORE lets the kernel gather the encoder's pieces into full segments
// (the close sends what is left).
bool send_within(Outgoing *out, const void *data, std::size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  long long stalled_since = -1;
  while (n > 0) {
    const ssize_t r = ::send(out->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      out->written += static_cast<std::size_t>(r);
      if (out->progress != nullptr)
        out->progress->fetch_add(static_cast<unsigned long long>(r),
                                 std::memory_order_relaxed);
      stalled_since = -1;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      out->failure = Outgoing::Failure::kPeerGone;
      return false;
    }
    // No room. The deadline counts from the last byte the socket took.
    if (stalled_since < 0) stalled_since = now_ms();
    int wait = remaining_ms(out->timeout_ms, stalled_since);
    if (wait == 0) {
      out->failure = Outgoing::Failure::kTimedOut;
      return false;
    }
    // Without a deadline, poll alone wakes us when room is made.
    if (wait != kWaitForever && wait > kRoomCheckMs) wait = kRoomCheckMs;
    struct pollfd pfd = {out->fd, POLLOUT, 0};
    ::poll(&pfd, 1, wait); // any outcome: try the write again
  }
  return true;
}

bool describe_failure(const char *who, const Outgoing &out, char *line, std::size_t size) {
  if (out.failure == Outgoing::Failure::kNone) return false;
  struct sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  char address[INET_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (::getpeername(out.fd, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    port = ntohs(peer.sin_port);
  }
  if (out.failure == Outgoing::Failure::kPeerGone) {
    std::snprintf(line, size,
                  "%s: the server at %s:%u went away; frame dropped after %zu bytes.", who,
                  address, port, out.written);
    return true;
  }
  char waited[32];
  format_seconds(out.timeout_ms, waited, sizeof waited);
  std::snprintf(
      line, size,
      "%s: the server at %s:%u took no data for %s (%s); frame dropped after %zu bytes.",
      who, address, port, waited, kWriteTimeoutEnv, out.written);
  return true;
}

void report_failure(const char *who, const Outgoing &out) {
  if (out.failure != Outgoing::Failure::kTimedOut) return;
  char line[256];
  describe_failure(who, out, line, sizeof line);
  std::fprintf(stderr, "%s\n", line);
}

void close_outgoing(const Outgoing &out) {
  if (out.failure != Outgoing::Failure::kNone) {
    const struct linger reset = {1, 0};
    ::setsockopt(out.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(out.fd);
}

} // namespace zorv

extern "C" int initialize(void) {
  return zorv::connect_to_server("initialize", zorv::ConnectFor::kCaller);
}
