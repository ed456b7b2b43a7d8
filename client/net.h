// net.h - the system calls of the sender library: finding and connecting to
// the server within a deadline, and writing without the risk of a SIGPIPE
// ending the caller's process or a stalled server holding it forever.
#ifndef ZORV_NET_H
#define ZORV_NET_H

#include <atomic>
#include <cstddef>
#include <sys/types.h>

namespace zorv {

// The two deadlines, in seconds, each read from the environment at every
// call. A connection must be made within the first; a message fails when
// none of its bytes could be written for as long as the second.
inline constexpr const char *kConnectTimeoutEnv = "ZORV_CONNECT_TIMEOUT";
inline constexpr const char *kWriteTimeoutEnv = "ZORV_TIMEOUT";
inline constexpr int kDefaultConnectTimeoutMs = 5 * 1000;
inline constexpr int kDefaultWriteTimeoutMs = 10 * 1000;
// Longer deadlines are cut to this (about 23 days), which fits poll's int
// milliseconds.
inline constexpr int kMaxTimeoutMs = 2000 * 1000 * 1000;
// What a timeout of 0 means: wait as long as it takes.
inline constexpr int kWaitForever = -1;

// Room for what the host lookup returns (names, aliases, addresses). A host
// whose entry does not fit is reported like an unknown host.
inline constexpr std::size_t kHostLookupBytes = 2048;

// Milliseconds of the monotonic clock.
long long monotonic_ms();

// The port named by the text of the port variable, as atoi reads it, keeping
// the low 16 bits: "70000" is 4464 and "-1" is 65535.
unsigned short parse_port(const char *text);

// A deadline's text in seconds as milliseconds: decimal digits with an
// optional fraction ("5", "0.25", " 2.5 "), rounded up to a whole millisecond
// so that a positive text never means "forever"; 0 gives kWaitForever, and
// values beyond kMaxTimeoutMs are cut to it. Anything else (no text, the
// empty text, a sign, an exponent, a unit, letters) gives fallback_ms, so
// that a typing error never turns the protection off.
int parse_timeout_ms(const char *text, int fallback_ms);

// The deadline named by an environment variable, as parse_timeout_ms reads it.
int timeout_from_env(const char *name, int fallback_ms);

// Who is connecting: the public initialize, whose socket goes to its caller
// as an ordinary blocking descriptor, or a send operation, which keeps the
// socket to itself (closed on exec) and writes with deadlines.
enum class ConnectFor { kCaller, kSend };

// Looks up DAXOHOST, connects to it and DAXOPORT within the connect deadline
// and returns the socket, or prints one line that says why not and returns -1.
// `who` names the entry point in the line printed when the deadline passes.
int connect_to_server(const char *who, ConnectFor purpose);

// Why a connection was not made: the line connect_to_server prints (with its
// newline), and whether it goes to standard error rather than output.
struct ConnectError {
  char line[256] = "";
  bool to_stderr = false;
  // For a connection refused: the address and port tried ("127.0.0.1:7653").
  char tried[32] = "";
};

// The line that follows the first refused connection of a process, on
// standard error: the address and port tried and the variables they came
// from (host and port_text as read, null when not set). Written into line.
void describe_address_tried(const char *tried, const char *host, const char *port_text,
                            char *line, std::size_t size);
// Whether that line was printed already; tests set it either way.
void set_address_noted(bool noted);

// The steps of connect_to_server with nothing printed and nothing read from
// the environment: host (null: not set), port text (null: not set) and the
// connect deadline are given. *error gets the line that would be printed.
// `opened`, when not null, holds the socket from its creation until it is
// returned or closed, so that a fork meanwhile can close the child's copy.
int connect_quietly(const char *who, ConnectFor purpose, const char *host,
                    const char *port_text, int timeout_ms, ConnectError *error,
                    std::atomic<int> *opened = nullptr);

// A message being written to a connected socket with the write deadline.
struct Outgoing {
  int fd = -1;
  int timeout_ms = kWaitForever;
  std::size_t written = 0; // bytes the socket took so far
  // When set, every byte the socket takes is added here as it is taken (a
  // waiting caller watches it to tell a slow link from a stalled one).
  std::atomic<unsigned long long> *progress = nullptr;
  enum class Failure { kNone, kTimedOut, kPeerGone } failure = Failure::kNone;
};

// The pieces a message is handed to the socket in, when one send holds the
// buffer of this size in static storage (nothing is allocated): a 2049 x 2049
// field then takes about 65 send calls instead of 1,400 from the encoder's
// 12 KiB stack buffer. One send at a time holds it; a send on another thread
// meanwhile uses its stack buffer, as every send did before.
inline constexpr std::size_t kPieceBufferBytes = 256 * 1024;
// The buffer, or null when another send holds it. Given back with
// release_piece_buffer().
unsigned char *claim_piece_buffer();
void release_piece_buffer();

// Writes all n bytes, continuing short writes and EINTR, waiting for room
// while the socket takes bytes at any pace. Fails, and records why, when no
// byte could be written for out->timeout_ms or the peer went away. Never
// raises SIGPIPE and leaves the socket's blocking mode alone.
bool send_within(Outgoing *out, const void *data, std::size_t n);

// After a write deadline has passed: prints the one line on standard error
// that says so, with the server's address, and that the frame was dropped.
// Prints nothing for other outcomes.
void report_failure(const char *who, const Outgoing &out);

// The line report_failure prints, without its newline, into line; for a
// peer that went away, a line saying so. False, and nothing written, when
// the message did not fail.
bool describe_failure(const char *who, const Outgoing &out, char *line, std::size_t size);

// Closes a message's socket. After a failure the connection is reset rather
// than closed, so that the kernel keeps no unsent bytes for a server that
// takes none and the server sees that the message was cut.
void close_outgoing(const Outgoing &out);

// One write of up to n bytes that never raises SIGPIPE, on a socket or any
// other descriptor, and changes no process-wide signal disposition. Returns
// what write returns; a vanished reader is -1 with errno EPIPE.
ssize_t write_quietly(int fd, const void *data, std::size_t n);

// Writes all n bytes, continuing short writes and EINTR, with no deadline (the
// word utilities, on a descriptor the caller owns). True on success.
bool write_all(int fd, const void *data, std::size_t n);

} // namespace zorv

#endif
