// The recording file: round trip, appending, a tail cut by a crash, a failed
// write, files that are not recordings, version 1, reading a file while it
// is written, and the printed listing. Damage: recording_damage_test.cpp.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "encode_bytes.h"
#include "recording/recording.h"
#include "recording_fixture.h"

namespace zorv {
namespace {

using namespace zorv::testing;

Bytes encode(const std::function<void(Encoder &)> &f) { return encode_bytes(f); }

using Recording = RecordingFixture;

const Bytes kA = "first message";
const Bytes kB(70000, '\x5a');
const Bytes kC = Bytes("\0\x01\x02", 3);

TEST_F(Recording, RoundTripKeepsBytesAndTimes) {
  write({kA, kB, kC});
  const Bytes file = slurp(path_);
  // Header and the first entry header, little-endian as documented.
  const Bytes head("ZORVREC\0\x02\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(file.substr(0, 16), head);
  const Bytes entry0("ZENT\0\0\0\0\x80\x99\x36\x0d\xc2\x62\x06\x00"
                     "\x0d\0\0\0\0\0\0\0",
                     24);
  EXPECT_EQ(file.substr(16, 24), entry0);
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(le32(16 + 24), crc32c_ref(0, kA.data(), kA.size()));
  EXPECT_EQ(le32(16 + 28), crc32c_ref(0, file.data() + 16, 28));
  EXPECT_EQ(file.substr(16 + 32, kA.size()), kA);
  EXPECT_EQ(file.size(), 16 + 3 * 32 + kA.size() + kB.size() + kC.size());

  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 3u);
  const Bytes want[] = {kA, kB, kC};
  std::uint64_t offset = 16;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].offset, offset);
    EXPECT_EQ(got[i].arrival_us, kT0 + static_cast<std::int64_t>(i) * 1000000);
    EXPECT_EQ(got[i].bytes, want[i]);
    offset += 32 + want[i].size();
  }

  // The header-only scan gives the same entries without their bytes.
  RecordingReader r;
  std::string error;
  ASSERT_TRUE(r.open(path_, &error)) << error;
  EXPECT_EQ(r.version(), 2u);
  RecordingEntryInfo info;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(r.next_header(&info, &error), RecordingReader::Next::entry) << error;
    EXPECT_EQ(info.index, i);
    EXPECT_EQ(info.offset, got[i].offset);
    EXPECT_EQ(info.arrival_us, got[i].arrival_us);
    EXPECT_EQ(info.length, want[i].size());
  }
  EXPECT_EQ(r.next_header(&info, &error), RecordingReader::Next::end);
}

TEST_F(Recording, AppendsToAnExistingRecording) {
  write({kA, kB});
  RecordingWriter w;
  std::string error;
  std::uint64_t dropped = 99;
  ASSERT_TRUE(w.open(path_, &error, &dropped)) << error;
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(w.entries(), 2u);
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

// A message kept in pieces (as the listener hands it over) is written as
// the same entry as the message in one piece: the checksum runs across the
// pieces, empty pieces included.
TEST_F(Recording, PiecesMakeTheSameEntryAsOneBlock) {
  const Bytes whole = kA + kB + kC;
  const std::vector<std::vector<std::string>> splits = {
      {whole},
      {kA, kB, kC},
      {"", kA, "", kB + kC, ""},
      {},
  };
  fs::path one = dir_ / "one.zrec", pieces = dir_ / "pieces.zrec";
  for (const auto &split : splits) {
    fs::remove(one);
    fs::remove(pieces);
    std::string joined, error;
    for (const std::string &p : split) joined += p;
    RecordingWriter a, b;
    ASSERT_TRUE(a.open(one.string(), &error)) << error;
    ASSERT_TRUE(b.open(pieces.string(), &error)) << error;
    ASSERT_TRUE(a.append(kT0, joined.data(), joined.size(), &error)) << error;
    ASSERT_TRUE(b.append(kT0, split, &error)) << error;
    ASSERT_TRUE(a.close(&error)) << error;
    ASSERT_TRUE(b.close(&error)) << error;
    EXPECT_EQ(slurp(pieces), slurp(one)) << split.size() << " pieces";
  }
}

Bytes entry_header(std::int64_t arrival, std::uint64_t length, std::uint32_t crc) {
  unsigned char h[kRecordingEntryHeaderBytes];
  encode_entry_header(h, arrival, length, crc);
  return Bytes(reinterpret_cast<const char *>(h), sizeof h);
}

// A crash can leave the last entry cut anywhere: in its header or its bytes.
// Only a cut entry whose header is whole and valid and whose length the
// server could have accepted is provably such a remnant and is removed on
// reopening; any other tail is moved to a side file first.
TEST_F(Recording, CutTailKeepsCompleteEntries) {
  write({kA, kB});
  const Bytes whole = slurp(path_);
  const std::size_t second = 16 + 32 + kA.size();
  const struct {
    const char *what;
    Bytes file;
    bool remnant;
  } cases[] = {
      {"cut in the header", whole.substr(0, second + 3), false},
      {"header only", whole.substr(0, second + 32), true},
      {"cut in the bytes", whole.substr(0, whole.size() - 1), true},
      {"plausible length, few bytes",
       whole.substr(0, second) + entry_header(kT0, 1000, 0) + "abc", true},
      {"length over the message limit",
       whole.substr(0, second) + entry_header(kT0, std::uint64_t{1} << 40, 0) + "abc",
       false},
  };
  int side_files = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    spit(path_, c.file);
    std::vector<RecordingEntry> got;
    std::string error;
    EXPECT_EQ(read_all(&got, &error), RecordingReader::Next::truncated);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, kA);
    EXPECT_NE(error.find("entry 1 at offset " + std::to_string(second)), std::string::npos)
        << error;

    std::string out, err;
    EXPECT_EQ(print(&out, &err), 1);
    EXPECT_NE(err.find("cut short"), std::string::npos) << err;

    // Reopening for append goes on after entry 0.
    RecordingWriter w;
    RecordingOpenReport rep;
    ASSERT_TRUE(w.open(path_, RecordingWriterOptions{}, &rep, &error)) << error;
    EXPECT_EQ(rep.entries, 1u);
    EXPECT_EQ(w.entries(), 1u);
    if (c.remnant) {
      EXPECT_EQ(rep.dropped_bytes, c.file.size() - second);
      EXPECT_TRUE(rep.damaged_copy.empty());
    } else {
      EXPECT_EQ(rep.dropped_bytes, 0u);
      EXPECT_EQ(rep.damaged_copy, path_ + ".damaged-" + std::to_string(++side_files));
      EXPECT_EQ(rep.damaged_copy_offset, second);
      EXPECT_EQ(slurp(rep.damaged_copy), c.file.substr(second)) << "kept aside";
    }
    ASSERT_TRUE(w.append(kT0, kC.data(), kC.size(), &error));
    ASSERT_TRUE(w.close(&error));
    got.clear();
    EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].bytes, kC);
  }
}

// A write that fails (here: the file size limit) leaves no partial entry
// behind; the writer goes on, and a later entry that fits is written.
TEST_F(Recording, AFailedWriteLeavesNoPartialEntry) {
  write({kA});
  const std::size_t good = slurp(path_).size();
  // Runs in a child process: the limit and the signal stay there.
  auto child = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{good + 100, good + 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    RecordingWriter w;
    std::string e;
    if (!w.open(path_, &e)) std::_Exit(10);
    const bool big = w.append(kT0, kB.data(), kB.size(), &e);
    const bool said = e.find("cannot write") != std::string::npos;
    const bool small = w.append(kT0, kC.data(), kC.size(), &e);
    const bool closed = w.close(&e);
    std::_Exit(!big && said && small && closed ? 0 : 11);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(path_).size(), good + 32 + kC.size()) << "no partial entry";

  std::vector<RecordingEntry> got;
  EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, kA);
  EXPECT_EQ(got[1].bytes, kC);
}

TEST_F(Recording, RefusesFilesThatAreNotRecordings) {
  const struct {
    Bytes content;
    const char *reason;
  } cases[] = {
      {"hello, this is a text file\n", "wrong magic"},
      {Bytes("ZORVREC\0\x03\0\0\0\0\0\0\0", 16), "written by a newer zorv; version 3"},
      {Bytes("ZORVREC\0", 8), "shorter than a header"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    spit(path_, c.content);
    RecordingWriter w;
    std::string error;
    EXPECT_FALSE(w.open(path_, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(slurp(path_), c.content) << "left untouched";

    RecordingReader r;
    EXPECT_FALSE(r.open(path_, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;

    std::string out, err;
    EXPECT_EQ(print(&out, &err), 1);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

// A newer version's header over entries that still look like version 2:
// every reader refuses it by default; only a reader told to (the writer's
// repair scan) reads it as version 2, the header reported as damage.
TEST_F(Recording, ANewerVersionIsRefusedByDefault) {
  write({kA});
  Bytes data = slurp(path_);
  data[8] = 3;
  spit(path_, data);
  RecordingReader r;
  std::string error;
  EXPECT_FALSE(r.open(path_, &error));
  EXPECT_NE(error.find("written by a newer zorv; version 3"), std::string::npos) << error;

  std::vector<RecordingEntry> got;
  std::vector<RecordingDamage> damage;
  EXPECT_EQ(read_all(&got, &error, &damage), RecordingReader::Next::end);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, kA);
  EXPECT_EQ(damage.size(), 1u);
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
  const std::vector<double> v(33 * 33, 0.5);
  write({
      encode([&](Encoder &e) { encode_bbser(e, "phi1d", 20, bb, 33, v.data()); }),
      encode([&](Encoder &e) { encode_bbser2d(e, "phi2d", 20, bb, 33, 33, v.data()); }),
      encode(
          [&](Encoder &e) { encode_ser3d(e, "a\x01\"\\\xc3\xa9", 1, 2, 3, 4, v.data()); }),
      encode([&](Encoder &e) {
        const double t[] = {1, 2};
        const double x[] = {1, 2, 3};
        const std::int32_t n[] = {1, 2};
        encode_mser(e, "phi2d", 2, t, x, x, n);
      }),
      encode([&](Encoder &e) {
        encode_mser(e, "none", -3, nullptr, nullptr, nullptr, nullptr);
      }),
      "hello",
  });
  std::string out, err;
  EXPECT_EQ(print(&out, &err), 1) << "an undecodable entry is reported";
  EXPECT_EQ(
      out,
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
  EXPECT_EQ(out, "0 entries, 0 objects, 0 bytes\n");

  path_ = (dir_ / "missing.zrec").string();
  EXPECT_EQ(print(&out, &err), 1);
  EXPECT_NE(err.find("missing.zrec"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(path_)) << "printing creates nothing";
}

// Version 1 as the earlier servers wrote it: read as before, not appended
// to (no checksums to protect it), converted on request.
TEST_F(Recording, ReadsVersion1AndConvertsItToVersion2) {
  auto v1_entry = [](std::int64_t t, const Bytes &m) {
    Bytes e(16, '\0');
    for (int i = 0; i < 8; ++i) {
      e[static_cast<std::size_t>(i)] =
          static_cast<char>(static_cast<std::uint64_t>(t) >> (8 * i));
      e[static_cast<std::size_t>(8 + i)] =
          static_cast<char>(std::uint64_t{m.size()} >> (8 * i));
    }
    return e + m;
  };
  const Bytes v1 = Bytes("ZORVREC\0\x01\0\0\0\0\0\0\0", 16) + v1_entry(kT0, kA) +
                   v1_entry(kT0 + 5, kB) + v1_entry(-7, kC) + "\x01\x02";
  spit(path_, v1);
  std::vector<RecordingEntry> got;
  std::string error;
  EXPECT_EQ(read_all(&got, &error), RecordingReader::Next::truncated);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].bytes, kB);
  EXPECT_EQ(got[2].arrival_us, -7);

  RecordingWriter w;
  EXPECT_FALSE(w.open(path_, &error));
  EXPECT_NE(error.find("version-1"), std::string::npos) << error;
  EXPECT_NE(error.find("--convert-recording"), std::string::npos) << error;
  EXPECT_EQ(slurp(path_), v1) << "left untouched";

  const std::string v2 = (dir_ / "v2.zrec").string();
  std::FILE *err = std::tmpfile();
  std::uint64_t n = 0;
  ASSERT_TRUE(convert_recording(path_, v2, err, &n, &error)) << error;
  EXPECT_NE(take(err).find("cut short"), std::string::npos);
  EXPECT_EQ(n, 3u);
  path_ = v2;
  std::vector<RecordingEntry> copied;
  EXPECT_EQ(read_all(&copied), RecordingReader::Next::end);
  ASSERT_EQ(copied.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copied[i].bytes, got[i].bytes);
    EXPECT_EQ(copied[i].arrival_us, got[i].arrival_us);
  }
  // An existing target is never written into.
  err = std::tmpfile();
  EXPECT_FALSE(convert_recording(path_, v2, err, &n, &error));
  std::fclose(err);
  EXPECT_NE(error.find("v2.zrec"), std::string::npos) << error;
}

// A reader of a file that is still being written sees each entry as soon as
// append() has returned, and goes on after a cut tail once it is complete.
TEST_F(Recording, ReaderSeesEntriesWhileTheyAreWritten) {
  for (SyncPolicy sync : {SyncPolicy::always, SyncPolicy::interval, SyncPolicy::never}) {
    SCOPED_TRACE(sync_policy_name(sync));
    std::filesystem::remove(path_);
    RecordingWriter w;
    RecordingWriterOptions options;
    options.sync = sync;
    std::string error;
    ASSERT_TRUE(w.open(path_, options, nullptr, &error)) << error;
    RecordingReader r;
    ASSERT_TRUE(r.open(path_, &error)) << error;
    RecordingEntry e;
    EXPECT_EQ(r.next(&e, &error), RecordingReader::Next::end);
    for (int i = 0; i < 20; ++i) {
      const Bytes m = i % 2 ? kA : kB;
      ASSERT_TRUE(w.append(kT0 + i, m.data(), m.size(), &error)) << error;
      ASSERT_EQ(r.next(&e, &error), RecordingReader::Next::entry) << error;
      EXPECT_EQ(e.bytes, m);
      EXPECT_EQ(e.arrival_us, kT0 + i);
      EXPECT_EQ(r.next(&e, &error), RecordingReader::Next::end);
    }
    EXPECT_EQ(w.entries(), 20u);
    ASSERT_TRUE(w.close(&error)) << error;
  }

  // An entry that another writer has only half written yet.
  std::filesystem::remove(path_);
  write({kA});
  const Bytes one = slurp(path_);
  const Bytes entry = entry_header(kT0, kB.size(), crc32c(0, kB.data(), kB.size())) + kB;
  spit(path_, one + entry.substr(0, 100));
  RecordingReader r;
  std::string error;
  ASSERT_TRUE(r.open(path_, &error)) << error;
  RecordingEntry e;
  ASSERT_EQ(r.next(&e, &error), RecordingReader::Next::entry);
  EXPECT_EQ(r.next(&e, &error), RecordingReader::Next::truncated);
  std::ofstream(path_, std::ios::binary | std::ios::app) << entry.substr(100);
  ASSERT_EQ(r.next(&e, &error), RecordingReader::Next::entry) << error;
  EXPECT_EQ(e.bytes, kB);
  EXPECT_EQ(r.next(&e, &error), RecordingReader::Next::end);
  EXPECT_EQ(r.damaged_regions(), 0u);
}

TEST(RecordingSync, NamesRoundTrip) {
  for (SyncPolicy p : {SyncPolicy::always, SyncPolicy::interval, SyncPolicy::never}) {
    SyncPolicy q = SyncPolicy::never;
    EXPECT_TRUE(parse_sync_policy(sync_policy_name(p), &q));
    EXPECT_EQ(q, p);
  }
  SyncPolicy q;
  EXPECT_FALSE(parse_sync_policy("sometimes", &q));
  EXPECT_FALSE(parse_sync_policy("", &q));
}

TEST(RecordingTime, FormatsMicrosecondsAsUtc) {
  EXPECT_EQ(format_utc_us(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_utc_us(kT0), "2026-12-16T15:37:25.123456Z");
  EXPECT_EQ(format_utc_us(-1), "1969-12-31T23:59:59.999999Z");
}

} // namespace
} // namespace zorv
