/*
 * Plays the receiving end of a TCP connection for tests and offers tools to inspect what arrived.
 * A Listener binds a loopback port and starts a thread that accepts connections one at a time and
 * gathers the bytes of each into messages_. Only that thread writes the vector, and callers get it
 * after a join, so no lock guards it. WireReader can then take such a message apart, while
 * touched_stack separately measures stack use.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv_test {

namespace {

// No test waits longer than this for a connection or for the next bytes.
constexpr int kWaitMs = 20000;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

// port is both input and output: 0 lets the kernel pick a free port, another value is requested as
// is, and getsockname reads back the one bound. The caller owns the returned descriptor.
int bound_loopback_socket(unsigned short *port, const char *address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::invalid_argument(std::string("not an IPv4 address: ") + address);
  }
  addr.sin_port = htons(*port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind to ") + address + " failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits until fd is readable or the stop pipe is written; false on stop or
// timeout.
bool wait_readable(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, kWaitMs);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe wins when both are ready. A hang-up or error on fd also counts as readable, so
    // the caller's next call on it reports the condition.
    return r > 0 && (p[1].revents & POLLIN) == 0;
  }
}

} // namespace

Bytes hex(std::string_view text) {
  Bytes out;
  // high holds the first digit of a pair, or -1 between pairs: C gives 12, then 9 completes 12 *
  // 16 + 9 = 201. A separator inside a pair does not end it.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\n') continue;
    const int d = hex_digit(c);
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(const Bytes &bytes) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += b;
  }
  return s;
}

unsigned short closed_port() {
  unsigned short port = 0; // any free one
  ::close(bound_loopback_socket(&port));
  return port;
}

// port_ is set before the bind reads it: members are initialised in
// declaration order, and fd_ comes first.
RefusingPort::RefusingPort() {
  port_ = 0;
  fd_ = bound_loopback_socket(&port_);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

ScopedEnv::ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
  // Copied before setenv or unsetenv can invalidate the pointer. old_ stays empty if the variable
  // was unset, which the destructor tells apart from an empty value.
  if (const char *old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

int listening_socket(unsigned short *port) {
  *port = 0;
  const int fd = bound_loopback_socket(port);
  if (::listen(fd, 16) < 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

int listening_socket_at(const char *address, unsigned short *port, int backlog) {
  const int fd = bound_loopback_socket(port, address);
  if (::listen(fd, backlog) < 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

bool connection_pending(int listen_fd) {
  pollfd p = {listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Listener::Listener(int connections, Options options) {
  port_ = 0;
  listen_fd_ = bound_loopback_socket(&port_);
  // Set before listen, the size is inherited by the connections and bounds
  // the window they offer from the start.
  if (options.receive_buffer > 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof options.receive_buffer);
  if (::listen(listen_fd_, 16) < 0 || ::pipe2(stop_, O_CLOEXEC) < 0)
    throw std::runtime_error("listen failed");
  // Started last, because run uses the listening socket and the stop pipe. A client may connect
  // before the thread reaches accept, since the kernel queues it.
  thread_ = std::thread(&Listener::run, this, connections, options);
}

Listener::~Listener() {
  if (thread_.joinable()) {
    const char stop = 1;
    // The byte is never read back, so the pipe stays readable and each later wait_readable returns
    // false too.
    if (::write(stop_[1], &stop, 1) < 0) std::perror("listener stop");
    thread_.join();
  }
  ::close(listen_fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

Listener::Target Listener::target() const {
  return Target{ScopedEnv("DAXOHOST", "127.0.0.1"),
                ScopedEnv("DAXOPORT", std::to_string(port_))};
}

std::vector<Bytes> Listener::messages() {
  if (thread_.joinable()) thread_.join();
  return messages_;
}

std::vector<Bytes> Listener::stop() {
  // Must be set before the join, since run with kUntilStopped ends on this flag. With a fixed
  // count run ignores it and still waits for its connections.
  draining_ = true;
  return messages();
}

void Listener::run(int connections, Options options) {
  const std::size_t hang_up_after = options.hang_up_after;
  std::vector<unsigned char> chunk(options.read_chunk);
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWaitMs);
  for (int i = 0; connections == kUntilStopped || i < connections; ++i) {
    if (connections == kUntilStopped) {
      // Until stop(): then only what is already waiting.
      bool pending = false;
      while (!pending && std::chrono::steady_clock::now() < end) {
        pollfd p{listen_fd_, POLLIN, 0};
        pending = ::poll(&p, 1, 20) > 0;
        // Looked at only after a 20 ms poll found nothing, so connections queued before stop() are
        // still read.
        if (!pending && draining_) return;
      }
      if (!pending) return;
    } else if (!wait_readable(listen_fd_, stop_[0])) {
      return;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (options.half_close_first) ::shutdown(fd, SHUT_WR);
    Bytes message;
    while (message.size() < hang_up_after && wait_readable(fd, stop_[0])) {
      // Keeps the message from passing the limit: with hang_up_after 10 and read_chunk 4, full
      // reads take 4, 4 and 2 bytes.
      const std::size_t want = std::min(chunk.size(), hang_up_after - message.size());
      const ssize_t r = ::read(fd, chunk.data(), want);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      message.insert(message.end(), chunk.begin(), chunk.begin() + r);
      if (options.pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
    }
    if (message.size() >= hang_up_after && options.reset) {
      // Lingering for zero seconds makes close send a reset instead of an orderly FIN.
      const linger abort_on_close = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(fd);
    messages_.push_back(std::move(message));
  }
}

namespace {
void *run_function(void *fn) {
  (*static_cast<std::function<void()> *>(fn))();
  return nullptr;
}
} // namespace

std::size_t touched_stack(std::function<void()> fn, std::size_t stack_size) {
  constexpr unsigned char kPaint = 0xA5;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void *block = ::mmap(nullptr, stack_size + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::runtime_error("mmap failed");
  unsigned char *stack = static_cast<unsigned char *>(block) + page;
  ::mprotect(block, page, PROT_NONE);
  std::memset(stack, kPaint, stack_size);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_size);
  pthread_t thread;
  // Passing the address of fn works because the thread is joined before this function returns.
  const int created = pthread_create(&thread, &attr, run_function, &fn);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    ::munmap(block, stack_size + page);
    throw std::runtime_error("pthread_create failed");
  }
  pthread_join(thread, nullptr);
  // The stack grows downwards, so its unused part is at the low end: if the lowest 60000 of 65536
  // bytes still hold the paint, the result is 5536. Bytes at the boundary written with the paint
  // value itself count as untouched.
  std::size_t untouched = 0;
  while (untouched < stack_size && stack[untouched] == kPaint) ++untouched;
  ::munmap(block, stack_size + page);
  return stack_size - untouched;
}

std::uint32_t WireReader::word() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  // Most significant byte first: 00 00 01 2C gives 1 * 256 + 44 = 300.
  for (int k = 0; k < 4; ++k) v = (v << 8) | b_[pos_++];
  return v;
}

unsigned char WireReader::byte() { return need(1) ? b_[pos_++] : 0; }

std::string WireReader::text(std::size_t n) {
  if (!need(n)) return {};
  pos_ += n;
  return std::string(b_.begin() + static_cast<std::ptrdiff_t>(pos_ - n),
                     b_.begin() + static_cast<std::ptrdiff_t>(pos_));
}

bool WireReader::need(std::size_t n) {
  // Comparing with the bytes left avoids overflow in pos_ + n for a huge length. pos_ never
  // exceeds the size, so the subtraction cannot wrap.
  if (n > b_.size() - pos_) {
    ADD_FAILURE() << "message ends at byte " << b_.size();
    // Skipping to the end makes later non-empty reads fail too, rather than resume inside a
    // truncated field.
    pos_ = b_.size();
    return false;
  }
  return true;
}

} // namespace zorv_test
