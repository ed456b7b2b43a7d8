// The recording file: round trip, appending, a tail cut by a crash, files
// that are not recordings, and the printed listing.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "encode_bytes.h"
#include "recording.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

Bytes encode(const std::function<void(Encoder &)> &f) { return encode_bytes(f); }

// The explicit binary mode and iterator range keep every byte, zeros included. A file that can't
// be opened yields an empty string rather than a failure.
Bytes slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// caller opens the same path.
void spit(const fs::path &p, const Bytes &b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// 2026-12-16T15:37:25.123456Z
constexpr std::int64_t kT0 = 1797435445LL * 1000000 + 123456;

// Gives each test its own directory and a path_ that write, read_all and print all work on. A test
// changes what they see by rewriting the file at path_ or by pointing path_ elsewhere.
class Recording : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel apart. remove_all then clears
    // what an earlier run with the same id may have left, since write would append to an old file
    // instead of starting a new one.
    dir_ = fs::temp_directory_path() /
           ("zorv-recording-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "run.zrec").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the messages with arrival times kT0, kT0 + 1 s, ...
  void write(const std::vector<Bytes> &messages, std::int64_t t0 = kT0) {
    RecordingWriter w;
    std::string error;
    // ASSERT_TRUE returns from this helper only, so after a failed write the calling test still
    // runs on.
    ASSERT_TRUE(w.open(path_, &error)) << error;
    for (std::size_t i = 0; i < messages.size(); ++i)
      ASSERT_TRUE(w.append(t0 + static_cast<std::int64_t>(i) * 1000000,
                           messages[i].data(), messages[i].size(), &error))
          << error;
    ASSERT_TRUE(w.close(&error)) << error;
  }

  // Every entry, then how the file ended.
  RecordingReader::Next read_all(std::vector<RecordingEntry> *out,
                                 std::string *error = nullptr) {
    // ADD_FAILURE stands in for ASSERT here because the function returns a value. Entries are
    // added to *out without clearing it, so a caller that reads twice into one vector must clear
    // it in between.
    RecordingReader r;
    std::string e;
    if (!r.open(path_, &e)) {
      ADD_FAILURE() << e;
      return RecordingReader::Next::error;
    }
    for (;;) {
      RecordingEntry entry;
      const auto next = r.next(&entry, &e);
      if (next != RecordingReader::Next::entry) {
        if (error)
          *error = e;
        return next;
      }
      out->push_back(std::move(entry));
    }
  }

  // print_recording's status, output and diagnostics.
  int print(std::string *out, std::string *err) {
    // print_recording must leave both streams open, because take rewinds, reads and closes them
    // afterwards. Closing also deletes the temporary files.
    std::FILE *o = std::tmpfile(), *e = std::tmpfile();
    const int status = print_recording(path_, o, e);
    auto take = [](std::FILE *f) {
      std::rewind(f);
      std::string s;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
      std::fclose(f);
      return s;
    };
    *out = take(o);
    *err = take(e);
    return status;
  }

  fs::path dir_;
  std::string path_;
};

const Bytes kA = "first message";
// Far larger than the 100 spare bytes WriteErrorStopsTheWriter allows, so this message cannot fit
// there.
const Bytes kB(70000, '\x5a');
// The length is given because the first byte is zero; without it the string would end there and be
// empty.
const Bytes kC = Bytes("\0\x01\x02", 3);

TEST_F(Recording, RoundTripKeepsBytesAndTimes) {
  write({kA, kB, kC});
  const Bytes file = slurp(path_);
  // Header and the first entry header, little-endian as documented.
  const Bytes head("ZORVREC\0\x01\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(file.substr(0, 16), head);
  // Eight bytes of arrival time, then eight of length, low byte first: 0x000662c20d369980 is kT0,
  // and 0x0d is the 13 bytes of kA.
  const Bytes entry0("\x80\x99\x36\x0d\xc2\x62\x06\x00\x0d\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(file.substr(16, 16), entry0);
  // One 16-byte file header plus 16 bytes per entry: 16 + 48 + 13 + 70000 + 3 = 70080. Entries are
  // neither padded nor followed by a trailer.
  EXPECT_EQ(file.size(), 16 + 3 * 16 + kA.size() + kB.size() + kC.size());

  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 3u);
  const Bytes want[] = {kA, kB, kC};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].arrival_us, kT0 + static_cast<std::int64_t>(i) * 1000000);
    EXPECT_EQ(got[i].bytes, want[i]);
  }
}

TEST_F(Recording, AppendsToAnExistingRecording) {
  write({kA, kB});
  RecordingWriter w;
  std::string error;
  // Starts at a value that cannot be right, so the check for 0 shows that open really sets it.
  std::uint64_t dropped = 99;
  ASSERT_TRUE(w.open(path_, &error, &dropped)) << error;
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(w.entries(), 2u);
  // A negative time, earlier than the entries before it, must be accepted and come back unchanged:
  // times are signed and need not increase.
  ASSERT_TRUE(w.append(-5, kC.data(), kC.size(), &error)) << error;
  ASSERT_TRUE(w.flush(&error)) << error;

  // A second writer on the same file is refused while the first holds it.
  RecordingWriter other;
  EXPECT_FALSE(other.open(path_, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  ASSERT_TRUE(w.close(&error)) << error;

  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].bytes, kB);
  EXPECT_EQ(got[2].bytes, kC);
  EXPECT_EQ(got[2].arrival_us, -5);
}

// A crash can leave the last entry cut anywhere: in its header or its bytes,
// or with a length field that was written and bytes that were not.
TEST_F(Recording, CutTailKeepsCompleteEntries) {
  write({kA, kB});
  const Bytes whole = slurp(path_);
  // Offset where entry 1 starts: 16 + 16 + 13 = 45. All the cuts below fall after it, so entry 0
  // stays whole.
  const std::size_t second = 16 + 16 + kA.size();
  // Keeps the time of entry 1 but claims a length of 2^60 bytes with three present. The reader has
  // to report a cut entry, not try to take the length at its word.
  Bytes lying = whole.substr(0, second + 8) + Bytes("\0\0\0\0\0\0\0\x10", 8) + "abc";
  // Cut inside the header (48 bytes), right after it (61), and one byte before the end (70060).
  // With the 64-byte lying file, the reopen below must drop 3, 16, 70015 and 19 bytes.
  const Bytes tails[] = {whole.substr(0, second + 3), whole.substr(0, second + 16),
                         whole.substr(0, whole.size() - 1), lying};
  for (const Bytes &t : tails) {
    SCOPED_TRACE("file of " + std::to_string(t.size()) + " bytes");
    spit(path_, t);
    std::vector<RecordingEntry> got;
    std::string error;
    EXPECT_EQ(read_all(&got, &error), RecordingReader::Next::truncated);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, kA);
    // Entry numbers in messages count from 0, like RecordingEntry::index, so the cut second entry
    // is "entry 1".
    EXPECT_NE(error.find("entry 1"), std::string::npos) << error;

    std::string out, err;
    EXPECT_EQ(print(&out, &err), 1);
    EXPECT_NE(err.find("cut short"), std::string::npos) << err;

    // Reopening for append removes the cut entry and goes on after entry 0.
    RecordingWriter w;
    std::uint64_t dropped = 0;
    ASSERT_TRUE(w.open(path_, &error, &dropped)) << error;
    EXPECT_EQ(dropped, t.size() - second);
    EXPECT_EQ(w.entries(), 1u);
    ASSERT_TRUE(w.append(kT0, kC.data(), kC.size(), &error));
    ASSERT_TRUE(w.close(&error));
    got.clear();
    EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].bytes, kC);
  }
}

// A write that fails (here: the file size limit) stops the writer; the
// partial entry it leaves at the end is removed when the file is reopened.
TEST_F(Recording, WriteErrorStopsTheWriter) {
  write({kA});
  const std::size_t good = slurp(path_).size();
  // Runs in a child process: the limit and the signal stay there.
  auto child = [&] {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // good is 45, so the file may grow to 145 bytes, while the entry for kB needs 70016.
    const rlimit lim{good + 100, good + 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    RecordingWriter w;
    std::string e;
    if (!w.open(path_, &e))
      std::_Exit(10);
    // The failure may show in append or only in flush, if the data was buffered; either one makes
    // big false.
    const bool big = w.append(kT0, kB.data(), kB.size(), &e) && w.flush(&e);
    const bool next = w.append(kT0, kC.data(), kC.size(), &e);
    const bool closed = w.close(&e);
    // Looks at the text after close, the last call, so the writer must still report that it
    // stopped.
    const bool stopped = e.find("stopped") != std::string::npos;
    // _Exit ends the child without running destructors or exit handlers, which belong to the
    // parent's test run. Code 10 means open failed, 11 that one of the four conditions did not
    // hold.
    std::_Exit(!big && !next && !closed && stopped ? 0 : 11);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_GT(slurp(path_).size(), good) << "a partial entry was left";

  RecordingWriter w;
  std::string error;
  std::uint64_t dropped = 0;
  ASSERT_TRUE(w.open(path_, &error, &dropped)) << error;
  EXPECT_GT(dropped, 0u);
  ASSERT_TRUE(w.append(kT0, kC.data(), kC.size(), &error));
  ASSERT_TRUE(w.close(&error));
  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes, kC);
}

TEST_F(Recording, RefusesFilesThatAreNotRecordings) {
  // Each case passes the checks before the one it aims at: the text is 27 bytes, long enough for a
  // header, and the other two start with the right magic.
  const struct {
    Bytes content;
    const char *reason;
  } cases[] = {
      {"hello, this is a text file\n", "wrong magic"},
      {Bytes("ZORVREC\0\x02\0\0\0\0\0\0\0", 16), "version 2"},
      {Bytes("ZORVREC\0", 8), "shorter than a header"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    spit(path_, c.content);
    RecordingWriter w;
    std::string error;
    EXPECT_FALSE(w.open(path_, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // A refused open must not truncate the file or add a header, or a mistyped path would destroy
    // someone's data.
    EXPECT_EQ(slurp(path_), c.content) << "left untouched";

    RecordingReader r;
    EXPECT_FALSE(r.open(path_, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;

    std::string out, err;
    EXPECT_EQ(print(&out, &err), 1);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

TEST_F(Recording, EmptyFileGetsAHeader) {
  spit(path_, "");
  write({kA});
  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(Recording, PrintsOneLinePerEntryAndASummary) {
  const double bb[] = {-1, 1, -1, 1};
  // 1089 values, enough for the largest message; the smaller ones read from the same array.
  const std::vector<double> v(33 * 33, 0.5);
  write({
      encode([&](Encoder &e) { encode_bbser(e, "phi1d", 20, bb, 33, v.data()); }),
      encode([&](Encoder &e) { encode_bbser2d(e, "phi2d", 20, bb, 33, 33, v.data()); }),
      encode([&](Encoder &e) { encode_ser3d(e, "a\x01\"\\\xc3\xa9", 1, 2, 3, 4, v.data()); }),
      encode([&](Encoder &e) {
        const double t[] = {1, 2};
        // The points of both curves lie end to end: n asks for 1 + 2 = 3 values, exactly what x
        // holds. encode runs the lambda at once, so these local arrays outlive their use.
        const double x[] = {1, 2, 3};
        const std::int32_t n[] = {1, 2};
        encode_mser(e, "phi2d", 2, t, x, x, n);
      }),
      encode([&](Encoder &e) { encode_mser(e, "none", -3, nullptr, nullptr, nullptr, nullptr); }),
      "hello",
  });
  std::string out, err;
  // The bad entry has its own line in the listing and makes the status 1, but nothing goes to the
  // diagnostics. The byte total counts messages without headers: 176 + 4415 + 138 + 79 + 16 + 5 =
  // 4829.
  EXPECT_EQ(print(&out, &err), 1) << "an undecodable entry is reported";
  EXPECT_EQ(out,
            "0  2026-12-16T15:37:25.123456Z  \"phi1d\"  curve box n=33  176 bytes\n"
            "1  2026-12-16T15:37:26.123456Z  \"phi2d\"  field 33x33  4415 bytes\n"
            "2  2026-12-16T15:37:27.123456Z  \"a\\x01\\\"\\\\\\xc3\\xa9\"  volume 2x3x4  "
            "138 bytes\n"
            "3  2026-12-16T15:37:28.123456Z  \"phi2d\"  curve points n=1, curve points n=2  "
            "79 bytes\n"
            "4  2026-12-16T15:37:29.123456Z  \"none\"  no records (object count -3)  16 bytes\n"
            "5  2026-12-16T15:37:30.123456Z  undecodable (bad_command)  5 bytes\n"
            "6 entries, 4 objects, 4829 bytes, 2026-12-16T15:37:25.123456Z to "
            "2026-12-16T15:37:30.123456Z (5.000 s)\n");
  EXPECT_TRUE(err.empty()) << err;
}

TEST_F(Recording, PrintsAnEmptyRecordingAndReportsAMissingOne) {
  write({});
  std::string out, err;
  EXPECT_EQ(print(&out, &err), 0);
  // With no entries there is no first or last time, so the summary leaves out the range.
  EXPECT_EQ(out, "0 entries, 0 objects, 0 bytes\n");

  path_ = (dir_ / "missing.zrec").string();
  EXPECT_EQ(print(&out, &err), 1);
  EXPECT_NE(err.find("missing.zrec"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(path_)) << "printing creates nothing";
}

TEST(RecordingTime, FormatsMicrosecondsAsUtc) {
  EXPECT_EQ(format_utc_us(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_utc_us(kT0), "2026-12-16T15:37:25.123456Z");
  // Seconds must be rounded down, not towards zero: -1 is second -1 plus 999999 microseconds.
  EXPECT_EQ(format_utc_us(-1), "1969-12-31T23:59:59.999999Z");
}

} // namespace
} // namespace zorv
