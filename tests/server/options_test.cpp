// The display server's command line: byte sizes and durations with units,
// messages that start with the program's name, ports that collide, and the
// defaults the help shows against the table in docs/server.md.
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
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
  p.status =
      zorv::parse_command_line(static_cast<int>(argv.size()), argv.data(), &p.options);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

constexpr std::size_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(ServerOptions, ByteSizesTakeUnits) {
  struct Case {
    const char *text;
    std::size_t bytes;
  } cases[] = {
      {"1000", 1000},      {"64K", 64 * KiB},     {"64k", 64 * KiB}, {"64KiB", 64 * KiB},
      {"512M", 512 * MiB}, {"512MiB", 512 * MiB}, {"1G", GiB},       {"2GiB", 2 * GiB},
      {"3 G", 3 * GiB},    {"100b", 100},         {"1T", 1024 * GiB},
      {"1tib", 1024 * GiB},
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
      // Decimal-looking units are refused, naming the spellings to use.
      {{"--record-max-bytes", "20GB"}, "write G or GiB"},
      {{"--max-history-bytes", "512mb"}, "write M or MiB"},
      {{"--max-history-bytes", "64KB"}, "write K or KiB"},
      {{"--max-history-bytes", "1Ki"}, "--max-history-bytes"},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.args[0];
    EXPECT_EQ(p.err.rfind("zorv_server: ", 0), 0u) << p.err;
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
  }
}

// An option the server does not take is named with the nearest one it
// does, whatever else is wrong on the line; one too far from any gets no
// guess.
TEST(ServerOptions, UnknownOptionsNameTheNearestOne) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--max-histroy-bytes", "4G"},
       "unknown option --max-histroy-bytes; did you mean --max-history-bytes?"},
      {{"--max-history-byte=4G"},
       "unknown option --max-history-byte; did you mean --max-history-bytes?"},
      {{"-listen", "127.0.0.1:0"}, "unknown option -listen; did you mean --listen?"},
      {{"--recrod", "x.zrec"}, "did you mean --record?"},
      {{"--tls-cert", "a.pem", "--tls-kye", "b.pem"}, "did you mean --tls-key?"},
      {{"--frobnicate"}, "unknown option --frobnicate\n"},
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
  const std::string cmd =
      std::string(ZORV_SERVER_PATH) + " --listen 127.0.0.1:7999 --http 127.0.0.1:7999 2>&1";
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

// The option table of docs/server.md ("Command line"): each option's
// default as the table gives it, the number before any "(512 MiB)" or the
// text in backticks; empty when the cell holds no value ("see below").
std::map<std::string, std::string> documented_defaults(std::string *problems) {
  std::ifstream in(ZORV_SERVER_DOCS);
  std::map<std::string, std::string> table;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Command line";
    if (!inside || line.rfind("| `-", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    std::string value;
    std::istringstream first(cells[1]);
    first >> value;
    if (!value.empty() && value[0] == '`')
      value = value.substr(1, value.find('`', 1) - 1);
    else if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])))
      value.clear();
    // "536870912 (512 MiB)": the two must agree.
    std::size_t units = 0;
    char unit[4] = {};
    if (std::sscanf(cells[1].c_str(), " %*[0-9] (%zu %3[KMGi]B)", &units, unit) == 2) {
      const std::size_t scale = unit[0] == 'K'   ? 1u << 10
                                : unit[0] == 'M' ? 1u << 20
                                                 : 1u << 30;
      if (std::to_string(units * scale) != value)
        *problems += value + " is not " + cells[1] + "\n";
    }
    // The first cell names one option or several: `--tls-cert FILE`, `--tls-key FILE`.
    for (std::size_t at = cells[0].find("`--"); at != std::string::npos;
         at = cells[0].find("`--", at + 1))
      table[cells[0].substr(at + 1, cells[0].find_first_of(" `", at + 1) - at - 1)] = value;
  }
  return table;
}

// The help's option lines: "  --name TYPE=DEFAULT   description".
std::map<std::string, std::string> help_defaults() {
  testing::internal::CaptureStdout();
  {
    std::vector<std::string> args = {"zorv_server", "--help"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    ServerOptions o;
    EXPECT_EQ(zorv::parse_command_line(2, argv.data(), &o), 0);
  }
  std::istringstream help(testing::internal::GetCapturedStdout());
  std::map<std::string, std::string> options;
  for (std::string line; std::getline(help, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    const std::string left = line.substr(2, line.find("  ", 2) - 2);
    const std::size_t name_end = left.find(' ');
    const std::string name = left.substr(0, name_end);
    const std::size_t eq = left.rfind('=');
    options[name] =
        name_end != std::string::npos && eq != std::string::npos && eq > name_end
            ? left.substr(eq + 1)
            : "";
  }
  return options;
}

// Every size option takes units: "64M" is read as its number of bytes,
// whether the option then takes the value or refuses it for its range.
TEST(ServerOptions, EverySizeOptionTakesUnits) {
  int sizes = 0;
  for (const auto &entry : help_defaults()) {
    const std::string &name = entry.first;
    const bool size =
        name.size() > 6 && (name.ends_with("-bytes") || name.ends_with("-memory"));
    if (!size) continue;
    ++sizes;
    const Parsed with_unit = parse({name, "64M"});
    const Parsed bytes = parse({name, "67108864"});
    EXPECT_EQ(with_unit.status, bytes.status) << name << ": " << with_unit.err;
    EXPECT_EQ(with_unit.status, -1) << name << ": " << with_unit.err;
  }
  EXPECT_GT(sizes, 0) << "the help names size options";
}

// Every option the server takes is in the table, with the default the
// server really has; the table names no option the server does not take.
TEST(ServerOptions, TheDocumentedDefaultsAreTheServers) {
  std::string problems;
  const auto documented = documented_defaults(&problems);
  const auto help = help_defaults();
  EXPECT_EQ(problems, "");
  ASSERT_GT(help.size(), 20u);
  EXPECT_EQ(help.at("--max-message-bytes"),
            std::to_string(ServerOptions{}.max_message_bytes));
  for (const auto &[name, value] : help) {
    const auto row = documented.find(name);
    if (row == documented.end()) {
      ADD_FAILURE() << name << " is not in the table of docs/server.md";
      continue;
    }
    EXPECT_EQ(row->second, value) << name;
  }
  for (const auto &[name, value] : documented)
    EXPECT_TRUE(help.count(name) || name == "--help")
        << name << " is documented but not taken";
}

} // namespace
