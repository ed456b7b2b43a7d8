// Test support shared by the test folders: a loopback listener that plays
// the display server, a port that refuses, environment overrides, hex helpers
// for byte vectors, and a reader of the wire's big-endian words.
#ifndef ZORV_TESTS_SUPPORT_H
#define ZORV_TESTS_SUPPORT_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorv_test {

using Bytes = std::vector<unsigned char>;

// "00 00 00 C9, 61 62" -> bytes. Spaces and commas are ignored.
Bytes hex(std::string_view text);
// Bytes -> "00 00 00 C9 61 62", for readable comparisons.
std::string to_hex(const Bytes &bytes);

// A loopback port on which nothing listens: bound, read back and closed.
unsigned short closed_port();

// A loopback port that refuses connections for the life of the object: bound,
// never listening (so no other socket can take the port meanwhile).
class RefusingPort {
public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  unsigned short port() const { return port_; }

private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A socket listening on 127.0.0.1 and a free port, for tests that watch
// whether a connection is made at all. The caller closes it.
int listening_socket(unsigned short *port);
// The same on a given loopback address ("127.0.0.2") and port (0: any free
// one, which is stored back), with the given accept backlog.
int listening_socket_at(const char *address, unsigned short *port, int backlog = 16);
// True when a connection is waiting to be accepted on a listening socket.
bool connection_pending(int listen_fd);

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char *name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Plays the display server on 127.0.0.1 and a free port: a thread accepts
// `connections` connections one after another (or, with kUntilStopped, every
// connection until stop()) and reads each to end of stream. Every wait is
// bounded, so a sender that never comes cannot hang a test.
class Listener {
public:
  static constexpr std::size_t kReadAll = std::numeric_limits<std::size_t>::max();
  static constexpr int kUntilStopped = -1;

  struct Options {
    // Go away after this many bytes of a message: reset the connection
    // (SO_LINGER 0) or, with reset false, close it with the rest unread.
    std::size_t hang_up_after = kReadAll;
    bool reset = true;
    // Send our FIN as soon as the connection is accepted (shutdown for
    // writing), so that the sender is in CLOSE_WAIT when we go away.
    bool half_close_first = false;
    // A slow reader: bytes per read, and a pause after each read.
    std::size_t read_chunk = 1 << 20;
    int pause_ms = 0;
    // SO_RCVBUF of the connections (0: the system's), so that the kernel
    // cannot hide a slow reader behind megabytes of buffer.
    int receive_buffer = 0;
  };

  explicit Listener(int connections = 1) : Listener(connections, Options{}) {}
  Listener(int connections, Options options);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  unsigned short port() const { return port_; }
  // Points DAXOHOST and DAXOPORT at this listener for the life of the result.
  struct Target {
    ScopedEnv host, port;
  };
  [[nodiscard]] Target target() const;
  // Waits for the thread and returns what each connection carried, in order.
  std::vector<Bytes> messages();
  // kUntilStopped: reads the connections already made, then stops and
  // returns the messages in arrival order.
  std::vector<Bytes> stop();

private:
  void run(int connections, Options options);

  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::vector<Bytes> messages_;
  std::atomic<bool> draining_{false};
  std::thread thread_;
};

// Runs fn on a thread whose stack is stack_size bytes of painted memory
// above an inaccessible page, so that an overflow faults instead of
// corrupting memory. Returns how many bytes of the stack were ever touched:
// the thread's descriptor and static TLS at the top of the block included.
std::size_t touched_stack(std::function<void()> fn, std::size_t stack_size);

// Reads a message's big-endian words one after another, independently of
// the encoder; a read past the end fails the test and gives zeros.
class WireReader {
public:
  explicit WireReader(const Bytes &b) : b_(b) {}
  std::uint32_t word();
  std::int32_t int32() { return static_cast<std::int32_t>(word()); }
  float float32() { return std::bit_cast<float>(word()); }
  unsigned char byte();
  // n raw bytes.
  std::string text(std::size_t n);
  // A word giving a length, then that many bytes.
  std::string name() { return text(word()); }
  std::size_t left() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ == b_.size(); }

private:
  bool need(std::size_t n);
  const Bytes &b_;
  std::size_t pos_ = 0;
};

} // namespace zorv_test

#endif
