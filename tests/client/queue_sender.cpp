// A program that sends through the queue as a simulation would, for the
// queue tests: they run it as a child process (the queue's settings are read
// once per process) against a stand-in server, and read what it prints.
//
//   queue_sender send BIG OBJECTS ROUNDS N PAUSE_MS FLUSH_S
//     a BIG x BIG field "big" first (none when BIG is 0), then ROUNDS rounds
//     of one N x N field per object "o0", "o1", ..., time stamp = round,
//     PAUSE_MS between rounds; prints "queued", then waits for a line on
//     standard input when FLUSH_S is "gate", flushes (FLUSH_S seconds; "-"
//     skips the flush) and prints the results and the counters.
//   queue_sender threads THREADS ROUNDS N
//     each thread sends ROUNDS fields "t<thread>", time stamp = round.
//   queue_sender fork BIG OBJECTS ROUNDS N
//     as send, then forks: the child prints its counters and flush result
//     and stays alive until the parent has ended, then exits normally; the
//     parent prints "forked", waits for a line, flushes (20 s) and prints
//     its own.
//   queue_sender signals
//     sends one field, flushes, and prints the blocked-signal mask of each
//     of its threads: "mask main HEX" and "mask other HEX".
//   queue_sender exit FROM BIG
//     sends a BIG x BIG field "big" and returns from main; then, while the
//     process ends, an 8 x 8 field "exit" is sent FROM: "atexit" (a handler
//     registered before the first send), "global" (a C++ global's
//     destructor), "destructor" (a destructor function) or "last" (a
//     destructor function of the lowest priority, which runs after the
//     library's own), and "exit R" printed.
//
// Lines: "calls FAILED SLOWEST_MS", "flush R", "stats R QUEUED SENT DROPPED
// FAILED" (and "child ..." from a forked child).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "zorv_api.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Calls {
  int failed = 0;
  double slowest_ms = 0;
  void time(const std::function<int()> &call) {
    const auto start = Clock::now();
    if (call() != 0) ++failed;
    slowest_ms =
        std::max(slowest_ms,
                 std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
};

int field(const char *name, double time, int n, double value) {
  static std::vector<double> values;
  values.assign(static_cast<std::size_t>(n) * n, value);
  const double bbox[] = {-1.0, 1.0, -1.0, 1.0};
  return zorv_bbser2d(name, time, bbox, n, n, values.data());
}

void print_stats(const char *prefix) {
  long long q = -1, s = -1, d = -1, f = -1;
  const int r = zorv_stats(&q, &s, &d, &f);
  std::printf("%sstats %d %lld %lld %lld %lld\n", prefix, r, q, s, d, f);
  std::fflush(stdout);
}

void wait_for_line() {
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return;
}

Calls send_frames(int big, int objects, int rounds, int n, int pause_ms) {
  Calls calls;
  if (big > 0) calls.time([&] { return field("big", 0.0, big, 0.5); });
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < objects; ++k) {
      const std::string name = std::string("o").append(std::to_string(k));
      calls.time([&] { return field(name.c_str(), round, n, round + 0.25 * k); });
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  std::printf("calls %d %.1f\nqueued\n", calls.failed, calls.slowest_ms);
  std::fflush(stdout);
  return calls;
}

int send_mode(char **argv) {
  send_frames(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
              std::atoi(argv[5]), std::atoi(argv[6]));
  const std::string flush = argv[7];
  if (flush == "-") return 0;
  if (flush == "gate") wait_for_line();
  std::printf("flush %d\n", zorv_flush(flush == "gate" ? 60.0 : std::atof(flush.c_str())));
  print_stats("");
  return 0;
}

int threads_mode(char **argv) {
  const int threads = std::atoi(argv[2]), rounds = std::atoi(argv[3]),
            n = std::atoi(argv[4]);
  std::vector<std::thread> pool;
  std::vector<int> failed(static_cast<std::size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string name = std::string("t").append(std::to_string(t));
      std::vector<double> values(static_cast<std::size_t>(n) * n, t);
      const double bbox[] = {0.0, 1.0, 0.0, 1.0};
      for (int round = 0; round < rounds; ++round)
        if (zorv_bbser2d(name.c_str(), round, bbox, n, n, values.data()) != 0) ++failed[t];
    });
  }
  for (std::thread &t : pool) t.join();
  int total = 0;
  for (int f : failed) total += f;
  std::printf("calls %d 0\nflush %d\n", total, zorv_flush(60.0));
  print_stats("");
  return 0;
}

int fork_mode(char **argv) {
  send_frames(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
              std::atoi(argv[5]), 0);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    print_stats("child ");
    std::printf("child flush %d\n", zorv_flush(0.0));
    std::fflush(stdout);
    // Alive (holding whatever descriptors it inherited) while the parent
    // finishes its messages.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (::getppid() == parent && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("child done\n");
    std::exit(0); // the exit handlers run: an empty queue, nothing to say
  }
  std::printf("forked\n");
  std::fflush(stdout);
  wait_for_line();
  std::printf("flush %d\n", zorv_flush(20.0));
  print_stats("");
  return 0;
}

int signals_mode() {
  field("s", 1.0, 4, 1.0);
  std::printf("flush %d\n", zorv_flush(20.0));
  const std::string self = std::to_string(::getpid());
  DIR *tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 1;
  while (const dirent *t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    FILE *status =
        std::fopen(("/proc/self/task/" + std::string(t->d_name) + "/status").c_str(), "r");
    if (status == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::strncmp(line, "SigBlk:", 7) == 0)
        std::printf("mask %s %s", t->d_name == self ? "main" : "other", line + 8);
    std::fclose(status);
  }
  ::closedir(tasks);
  return 0;
}

// Plain characters: read by destructors that may run after every C++
// global is gone.
char g_exit_from[16] = "";

void send_at_exit(const char *from) {
  if (std::strcmp(g_exit_from, from) != 0) return;
  // Nothing static: the buffer of field() may be gone by now.
  double values[8 * 8];
  std::fill(std::begin(values), std::end(values), 1.0);
  const double bbox[] = {-1.0, 1.0, -1.0, 1.0};
  std::printf("exit %d\n", zorv_bbser2d("exit", 1.0, bbox, 8, 8, values));
  std::fflush(stdout);
}

struct Global {
  ~Global() { send_at_exit("global"); }
} g_global;

__attribute__((destructor)) void at_destructor() { send_at_exit("destructor"); }
__attribute__((destructor(101))) void at_last_destructor() { send_at_exit("last"); }

int exit_mode(char **argv) {
  std::snprintf(g_exit_from, sizeof g_exit_from, "%s", argv[2]);
  std::atexit([] { send_at_exit("atexit"); });
  std::printf("big %d\n", field("big", 0.0, std::atoi(argv[3]), 0.5));
  std::fflush(stdout);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc == 8) return send_mode(argv);
  if (mode == "threads" && argc == 5) return threads_mode(argv);
  if (mode == "fork" && argc == 6) return fork_mode(argv);
  if (mode == "signals" && argc == 2) return signals_mode();
  if (mode == "exit" && argc == 4) return exit_mode(argv);
  std::fprintf(stderr, "usage: see the top of queue_sender.cpp\n");
  return 2;
}
