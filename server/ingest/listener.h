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
//   "record_failed" the sink could not keep the message (the recording
//                   failed): it is not counted as accepted;
//   "pending_limit" the message did not fit in the pending budget (below).
// Some connections are closed before a byte is read, counted by reason and
// as rejected:
//   "not_allowed"   the peer is outside the allow list;
//   "host_limit"    the peer already holds max_connections_per_host.
//
// Connection cap. At max_connections open, the listener stops accepting: the
// listening socket leaves the event loop and new connections wait in the
// kernel's backlog (and their senders meet their own deadlines) until a slot
// frees. Nothing is accepted only to be closed for want of a slot (the
// kernel's backlog cannot be searched by address, so the per-host cap and
// the allow list accept and close).
//
// Pending budget. A connection is charged for what its decoder may hold:
// twice the bytes received (the decoder holds at most that), three times
// with keep_raw (the raw copy). The charges of all open connections stay
// within max_pending_bytes:
//   - a connection reads only as many bytes as fit; one that cannot read is
//     paused (out of the event loop; its bytes wait in the kernel and its
//     sender waits) and resumed, oldest first, when memory is freed;
//   - while a connection is paused, younger connections from its address
//     wait behind it (paused too): a sender opens its next connection only
//     after closing the last, so its messages still complete in the order
//     it sent them, however long the wait for memory;
//   - the last eighth of the budget is kept for messages of at most
//     kSmallMessageBytes, so small messages pass while large ones hold the
//     rest;
//   - a message that alone would need more than the other seven eighths is
//     refused ("pending_limit");
//   - when connections are paused and no large message made progress for
//     kPendingStallMs (every partial message waits for memory that another
//     holds, or their senders stalled), one connection is refused
//     ("pending_limit"): the largest of those whose sender went silent by
//     itself, else the largest paused one; the others go on.
// A paused connection is not closed by the idle timeout: it waits for us.
//
// Hand-over. Constructed with a MessageHandoff instead of a MessageSink, the
// listener passes each complete message on (to the recorder's thread, say)
// and goes on at once; the message counts as accepted, or as refused
// ("record_failed"), only when the taker calls settle(). Until then its
// charge stays in the pending budget (and in pending_bytes), so the listener
// stops reading when the taker falls behind by the budget, and the stall
// breaker above waits for the taker instead of refusing anyone: the memory
// it holds comes back by itself.
#ifndef ZORV_SERVER_LISTENER_H
#define ZORV_SERVER_LISTENER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/allow.h"
#include "common/counters.h"
#include "ingest/decoder.h"
#include "ingest/message.h"
#include "zorv_wire.h"

namespace zorv {

struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = ZORV_DEFAULT_PORT; // the senders' default; 0: any free port
  double idle_timeout_s = 30.0; // no byte for this long: closed, refused
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_host = 256;
  std::size_t max_pending_bytes = std::size_t{1} << 30;
  std::vector<Cidr> allow; // empty: every peer
  DecoderLimits limits;
  bool keep_raw = false; // hand the raw bytes to the sink too
};

// Receives each complete message on the event loop thread, with its raw
// bytes (empty unless keep_raw) and its arrival time (ms since the epoch).
// Returns whether the message was kept; false counts it as refused
// ("record_failed") instead of accepted.
using MessageSink =
    std::function<bool(Message &&msg, std::string &&raw, double received_ms)>;

// Receives each complete message on the event loop thread and takes it on;
// the outcome follows later through Listener::settle().
using MessageHandoff = std::function<void(Arrival &&arrival)>;

class Listener {
public:
  // Messages up to this size may use the reserve of the pending budget.
  static constexpr std::size_t kSmallMessageBytes = 64 * 1024;
  static constexpr int kPendingStallMs = 1000;

  Listener(ListenerOptions options, MessageSink sink);
  Listener(ListenerOptions options, MessageHandoff handoff);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // Resolves the host (IPv4), binds and listens. False with *error set
  // (the reason included) on failure, and when the address is not loopback
  // and the allow list is empty (listen_access_error).
  bool bind(std::string *error);
  int port() const { return port_; }

  // Runs the event loop until stop(). Call once, after bind().
  void run();
  // Any thread: makes run() return soon. Open connections are dropped.
  void stop();

  // Any thread, once per handed-over message: counts it as accepted (kept)
  // or refused ("record_failed") and frees its charge (arrival.charge).
  void settle(bool kept, std::size_t bytes, std::size_t charge);

  ListenerStats stats() const;

private:
  struct Conn;
  void accept_ready();
  bool read_ready(Conn *c); // false once the connection is closed
  void close_conn(Conn *c);
  void refuse(const char *reason);
  void expire_idle();
  void update_accepting();
  std::size_t charge(const Conn *c) const;
  std::size_t room_for(const Conn *c) const; // bytes c may read now
  void pause(Conn *c);
  void unpause(Conn *c);
  bool behind_paused(const Conn *c) const; // an older one of its host waits
  void resume_paused();
  void break_pending_stall();
  void take_settled();

  ListenerOptions opt_;
  MessageSink sink_;
  MessageHandoff handoff_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int settle_fd_ = -1;                   // settle() wakes the loop through it
  std::size_t handed_ = 0;               // charges of messages not yet settled
  std::atomic<std::size_t> released_{0}; // settled, not yet taken off pending_
  int port_ = 0;
  bool accepting_ = true;           // the listening socket is in epoll
  bool accept_error_pause_ = false; // backing off after an accept error
  std::int64_t accept_resume_ms_ = 0;
  std::size_t charge_factor_ = 2;
  std::size_t pending_ = 0; // charges of all open connections
  std::size_t paused_count_ = 0;
  // Last progress of a large message: bytes read, or its memory freed.
  std::int64_t pending_release_ms_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> per_host_;
  // The accept numbers of each address's paused connections.
  std::unordered_map<std::uint32_t, std::set<std::uint64_t>> paused_by_host_;
  std::uint64_t next_seq_ = 0;
  std::int64_t loop_ms_ = 0; // monotonic time of the current loop turn
  std::unordered_map<Conn *, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<unsigned char[]> buf_;

  std::atomic<std::uint64_t> accepted_{0}, bytes_{0}, open_{0}, total_{0}, rejected_{0},
      cap_pauses_{0}, pending_now_{0}, paused_now_{0}, pending_peak_{0};
  mutable std::mutex refused_mu_;
  std::map<std::string, std::uint64_t> refused_;
};

// Splits "HOST:PORT" (PORT 0 to 65535). False with *error set otherwise.
bool parse_host_port(const std::string &text, std::string *host, int *port,
                     std::string *error);

} // namespace zorv

#endif
