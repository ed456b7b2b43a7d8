// The recording writer with its system calls replaced (RecordingFileOps):
// a write, fdatasync or ftruncate that fails or stops short, what append()
// and close() say about it, what the file holds afterwards, and the repair
// at the next open after a torn write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording.h"
#include "recording_fixture.h"

namespace zorv::testing {
namespace {

const Bytes kA(100, 'a');
const Bytes kB(300, 'b');
const Bytes kC(50, 'c');

// The real calls, except that the Nth call of one of them fails with EIO;
// a write that fails may first write some bytes (a torn write).
struct Faults {
  enum Op { none, writev, fdatasync, ftruncate };
  Op op = none;
  int nth = 1;
  std::size_t torn = 0; // bytes the failing writev writes before failing
  bool ftruncate_fails_too = false;
  int calls = 0;

  RecordingFileOps ops() {
    RecordingFileOps o = RecordingFileOps::system();
    const RecordingFileOps real = RecordingFileOps::system();
    o.writev = [this, real](int fd, const iovec *iov, int count) -> ssize_t {
      if (op != writev || ++calls != nth) return real.writev(fd, iov, count);
      std::size_t left = torn;
      for (int i = 0; i < count && left != 0; ++i) {
        const std::size_t n = std::min(left, iov[i].iov_len);
        if (real.write(fd, iov[i].iov_base, n) != static_cast<ssize_t>(n)) break;
        left -= n;
      }
      errno = EIO;
      return -1;
    };
    o.fdatasync = [this, real](int fd) {
      if (op != fdatasync || ++calls != nth) return real.fdatasync(fd);
      errno = EIO;
      return -1;
    };
    o.ftruncate = [this, real](int fd, off_t length) {
      if (ftruncate_fails_too) {
        errno = EIO;
        return -1;
      }
      return real.ftruncate(fd, length);
    };
    return o;
  }
};

class RecordingFaults : public RecordingFixture {};

// Under the `always` policy an entry counts as accepted only once it is
// synced: a failure of the write or of the sync refuses it and cuts it off
// again, and the entries after it go on. When the cut fails as well, the
// writer refuses everything after it rather than append behind a partial
// entry.
TEST_F(RecordingFaults, AFailedCallRefusesItsEntryAndClaimsNothingElse) {
  const struct {
    const char *name;
    Faults::Op op;
    std::size_t torn;
    bool ftruncate_fails;
    const char *said;
    bool later_entries_written;
    std::vector<Bytes> read_back; // after the repair at the next open
  } cases[] = {
      {"write fails", Faults::writev, 0, false, "cannot write", true, {kA, kC}},
      {"write torn inside the header",
       Faults::writev,
       10,
       false,
       "cannot write",
       true,
       {kA, kC}},
      {"write torn inside the message",
       Faults::writev,
       32 + 120,
       false,
       "cannot write",
       true,
       {kA, kC}},
      {"fdatasync fails", Faults::fdatasync, 0, false, "cannot sync", true, {kA, kC}},
      // The refused entry is whole in the file and nothing can tell it from
      // an accepted one: the one case where the file holds more than was
      // accepted, never less.
      {"fdatasync and the cut fail",
       Faults::fdatasync,
       0,
       true,
       "recording stopped",
       false,
       {kA, kB}},
      {"torn write and the cut fail",
       Faults::writev,
       40,
       true,
       "recording stopped",
       false,
       {kA}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Faults f;
    f.op = c.op;
    f.nth = 2; // the second entry's call
    f.torn = c.torn;
    RecordingWriterOptions o;
    o.sync = SyncPolicy::always;
    o.ops = f.ops();
    RecordingWriter w;
    std::string e;
    ASSERT_TRUE(w.open(path_, o, nullptr, &e)) << e;
    ASSERT_TRUE(w.append(kT0, kA.data(), kA.size(), &e)) << e;
    f.ftruncate_fails_too = c.ftruncate_fails;
    EXPECT_FALSE(w.append(kT0 + 1, kB.data(), kB.size(), &e));
    EXPECT_NE(e.find(c.said), std::string::npos) << e;
    EXPECT_EQ(w.entries(), 1u) << "the refused entry is not counted";
    f.ftruncate_fails_too = false;
    EXPECT_EQ(w.append(kT0 + 2, kC.data(), kC.size(), &e), c.later_entries_written) << e;
    EXPECT_EQ(w.close(&e), c.later_entries_written) << e;

    // What a reader finds is exactly what append() claimed; the repair at
    // the next open removes what a failed cut left behind.
    RecordingOpenReport rep;
    RecordingWriter again;
    ASSERT_TRUE(again.open(path_, RecordingWriterOptions{}, &rep, &e)) << e;
    ASSERT_TRUE(again.close(&e)) << e;
    std::vector<RecordingEntry> got;
    EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
    ASSERT_EQ(got.size(), c.read_back.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].bytes, c.read_back[i]) << i;
    if (!rep.damaged_copy.empty()) std::filesystem::remove(rep.damaged_copy);
  }
}

// A torn write the writer could not cut off (the process died, or the cut
// failed) is repaired at the next open: a cut entry whose header is whole is
// dropped as the remnant of a crash, anything less certain is kept aside in
// a side file; the entries before it stay and new ones follow them.
TEST_F(RecordingFaults, RepairAtOpenAfterATornWrite) {
  const struct {
    const char *name;
    std::size_t torn;
    std::uint64_t dropped;
    std::uint64_t kept_aside;
  } cases[] = {
      {"header whole, message cut", 32 + 200, 32 + 200, 0},
      {"header cut", 20, 0, 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Faults f;
    f.op = Faults::writev;
    f.nth = 2;
    f.torn = c.torn;
    f.ftruncate_fails_too = false;
    RecordingWriterOptions o;
    o.ops = f.ops();
    {
      RecordingWriter w;
      std::string e;
      ASSERT_TRUE(w.open(path_, o, nullptr, &e)) << e;
      ASSERT_TRUE(w.append(kT0, kA.data(), kA.size(), &e)) << e;
      f.ftruncate_fails_too = true;
      EXPECT_FALSE(w.append(kT0 + 1, kB.data(), kB.size(), &e));
      EXPECT_NE(e.find("recording stopped"), std::string::npos) << e;
      f.ftruncate_fails_too = false;
      EXPECT_FALSE(w.close(&e));
    }
    EXPECT_EQ(slurp(path_).size(), 16 + 32 + kA.size() + c.torn)
        << "the torn entry is there";

    RecordingOpenReport rep;
    RecordingWriter w;
    std::string e;
    ASSERT_TRUE(w.open(path_, RecordingWriterOptions{}, &rep, &e)) << e;
    EXPECT_EQ(rep.entries, 1u);
    EXPECT_EQ(rep.dropped_bytes, c.dropped);
    EXPECT_EQ(rep.damaged_copy_bytes, c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(slurp(rep.damaged_copy).size(), c.kept_aside);
    }
    ASSERT_TRUE(w.append(kT0 + 2, kC.data(), kC.size(), &e)) << e;
    ASSERT_TRUE(w.close(&e)) << e;
    std::vector<RecordingEntry> got;
    EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, kA);
    EXPECT_EQ(got[1].bytes, kC);
    if (!rep.damaged_copy.empty()) std::filesystem::remove(rep.damaged_copy);
  }
}

// Under the `interval` policy entries are accepted once written; a sync
// that fails later is counted, told to on_sync_error, and makes close()
// fail with the first reason and the count, so the exit status says it.
TEST_F(RecordingFaults, AFailedIntervalSyncIsCountedAndReportedAtClose) {
  Faults f;
  f.op = Faults::fdatasync;
  f.nth = 1;
  RecordingWriterOptions o;
  o.sync = SyncPolicy::interval;
  o.ops = f.ops();
  std::vector<std::string> told;
  std::mutex told_mu;
  o.on_sync_error = [&](const std::string &why) {
    std::lock_guard lock(told_mu);
    told.push_back(why);
  };
  RecordingWriter w;
  std::string e;
  ASSERT_TRUE(w.open(path_, o, nullptr, &e)) << e;
  ASSERT_TRUE(w.append(kT0, kA.data(), kA.size(), &e)) << e;
  // The sync thread runs once a kRecordingSyncInterval.
  for (int i = 0; i < 100 && w.sync_failures() == 0; ++i)
    std::this_thread::sleep_for(kRecordingSyncInterval / 20);
  EXPECT_EQ(w.sync_failures(), 1u);
  EXPECT_EQ(w.entries(), 1u);
  EXPECT_FALSE(w.close(&e));
  EXPECT_NE(e.find("cannot sync recording"), std::string::npos) << e;
  EXPECT_NE(e.find("1 failed syncs"), std::string::npos) << e;
  std::lock_guard lock(told_mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(path_), std::string::npos) << told[0];
}

} // namespace
} // namespace zorv::testing
