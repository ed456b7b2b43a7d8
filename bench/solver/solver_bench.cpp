// Where the time of a run of mivol_cut or mivol_field goes, with the display
// server unreachable: the sweeps, the busy pauses and the failed sends; and
// what one sweep costs per grid point, beside a plain loop of the same
// arithmetic.
#include "mivol.h"
#include "zorv_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace {

constexpr int kN = 33;
constexpr double kOmega = 1.7;
constexpr int kSweeps = 23061;
constexpr int kFramesSent = 61;
constexpr int kInterior = (kN - 2) * (kN - 2);

// A loopback port that refuses connections (bound, never listening), named in
// DAXOHOST and DAXOPORT for the whole process and its children.
class RefusingPort {
public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      std::perror("refusing port");
      std::exit(1);
    }
    ::setenv("DAXOHOST", "127.0.0.1", 1);
    ::setenv("DAXOPORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

private:
  int fd_ = -1;
};

RefusingPort &refusing_port() {
  static RefusingPort port;
  return port;
}

// Sends standard output to /dev/null while alive: the client says "Can't
// connect" once per failed send.
class QuietStdout {
public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

private:
  int saved_ = -1;
};

// The whole program, started as a child with its output discarded. Besides
// the wall-clock time, child_cpu_ms reports the child's own processor time,
// which a busy machine disturbs less.
void BM_WholeRun(benchmark::State &state, const char *path) {
  refusing_port();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = path;
  char *argv[] = {program.data(), nullptr};
  double child_cpu = 0.0;
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const timeval &u = usage.ru_utime;
    const timeval &k = usage.ru_stime;
    child_cpu += static_cast<double>(u.tv_sec + k.tv_sec) * 1e3 +
                 static_cast<double>(u.tv_usec + k.tv_usec) * 1e-3;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["child_cpu_ms"] =
      benchmark::Counter(child_cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_WholeRun, cut, MIVOL_CUT_PATH)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeRun, field, MIVOL_FIELD_PATH)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The solve: set-up and every sweep of a run.
void BM_Solve(benchmark::State &state) {
  for (auto _ : state) {
    double dx = 0.0;
    double dy = 0.0;
    double res = 0.0;
    setup1(kN, kN, &dx, &dy);
    for (int s = 0; s < kSweeps; ++s) {
      relax0(kN, kN, dx, dy, kOmega, &res);
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Solve)->Unit(benchmark::kMillisecond);

// The busy pauses of a run's 61 sent frames.
void BM_Pauses(benchmark::State &state) {
  for (auto _ : state) {
    for (int f = 0; f < kFramesSent; ++f) {
      busy_pause();
    }
  }
}
BENCHMARK(BM_Pauses)->Unit(benchmark::kMillisecond);

// A run's 61 sends, each refused by the display server's port.
void BM_FailedSends(benchmark::State &state) {
  refusing_port();
  double dx = 0.0;
  double dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  int failed = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    for (int f = 0; f < kFramesSent; ++f) {
      failed += zorv_bbser("phi1d", 20.0, bb, kN, phis);
    }
  }
  if (failed != kFramesSent * static_cast<int>(state.iterations())) {
    state.SkipWithError("a send did not fail");
  }
}
BENCHMARK(BM_FailedSends)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sweep over the grid as it stands halfway through a run.
template <void (*Sweep)(int, int, double, double, double, double *)>
void BM_Sweep(benchmark::State &state) {
  double dx = 0.0;
  double dy = 0.0;
  double res = 0.0;
  setup1(kN, kN, &dx, &dy);
  for (int s = 0; s < kSweeps / 2; ++s) {
    Sweep(kN, kN, dx, dy, kOmega, &res);
  }
  for (auto _ : state) {
    Sweep(kN, kN, dx, dy, kOmega, &res);
    benchmark::DoNotOptimize(res);
  }
  state.counters["per_point"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kInterior,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Sweep<relax0>)->Name("BM_Sweep/relax0");
BENCHMARK(BM_Sweep<relax0_ref>)->Name("BM_Sweep/relax0_ref");

// The same arithmetic as a straightforward loop over a grid of its own.
void BM_Sweep_plain_loop(benchmark::State &state) {
  std::vector<double> grid(kN * kN);
  std::vector<double> held(kN * kN);
  double dx = 0.0;
  double dy = 0.0;
  double res = 0.0;
  setup1(kN, kN, &dx, &dy);
  for (int s = 0; s < kSweeps / 2; ++s) {
    relax0(kN, kN, dx, dy, kOmega, &res);
  }
  for (int j = 0; j < kN; ++j) {
    for (int i = 0; i < kN; ++i) {
      grid[j * kN + i] = phi[j][i];
      held[j * kN + i] = chars[j][i];
    }
  }
  const double cx = (1.0 / dx) / dx;
  const double cy = (1.0 / dy) / dy;
  const double denom = -2.0 * cx * cy;
  for (auto _ : state) {
    res = 0.0;
    for (int j = 1; j < kN - 1; ++j) {
      for (int i = 1; i < kN - 1; ++i) {
        const int at = j * kN + i;
        if (held[at] != 0.0) {
          continue;
        }
        const double p = grid[at];
        const double r = cx * (grid[at + 1] - 2.0 * p + grid[at - 1]) +
                         cy * (grid[at + kN] - 2.0 * p + grid[at - kN]);
        res += r * r;
        grid[at] = kOmega * (p - r / denom) + (1.0 - kOmega) * p;
      }
    }
    benchmark::DoNotOptimize(res);
  }
  state.counters["per_point"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kInterior,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Sweep_plain_loop)->Name("BM_Sweep/plain_loop");

} // namespace

BENCHMARK_MAIN();
