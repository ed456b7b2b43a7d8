// queue.h - the opt-in send queue: a send encodes its message into memory
// and returns, and one sender thread ships the messages in order.
//
// Off unless ZORV_QUEUE_BYTES names a size; then the library is synchronous
// no more: the first send allocates the queue (one block of that many bytes)
// and starts the thread. Each message is measured first, a region of exactly
// its size is reserved, and the encoder writes into that region: the values
// are converted once, straight into the queue, and the sender hands the same
// bytes to the socket.
//
// Regions are blocks of one arena, each with a small header. The order of
// sending is a list through the headers, apart from where blocks lie, so a
// message dropped from the middle frees its block at once. A message being
// encoded (by the thread that reserved it) or being sent is never dropped.
//
// The sender thread makes no MPI call and runs with every asynchronous
// signal blocked, so no handler of the program runs on it; the program's own
// signal masks are not touched. Locks, the condition variable and the
// thread are the C library's (no C++ runtime, no -pthread on glibc 2.34+).
#ifndef ZORV_QUEUE_H
#define ZORV_QUEUE_H

#include <cstddef>

namespace zorv {

inline constexpr const char *kQueueBytesEnv = "ZORV_QUEUE_BYTES";
inline constexpr const char *kQueueFullEnv = "ZORV_QUEUE_FULL";
inline constexpr const char *kFlushTimeoutEnv = "ZORV_FLUSH_TIMEOUT";
inline constexpr int kDefaultFlushTimeoutMs = 5 * 1000;
// Failures and drops are reported on standard error at most this often.
inline constexpr int kReportIntervalMs = 1000;
// The longest host text kept for the sender thread; a longer one fails
// like a host that cannot be looked up.
inline constexpr std::size_t kMaxHostBytes = 1024;

// The queue's size as ZORV_QUEUE_BYTES reads: decimal digits with an
// optional K, M or G (binary multiples; lower case too), white space around
// allowed. 0 for "0"; -1 for anything else, overflow included.
long long parse_queue_bytes(const char *text);

// Where a reservation stands.
enum class Reserved {
  kYes,     // write the message into data, then commit
  kSendNow, // send synchronously: larger than the queue, or no thread
  kDropped, // no room came within ZORV_TIMEOUT: the message is dropped
};

struct Reservation {
  Reserved outcome = Reserved::kSendNow;
  unsigned char *data = nullptr;
  std::size_t block = 0; // which block, for commit
};

// True when ZORV_QUEUE_BYTES turned the queue on. The environment is read
// at the first call (the first send), once per process.
bool queue_enabled();

// Reserves room for a message of `length` bytes whose object name is the
// name_length bytes at name. Makes room as ZORV_QUEUE_FULL says: `latest`
// drops the oldest queued message of the same object, else the oldest one;
// `block` waits. Either waits when only messages being sent or encoded stand
// in the way, for at most ZORV_TIMEOUT without progress. `who` (a string that
// lives for the whole run) names the operation in lines; `announce` prints
// "command=201" when the message's connection is made.
Reservation queue_reserve(std::size_t length, const char *name, std::size_t name_length,
                          const char *who, bool announce);

// Hands a reserved message to the sender, or drops it (counted as failed)
// when it could not be encoded whole.
void queue_commit(const Reservation &r, bool encoded);

// Waits until the queue is empty, at most timeout_ms (kWaitForever: as long
// as it takes; 0: not at all). True when it is empty.
bool queue_flush(int timeout_ms);

// ZORV_FLUSH_TIMEOUT, as read at the first send.
int queue_flush_timeout_ms();

struct QueueStats {
  long long queued = 0, sent = 0, dropped = 0, failed = 0;
};

// The counters of this process; false (and zeros) when the queue is off.
bool queue_stats(QueueStats *stats);

} // namespace zorv

#endif
