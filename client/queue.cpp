#include "queue.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

#include "net.h"
#include "zorv_wire.h"

namespace zorv {

long long parse_queue_bytes(const char *text) {
  if (text == nullptr) return 0;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const char *p = text;
  while (space(*p)) ++p;
  constexpr long long kMax = 1ll << 62;
  long long n = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (n > (kMax - (*p - '0')) / 10) return -1;
    n = n * 10 + (*p - '0');
  }
  if (digits == 0) return -1;
  int shift = 0;
  switch (*p) {
  case 'k':
  case 'K':
    shift = 10;
    ++p;
    break;
  case 'm':
  case 'M':
    shift = 20;
    ++p;
    break;
  case 'g':
  case 'G':
    shift = 30;
    ++p;
    break;
  default: break;
  }
  while (space(*p)) ++p;
  if (*p != '\0' || n > (kMax >> shift)) return -1;
  return n << shift;
}

namespace {

// Every block, and so every message, starts on this boundary.
constexpr std::size_t kAlign = 16;
// A waiting caller looks at the sender's progress at least this often.
constexpr int kWaitSliceMs = 200;
// The sender thread's stack: connect, host lookup and a printed line.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSenderStackBytes = 1024 * 1024;
#else
constexpr std::size_t kSenderStackBytes = 256 * 1024;
#endif
constexpr std::size_t kNone = SIZE_MAX;

enum State : std::uint32_t { kFree, kEncoding, kReady, kSending };

// At the start of every block of the arena. The message follows the header.
struct Block {
  std::size_t size; // the whole block, header included; a multiple of kAlign
  std::uint32_t state;
  std::uint32_t announce;
  std::size_t prev, next; // neighbours in sending order, kNone at the ends
  std::size_t length;     // the message's bytes
  const char *who;
};
constexpr std::size_t kHeader = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;

enum class Full { kLatest, kBlock };

struct Queue {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER; // any block changed state
  std::atomic<bool> on{false};
  // Set by the flush at the end of the process: from then on every send is
  // synchronous, since nothing would ship what it queued.
  std::atomic<bool> closed{false};

  // Settings, read once at the first send.
  unsigned char *arena = nullptr;
  std::size_t capacity = 0;
  Full full = Full::kLatest;
  int connect_timeout_ms = kDefaultConnectTimeoutMs;
  int write_timeout_ms = kDefaultWriteTimeoutMs;
  int flush_timeout_ms = kDefaultFlushTimeoutMs;
  bool host_set = false, port_set = false;
  char host[kMaxHostBytes + 1] = "";
  char port[64] = "";

  // Under the lock.
  std::size_t head = kNone, tail = kNone; // sending order
  std::size_t cursor = 0;                 // where the next block is tried first
  std::size_t free_bytes = 0;
  bool sender_running = false;
  long long queued = 0, sent = 0, dropped = 0, failed = 0;
  long long reported_dropped = 0, reported_failed = 0, last_report_ms = 0;
  char last_failure[256] = "";

  // The sender's socket while it has one (closed in a forked child).
  std::atomic<int> sending_fd{-1};
  // Bytes the sender has written, for callers that wait for room.
  std::atomic<unsigned long long> progress{0};
};

Queue g;
pthread_once_t g_configured = PTHREAD_ONCE_INIT;

Block *at(std::size_t off) { return reinterpret_cast<Block *>(g.arena + off); }
unsigned char *message_of(Block *b) {
  return reinterpret_cast<unsigned char *>(b) + kHeader;
}

void init_condition() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g.changed, &attr);
  pthread_condattr_destroy(&attr);
}

// Waits on the condition for at most ms milliseconds (the lock held).
void wait_for_change(int ms) {
  struct timespec until;
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  pthread_cond_timedwait(&g.changed, &g.lock, &until);
}

// Milliseconds left of timeout_ms counted from start_ms; kWaitForever stays.
int left_of(int timeout_ms, long long start_ms) {
  if (timeout_ms == kWaitForever) return kWaitForever;
  const long long left = timeout_ms - (monotonic_ms() - start_ms);
  return left > 0 ? static_cast<int>(left) : 0;
}

void empty_arena() {
  Block *b = at(0);
  b->size = g.capacity;
  b->state = kFree;
  g.free_bytes = g.capacity;
  g.cursor = 0;
  g.head = g.tail = kNone;
}

// Merges the free blocks that follow the free block at off into it.
void coalesce(std::size_t off) {
  Block *b = at(off);
  for (;;) {
    const std::size_t next = off + b->size;
    if (next >= g.capacity || at(next)->state != kFree) return;
    if (g.cursor == next) g.cursor = off;
    b->size += at(next)->size;
  }
}

// Takes need bytes at off when the free blocks from there hold them.
bool take(std::size_t off, std::size_t need) {
  Block *b = at(off);
  if (b->state != kFree) return false;
  coalesce(off);
  if (b->size < need) return false;
  if (b->size - need >= kHeader + kAlign) {
    Block *rest = at(off + need);
    rest->size = b->size - need;
    rest->state = kFree;
    b->size = need;
  }
  g.free_bytes -= b->size;
  g.cursor = off + b->size < g.capacity ? off + b->size : 0;
  return true;
}

// First where the last block ended (a queue that keeps up stays a ring),
// then the first fit from the start.
std::size_t allocate(std::size_t need) {
  if (g.free_bytes < need) return kNone;
  const std::size_t first = g.cursor;
  if (take(first, need)) return first;
  for (std::size_t off = 0; off < g.capacity; off += at(off)->size)
    if (take(off, need)) return off;
  return kNone;
}

void append(std::size_t off) {
  Block *b = at(off);
  b->prev = g.tail;
  b->next = kNone;
  if (g.tail != kNone) {
    at(g.tail)->next = off;
  } else {
    g.head = off;
  }
  g.tail = off;
}

// Frees a block and takes it out of the sending order.
void release(std::size_t off) {
  Block *b = at(off);
  if (b->prev != kNone)
    at(b->prev)->next = b->next;
  else
    g.head = b->next;
  if (b->next != kNone)
    at(b->next)->prev = b->prev;
  else
    g.tail = b->prev;
  b->state = kFree;
  g.free_bytes += b->size;
  if (g.head == kNone) empty_arena();
  pthread_cond_broadcast(&g.changed);
}

bool same_object(Block *b, const char *name, std::size_t name_length) {
  if (b->length < 8 + name_length) return false;
  const unsigned char *m = message_of(b);
  const std::uint32_t length = (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) |
                               (std::uint32_t{m[6]} << 8) | std::uint32_t{m[7]};
  return length == name_length && std::memcmp(m + 8, name, name_length) == 0;
}

// The oldest queued message of the object, else the oldest queued message;
// messages being encoded or sent are not candidates.
std::size_t victim(const char *name, std::size_t name_length) {
  std::size_t oldest = kNone;
  for (std::size_t off = g.head; off != kNone; off = at(off)->next) {
    Block *b = at(off);
    if (b->state != kReady) continue;
    if (same_object(b, name, name_length)) return off;
    if (oldest == kNone) oldest = off;
  }
  return oldest;
}

void note_failure(const char *reason) {
  ++g.failed;
  std::snprintf(g.last_failure, sizeof g.last_failure, "%s", reason);
  const std::size_t n = std::strlen(g.last_failure);
  if (n > 0 && g.last_failure[n - 1] == '\n') g.last_failure[n - 1] = '\0';
}

bool unreported() {
  return g.dropped != g.reported_dropped || g.failed != g.reported_failed;
}

// The line that reports new drops and failures, when one is due: at most
// one every kReportIntervalMs. Printed by the caller after the lock is let go.
bool take_report(char *line, std::size_t size) {
  if (!unreported()) return false;
  const long long now = monotonic_ms();
  if (g.last_report_ms != 0 && now - g.last_report_ms < kReportIntervalMs) return false;
  g.last_report_ms = now;
  g.reported_dropped = g.dropped;
  g.reported_failed = g.failed;
  const int n =
      std::snprintf(line, size, "zorv queue: %lld dropped, %lld failed of %lld queued",
                    g.dropped, g.failed, g.queued);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return true;
  if (g.last_failure[0] != '\0') {
    std::snprintf(line + n, size - static_cast<std::size_t>(n), "; last failure: %s\n",
                  g.last_failure);
  } else {
    std::snprintf(line + n, size - static_cast<std::size_t>(n), " (queue full).\n");
  }
  return true;
}

// Prints a report line, if one is due, with the lock let go meanwhile.
void report_unlocked() {
  char line[512];
  if (!take_report(line, sizeof line)) return;
  pthread_mutex_unlock(&g.lock);
  std::fputs(line, stderr);
  pthread_mutex_lock(&g.lock);
}

// Ships the message at the head of the sending order over conn, and frees it.
void ship(std::size_t off, int fd) {
  Block *b = at(off);
  b->state = kSending;
  const char *who = b->who;
  pthread_mutex_unlock(&g.lock);

  if (b->announce) {
    std::printf("command=%d\n", ZORV_COMMAND_WORD);
    std::fflush(stdout);
  }
  Outgoing out;
  out.fd = fd;
  out.timeout_ms = g.write_timeout_ms;
  // Every byte the socket takes counts as progress for a caller waiting for
  // room, however slow the link.
  out.progress = &g.progress;
  send_within(&out, message_of(b), b->length);
  char reason[256];
  const bool failed = describe_failure(who, out, reason, sizeof reason);
  g.sending_fd.store(-1);
  close_outgoing(out);

  pthread_mutex_lock(&g.lock);
  if (failed) {
    note_failure(reason);
  } else {
    ++g.sent;
  }
  release(off);
}

void *sender_main(void *) {
  pthread_mutex_lock(&g.lock);
  for (;;) {
    while (g.head == kNone) {
      // Idle: a report still owed goes out when it is due.
      if (unreported()) {
        const long long due = g.last_report_ms + kReportIntervalMs - monotonic_ms();
        wait_for_change(due > 0 ? static_cast<int>(due) : 0);
        report_unlocked();
      } else {
        pthread_cond_wait(&g.changed, &g.lock);
      }
    }
    const char *who = at(g.head)->who;
    pthread_mutex_unlock(&g.lock);
    ConnectError error;
    const int fd = connect_quietly(who, ConnectFor::kSend, g.host_set ? g.host : nullptr,
                                   g.port_set ? g.port : nullptr, g.connect_timeout_ms,
                                   &error, &g.sending_fd);
    pthread_mutex_lock(&g.lock);
    // The connection serves whichever message is first now; one still being
    // encoded is waited for.
    while (g.head != kNone && at(g.head)->state == kEncoding)
      pthread_cond_wait(&g.changed, &g.lock);
    if (g.head == kNone) {
      if (fd >= 0) {
        g.sending_fd.store(-1);
        ::close(fd);
      }
      continue;
    }
    if (fd < 0) {
      note_failure(error.line);
      release(g.head);
    } else {
      ship(g.head, fd);
    }
    report_unlocked();
  }
  return nullptr;
}

// Starts the sender with every asynchronous signal blocked from its first
// instruction, so that the program's handlers run on the program's threads
// (and a handler that calls MPI never runs here). Faults stay deliverable.
bool start_sender() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kSenderStackBytes);
  sigset_t blocked;
  sigfillset(&blocked);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, s);
  pthread_t thread;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  pthread_attr_setsigmask_np(&attr, &blocked);
  const bool started = pthread_create(&thread, &attr, sender_main, nullptr) == 0;
#else
  // Without a mask in the attributes the thread inherits the creator's,
  // blocked here for the moment of its creation only.
  sigset_t caller;
  pthread_sigmask(SIG_BLOCK, &blocked, &caller);
  const bool started = pthread_create(&thread, &attr, sender_main, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
#endif
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("zorv queue: no sender thread could be started; sending synchronously.\n",
               stderr);
  }
  return started;
}

void before_fork() { pthread_mutex_lock(&g.lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&g.lock); }

// The child has only the thread that forked: an empty queue, no sender (one
// starts at its next send), fresh counters, and no copy of the parent's
// connection, which would keep the parent's message from ending.
void after_fork_in_child() {
  const int fd = g.sending_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  empty_arena();
  g.sender_running = false;
  g.queued = g.sent = g.dropped = g.failed = 0;
  g.reported_dropped = g.reported_failed = g.last_report_ms = 0;
  g.last_failure[0] = '\0';
  g.progress.store(0);
  init_condition();
  pthread_mutex_unlock(&g.lock);
}

// The last thing the library does in a process: a destructor function of
// the lowest priority runs after every exit handler (those registered before
// the first send too) and every C++ global destructor, and after the
// program's own destructor functions of default priority.
__attribute__((destructor(101))) void flush_at_exit() {
  if (!g.on.load(std::memory_order_acquire)) {
    g.closed.store(true, std::memory_order_release);
    return;
  }
  queue_flush(g.flush_timeout_ms);
  pthread_mutex_lock(&g.lock);
  // A message queued by another thread since the wait ended is counted as
  // not sent below.
  g.closed.store(true, std::memory_order_release);
  long long unsent = 0;
  for (std::size_t off = g.head; off != kNone; off = at(off)->next) ++unsent;
  char line[512] = "";
  if (g.dropped + g.failed + unsent > 0) {
    int n = std::snprintf(
        line, sizeof line,
        "zorv queue at exit: %lld queued, %lld sent, %lld dropped, %lld failed", g.queued,
        g.sent, g.dropped, g.failed);
    if (n > 0 && unsent > 0 && static_cast<std::size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                         ", %lld not sent within %d ms (%s)", unsent, g.flush_timeout_ms,
                         kFlushTimeoutEnv);
    }
    if (n > 0 && g.last_failure[0] != '\0' && static_cast<std::size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                         "; last failure: %s", g.last_failure);
    }
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line - 2) {
      // A failure's own text may already end the sentence.
      if (line[n - 1] != '.') line[n++] = '.';
      line[n] = '\n';
      line[n + 1] = '\0';
    }
  }
  pthread_mutex_unlock(&g.lock);
  if (line[0] != '\0') std::fputs(line, stderr);
}

void copy_setting(const char *text, char *out, std::size_t size, bool *set) {
  *set = text != nullptr;
  if (text == nullptr) return;
  // Too long to keep whole: an empty host, which no lookup finds.
  if (std::strlen(text) >= size) text = "";
  std::snprintf(out, size, "%s", text);
}

void configure() {
  const char *bytes_text = std::getenv(kQueueBytesEnv);
  const long long bytes = parse_queue_bytes(bytes_text);
  if (bytes == 0) return;
  if (bytes < 0) {
    std::fprintf(stderr, "zorv queue: %s=%s is not a size; sending synchronously.\n",
                 kQueueBytesEnv, bytes_text);
    return;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && bytes > static_cast<long long>(pages) * page) {
    std::fprintf(
        stderr,
        "zorv queue: %s=%lld is more than this machine's memory; sending synchronously.\n",
        kQueueBytesEnv, bytes);
    return;
  }
  const std::size_t capacity = static_cast<std::size_t>(bytes) / kAlign * kAlign;
  // Too small for any message: every one would be sent synchronously anyway.
  if (capacity < 2 * kHeader) return;
  g.arena = static_cast<unsigned char *>(std::malloc(capacity));
  if (g.arena == nullptr) {
    std::fprintf(stderr,
                 "zorv queue: %lld bytes could not be allocated; sending synchronously.\n",
                 bytes);
    return;
  }
  g.capacity = capacity;

  const char *full = std::getenv(kQueueFullEnv);
  if (full != nullptr && std::strcmp(full, "block") == 0) {
    g.full = Full::kBlock;
  } else if (full != nullptr && std::strcmp(full, "latest") != 0) {
    std::fprintf(stderr, "zorv queue: %s=%s is neither latest nor block; using latest.\n",
                 kQueueFullEnv, full);
  }
  g.connect_timeout_ms = timeout_from_env(kConnectTimeoutEnv, kDefaultConnectTimeoutMs);
  g.write_timeout_ms = timeout_from_env(kWriteTimeoutEnv, kDefaultWriteTimeoutMs);
  g.flush_timeout_ms = timeout_from_env(kFlushTimeoutEnv, kDefaultFlushTimeoutMs);
  copy_setting(std::getenv(ZORV_HOST_ENV), g.host, sizeof g.host, &g.host_set);
  copy_setting(std::getenv(ZORV_PORT_ENV), g.port, sizeof g.port, &g.port_set);
  init_condition();
  empty_arena();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  g.on.store(true, std::memory_order_release);
}

} // namespace

bool queue_enabled() {
  if (g.closed.load(std::memory_order_acquire)) return false;
  pthread_once(&g_configured, configure);
  return g.on.load(std::memory_order_acquire);
}

int queue_flush_timeout_ms() { return g.flush_timeout_ms; }

Reservation queue_reserve(std::size_t length, const char *name, std::size_t name_length,
                          const char *who, bool announce) {
  Reservation r;
  if (length > g.capacity - kHeader) return r;
  const std::size_t need = (kHeader + length + kAlign - 1) / kAlign * kAlign;

  pthread_mutex_lock(&g.lock);
  // The final flush has run (a send racing the process's end): synchronous.
  if (g.closed.load(std::memory_order_relaxed)) {
    pthread_mutex_unlock(&g.lock);
    return r;
  }
  if (!g.sender_running) {
    if (!start_sender()) {
      pthread_mutex_unlock(&g.lock);
      return r;
    }
    g.sender_running = true;
  }
  ++g.queued;
  long long stalled_since = -1;
  unsigned long long seen = 0;
  std::size_t off;
  while ((off = allocate(need)) == kNone) {
    if (g.full == Full::kLatest) {
      const std::size_t v = victim(name, name_length);
      if (v != kNone) {
        ++g.dropped;
        release(v);
        continue;
      }
    }
    // Only messages being sent or encoded stand in the way (or the policy
    // is to wait): wait while the sender makes progress.
    const unsigned long long progress = g.progress.load(std::memory_order_relaxed);
    if (stalled_since < 0 || progress != seen) {
      stalled_since = monotonic_ms();
      seen = progress;
    }
    int wait = left_of(g.write_timeout_ms, stalled_since);
    if (wait == 0) {
      ++g.dropped;
      report_unlocked();
      pthread_mutex_unlock(&g.lock);
      r.outcome = Reserved::kDropped;
      return r;
    }
    if (wait == kWaitForever || wait > kWaitSliceMs) wait = kWaitSliceMs;
    wait_for_change(wait);
  }
  Block *b = at(off);
  b->state = kEncoding;
  b->announce = announce ? 1 : 0;
  b->length = length;
  b->who = who;
  append(off);
  report_unlocked();
  pthread_mutex_unlock(&g.lock);
  r.outcome = Reserved::kYes;
  r.data = message_of(b);
  r.block = off;
  return r;
}

void queue_commit(const Reservation &r, bool encoded) {
  pthread_mutex_lock(&g.lock);
  Block *b = at(r.block);
  if (encoded) {
    b->state = kReady;
    // Woken after the lock is let go, the sender does not wake only to
    // wait for it.
    pthread_mutex_unlock(&g.lock);
    pthread_cond_broadcast(&g.changed);
    return;
  } else {
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "%s: the message changed while it was queued; frame dropped.", b->who);
    note_failure(reason);
    release(r.block);
  }
  pthread_mutex_unlock(&g.lock);
}

bool queue_flush(int timeout_ms) {
  if (!g.on.load(std::memory_order_acquire)) return true;
  pthread_mutex_lock(&g.lock);
  const long long start = monotonic_ms();
  // After the final flush, whatever it left is not waited for again.
  while (g.head != kNone && !g.closed.load(std::memory_order_relaxed)) {
    int wait = left_of(timeout_ms, start);
    if (wait == 0) break;
    if (wait == kWaitForever || wait > kWaitSliceMs) wait = kWaitSliceMs;
    wait_for_change(wait);
  }
  const bool empty = g.head == kNone;
  pthread_mutex_unlock(&g.lock);
  return empty;
}

bool queue_stats(QueueStats *stats) {
  *stats = QueueStats{};
  if (!g.on.load(std::memory_order_acquire)) return false;
  pthread_mutex_lock(&g.lock);
  stats->queued = g.queued;
  stats->sent = g.sent;
  stats->dropped = g.dropped;
  stats->failed = g.failed;
  pthread_mutex_unlock(&g.lock);
  return true;
}

} // namespace zorv
