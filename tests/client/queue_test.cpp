// The send queue (ZORV_QUEUE_BYTES): a program that sends through it runs as
// a child process (the settings are read once per process) against a
// stand-in server: one that stalls until the test lets it read, a slow one,
// one that goes away half-way, and one that never reads. Bounds on time are
// generous; they separate "returned at once" from "waited for the server".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "queue.h"
#include "support.h"
#include "zorv_api.h"

extern char **environ;

using zorv_test::Bytes;
using zorv_test::Listener;
using zorv_test::WireReader;

namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The length of a field message as the library encodes it.
std::size_t field_bytes(const std::string &name, int n) {
  return 12 + name.size() + 42 + 4 * static_cast<std::size_t>(n) * n;
}

// queue_sender as a child process with its standard input, output and error
// on pipes. Output is read line by line as it comes.
class Sender {
public:
  Sender(const std::vector<std::string> &args, const Env &overrides) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (std::none_of(overrides.begin(), overrides.end(),
                       [&](const auto &o) { return o.first == key; }))
        env.push_back(entry);
    }
    for (const auto &[key, value] : overrides)
      if (value) env.push_back(key + "=" + *value);
    std::vector<char *> envp, argv;
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {ZORV_QUEUE_SENDER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string &s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    start_ = Clock::now();
    const int spawned =
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("spawn");
  }
  ~Sender() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    ::close(in_);
    ::close(out_);
    ::close(err_);
  }

  // The next line of output, without its newline; nullopt at the end or
  // after 60 s.
  std::optional<std::string> line() {
    const auto end = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return l;
      }
      pollfd p = {out_, POLLIN, 0};
      if (Clock::now() > end || ::poll(&p, 1, 100) < 0) return std::nullopt;
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one equals `wanted`; the lines before it are kept.
  bool until(const std::string &wanted) {
    while (auto l = line()) {
      if (*l == wanted) return true;
      lines_.push_back(*l);
    }
    return false;
  }
  void say(const char *text) { (void)!::write(in_, text, std::strlen(text)); }

  struct End {
    int status = -1;
    std::vector<std::string> lines; // every line of output not yet taken
    std::string err;
    Clock::duration took{};
  };
  End finish() {
    End e;
    ::close(in_);
    in_ = -1;
    while (auto l = line()) lines_.push_back(*l);
    e.lines = lines_;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0)
      e.err.append(buf, static_cast<std::size_t>(n));
    // A sanitizer runtime's own notes ("==PID==...") are not the program's.
    std::istringstream err_lines(e.err);
    e.err.clear();
    for (std::string l; std::getline(err_lines, l);)
      if (l.rfind("==", 0) != 0) e.err += l + "\n";
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    e.took = Clock::now() - start_;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return e;
  }

private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  Clock::time_point start_;
};

// Counters and results as the program prints them.
struct Report {
  int failed_calls = -1;
  int flush = -1;
  int stats = -1;
  long long queued = -1, sent = -1, dropped = -1, failed = -1;
};

Report parse(const std::vector<std::string> &lines, const std::string &prefix = "") {
  Report r;
  for (const std::string &l : lines) {
    std::istringstream in(l);
    std::string word;
    if (!prefix.empty()) {
      in >> word;
      if (word + " " != prefix) continue;
    }
    in >> word;
    if (word == "calls") in >> r.failed_calls;
    if (word == "flush") in >> r.flush;
    if (word == "stats") in >> r.stats >> r.queued >> r.sent >> r.dropped >> r.failed;
  }
  return r;
}

// Plays a server that accepts connections one after another but reads
// nothing until open() is called; then it reads each to its end.
class GatedServer {
public:
  GatedServer() : fd_(zorv_test::listening_socket(&port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~GatedServer() {
    stop_ = true;
    open();
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  void open() { open_ = true; }
  // The messages read so far, in order.
  std::vector<Bytes> messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  // Waits until `count` messages have been read (at most 60 s).
  std::vector<Bytes> wait_for(std::size_t count) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (messages().size() < count && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return messages();
  }

private:
  void run() {
    std::vector<unsigned char> buf(1 << 20);
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      while (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Bytes message;
      for (;;) {
        pollfd q = {c, POLLIN, 0};
        if (::poll(&q, 1, 20000) <= 0) break;
        const ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        message.insert(message.end(), buf.begin(), buf.begin() + n);
      }
      ::close(c);
      std::lock_guard<std::mutex> hold(mutex_);
      messages_.push_back(std::move(message));
    }
  }

  unsigned short port_ = 0;
  int fd_;
  std::atomic<bool> open_{false}, stop_{false};
  std::mutex mutex_;
  std::vector<Bytes> messages_;
  std::thread thread_;
};

// A field message's object name and time stamp.
struct Frame {
  std::string name;
  float time;
};

Frame frame_of(const Bytes &m) {
  WireReader r(m);
  r.word();
  Frame f;
  f.name = r.name();
  r.word();
  r.word();
  f.time = r.float32();
  return f;
}

Env server_env(unsigned short port, Env more) {
  more.push_back({"DAXOHOST", "127.0.0.1"});
  more.push_back({"DAXOPORT", std::to_string(port)});
  return more;
}

constexpr int kBig = 2049; // more than the socket buffers of a connection hold

// A server that takes nothing: every send returns at once, the newest frame
// of each object survives, and the counters add up to what arrived.
TEST(Queue, StalledServerCostsTheCallerNothingAndTheNewestFrameSurvives) {
  GatedServer server;
  constexpr int kObjects = 2, kRounds = 100, kN = 16;
  // Room for the big frame and a few dozen small ones.
  const std::size_t bytes = field_bytes("big", kBig) + 64 * 1024;
  Sender sender({"send", std::to_string(kBig), std::to_string(kObjects),
                 std::to_string(kRounds), std::to_string(kN), "0", "gate"},
                server_env(server.port(), {{"ZORV_QUEUE_BYTES", std::to_string(bytes)},
                                           {"ZORV_TIMEOUT", "60"}}));
  ASSERT_TRUE(sender.until("queued"));
  server.open();
  const auto end = sender.finish();
  const Report r = parse(end.lines);

  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(r.failed_calls, 0);
  // The big frame alone stays stuck for ZORV_TIMEOUT (60 s) until the gate
  // opens; the whole run took far less.
  EXPECT_LT(end.took, std::chrono::seconds(30));
  EXPECT_EQ(r.flush, 0);
  EXPECT_EQ(r.stats, 0);
  EXPECT_EQ(r.queued, 1 + kObjects * kRounds);
  EXPECT_EQ(r.failed, 0);
  EXPECT_GT(r.dropped, 0);
  const auto messages = server.messages();
  EXPECT_EQ(r.sent, static_cast<long long>(messages.size()));
  EXPECT_EQ(r.sent + r.dropped, r.queued);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].size(), field_bytes("big", kBig));

  // Per object, what arrived is the newest frames, in order, up to the last.
  std::map<std::string, std::vector<float>> times;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].size(), field_bytes("o0", kN));
    const Frame f = frame_of(messages[i]);
    times[f.name].push_back(f.time);
  }
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kObjects));
  for (const auto &[name, got] : times) {
    SCOPED_TRACE(name);
    const float first = got.front();
    std::vector<float> newest;
    for (float t = first; t < kRounds; t += 1) newest.push_back(t);
    EXPECT_EQ(got, newest);
  }
  // Drops are reported, at most a line a second, never one per frame; the
  // summary at exit is one line more.
  const auto lines = std::count(end.err.begin(), end.err.end(), '\n');
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2 + std::chrono::duration_cast<std::chrono::seconds>(end.took).count())
      << end.err;
  EXPECT_NE(end.err.find("zorv queue: "), std::string::npos) << end.err;
}

struct SlowCase {
  const char *label;
  const char *bytes;
  const char *full;
};

void PrintTo(const SlowCase &c, std::ostream *os) { *os << c.label; }

class SlowServer : public testing::TestWithParam<SlowCase> {};

// A reader that takes 4 KiB at a time with a pause: with room for every
// frame (latest) or with a queue of a few frames whose sends wait (block),
// every frame arrives, whole and in order.
TEST_P(SlowServer, EveryFrameArrivesInOrder) {
  constexpr int kRounds = 40, kN = 64;
  Listener listener(Listener::kUntilStopped, {.read_chunk = 4096, .pause_ms = 1});
  Sender sender({"send", "0", "1", std::to_string(kRounds), std::to_string(kN), "0", "60"},
                server_env(listener.port(), {{"ZORV_QUEUE_BYTES", GetParam().bytes},
                                             {"ZORV_QUEUE_FULL", GetParam().full}}));
  const auto end = sender.finish();
  const auto messages = listener.stop();
  const Report r = parse(end.lines);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(r.failed_calls, 0);
  EXPECT_EQ(r.flush, 0);
  EXPECT_EQ(r.queued, kRounds);
  EXPECT_EQ(r.sent, kRounds);
  EXPECT_EQ(r.dropped, 0);
  EXPECT_EQ(r.failed, 0);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(messages[i].size(), field_bytes("o0", kN));
    EXPECT_EQ(frame_of(messages[i]).time, static_cast<float>(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Queue, SlowServer,
                         testing::Values(SlowCase{"RoomForAll", "4M", "latest"},
                                         SlowCase{"BlockOnAFullQueue", "40K", "block"}),
                         [](const auto &info) { return std::string(info.param.label); });

// A link slower than a quarter MiB per ZORV_TIMEOUT: a send that waits
// behind a large frame keeps waiting while any of its bytes move, and is
// queued, not dropped, when the frame ahead has gone.
TEST(Queue, BlockWaitsWhileAnyByteMoves) {
  constexpr int kBigSide = 1280; // 6.25 MiB, more than the socket buffers hold
  constexpr int kN = 8;
  // 16 KiB each 40 ms: 160 KiB in each ZORV_TIMEOUT of 0.4 s.
  Listener listener(Listener::kUntilStopped,
                    {.read_chunk = 16 * 1024, .pause_ms = 40, .receive_buffer = 32 * 1024});
  const std::size_t room = field_bytes("big", kBigSide) + 256; // the big frame alone
  Sender sender({"send", std::to_string(kBigSide), "1", "1", std::to_string(kN), "0", "60"},
                server_env(listener.port(), {{"ZORV_QUEUE_BYTES", std::to_string(room)},
                                             {"ZORV_QUEUE_FULL", "block"},
                                             {"ZORV_TIMEOUT", "0.4"}}));
  const auto end = sender.finish();
  const auto messages = listener.stop();
  const Report r = parse(end.lines);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(r.failed_calls, 0);
  EXPECT_EQ(r.flush, 0);
  EXPECT_EQ(r.queued, 2);
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.dropped, 0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].size(), field_bytes("big", kBigSide));
  EXPECT_EQ(messages[1].size(), field_bytes("o0", kN));
}

// The server reads ten frames and goes away: the rest fail (counted, a line
// a second at most), the program never waits long, and at exit a summary.
TEST(Queue, ServerKilledHalfWay) {
  constexpr int kRounds = 60, kN = 8;
  auto listener = std::make_unique<Listener>(10);
  Sender sender({"send", "0", "1", std::to_string(kRounds), std::to_string(kN), "25", "20"},
                server_env(listener->port(),
                           {{"ZORV_QUEUE_BYTES", "1M"}, {"ZORV_CONNECT_TIMEOUT", "1"}}));
  EXPECT_EQ(listener->messages().size(), 10u);
  listener.reset(); // nothing listens any more
  const auto end = sender.finish();
  const Report r = parse(end.lines);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(r.failed_calls, 0);
  EXPECT_EQ(r.flush, 0);
  EXPECT_EQ(r.queued, kRounds);
  EXPECT_GE(r.sent, 10);
  EXPECT_GT(r.failed, 0);
  EXPECT_EQ(r.sent + r.failed + r.dropped, r.queued);
  const auto lines = std::count(end.err.begin(), end.err.end(), '\n');
  EXPECT_LE(lines, 2 + std::chrono::duration_cast<std::chrono::seconds>(end.took).count())
      << end.err;
  EXPECT_NE(end.err.find("zorv queue at exit: " + std::to_string(r.queued) + " queued, " +
                         std::to_string(r.sent) + " sent, " + std::to_string(r.dropped) +
                         " dropped, " + std::to_string(r.failed) +
                         " failed; last failure: "),
            std::string::npos)
      << end.err;
}

// A program that ends with a full queue in front of a server that never
// reads: the exit waits ZORV_FLUSH_TIMEOUT, not ZORV_TIMEOUT, and says what
// was left.
TEST(Queue, ExitWithAFullQueueIsBoundedAndSummarised) {
  GatedServer server; // never opened while the program runs
  Sender sender({"send", std::to_string(kBig), "1", "3", "8", "0", "-"},
                server_env(server.port(), {{"ZORV_QUEUE_BYTES", "64M"},
                                           {"ZORV_TIMEOUT", "60"},
                                           {"ZORV_FLUSH_TIMEOUT", "1"}}));
  const auto end = sender.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_GE(end.took, std::chrono::milliseconds(900));
  EXPECT_LT(end.took, std::chrono::seconds(30));
  EXPECT_EQ(end.err,
            "zorv queue at exit: 4 queued, 0 sent, 0 dropped, 0 failed, 4 not sent "
            "within 1000 ms (ZORV_FLUSH_TIMEOUT).\n");
}

// zorv_flush gives up at its own timeout, not the connection's, and says
// so: half a second in front of a server that never reads gives 1 with the
// frame still unsent.
TEST(Queue, FlushReturnsOneWhenItsTimeRunsOut) {
  GatedServer server; // never opened while the program runs
  Sender sender({"send", std::to_string(kBig), "0", "0", "8", "0", "0.5"},
                server_env(server.port(), {{"ZORV_QUEUE_BYTES", "64M"},
                                           {"ZORV_TIMEOUT", "60"},
                                           {"ZORV_FLUSH_TIMEOUT", "1"}}));
  const auto end = sender.finish();
  const Report r = parse(end.lines);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(r.flush, 1);
  EXPECT_EQ(r.queued, 1);
  EXPECT_EQ(r.sent, 0);
  EXPECT_LT(end.took, std::chrono::seconds(30));
}

struct ExitCase {
  const char *from;
  bool server;
  const char *result; // what the send at exit returned
  const char *err;    // a line the program says on standard error
};

void PrintTo(const ExitCase &c, std::ostream *os) {
  *os << c.from << (c.server ? "" : " without a server");
}

class QueueExit : public testing::TestWithParam<ExitCase> {};

// A frame sent while the process ends, with a large one still queued: from
// an exit handler registered before the first send, a C++ global's
// destructor or a destructor function, it is queued and the final flush
// ships it; after that flush it goes synchronously. Either way it arrives
// whole, or its loss is reported.
TEST_P(QueueExit, FramesSentWhileTheProcessEndsArriveOrAreReported) {
  constexpr int kBigSide = 512;
  const ExitCase &k = GetParam();
  auto listener = std::make_unique<Listener>(Listener::kUntilStopped);
  const unsigned short port = listener->port();
  if (!k.server) { // nothing listens on the port
    listener->stop();
    listener.reset();
  }
  Sender sender(
      {"exit", k.from, std::to_string(kBigSide)},
      server_env(port, {{"ZORV_QUEUE_BYTES", "64M"}, {"ZORV_CONNECT_TIMEOUT", "5"}}));
  const auto end = sender.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(std::find(end.lines.begin(), end.lines.end(), std::string("exit ") + k.result),
            end.lines.end());
  EXPECT_NE(end.err.find(k.err), std::string::npos) << end.err;
  if (!k.server) {
    EXPECT_NE(end.err, "");
    return;
  }
  EXPECT_EQ(end.err, "");
  const auto messages = listener->stop();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].size(), field_bytes("big", kBigSide));
  EXPECT_EQ(messages[1].size(), field_bytes("exit", 8));
  EXPECT_EQ(frame_of(messages[1]).name, "exit");
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueueExit,
    testing::Values(ExitCase{"atexit", true, "0", ""}, ExitCase{"global", true, "0", ""},
                    ExitCase{"destructor", true, "0", ""}, ExitCase{"last", true, "0", ""},
                    ExitCase{"atexit", false, "0",
                             "zorv queue at exit: 2 queued, 0 sent, 0 dropped, 2 failed"},
                    ExitCase{"last", false, "1", "zorv queue"}),
    [](const auto &info) {
      return std::string(info.param.from) + (info.param.server ? "" : "WithoutServer");
    });

// fork with a full queue: the child has an empty queue, no sender, fresh
// counters and no copy of the parent's connection (the parent's frames end
// and arrive while the child lives), and its exit neither waits nor speaks.
TEST(Queue, ForkLeavesTheChildAnEmptyQueue) {
  GatedServer server;
  Sender sender(
      {"fork", std::to_string(kBig), "1", "3", "8"},
      server_env(server.port(), {{"ZORV_QUEUE_BYTES", "64M"}, {"ZORV_TIMEOUT", "60"}}));
  ASSERT_TRUE(sender.until("forked"));
  server.open();
  sender.say("go\n");
  const auto end = sender.finish();
  const Report parent = parse(end.lines), child = parse(end.lines, "child ");
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(child.stats, 0);
  EXPECT_EQ(child.queued, 0);
  EXPECT_EQ(child.sent, 0);
  EXPECT_EQ(child.flush, 0);
  EXPECT_EQ(parent.flush, 0);
  EXPECT_EQ(parent.queued, 4);
  EXPECT_EQ(parent.sent, 4);
  EXPECT_NE(std::find(end.lines.begin(), end.lines.end(), "child done"), end.lines.end());
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(server.wait_for(4).size(), 4u);
}

// Eight threads send at once through a queue of a few frames that waits
// when full: every frame arrives, each thread's in its order.
TEST(Queue, EightThreadsSending) {
  constexpr int kThreads = 8, kRounds = 50, kN = 32;
  Listener listener(Listener::kUntilStopped);
  Sender sender(
      {"threads", std::to_string(kThreads), std::to_string(kRounds), std::to_string(kN)},
      server_env(listener.port(),
                 {{"ZORV_QUEUE_BYTES", "64K"}, {"ZORV_QUEUE_FULL", "block"}}));
  const auto end = sender.finish();
  const auto messages = listener.stop();
  const Report r = parse(end.lines);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(r.failed_calls, 0);
  EXPECT_EQ(r.flush, 0);
  EXPECT_EQ(r.queued, kThreads * kRounds);
  EXPECT_EQ(r.sent, kThreads * kRounds);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kRounds));
  std::map<std::string, std::vector<float>> times;
  for (const Bytes &m : messages) {
    EXPECT_EQ(m.size(), field_bytes("t0", kN));
    const Frame f = frame_of(m);
    times[f.name].push_back(f.time);
  }
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kThreads));
  std::vector<float> all(kRounds);
  for (int i = 0; i < kRounds; ++i) all[i] = static_cast<float>(i);
  for (const auto &[name, got] : times) EXPECT_EQ(got, all) << name;
}

// The sender thread blocks every asynchronous signal (so the program's
// handlers never run on it) but not the faults; the program's own mask is
// left as it was.
TEST(Queue, SenderThreadBlocksAsynchronousSignalsOnly) {
  Listener listener(1);
  Sender sender({"signals"}, server_env(listener.port(), {{"ZORV_QUEUE_BYTES", "1M"}}));
  const auto end = sender.finish();
  EXPECT_EQ(end.status, 0);
  std::string main_mask, other_mask;
  int others = 0;
  for (const std::string &l : end.lines) {
    if (l.rfind("mask main ", 0) == 0) main_mask = l.substr(10);
    if (l.rfind("mask other ", 0) == 0) {
      other_mask = l.substr(11);
      ++others;
    }
  }
  ASSERT_EQ(others, 1) << "one sender thread";
  EXPECT_EQ(std::stoull(main_mask, nullptr, 16), 0u);
  const unsigned long long blocked = std::stoull(other_mask, nullptr, 16);
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  for (int sig :
       {SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGHUP, SIGPROF})
    EXPECT_NE(blocked & bit(sig), 0u) << "signal " << sig;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
    EXPECT_EQ(blocked & bit(sig), 0u) << "signal " << sig;
}

struct SettingCase {
  const char *label;
  Env env;
  std::string err; // what the program says on standard error
  int stats;       // zorv_stats's result: 0 with the queue on
  long long queued;
};

void PrintTo(const SettingCase &c, std::ostream *os) { *os << c.label; }

class QueueSetting : public testing::TestWithParam<SettingCase> {};

// What the settings turn on: unset, 0, a size that is no size or more than
// the machine has (synchronous, with a line for the last two), and a message
// larger than the queue (sent synchronously, after what is queued).
TEST_P(QueueSetting, DecidesBetweenQueueAndSynchronousSends) {
  constexpr int kN = 40; // 6.5 KB a frame
  Listener listener(Listener::kUntilStopped);
  Sender sender({"send", "0", "1", "3", std::to_string(kN), "0", "10"},
                server_env(listener.port(), GetParam().env));
  const auto end = sender.finish();
  const auto messages = listener.stop();
  const Report r = parse(end.lines);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, GetParam().err);
  EXPECT_EQ(r.failed_calls, 0);
  EXPECT_EQ(r.flush, 0);
  EXPECT_EQ(r.stats, GetParam().stats);
  EXPECT_EQ(r.queued, GetParam().queued);
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frame_of(messages[i]).time, static_cast<float>(i));
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueueSetting,
    testing::Values(
        SettingCase{"Unset", {{"ZORV_QUEUE_BYTES", std::nullopt}}, "", 1, 0},
        SettingCase{"Zero", {{"ZORV_QUEUE_BYTES", "0"}}, "", 1, 0},
        SettingCase{"On", {{"ZORV_QUEUE_BYTES", "1M"}}, "", 0, 3},
        SettingCase{
            "NotASize",
            {{"ZORV_QUEUE_BYTES", "lots"}},
            "zorv queue: ZORV_QUEUE_BYTES=lots is not a size; sending synchronously.\n",
            1,
            0},
        SettingCase{
            "MoreThanTheMachine",
            {{"ZORV_QUEUE_BYTES", "4000000G"}},
            "zorv queue: ZORV_QUEUE_BYTES=4294967296000000 is more than this machine's "
            "memory; sending synchronously.\n",
            1,
            0},
        SettingCase{"UnknownPolicyMeansLatest",
                    {{"ZORV_QUEUE_BYTES", "1M"}, {"ZORV_QUEUE_FULL", "newest"}},
                    "zorv queue: ZORV_QUEUE_FULL=newest is neither latest nor block; using "
                    "latest.\n",
                    0,
                    3},
        SettingCase{"MessageLargerThanTheQueue", {{"ZORV_QUEUE_BYTES", "4K"}}, "", 0, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// The caller's side of a queued send keeps the stack promise of zorv_api.h:
// a 2049 x 2049 field, measured, reserved and encoded into the queue, and a
// send that waits for room, on a painted 64 KiB stack. In this process only
// this test sends, so the queue is on for it.
TEST(QueueStack, QueuedSendFitsInTheStatedStack) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kStack = 512 * 1024;
  constexpr bool kSanitized = true;
#else
  constexpr std::size_t kStack = 64 * 1024;
  constexpr bool kSanitized = false;
#endif
  GatedServer server;
  zorv_test::ScopedEnv host("DAXOHOST", "127.0.0.1");
  zorv_test::ScopedEnv port("DAXOPORT", std::to_string(server.port()));
  zorv_test::ScopedEnv bytes("ZORV_QUEUE_BYTES",
                             std::to_string(field_bytes("phi2d", kBig) + 4096));
  zorv_test::ScopedEnv full("ZORV_QUEUE_FULL", "block");
  zorv_test::ScopedEnv timeout("ZORV_TIMEOUT", "0.3");
  const std::vector<double> values(static_cast<std::size_t>(kBig) * kBig, 0.5);
  const double bbox[] = {0.0, 1.0, 0.0, 1.0};
  const std::size_t baseline = zorv_test::touched_stack([] {}, kStack);
  int queued = -1, waited = -1;
  const std::size_t used =
      zorv_test::touched_stack(
          [&] {
            queued = zorv_bbser2d("phi2d", 1.0, bbox, kBig, kBig, values.data());
            // No room beside the stalled first frame: waits until that one is
            // cut by ZORV_TIMEOUT (then queued) or its own wait ends (dropped).
            waited = zorv_bbser2d("phi2d", 2.0, bbox, kBig, kBig, values.data());
          },
          kStack) -
      baseline;
  std::printf("[ stack    ] queued send: %zu bytes\n", used);
  EXPECT_EQ(queued, 0);
  EXPECT_TRUE(waited == 0 || waited == 1) << waited;
  if (!kSanitized) {
    EXPECT_LE(used, 16u * 1024u);
  }
  server.open();
  EXPECT_EQ(zorv_flush(30.0), 0);
}

struct BytesCase {
  const char *text;
  long long bytes;
};

void PrintTo(const BytesCase &c, std::ostream *os) {
  *os << '"' << (c.text ? c.text : "(unset)") << '"';
}

class QueueBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(QueueBytes, DigitsWithABinaryUnitElseInvalid) {
  EXPECT_EQ(zorv::parse_queue_bytes(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueueBytes,
    testing::Values(BytesCase{nullptr, 0}, BytesCase{"0", 0}, BytesCase{"4096", 4096},
                    BytesCase{" 64K ", 64 << 10}, BytesCase{"3m", 3 << 20},
                    BytesCase{"2G", 2ll << 30}, BytesCase{"", -1}, BytesCase{"K", -1},
                    BytesCase{"-1", -1}, BytesCase{"+5", -1}, BytesCase{"1.5M", -1},
                    BytesCase{"5 M", -1}, BytesCase{"5MB", -1}, BytesCase{"1T", -1},
                    BytesCase{"0x10", -1}, BytesCase{"99999999999999999999", -1},
                    BytesCase{"8589934592G", -1}));

} // namespace
