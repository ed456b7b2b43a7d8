// The word utilities on socket pairs and pipes that the test owns.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"
#include "zorv_api.h"

using zorv_test::Bytes;
using zorv_test::hex;
using zorv_test::to_hex;

namespace {

// Both ends of a connected stream; closes what is still open.
struct Stream {
  // An end is -1 once it is closed, so the destructor can follow an explicit close without closing
  // a number the system may have handed out again.
  int reader = -1, writer = -1;
  // A pipe puts its read end first, while the ends of a socket pair are interchangeable, so fds[0]
  // can be the reader in both cases.
  explicit Stream(bool pipe = false) {
    int fds[2];
    if (pipe)
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    else
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = fds[0];
    writer = fds[1];
  }
  ~Stream() {
    close_reader();
    close_writer();
  }
  void put(const Bytes &b) const {
    // A failed ASSERT returns from put only; the calling test goes on.
    ASSERT_EQ(::write(writer, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  Bytes take(std::size_t n) const {
    Bytes b(n);
    // A single read, which may return fewer than n bytes: callers must have all n written
    // beforehand. A failed read gives an empty result.
    const ssize_t r = ::read(reader, b.data(), n);
    b.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
    return b;
  }
  void close_reader() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
  void close_writer() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
};

struct ReadCase {
  const char *bytes;
  std::uint32_t bits;
};

class ReadWord : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadWord, IntAndFloatKeepEveryBit) {
  Stream s;
  // Sent twice because each reader consumes its own four bytes. The words are big-endian: 00 00 01
  // 2D is 1 * 256 + 45 = 301.
  s.put(hex(GetParam().bytes));
  s.put(hex(GetParam().bytes));
  int i = 0;
  float f = 0.0f;
  ASSERT_EQ(read_int4(s.reader, &i), 1);
  ASSERT_EQ(read_float4(s.reader, &f), 1);
  EXPECT_EQ(static_cast<std::uint32_t>(i), GetParam().bits);
  // Compared as bits, since a NaN is unequal even to itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f), GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Words, ReadWord,
                         testing::Values(ReadCase{"00 00 01 2D", 301u},
                                         ReadCase{"FF FF FF FE", 0xFFFFFFFEu},
                                         ReadCase{"3F 80 00 00", 0x3F800000u},
                                         // A NaN arrives with exactly its bits.
                                         ReadCase{"7F C0 00 01", 0x7FC00001u},
                                         ReadCase{"FF 80 00 01", 0xFF800001u}));

TEST(Words, ReadValues) {
  Stream s;
  s.put(hex("FF FF FF FE 3F 80 00 00"));
  int i = 0;
  float f = 0.0f;
  ASSERT_EQ(read_int4(s.reader, &i), 1);
  ASSERT_EQ(read_float4(s.reader, &f), 1);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(f, 1.0f);
}

// A word that arrives as 2 + 2 bytes, on a socket and on a pipe.
TEST(Words, SplitWordIsReadWhole) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "socket");
    Stream s(pipe);
    std::thread writer([&] {
      s.put(hex("00 00"));
      // The pause makes it likely that the reader finds only the first two bytes and has to wait
      // for the rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.put(hex("01 2D"));
    });
    int v = 0;
    // EXPECT, not ASSERT: returning here would destroy a thread that is still joinable, which ends
    // the process. The join also has to come before s goes, as the thread uses it by reference.
    EXPECT_EQ(read_int4(s.reader, &v), 1);
    writer.join();
    EXPECT_EQ(v, 301);
  }
}

TEST(Words, StreamEndingAfterThreeBytesLeavesTheDestination) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "socket");
    {
      Stream s(pipe);
      s.put(hex("00 00 01"));
      // Closing the writer turns the missing fourth byte into an end of stream; with it open, the
      // read would wait forever.
      s.close_writer();
      int v = 12345;
      EXPECT_EQ(read_int4(s.reader, &v), 0);
      EXPECT_EQ(v, 12345);
    }
    {
      Stream s(pipe);
      s.put(hex("3F 80 00"));
      s.close_writer();
      float f = 2.5f;
      EXPECT_EQ(read_float4(s.reader, &f), 0);
      EXPECT_EQ(f, 2.5f);
    }
  }
}

TEST(Words, ReceiveDataContinuesShortReads) {
  Stream s;
  std::thread writer([&] {
    s.put(hex("01 02 03"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.put(hex("04 05"));
  });
  unsigned char buf[5] = {};
  EXPECT_EQ(receive_data(s.reader, buf, 5), 5);
  writer.join();
  EXPECT_EQ(to_hex(Bytes(buf, buf + 5)), "01 02 03 04 05");
}

TEST(Words, ReceiveDataEndOfStreamKeepsTheBytesRead) {
  Stream s;
  s.put(hex("01 02 03"));
  s.close_writer();
  unsigned char buf[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The result is 0, not 3, although three bytes were stored, so the return value does not tell
  // how much of the buffer changed. The two EE bytes show where the data stopped.
  EXPECT_EQ(receive_data(s.reader, buf, 5), 0);
  EXPECT_EQ(to_hex(Bytes(buf, buf + 5)), "01 02 03 EE EE");
}

// n = 0 reports 0; a negative n reports 0 at once and reads nothing: the
// word is still whole on the stream afterwards.
TEST(Words, ReceiveDataZeroAndNegativeCounts) {
  Stream s;
  s.put(hex("00 00 00 C9"));
  unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(receive_data(s.reader, buf, 0), 0);
  EXPECT_EQ(receive_data(s.reader, buf, -1), 0);
  // The smallest 32-bit int, written as a difference because 2147483648 itself does not fit in an
  // int.
  EXPECT_EQ(receive_data(s.reader, buf, -2147483647 - 1), 0);
  EXPECT_EQ(to_hex(Bytes(buf, buf + 4)), "EE EE EE EE");
  int v = 0;
  EXPECT_EQ(read_int4(s.reader, &v), 1);
  EXPECT_EQ(v, 201);
}

TEST(Words, WriteWords) {
  Stream s;
  EXPECT_EQ(write_int4(s.writer, 201), 1);
  EXPECT_EQ(write_int4(s.writer, -1), 1);
  EXPECT_EQ(write_float4(s.writer, 0.1f), 1);
  EXPECT_EQ(write_float4(s.writer, std::bit_cast<float>(0x7FC00001u)), 1);
  // The four writes have already returned, so all 16 bytes are waiting and one read can take them.
  // 201 is C9, and 0.1f rounds to 3D CC CC CD.
  EXPECT_EQ(to_hex(s.take(16)), "00 00 00 C9 FF FF FF FF 3D CC CC CD 7F C0 00 01");
}

TEST(Words, WriteToAClosedDescriptorFails) {
  Stream s;
  // Copied first because close_writer resets the member to -1; the calls below should get a number
  // that was valid and no longer is.
  const int fd = s.writer;
  s.close_writer();
  EXPECT_EQ(write_int4(fd, 201), 0);
  EXPECT_EQ(write_float4(fd, 1.0f), 0);
}

// A reader that has gone away, on a pipe and on a socket: 0, and the process
// goes on with SIGPIPE at its default disposition, not blocked, not pending.
TEST(Words, WriteToAVanishedReaderFailsQuietly) {
  // At the default disposition a delivered SIGPIPE kills the process, so reaching the checks below
  // is part of the test. An inherited "ignore" would hide a stray signal.
  std::signal(SIGPIPE, SIG_DFL);
  struct sigaction before {
  }, after{};
  sigaction(SIGPIPE, nullptr, &before);
  sigset_t mask_before, mask_after, pending;
  // With a null new set this only reads the mask, as the sigaction call above only reads the
  // disposition.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "socket");
    Stream s(pipe);
    s.close_reader();
    EXPECT_EQ(write_int4(s.writer, 201), 0);
    EXPECT_EQ(write_float4(s.writer, 1.0f), 0);
  }

  sigaction(SIGPIPE, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  sigpending(&pending);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A caller that keeps SIGPIPE blocked with one already pending gets it back
// untouched: the utilities take only the signal their own write raised.
TEST(Words, PendingSigpipeOfTheCallerIsLeftAlone) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocking has to come before the signal is raised, or the default action would end the process.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  pthread_kill(pthread_self(), SIGPIPE);

  Stream s(true);
  s.close_reader();
  EXPECT_EQ(write_int4(s.writer, 201), 0);

  sigset_t pending;
  sigpending(&pending);
  // A standard signal is pending at most once, so a second SIGPIPE from the write would merge with
  // the caller's; taking it afterwards would lose the caller's too.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
  int sig = 0;
  // Takes the signal off the pending set before the old mask returns; if that mask leaves SIGPIPE
  // unblocked, restoring it first would deliver the signal.
  sigwait(&pipe_only, &sig);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Words, Flip4) {
  const Bytes words = hex("01 02 03 04 0A 0B 0C 0D");
  Bytes dst(8, 0xEE);
  // The count is in words, not bytes: 2 covers all eight bytes, each group of four reversed on its
  // own.
  flip4(words.data(), dst.data(), 2);
  EXPECT_EQ(to_hex(dst), "04 03 02 01 0D 0C 0B 0A");

  Bytes in_place = words;
  flip4(in_place.data(), in_place.data(), 2);
  EXPECT_EQ(in_place, dst);
  // Reversing a word twice restores it, so a second pass must give the input back.
  flip4(in_place.data(), in_place.data(), 2);
  EXPECT_EQ(in_place, words);

  // A negative count turned into an unsigned size would be huge, so the fill must survive these as
  // it does zero.
  for (int n : {0, -1, -2147483647 - 1}) {
    Bytes untouched(8, 0xEE);
    flip4(words.data(), untouched.data(), n);
    EXPECT_EQ(untouched, Bytes(8, 0xEE)) << n;
  }
}

} // namespace
