// A recording as a directory of segments, in process: segments start at
// the size, retention deletes whole segments by size, age and free space
// (time and free space injected), the disk index forgets their frames in the
// same step, a restart continues after the last segment, and hostile
// directory contents.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recording/recording.h"
#include "recording/recording_dir.h"
#include "recording/recording_tools.h"
#include "recording_fixture.h"
#include "store/history_file.h"

namespace zorv::testing {
namespace {

constexpr std::int64_t kSecond = 1000000;

class RecordingDirTest : public RecordingFixture {
protected:
  std::string rec() const { return (dir_ / "rec").string(); }

  // Free space as the test sets it.
  RetentionOptions retention(std::uint64_t segment_bytes) {
    RetentionOptions r;
    r.segment_bytes = segment_bytes;
    r.min_free_bytes = 0;
    r.free_space = [this](const std::string &, std::uint64_t *free) {
      *free = free_;
      return true;
    };
    r.on_notice = [this](const std::string &t) { notices_.push_back(t); };
    return r;
  }

  // Appends entries of `size` message bytes at arrival t0 + i seconds.
  void append(RecordingDir &d, int count, std::size_t size, std::int64_t t0 = kT0,
              DiskHistory *disk = nullptr) {
    for (int i = 0; i < count; ++i) {
      std::string e;
      std::uint32_t file = 0;
      std::uint64_t offset = 0;
      const std::int64_t t = t0 + i * kSecond;
      ASSERT_TRUE(
          d.append(t, {Bytes(size, static_cast<char>('a' + i % 26))}, &e, &file, &offset))
          << e;
      if (disk) {
        DiskEntry entry;
        entry.where = {offset + kRecordingEntryHeaderBytes, size, t, std::nullopt};
        entry.file = file;
        entry.received_ms = static_cast<double>(t) / 1000.0;
        ASSERT_TRUE(disk->note("obj", noted_++, entry));
      }
    }
  }

  std::vector<std::uint64_t> numbers(const RecordingDir &d) {
    std::vector<std::uint64_t> out;
    for (const SegmentState &s : d.segments()) out.push_back(s.number);
    return out;
  }

  std::uint64_t free_ = std::uint64_t{1} << 40;
  std::uint64_t noted_ = 0;
  std::vector<std::string> notices_;
};

// Entries of 100 message bytes take 132 bytes; a segment holds what fits
// after its 16-byte header, and an entry larger than a segment gets one of
// its own. Each segment is a complete recording on its own.
TEST_F(RecordingDirTest, SegmentsStartAtTheSize) {
  const struct {
    std::uint64_t segment_bytes;
    int entries;
    std::size_t size;
    std::vector<std::uint64_t> per_segment;
  } cases[] = {
      {16 + 3 * 132, 7, 100, {3, 3, 1}},
      {16 + 3 * 132 - 1, 7, 100, {2, 2, 2, 1}},
      {1024, 3, 2000, {1, 1, 1}},
      {std::uint64_t{1} << 20, 5, 100, {5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.segment_bytes);
    std::filesystem::remove_all(rec());
    RecordingDir d;
    std::string e;
    ASSERT_TRUE(d.open(rec(), RecordingWriterOptions{}, retention(c.segment_bytes), nullptr,
                       nullptr, &e))
        << e;
    append(d, c.entries, c.size);
    ASSERT_TRUE(d.close(&e)) << e;
    std::vector<SegmentFile> segs;
    ASSERT_TRUE(list_segments(rec(), &segs, nullptr, nullptr, &e)) << e;
    ASSERT_EQ(segs.size(), c.per_segment.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].number, i + 1);
      EXPECT_EQ(std::filesystem::path(segs[i].path).filename(), segment_name(i + 1));
      path_ = segs[i].path;
      std::vector<RecordingEntry> got;
      EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
      EXPECT_EQ(got.size(), c.per_segment[i]) << segs[i].path;
      if (c.size < c.segment_bytes) {
        EXPECT_LE(slurp(path_).size(), c.segment_bytes);
      }
    }
  }
}

// Whole segments go, oldest first, never the one being written; the time
// is the arrival of the entry just written (an injected clock).
TEST_F(RecordingDirTest, RetentionDeletesWholeSegmentsOldestFirst) {
  constexpr std::uint64_t kSeg = 16 + 2 * 132; // two entries of 100 bytes
  const struct {
    const char *name;
    std::uint64_t max_bytes;
    std::int64_t max_age_us;
    std::uint64_t min_free, free;
    int entries;
    std::vector<std::uint64_t> left;
    std::uint64_t by_size, by_age, for_space;
  } cases[] = {
      {"no limits", 0, 0, 0, 0, 9, {1, 2, 3, 4, 5}, 0, 0, 0},
      {"by size", 2 * kSeg, 0, 0, 0, 9, {4, 5}, 3, 0, 0},
      {"by size, under one segment", 10, 0, 0, 0, 9, {5}, 4, 0, 0},
      // Entries one second apart; a segment goes once its newest entry is
      // more than 3 s older than the newest.
      {"by age", 0, 3 * kSecond, 0, 0, 9, {3, 4, 5}, 0, 2, 0},
      {"by size and age", kSeg * 4, 1 * kSecond, 0, 0, 9, {4, 5}, 0, 3, 0},
      {"free space short", 0, 0, 1000, 10, 9, {5}, 0, 0, 4},
      {"free space plenty", 0, 0, 1000, 1 << 20, 9, {1, 2, 3, 4, 5}, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rec());
    RetentionOptions r = retention(kSeg);
    r.max_bytes = c.max_bytes;
    r.max_age_us = c.max_age_us;
    r.min_free_bytes = c.min_free;
    free_ = c.free;
    RecordingDir d;
    std::string e;
    ASSERT_TRUE(d.open(rec(), RecordingWriterOptions{}, r, nullptr, nullptr, &e)) << e;
    append(d, c.entries, 100);
    EXPECT_EQ(numbers(d), c.left);
    const RecordingStats st = d.stats();
    EXPECT_EQ(st.deleted_by_size, c.by_size);
    EXPECT_EQ(st.deleted_by_age, c.by_age);
    EXPECT_EQ(st.deleted_for_space, c.for_space);
    EXPECT_EQ(st.deleted_segments, c.by_size + c.by_age + c.for_space);
    EXPECT_EQ(st.segments, c.left.size());
    std::uint64_t on_disk = 0;
    for (const auto &f : std::filesystem::directory_iterator(rec()))
      on_disk += f.file_size();
    EXPECT_EQ(st.bytes, on_disk);
    // The oldest entry left: the first of the oldest segment left.
    EXPECT_EQ(st.oldest_arrival_us,
              kT0 + static_cast<std::int64_t>(2 * (c.left[0] - 1)) * kSecond);
    ASSERT_TRUE(d.close(&e)) << e;
  }
}

// Retention by age goes on without new entries (enforce), and free space
// that stays short with only the segment being written left is said once.
TEST_F(RecordingDirTest, AgeWithoutNewEntriesAndSpaceThatCannotBeFreed) {
  RetentionOptions r = retention(16 + 2 * 132);
  r.max_age_us = 10 * kSecond;
  RecordingDir d;
  std::string e;
  ASSERT_TRUE(d.open(rec(), RecordingWriterOptions{}, r, nullptr, nullptr, &e)) << e;
  append(d, 6, 100);
  EXPECT_EQ(numbers(d), (std::vector<std::uint64_t>{1, 2, 3}));
  d.enforce(kT0 + 14 * kSecond);
  EXPECT_EQ(numbers(d), (std::vector<std::uint64_t>{3})) << "never the one being written";
  ASSERT_TRUE(d.close(&e)) << e;

  std::filesystem::remove_all(rec());
  r = retention(1 << 20);
  r.min_free_bytes = 1000;
  free_ = 10;
  RecordingDir full;
  ASSERT_TRUE(full.open(rec(), RecordingWriterOptions{}, r, nullptr, nullptr, &e)) << e;
  notices_.clear();
  append(full, 3, 100);
  full.enforce(kT0);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("no older segment is left to delete"), std::string::npos)
      << notices_[0];
  ASSERT_TRUE(full.close(&e)) << e;
}

// A file system smaller than --record-min-free-bytes, with the defaults
// otherwise: the segment being written closes early once it holds as much
// as is still free, so that it can go at the next check, and every entry is
// written; the disk never holds more than it has. When writes fail all the
// same (a full disk), the entry is refused, and recording resumes by itself
// once there is room again.
TEST_F(RecordingDirTest, ASmallFileSystemKeepsRecordingWithTheDefaults) {
  constexpr std::size_t kEntry = 256 * 1024;
  const struct {
    std::uint64_t disk;
    int entries;
  } cases[] = {{12 << 20, 3 * 48}, {24 << 20, 3 * 96}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.disk);
    std::filesystem::remove_all(rec());
    auto used = [&] {
      std::uint64_t n = 0;
      std::error_code ec;
      for (const auto &f : std::filesystem::directory_iterator(rec(), ec))
        n += f.is_regular_file(ec) ? f.file_size(ec) : 0;
      return n;
    };
    bool full = false;
    RetentionOptions r = retention(kDefaultSegmentBytes);
    r.min_free_bytes = kDefaultMinFreeBytes;
    r.free_space = [&](const std::string &, std::uint64_t *free) {
      const std::uint64_t u = used();
      *free = full || u >= c.disk ? 0 : c.disk - u;
      return true;
    };
    RecordingWriterOptions w;
    std::uint64_t peak = 0;
    auto room = [&](std::size_t n) {
      const std::uint64_t u = used();
      peak = std::max(peak, u + n);
      return !full && u + n <= c.disk;
    };
    w.ops.write = [&](int fd, const void *buf, std::size_t n) -> ssize_t {
      if (!room(n)) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, buf, n);
    };
    w.ops.writev = [&](int fd, const iovec *iov, int count) -> ssize_t {
      std::size_t n = 0;
      for (int i = 0; i < count; ++i) n += iov[i].iov_len;
      if (!room(n)) {
        errno = ENOSPC;
        return -1;
      }
      return ::writev(fd, iov, count);
    };
    RecordingDir d;
    std::string e;
    ASSERT_TRUE(d.open(rec(), w, r, nullptr, nullptr, &e)) << e;
    append(d, c.entries, kEntry);
    RecordingStats st = d.stats();
    EXPECT_GE(st.closed_early, 2u);
    EXPECT_GE(st.deleted_for_space, 2u);
    EXPECT_LE(used(), c.disk);
    EXPECT_LE(peak, c.disk);

    full = true;
    std::uint32_t file = 0;
    std::uint64_t offset = 0;
    EXPECT_FALSE(d.append(kT0, {Bytes(kEntry, 'x')}, &e, &file, &offset));
    full = false;
    append(d, 3, kEntry);
    ASSERT_TRUE(d.close(&e)) << e;
    std::vector<SegmentFile> segs;
    ASSERT_TRUE(list_segments(rec(), &segs, nullptr, nullptr, &e)) << e;
    ASSERT_FALSE(segs.empty());
    path_ = segs.back().path;
    std::vector<RecordingEntry> got;
    EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
    EXPECT_GE(got.size(), 3u) << "written after the disk had room again";
  }
}

// The disk index forgets the frames of a deleted segment in the same step:
// they are no longer found, the object's frames start later, and a read of
// an entry found before fails as gone rather than returning its bytes.
TEST_F(RecordingDirTest, TheIndexForgetsTheFramesOfDeletedSegments) {
  DiskHistory disk;
  RetentionOptions r = retention(16 + 2 * 132);
  r.max_bytes = 2 * (16 + 2 * 132);
  RecordingDir d;
  std::string e;
  ASSERT_TRUE(d.open(rec(), RecordingWriterOptions{}, r, &disk, nullptr, &e)) << e;
  append(d, 3, 100, kT0, &disk);
  const std::optional<DiskEntry> first = disk.find("obj", 0);
  ASSERT_TRUE(first);
  DecoderLimits limits;
  Message m;
  DiskReadError why;
  EXPECT_FALSE(disk.read(*first, limits, &m, &e, &why)) << "not a message, but readable";
  EXPECT_EQ(why, DiskReadError::damaged);

  append(d, 3, 100, kT0 + 3 * kSecond, &disk); // six entries, segments 2 and 3 kept
  EXPECT_EQ(numbers(d), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(disk.span("obj").first, 2u);
  EXPECT_EQ(disk.span("obj").frames, 4u);
  EXPECT_EQ(disk.total_frames(), 4u);
  EXPECT_FALSE(disk.find("obj", 1));
  EXPECT_TRUE(disk.find("obj", 2));
  EXPECT_EQ(disk.oldest_received(), static_cast<double>(kT0 + 2 * kSecond) / 1000.0);
  EXPECT_FALSE(disk.read(*first, limits, &m, &e, &why));
  EXPECT_EQ(why, DiskReadError::gone) << e;
  EXPECT_EQ(d.stats().deleted_frames, 2u);

  // The index's own limit goes on working after retired entries: a fresh
  // history with room for three entries forgets by its own rule as well.
  DiskHistory small(3 * DiskHistory::kDiskEntryBytes + 1024);
  std::uint32_t f0 = 0, f1 = 0;
  ASSERT_TRUE(small.add_file(d.segments()[0].path, &f0, &e)) << e;
  ASSERT_TRUE(small.add_file(d.segments()[1].path, &f1, &e)) << e;
  for (std::uint64_t i = 0; i < 2; ++i) {
    DiskEntry x;
    x.file = i == 0 ? f0 : f1;
    ASSERT_TRUE(small.note("obj", i, x));
  }
  EXPECT_EQ(small.retire_file(f0), 1u);
  for (std::uint64_t i = 2; i < 8; ++i) {
    DiskEntry x;
    x.file = f1;
    ASSERT_TRUE(small.note("obj", i, x));
  }
  EXPECT_LE(small.memory_bytes(), 3 * DiskHistory::kDiskEntryBytes + 1024);
  EXPECT_EQ(small.span("obj").first + small.span("obj").frames, 8u);
  EXPECT_EQ(small.total_frames(), small.span("obj").frames);
  ASSERT_TRUE(d.close(&e)) << e;
}

// A restart repairs the last segment, loads nothing itself (existing() lists
// the segments to load) and goes on with a new segment after the last one.
TEST_F(RecordingDirTest, ARestartContinuesAfterTheLastSegment) {
  RecordingDir d;
  std::string e;
  ASSERT_TRUE(d.open(rec() + "/", RecordingWriterOptions{}, retention(16 + 2 * 132),
                     nullptr, nullptr, &e))
      << e;
  append(d, 3, 100);
  ASSERT_TRUE(d.close(&e)) << e;
  // A crash cut the last segment's last entry.
  const std::string last = rec() + "/" + segment_name(2);
  spit(last, slurp(last) + slurp(last).substr(16, 60));

  RecordingDir again;
  RecordingOpenReport rep;
  ASSERT_TRUE(again.open(rec(), RecordingWriterOptions{}, retention(16 + 2 * 132), nullptr,
                         &rep, &e))
      << e;
  EXPECT_EQ(rep.dropped_bytes, 60u);
  const std::vector<SegmentFile> old = again.existing();
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[1].path, last);
  EXPECT_EQ(numbers(again), (std::vector<std::uint64_t>{1, 2, 3}));
  append(again, 1, 100, kT0 + 10 * kSecond);
  ASSERT_TRUE(again.close(&e)) << e;
  EXPECT_EQ(again.stats().oldest_arrival_us, kT0);
  path_ = last;
  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  EXPECT_EQ(got.size(), 1u);

  RecordingDir third; // a second writer is refused while one holds it
  ASSERT_TRUE(third.open(rec(), RecordingWriterOptions{}, retention(1 << 20), nullptr,
                         nullptr, &e));
  RecordingDir fourth;
  EXPECT_FALSE(fourth.open(rec(), RecordingWriterOptions{}, retention(1 << 20), nullptr,
                           nullptr, &e));
  EXPECT_NE(e.find("in use by another process"), std::string::npos) << e;
}

// What else may lie in the directory: files that are not segments are left
// alone, a cut segment before the last is read up to its cut, a segment of a
// newer version refuses the directory as a newer file is refused, and a
// link named like a segment is neither read, written through nor deleted.
TEST_F(RecordingDirTest, HostileDirectoryContents) {
  const fs::path outside = dir_ / "outside.zrec";
  const struct {
    const char *name;
    std::function<void(const fs::path &)> make;
    const char *refused; // nullptr: opens
    std::vector<std::uint64_t> segments_after;
  } cases[] = {
      {"a stray file",
       [](const fs::path &d) { spit(d / "notes.txt", "hello"); },
       nullptr,
       {1, 2, 3}},
      {"a segment-like name that is not one",
       [](const fs::path &d) { spit(d / "segment-xyz.zrec", "x"); },
       nullptr,
       {1, 2, 3}},
      {"a cut segment before the last",
       [](const fs::path &d) {
         const fs::path p = d / segment_name(1);
         const Bytes b = slurp(p);
         spit(p, b.substr(0, b.size() - 10));
       },
       nullptr,
       {1, 2, 3}},
      {"a segment of a newer version",
       [](const fs::path &d) {
         const fs::path p = d / segment_name(1);
         Bytes b = slurp(p);
         b[8] = 9;
         spit(p, b);
       },
       "newer",
       {}},
      {"the last segment of a newer version",
       [](const fs::path &d) {
         const fs::path p = d / segment_name(2);
         Bytes b = slurp(p);
         b[8] = 9;
         spit(p, b);
       },
       "newer",
       {}},
      {"a link named like a segment",
       [&outside](const fs::path &d) {
         spit(outside, "not to be touched");
         fs::create_symlink(outside, d / segment_name(7));
       },
       nullptr,
       {1, 2, 8}},
      {"a directory named like a segment",
       [](const fs::path &d) { fs::create_directory(d / segment_name(0)); },
       nullptr,
       {1, 2, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rec());
    fs::remove(outside);
    {
      RecordingDir d;
      std::string e;
      ASSERT_TRUE(d.open(rec(), RecordingWriterOptions{}, retention(16 + 2 * 132), nullptr,
                         nullptr, &e))
          << e;
      append(d, 3, 100);
      ASSERT_TRUE(d.close(&e)) << e;
    }
    c.make(rec());
    // Retention deletes everything but the segment being written.
    RetentionOptions r = retention(16 + 2 * 132);
    r.max_bytes = 1;
    RecordingDir d;
    std::string e;
    const bool opened = d.open(rec(), RecordingWriterOptions{}, r, nullptr, nullptr, &e);
    if (c.refused) {
      EXPECT_FALSE(opened);
      EXPECT_NE(e.find(c.refused), std::string::npos) << e;
      continue;
    }
    ASSERT_TRUE(opened) << e;
    EXPECT_EQ(numbers(d), c.segments_after);
    append(d, 1, 100);
    EXPECT_EQ(numbers(d).size(), 1u);
    ASSERT_TRUE(d.close(&e)) << e;
    if (fs::exists(rec() + "/notes.txt")) {
      EXPECT_EQ(slurp(rec() + "/notes.txt"), "hello");
    }
    if (std::string(c.name) == "a link named like a segment") {
      EXPECT_TRUE(fs::is_symlink(rec() + "/" + segment_name(7))) << "never deleted";
      EXPECT_EQ(slurp(outside), "not to be touched");
    }
  }
}

// Printing and converting take a directory as one recording: its segments
// in order, entries numbered across them, the same as its joined copy; a
// directory without segments is an empty recording; a symlink named like a
// segment is told and not read.
TEST_F(RecordingDirTest, PrintAndConvertTakeADirectory) {
  {
    RecordingDir d;
    std::string e;
    ASSERT_TRUE(d.open(rec(), RecordingWriterOptions{}, retention(16 + 3 * 132), nullptr,
                       nullptr, &e))
        << e;
    append(d, 7, 100);
    ASSERT_TRUE(d.close(&e)) << e;
  }
  fs::create_symlink(dir_ / "elsewhere.zrec", fs::path(rec()) / segment_name(99));
  auto printed = [](const std::string &path, std::string *err_text) {
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    const int status = print_recording(path, out, err);
    *err_text = take(err);
    return std::make_pair(status, take(out));
  };
  std::string dir_err, file_err;
  const auto from_dir = printed(rec(), &dir_err);
  EXPECT_NE(dir_err.find(segment_name(99) + ": not a regular file"), std::string::npos)
      << dir_err;
  // Entries of raw bytes are not messages: each is printed as undecodable.
  EXPECT_EQ(from_dir.first, 1);
  EXPECT_NE(from_dir.second.find("\n6  "), std::string::npos) << from_dir.second;
  EXPECT_NE(from_dir.second.find("7 entries, 0 objects, 700 bytes"), std::string::npos)
      << from_dir.second;

  const std::string joined = (dir_ / "joined.zrec").string();
  std::FILE *err = std::tmpfile();
  std::uint64_t n = 0;
  std::string error;
  ASSERT_TRUE(convert_recording(rec(), joined, err, &n, &error)) << error;
  std::fclose(err);
  EXPECT_EQ(n, 7u);
  const auto from_file = printed(joined, &file_err);
  EXPECT_EQ(from_file, from_dir);
  path_ = joined;
  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].arrival_us, kT0 + static_cast<std::int64_t>(i) * kSecond);
    EXPECT_EQ(got[i].bytes, Bytes(100, static_cast<char>('a' + i)));
  }

  const std::string empty = (dir_ / "empty").string() + "/";
  fs::create_directory(empty);
  const auto none = printed(empty, &dir_err);
  EXPECT_EQ(none.first, 0);
  EXPECT_EQ(none.second, "0 entries, 0 objects, 0 bytes\n");
}

TEST(RecordingDirNames, SegmentNamesSortAndParse) {
  EXPECT_EQ(segment_name(1), "segment-00000001.zrec");
  EXPECT_EQ(segment_name(123456789), "segment-123456789.zrec");
  EXPECT_LT(segment_name(9), segment_name(10));
  const struct {
    const char *name;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"segment-00000001.zrec", 1},
      {"segment-7.zrec", 7},
      {"segment-.zrec", std::nullopt},
      {"segment-1a.zrec", std::nullopt},
      {"segment-1.zrec.damaged-1", std::nullopt},
      {"xsegment-1.zrec", std::nullopt},
      {"segment-99999999999999999999.zrec", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(segment_number(c.name), c.number) << c.name;
}

} // namespace
} // namespace zorv::testing
