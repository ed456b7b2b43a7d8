// Where a send goes: the first address of a host that the hosts file lists
// with several, the host texts the lookup refuses, a DAXOHOST changed between
// two sends, and port 7653 when DAXOPORT is unset. The hosts-file and
// default-port cases run in a child process with a private mount or network
// namespace, so that they disturb nothing outside; they are skipped where
// namespaces are not permitted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "zorv_api.h"

using zorv_test::Bytes;
using zorv_test::ScopedEnv;

namespace {

// What a child says when the namespace it needs is not permitted here.
constexpr int kNotPermitted = 77;

// Runs fn in a forked child with its standard output and error going to
// `output`, and returns its exit status (128 + signal when a signal ended
// it). The test process has no other thread at the fork.
int in_child(const std::string &output, const std::function<int()> &fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    int status = 125;
    try {
      status = fn();
    } catch (...) {
    }
    std::fflush(stdout);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch folder for one test's files, removed at the end.
class Scratch {
public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorv-lookup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string write(const char *name, const std::string &text) const {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::string path(const char *name) const { return (dir_ / name).string(); }

private:
  std::filesystem::path dir_;
};

// Accepts the one connection waiting on a listening socket and reads it to
// its end; empty when nobody connected.
Bytes take_message(int listen_fd) {
  Bytes message;
  if (!zorv_test::connection_pending(listen_fd)) return message;
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  unsigned char buf[4096];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) message.insert(message.end(), buf, buf + r);
  ::close(fd);
  return message;
}

// zorv_bbser_'s 49-byte example: name "ab", time 1.5, box (0, 2), values
// 0.25 and -1.
const Bytes &example_message() {
  static const Bytes m = zorv_test::hex("000000C9 00000002 6162 00000001"
                                        "00000065 3FC00000 00000002 01 00000000 40000000"
                                        "3E800000 BF800000 0000 00000000");
  return m;
}

int send_example() {
  const double bb[] = {0.0, 2.0}, values[] = {0.25, -1.0};
  return zorv_bbser("ab", 1.5, bb, 2, values);
}

// Listeners on 127.0.0.2 and 127.0.0.1 at one port.
struct TwoAddresses {
  unsigned short port = 0;
  int second = -1, first = -1; // 127.0.0.2, 127.0.0.1
  TwoAddresses() {
    for (int attempt = 0; attempt < 50 && first < 0; ++attempt) {
      port = 0;
      second = zorv_test::listening_socket_at("127.0.0.2", &port);
      try {
        first = zorv_test::listening_socket_at("127.0.0.1", &port);
      } catch (const std::exception &) {
        ::close(second); // that port is taken on 127.0.0.1: another one
      }
    }
    if (first < 0) throw std::runtime_error("no port free on both addresses");
  }
  ~TwoAddresses() {
    ::close(first);
    ::close(second);
  }
};

// The hosts file lists 127.0.0.2 and then 127.0.0.1 for "multi": the send
// goes to 127.0.0.2, the first address as listed. A hexadecimal text that
// inet_aton would take, "0x7f.1", is no address to the lookup: it fails with
// its line, and nothing connects.
TEST(Lookup, HostsFileFirstAddressAndRefusedTexts) {
  TwoAddresses servers;
  Scratch scratch;
  const std::string hosts = scratch.write("hosts", "127.0.0.2 multi\n127.0.0.1 multi\n");
  // Only the hosts file, so that no name ever reaches a network resolver.
  const std::string nsswitch = scratch.write("nsswitch.conf", "hosts: files\n");
  const std::string output = scratch.path("output");

  const int status = in_child(output, [&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      return kNotPermitted;
    ScopedEnv port("DAXOPORT", std::to_string(servers.port));
    for (const char *host : {"multi", "0x7f.1"}) {
      ScopedEnv h("DAXOHOST", host);
      const int result = send_example();
      std::printf("%s -> %d\n", host, result);
      std::fflush(stdout);
    }
    return 0;
  });
  if (status == kNotPermitted) GTEST_SKIP() << "no private mount namespace here";

  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(output), "multi -> 0\n"
                               "initialize: gethostbyname(0x7f.1) failed.\n"
                               "0x7f.1 -> 1\n");
  EXPECT_EQ(zorv_test::to_hex(take_message(servers.second)),
            zorv_test::to_hex(example_message()));
  EXPECT_TRUE(take_message(servers.first).empty());
}

// DAXOHOST is read again at every send: the same port on two addresses.
TEST(Lookup, ChangedHostTakesEffectForTheNextSend) {
  TwoAddresses servers;
  ScopedEnv port("DAXOPORT", std::to_string(servers.port));
  {
    ScopedEnv host("DAXOHOST", "127.0.0.2");
    EXPECT_EQ(send_example(), 0);
  }
  {
    ScopedEnv host("DAXOHOST", "127.0.0.1");
    EXPECT_EQ(send_example(), 0);
  }
  EXPECT_EQ(zorv_test::to_hex(take_message(servers.second)),
            zorv_test::to_hex(example_message()));
  EXPECT_EQ(zorv_test::to_hex(take_message(servers.first)),
            zorv_test::to_hex(example_message()));
}

// Addresses are read the classic way: "127.1" is 127.0.0.1, and so is the
// octal "0177.0.0.1".
TEST(Lookup, ShortAndOctalDottedAddresses) {
  for (const char *text : {"127.1", "0177.0.0.1"}) {
    SCOPED_TRACE(text);
    unsigned short port = 0;
    const int server = zorv_test::listening_socket(&port);
    ScopedEnv host("DAXOHOST", text);
    ScopedEnv port_env("DAXOPORT", std::to_string(port));
    EXPECT_EQ(send_example(), 0);
    EXPECT_EQ(zorv_test::to_hex(take_message(server)),
              zorv_test::to_hex(example_message()));
    ::close(server);
  }
}

// With DAXOPORT unset the send goes to port 7653. A private network namespace
// has its own loopback, where taking 7653 disturbs nobody.
TEST(Lookup, UnsetPortMeans7653) {
  Scratch scratch;
  const std::string output = scratch.path("output");
  const int status = in_child(output, [] {
    if (::unshare(CLONE_NEWNET) != 0) return kNotPermitted;
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0) return kNotPermitted;
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) return kNotPermitted;
    ::close(control);

    unsigned short port = 7653;
    const int server = zorv_test::listening_socket_at("127.0.0.1", &port);
    ScopedEnv host("DAXOHOST", "127.0.0.1");
    ScopedEnv unset("DAXOPORT", std::nullopt);
    if (send_example() != 0) return 1;
    const Bytes message = take_message(server);
    if (message != example_message()) {
      std::printf("got %s\n", zorv_test::to_hex(message).c_str());
      return 2;
    }
    return 0;
  });
  if (status == kNotPermitted) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(status, 0) << read_file(output);
  EXPECT_EQ(read_file(output), "");
}

} // namespace
