// listener.h - the protocol port of the display server.
//
// One TCP connection carries one message; the sender closes the connection
// to end it and reads nothing. The listener runs one event loop (epoll,
// non-blocking sockets) that feeds each connection's decoder as bytes
// arrive, so hundreds of slow or idle senders do not hold up the others.
// At end of stream a complete message goes to the sink; anything else is
// refused and counted by reason:
//   the decoder's reasons (decode_error_name), as soon as the bytes show them
//     (the connection is then closed early, without reading the rest);
//   "empty"         the connection closed without sending a byte;
//   "idle_timeout"  no byte arrived for the idle timeout;
//   "read_error"    reading the socket failed (reset by the peer, say);
//   "record_failed" the sink could not record it.
// Connections above the connection cap are accepted and closed at once and
// counted as rejected.
#ifndef ZORV_SERVER_LISTENER_H
#define ZORV_SERVER_LISTENER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "counters.h"
#include "decoder.h"
#include "message.h"

namespace zorv {

struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = 7653;                 // 0: any free port
  double idle_timeout_s = 30.0;    // no byte for this long: closed, refused
  std::size_t max_connections = 1024;
  DecoderLimits limits;
  bool keep_raw = false;           // hand the raw bytes to the sink too
};

// Receives each complete message on the event loop thread, with its raw
// bytes (empty unless keep_raw) and its arrival time (ms since the epoch).
// Returns false when the message could not be recorded: it is then counted
// as refused ("record_failed") instead of accepted.
using MessageSink = std::function<bool(Message &&, std::string &&raw, double received_ms)>;

class Listener {
public:
  Listener(ListenerOptions options, MessageSink sink);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // Resolves the host (IPv4), binds and listens. False with *error set
  // (the reason included) on failure.
  bool bind(std::string *error);
  int port() const { return port_; }

  // Runs the event loop until stop(). Call once, after bind().
  void run();
  // Any thread: makes run() return soon. Open connections are dropped.
  void stop();

  ListenerStats stats() const;

private:
  struct Conn;
  void accept_ready();
  bool read_ready(Conn *c); // false once the connection is closed
  void close_conn(Conn *c);
  void refuse(const char *reason);
  void expire_idle();

  ListenerOptions opt_;
  MessageSink sink_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  bool accept_paused_ = false;
  std::int64_t accept_resume_ms_ = 0;
  std::int64_t loop_ms_ = 0; // monotonic time of the current loop turn
  std::unordered_map<Conn *, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<unsigned char[]> buf_;

  std::atomic<std::uint64_t> accepted_{0}, bytes_{0}, open_{0}, total_{0},
      rejected_{0};
  mutable std::mutex refused_mu_;
  std::map<std::string, std::uint64_t> refused_;
};

// Splits "HOST:PORT" (PORT 0 to 65535). False with *error set otherwise.
bool parse_host_port(const std::string &text, std::string *host, int *port,
                     std::string *error);

} // namespace zorv

#endif
