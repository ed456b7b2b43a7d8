#include "net.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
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

namespace {

// connect() interrupted by a signal goes on in the background; wait for it
// and read its outcome instead of calling connect() again.
int connect_retrying(int fd, const struct sockaddr *addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return -1;
  struct pollfd p = {fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

} // namespace

} // namespace zorv

extern "C" int initialize(void) {
  const char *host = std::getenv(ZORV_HOST_ENV);
  const char *port_text = std::getenv(ZORV_PORT_ENV);
  if (host == nullptr) {
    std::printf("Unknown server host name error ...\n");
    std::fflush(stdout);
    return -1;
  }
  const unsigned short port =
      port_text != nullptr ? zorv::parse_port(port_text) : ZORV_DEFAULT_PORT;

  // getaddrinfo restricted to IPv4 is the thread-safe form of gethostbyname.
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr ||
      found->ai_addr == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    std::fprintf(stderr, "initialize: gethostbyname(%s) failed.\n", host);
    return -1;
  }
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = reinterpret_cast<const struct sockaddr_in *>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::printf("Can't open stream socket.\n");
    std::fflush(stdout);
    return -1;
  }
  if (zorv::connect_retrying(fd, reinterpret_cast<const struct sockaddr *>(&addr),
                             sizeof addr) < 0) {
    ::close(fd);
    std::printf("Can't connect to zorv server.\n");
    std::fflush(stdout);
    return -1;
  }
  return fd;
}
