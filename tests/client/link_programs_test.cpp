// Runs the C and the Fortran program built against the library as child
// processes, against a loopback listener and with nothing listening.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

extern char **environ;

using zorv_test::hex;
using zorv_test::Listener;
using zorv_test::ScopedEnv;
using zorv_test::to_hex;

namespace {

// The 49-byte box-form curve "ab" that both programs send.
const char *const kCurve =
    "00 00 00 C9, 00 00 00 02, 61 62, 00 00 00 01, 00 00 00 65, 3F C0 00 00,"
    "00 00 00 02, 01, 00 00 00 00, 40 00 00 00, 3E 80 00 00, BF 80 00 00, 00, 00,"
    "00 00 00 00";

// Runs a program with the current environment; its standard output, lines
// sorted (C and Fortran buffer their output apart), and its exit status.
struct ProgramRun {
  std::vector<std::string> lines;
  int status = -1;
};

ProgramRun run(const char *path) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char *argv[] = {const_cast<char *>(path), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ProgramRun r;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  std::sort(r.lines.begin(), r.lines.end());
  return r;
}

struct ProgramCase {
  const char *label;
  const char *path;
  int sends;
  std::string with_server; // its result line with a listener
  std::string without_server;
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.label; }

class LinkedProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(LinkedProgram, SendsTheCurveThroughTheLibrary) {
  const ProgramCase &c = GetParam();
  Listener listener(c.sends);
  const auto target = listener.target();
  const ProgramRun r = run(c.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{c.with_server});
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(c.sends));
  for (const auto &m : messages) EXPECT_EQ(to_hex(m), to_hex(hex(kCurve)));
}

TEST_P(LinkedProgram, ReportsNoServer) {
  const ProgramCase &c = GetParam();
  ScopedEnv host("DAXOHOST", "127.0.0.1");
  ScopedEnv port("DAXOPORT", std::to_string(zorv_test::closed_port()));
  const ProgramRun r = run(c.path);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> expected(static_cast<std::size_t>(c.sends),
                                    "Can't connect to zorv server.");
  expected.push_back(c.without_server);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(r.lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Client, LinkedProgram,
    testing::Values(ProgramCase{"C", ZORV_LINK_C_PATH, 2, "zorv_bbser=0 zorv_bbser_=0",
                                "zorv_bbser=1 zorv_bbser_=1"},
                    ProgramCase{"Fortran", ZORV_LINK_FORTRAN_PATH, 1, "zorv_bbser=0",
                                "zorv_bbser=1"}),
    [](const testing::TestParamInfo<ProgramCase> &info) { return info.param.label; });

struct QueueProgramCase {
  const char *label;
  const char *path;
  std::string with_server;
  std::string queue_off;
};

void PrintTo(const QueueProgramCase &c, std::ostream *os) { *os << c.label; }

class QueueProgram : public testing::TestWithParam<QueueProgramCase> {};

// With the queue on, the send returns at once and zorv_flush waits until the
// curve is out; zorv_stats counts it. With the queue off, both say so.
TEST_P(QueueProgram, FlushAndStatsThroughTheBindings) {
  const QueueProgramCase &c = GetParam();
  {
    Listener listener(1);
    const auto target = listener.target();
    ScopedEnv queue("ZORV_QUEUE_BYTES", "64K");
    const ProgramRun r = run(c.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{c.with_server});
    const auto messages = listener.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(to_hex(messages[0]), to_hex(hex(kCurve)));
  }
  Listener listener(1);
  const auto target = listener.target();
  ScopedEnv queue("ZORV_QUEUE_BYTES", std::nullopt);
  const ProgramRun r = run(c.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{c.queue_off});
  ASSERT_EQ(listener.messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Client, QueueProgram,
    testing::Values(
        QueueProgramCase{
            "C", ZORV_QUEUE_C_PATH,
            "send=0 flush=0 flush0=0 stats=0/0 queued=1 sent=1 dropped=0 failed=0",
            "send=0 flush=0 flush0=0 stats=1/1 queued=0 sent=0 dropped=0 failed=0"},
        QueueProgramCase{"Fortran", ZORV_QUEUE_FORTRAN_PATH,
                         "send=0 flush=0 stats=0 queued=1 sent=1 dropped=0 failed=0",
                         "send=0 flush=0 stats=1 queued=0 sent=0 dropped=0 failed=0"}),
    [](const testing::TestParamInfo<QueueProgramCase> &info) { return info.param.label; });

// A Fortran field declared phi(ny, nx) and filled as phi(j, i) arrives the
// right way round: the value for x index i and y index j at wire position
// i*ny + j, as a server reads a field.
TEST(FortranField, DeclaredNyByNxArrivesWithXAndYInPlace) {
  constexpr int nx = 4, ny = 3;
  Listener listener;
  const auto target = listener.target();
  const ProgramRun r = run(ZORV_FIELD_ORDER_FORTRAN_PATH);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{"zorv_bbser2d=0"});
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 1u);
  const zorv_test::Bytes &m = messages[0];
  // Skeleton (12 + "order"), then the field record: type, time, nx, ny,
  // count, flag, the box, and the values from byte 17 + 37 on.
  ASSERT_EQ(m.size(), 17u + 42u + 4u * nx * ny);
  auto word = [&](std::size_t at) {
    return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) |
           (std::uint32_t{m[at + 2]} << 8) | std::uint32_t{m[at + 3]};
  };
  EXPECT_EQ(word(25), static_cast<std::uint32_t>(nx));
  EXPECT_EQ(word(29), static_cast<std::uint32_t>(ny));
  constexpr std::size_t values = 17 + 37;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      EXPECT_EQ(
          std::bit_cast<float>(word(values + 4 * static_cast<std::size_t>(i * ny + j))),
          static_cast<float>(10 * i + j))
          << "x index " << i << ", y index " << j;
}

} // namespace
