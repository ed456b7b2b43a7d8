// What a frame costs the simulation: the caller's time per zorv_bbser2d with
// the send queue on, against the synchronous send and against writing the
// same frame with HDF5 (one float32 dataset per frame), for a 2049 x 2049
// and a 33 x 33 field; then mivol_field against a server that never reads,
// with the queue on, against the run with no server at all.
//
// The queue's settings are read once per process, so each sending side runs
// in a forked child (the parent never sends); the sides take turns round by
// round, so that the machine's load falls on all alike. Figures are medians
// of each round's median; ratios are taken within a round.
//
//   queue_bench [ROUNDS [FRAMES]]     (default 5 rounds of 20 frames)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef ZORV_BENCH_HDF5
#include <hdf5.h>
#endif

#include "bench_net.h"
#include "zorv_api.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> field(int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      v[static_cast<std::size_t>(i) * n + j] =
          std::sin(0.01 * i) * std::cos(0.013 * j) * 3.0 + 1e-3 * (i - j);
  return v;
}

int listening(unsigned short *port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0 ||
      ::listen(fd, backlog) < 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A stand-in server on a free loopback port: reads every connection to its
// end and throws the bytes away, or (silent) accepts and never reads.
struct Server : zorv_bench::Sink {
  explicit Server(bool silent) : zorv_bench::Sink(4 << 20, silent) {}
};

// Runs fn in a forked child with the given queue size ("" leaves the queue
// off) and returns the double it reports.
template <class Fn>
double in_child(const std::string &queue_bytes, unsigned short port, Fn fn) {
  int p[2];
  if (::pipe(p) != 0) return NAN;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (queue_bytes.empty()) {
      ::unsetenv("ZORV_QUEUE_BYTES");
    } else {
      ::setenv("ZORV_QUEUE_BYTES", queue_bytes.c_str(), 1);
    }
    ::setenv("DAXOHOST", "127.0.0.1", 1);
    ::setenv("DAXOPORT", std::to_string(port).c_str(), 1);
    const double result = fn();
    if (::write(p[1], &result, sizeof result) != sizeof result) std::_Exit(1);
    std::exit(0);
  }
  ::close(p[1]);
  double result = NAN;
  if (::read(p[0], &result, sizeof result) != sizeof result) result = NAN;
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

// The caller's time per send, median of `frames` after three not counted;
// the queue is flushed afterwards, outside the timing.
double sends_ms(int n, int frames) {
  const std::vector<double> values = field(n);
  const double bbox[] = {-1.0, 1.0, -1.0, 1.0};
  std::vector<double> times;
  for (int f = 0; f < frames + 3; ++f) {
    const auto start = Clock::now();
    if (zorv_bbser2d("phi2d", f, bbox, n, n, values.data()) != 0) return NAN;
    if (f >= 3) times.push_back(ms_since(start));
  }
  zorv_flush(-1.0);
  return median(times);
}

#ifdef ZORV_BENCH_HDF5
// One float32 dataset per frame, converted by HDF5 from the doubles, in one
// file: create, write and close the dataset.
double hdf5_ms(int n, int frames) {
  const std::vector<double> values = field(n);
  char path[] = "/tmp/zorv_queue_bench_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return NAN;
  ::close(fd);
  const hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[2] = {static_cast<hsize_t>(n), static_cast<hsize_t>(n)};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  std::vector<double> times;
  for (int f = 0; f < frames + 3; ++f) {
    const std::string name = "frame" + std::to_string(f);
    const auto start = Clock::now();
    const hid_t set = H5Dcreate2(file, name.c_str(), H5T_IEEE_F32LE, space, H5P_DEFAULT,
                                 H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(set);
    if (f >= 3) times.push_back(ms_since(start));
  }
  H5Sclose(space);
  H5Fclose(file);
  ::unlink(path);
  return median(times);
}
#endif

// mivol_field as a child process: its wall time in milliseconds.
double mivol_ms(unsigned short port, const char *queue_bytes, const char *flush_timeout) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DAXO", 4) != 0 && std::strncmp(*e, "ZORV_", 5) != 0)
      env.emplace_back(*e);
  env.push_back("DAXOHOST=127.0.0.1");
  env.push_back("DAXOPORT=" + std::to_string(port));
  if (queue_bytes != nullptr) env.push_back(std::string("ZORV_QUEUE_BYTES=") + queue_bytes);
  if (flush_timeout != nullptr)
    env.push_back(std::string("ZORV_FLUSH_TIMEOUT=") + flush_timeout);
  std::vector<char *> envp;
  for (std::string &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char path[] = MIVOL_FIELD_PATH;
  char *argv[] = {path, nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return NAN;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_since(start);
}

unsigned short closed_port() {
  unsigned short port = 0;
  ::close(listening(&port, 1));
  return port;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 20;
  Server sink(false);

  std::printf("caller's time per frame, median of %d rounds x %d frames (ms)\n", rounds,
              frames);
  std::printf("%-11s %10s %10s %10s %12s %12s\n", "field", "queued", "sync", "hdf5",
              "queued/hdf5", "sync/hdf5");
  for (int n : {2049, 33}) {
    // Room for four frames.
    const std::size_t frame_bytes = 59 + 4 * static_cast<std::size_t>(n) * n;
    const std::string queue_bytes =
        std::to_string(std::max<std::size_t>(4 * frame_bytes, 1 << 20));
    std::vector<double> queued, sync, hdf5, queued_ratio, sync_ratio;
    for (int r = 0; r < rounds; ++r) {
      queued.push_back(
          in_child(queue_bytes, sink.port(), [&] { return sends_ms(n, frames); }));
      sync.push_back(in_child("", sink.port(), [&] { return sends_ms(n, frames); }));
#ifdef ZORV_BENCH_HDF5
      hdf5.push_back(hdf5_ms(n, frames));
      queued_ratio.push_back(queued.back() / hdf5.back());
      sync_ratio.push_back(sync.back() / hdf5.back());
#endif
    }
    const std::string label = std::to_string(n) + " x " + std::to_string(n);
    std::printf("%-11s %10.4f %10.4f %10.4f %12.3f %12.3f\n", label.c_str(), median(queued),
                median(sync), median(hdf5), median(queued_ratio), median(sync_ratio));
  }
#ifndef ZORV_BENCH_HDF5
  std::printf("(built without HDF5: no HDF5 column)\n");
#endif

  // mivol_field: no server (refused, queue off) against a server that
  // accepts and never reads and one that never accepts (queue on, 1 MiB),
  // each with the exit flush cut short (1 ms) and with its default (5 s).
  const unsigned short refused = closed_port();
  Server silent(true);
  unsigned short deaf_port = 0;
  const int deaf = listening(&deaf_port, 1); // never accepts
  std::vector<double> none, silent_run, silent_total, deaf_run, deaf_total;
  for (int r = 0; r < rounds; ++r) {
    none.push_back(mivol_ms(refused, nullptr, nullptr));
    silent_run.push_back(mivol_ms(silent.port(), "1M", "0.001"));
    silent_total.push_back(mivol_ms(silent.port(), "1M", nullptr));
    deaf_run.push_back(mivol_ms(deaf_port, "1M", "0.001"));
    deaf_total.push_back(mivol_ms(deaf_port, "1M", nullptr));
  }
  ::close(deaf);
  std::printf("\nmivol_field wall time, median of %d runs (ms)\n", rounds);
  std::printf("%-44s %10s %10s\n", "server", "run", "ratio");
  const double base = median(none);
  std::printf("%-44s %10.1f %10.3f\n", "none (connections refused, queue off)", base, 1.0);
  std::printf("%-44s %10.1f %10.3f\n", "accepts, never reads: exit flush 1 ms",
              median(silent_run), median(silent_run) / base);
  std::printf("%-44s %10.1f %10.3f\n", "accepts, never reads: exit flush default",
              median(silent_total), median(silent_total) / base);
  std::printf("%-44s %10.1f %10.3f\n", "never accepts: exit flush 1 ms", median(deaf_run),
              median(deaf_run) / base);
  std::printf("%-44s %10.1f %10.3f\n", "never accepts: exit flush default",
              median(deaf_total), median(deaf_total) / base);
  return 0;
}
