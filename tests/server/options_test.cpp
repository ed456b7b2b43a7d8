// The display server's command line: byte sizes and durations with units,
// messages that start with the program's name, ports that collide.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

using zorv::ServerOptions;

struct Parsed {
  int status;
  ServerOptions options;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zorv_server");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  Parsed p;
  testing::internal::CaptureStderr();
  p.status = zorv::parse_command_line(static_cast<int>(argv.size()), argv.data(),
                                      &p.options);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

constexpr std::size_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(ServerOptions, ByteSizesTakeUnits) {
  struct Case {
    const char *text;
    std::size_t bytes;
  } cases[] = {
      {"1000", 1000},        {"64K", 64 * KiB},     {"64k", 64 * KiB},
      {"64KiB", 64 * KiB},   {"512M", 512 * MiB},   {"512MiB", 512 * MiB},
      {"1G", GiB},           {"2GiB", 2 * GiB},     {"3 G", 3 * GiB},
      {"100b", 100},
  };
  for (const Case &c : cases) {
    Parsed p = parse({"--max-history-bytes", c.text, "--http-prepared-memory", c.text,
                      "--max-pending-bytes", "2M"});
    ASSERT_EQ(p.status, -1) << c.text << ": " << p.err;
    EXPECT_EQ(p.options.max_history_bytes, c.bytes) << c.text;
    EXPECT_EQ(p.options.http_prepared_memory, c.bytes) << c.text;
    EXPECT_EQ(p.options.max_pending_bytes, 2 * MiB);
  }
}

TEST(ServerOptions, DurationsTakeUnits) {
  struct Case {
    const char *text;
    double seconds;
  } cases[] = {
      {"30", 30}, {"30s", 30}, {"500ms", 0.5}, {"2min", 120}, {"1.5", 1.5}, {"0", 0},
  };
  for (const Case &c : cases) {
    Parsed p = parse({"--idle-timeout", c.text});
    ASSERT_EQ(p.status, -1) << c.text << ": " << p.err;
    EXPECT_DOUBLE_EQ(p.options.idle_timeout, c.seconds) << c.text;
  }
  Parsed p = parse({"--http-header-timeout", "250ms"});
  ASSERT_EQ(p.status, -1) << p.err;
  EXPECT_DOUBLE_EQ(p.options.http_header_timeout, 0.25);
}

// Every refusal is one message that starts with the program's name and
// names the option; the range is checked after the unit is applied.
TEST(ServerOptions, BadValuesNameTheProgramAndTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--max-history-bytes", "1X"}, "--max-history-bytes"},
      {{"--max-history-bytes", "G1"}, "--max-history-bytes"},
      {{"--max-history-bytes", "-1G"}, "--max-history-bytes"},
      {{"--max-history-bytes", "99999999999G"}, "--max-history-bytes"},
      {{"--max-message-bytes", "32b"}, "--max-message-bytes"},
      {{"--idle-timeout", "30h"}, "--idle-timeout"},
      {{"--idle-timeout", "30S"}, "--idle-timeout"},
      {{"--http-header-timeout", "50ms"}, "--http-header-timeout"},
      {{"--allow", "10.0.0.0/99"}, "--allow"},
      {{"--no-such-option"}, "--no-such-option"},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.args[0];
    EXPECT_EQ(p.err.rfind("zorv_server: ", 0), 0u) << p.err;
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
  }
}

TEST(ServerOptions, PortsOverlapOnTheSameHostOrAnyAddress) {
  struct Case {
    const char *a, *b;
    bool overlap;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true}, {"0.0.0.0", "127.0.0.1", true},
      {"127.0.0.1", "::", true},        {"127.0.0.1", "127.0.0.2", false},
      {"[::1]", "127.0.0.1", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zorv::ports_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

// The same port for both sides is refused before either is bound, naming
// both options.
TEST(ServerOptions, TheSamePortForBothSidesNamesBothOptions) {
  const std::string cmd = std::string(ZORV_SERVER_PATH) +
                          " --listen 127.0.0.1:7999 --http 127.0.0.1:7999 2>&1";
  std::FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  const int status = pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
  EXPECT_EQ(out.rfind("zorv_server: --listen 127.0.0.1:7999 and --http "
                      "127.0.0.1:7999 name the same port",
                      0),
            0u)
      << out;
}

} // namespace
