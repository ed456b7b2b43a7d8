// mivol_cut and mivol_field as their users run them: child processes talking
// to a display server stand-in on a free loopback port.
#include "mivol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

extern char **environ;

namespace {

using zorv_test::Bytes;

constexpr int kN = 33;
constexpr int kCentre = (kN - 1) / 2;
constexpr int kFramesSent = 61;
constexpr const char *kRefusedLine = "Can't connect to zorv server.";

// Bound on every wait, so that a hanging program fails the test instead of
// stalling it.
constexpr auto kDeadline = std::chrono::seconds(60);

// The iterations that take a frame: 20, 40, 60, 80, then every multiple of
// 400 up to the last sweep (23,061).
std::vector<int> frame_iterations() {
  std::vector<int> v{20, 40, 60, 80};
  for (int it = 400; it <= 23061; it += 400) {
    v.push_back(it);
  }
  return v;
}

using zorv_test::RefusingPort;

// Accepts connections on 127.0.0.1 and reads each to its end (one message per
// connection, as the display server does) until stop().
class Listener : public zorv_test::Listener {
public:
  Listener() : zorv_test::Listener(kUntilStopped) {}
  int port() const { return zorv_test::Listener::port(); }
};

struct Outcome {
  std::string out;
  int status = -1; // exit status, or -1 when the program did not exit
};

// Runs the program with DAXOHOST=127.0.0.1 and DAXOPORT=port (and `extra`,
// NAME=VALUE entries) and collects its standard output while it runs.
Outcome run_program(const std::string &path, int port,
                    const std::vector<std::string> &extra = {}) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DAXOHOST=", 9) != 0 && std::strncmp(*e, "DAXOPORT=", 9) != 0 &&
        std::strncmp(*e, "ZORV_QUEUE_", 11) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("DAXOHOST=127.0.0.1");
  env.push_back("DAXOPORT=" + std::to_string(port));
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char *> envp;
  for (std::string &s : env) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  Outcome run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = path;
  char *argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(spawned);
    return run;
  }

  const auto end = std::chrono::steady_clock::now() + kDeadline;
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << path << " did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) {
      run.out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

std::string golden() {
  std::ifstream in(MIVOL_GOLDEN_DIR "/mivol.txt", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << "golden output missing";
  return s.str();
}

// Reads the words of a message; every read past the end fails the test.
using Reader = zorv_test::WireReader;

// Expected values: the grid after `iter` sweeps, narrowed to single precision
// as the wire carries it.
void check_cut(const Bytes &msg, int iter) {
  Reader r(msg);
  EXPECT_EQ(r.word(), 201u);
  EXPECT_EQ(r.word(), 5u);
  EXPECT_EQ(r.text(5), "phi1d");
  EXPECT_EQ(r.word(), 1u);
  EXPECT_EQ(r.word(), 101u);
  EXPECT_EQ(r.float32(), static_cast<float>(iter));
  EXPECT_EQ(r.word(), static_cast<std::uint32_t>(kN));
  EXPECT_EQ(r.byte(), 1);
  EXPECT_EQ(r.float32(), -1.0f);
  EXPECT_EQ(r.float32(), 1.0f);
  std::vector<float> got;
  std::vector<float> want;
  for (int i = 0; i < kN; ++i) {
    got.push_back(r.float32());
    want.push_back(static_cast<float>(phi[kCentre][i]));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.word(), 0u);
  EXPECT_TRUE(r.at_end());
}

void check_field(const Bytes &msg, int iter) {
  Reader r(msg);
  EXPECT_EQ(r.word(), 201u);
  EXPECT_EQ(r.word(), 5u);
  EXPECT_EQ(r.text(5), "phi2d");
  EXPECT_EQ(r.word(), 1u);
  EXPECT_EQ(r.word(), 201u);
  EXPECT_EQ(r.float32(), static_cast<float>(iter));
  EXPECT_EQ(r.word(), static_cast<std::uint32_t>(kN));
  EXPECT_EQ(r.word(), static_cast<std::uint32_t>(kN));
  EXPECT_EQ(r.word(), static_cast<std::uint32_t>(kN * kN));
  EXPECT_EQ(r.byte(), 1);
  for (float bound : {-1.0f, 1.0f, -1.0f, 1.0f}) {
    EXPECT_EQ(r.float32(), bound);
  }
  // Column by column: x index slow, y index fast.
  std::vector<float> got;
  std::vector<float> want;
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kN; ++j) {
      got.push_back(r.float32());
      want.push_back(static_cast<float>(phi[j][i]));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.word(), 0u);
  EXPECT_TRUE(r.at_end());
}

// FNV-1a over the bytes of every message of a run, in order.
std::uint64_t digest(const std::vector<Bytes> &messages) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const Bytes &m : messages) {
    for (unsigned char b : m) {
      h = (h ^ b) * 0x100000001b3u;
    }
  }
  return h;
}

struct Program {
  const char *name;
  const char *path;
  std::size_t frame_bytes;
  void (*check)(const Bytes &, int);
  // Of all 61 messages, recorded once from a verified run. The same with
  // every compiler, optimisation level and -march: the arithmetic is IEEE
  // double throughout, with no contraction into fused multiply-adds.
  std::uint64_t digest;
};

const Program kPrograms[] = {
    {"cut", MIVOL_CUT_PATH, 176, check_cut, 0xe087b2a2f5deaea7u},
    {"field", MIVOL_FIELD_PATH, 4415, check_field, 0x6d2ef0e7a8e0a1cfu},
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

class ProgramTest : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramTest, StreamsEveryFrameOfTheRun) {
  const Program &prog = GetParam();
  Listener server;
  const Outcome run = run_program(prog.path, server.port());
  const std::vector<Bytes> messages = server.stop();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, golden());
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kFramesSent));
  EXPECT_EQ(digest(messages), prog.digest);

  // Replay the run and compare every frame with the grid at its iteration.
  double dx = 0.0;
  double dy = 0.0;
  setup1(kN, kN, &dx, &dy);
  double res = 0.0;
  int done = 0;
  const std::vector<int> iterations = frame_iterations();
  for (std::size_t k = 0; k < messages.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "frame " << k);
    EXPECT_EQ(messages[k].size(), prog.frame_bytes);
    for (; done < iterations[k]; ++done) {
      relax0(kN, kN, dx, dy, 1.7, &res);
    }
    prog.check(messages[k], iterations[k]);
  }
}

// With the send queue on the program's output and its 61 frames are the
// same, byte for byte and in order: the frames leave from the queue's thread
// and the exit waits until they are out.
TEST_P(ProgramTest, SameFramesThroughTheQueue) {
  const Program &prog = GetParam();
  Listener server;
  const Outcome run = run_program(prog.path, server.port(), {"ZORV_QUEUE_BYTES=1M"});
  const std::vector<Bytes> messages = server.stop();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, golden());
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kFramesSent));
  EXPECT_EQ(digest(messages), prog.digest);
}

TEST_P(ProgramTest, RunsOnWithoutAServer) {
  const Program &prog = GetParam();
  RefusingPort port;
  const Outcome run = run_program(prog.path, port.port());

  EXPECT_EQ(run.status, 0);
  std::istringstream lines(run.out);
  std::string line;
  std::string own;
  int refused = 0;
  while (std::getline(lines, line)) {
    if (line == kRefusedLine) {
      ++refused;
    } else {
      own += line + "\n";
    }
  }
  EXPECT_EQ(refused, kFramesSent);
  EXPECT_EQ(own, golden());
}

// Each refused connection's line comes right after the progress line of its
// frame: the line is printed, then the frame sent, then the next sweeps run.
// The last progress line (the report) has no frame and so no refused line.
TEST_P(ProgramTest, RefusedLineFollowsItsProgressLine) {
  const Program &prog = GetParam();
  RefusingPort port;
  const Outcome run = run_program(prog.path, port.port());
  EXPECT_EQ(run.status, 0);

  std::vector<std::string> lines;
  std::istringstream golden_lines(golden());
  for (std::string line; std::getline(golden_lines, line);) {
    lines.push_back(line);
  }
  std::size_t last_progress = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].rfind("mivol2d: iter=", 0) == 0) {
      last_progress = k;
    }
  }
  std::string expected;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    expected += lines[k] + "\n";
    if (lines[k].rfind("mivol2d: iter=", 0) == 0 && k != last_progress) {
      expected += std::string(kRefusedLine) + "\n";
    }
  }
  EXPECT_EQ(run.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Mivol, ProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) { return info.param.name; });

// A level whose grid would not fit the arrays stops after saying so.
TEST(MivolOversize, StopsBeforeTheGridIsTouched) {
  Listener server;
  const Outcome run = run_program(MIVOL_OVERSIZE_PATH, server.port());
  EXPECT_TRUE(server.stop().empty());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, -1);
  EXPECT_EQ(run.out, "------------------changed by vek---------------------------\n"
                     "mivol2d: n = 4097  exceeds 2049 \n");
}

} // namespace
