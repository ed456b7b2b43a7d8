// Damaged recordings: a table of faults (length word, entry marker, the
// message's type word, a value byte, checksums, file header, a cut tail,
// garbage, a lying length with a valid checksum), then every byte of a small
// recording flipped in turn. The reader must never crash, must report the
// damage, and must return every entry that no fault touched and no other;
// reopening the file for recording must keep every byte it does not append.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "encode_bytes.h"
#include "recording/recording.h"
#include "recording_fixture.h"

namespace zorv {
namespace {

using namespace zorv::testing;

Bytes curve(const char *name, int n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = 0.25 * i;
  const double bb[2] = {0, 1};
  return encode_bytes([&](Encoder &e) { encode_bbser(e, name, 1.5, bb, n, v.data()); });
}

class RecordingDamage : public RecordingFixture {
protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    messages_ = {curve("a", 3), curve("bb", 8), Bytes(), curve("c", 5)};
    write(messages_);
    clean_ = slurp(path_);
    std::uint64_t at = kRecordingHeaderBytes;
    for (const Bytes &m : messages_) {
      offsets_.push_back(at);
      at += kRecordingEntryHeaderBytes + m.size();
    }
    ASSERT_EQ(at, clean_.size());
  }

  std::uint64_t end_of(std::size_t i) const {
    return offsets_[i] + kRecordingEntryHeaderBytes + messages_[i].size();
  }

  // Reads path_ and checks that exactly the entries `want` (by their index
  // in messages_) come back, intact, in order.
  void expect_entries(const std::vector<std::size_t> &want,
                      std::vector<zorv::RecordingDamage> *damage = nullptr,
                      RecordingReader::Next how = RecordingReader::Next::end) {
    std::vector<RecordingEntry> got;
    std::string error;
    EXPECT_EQ(read_all(&got, &error, damage), how) << error;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      const std::size_t i = want[k];
      EXPECT_EQ(got[k].bytes, messages_[i]) << "entry " << i;
      EXPECT_EQ(got[k].arrival_us, kT0 + static_cast<std::int64_t>(i) * 1000000);
    }
  }

  std::vector<Bytes> messages_;
  std::vector<std::uint64_t> offsets_;
  Bytes clean_;
};

TEST_F(RecordingDamage, EachFaultCostsOnlyTheEntriesItTouches) {
  const auto o = offsets_; // entry offsets: 0..3
  // Entry 1's header rewritten with a length that reaches into entry 3 and a
  // checksum that fits it: only the message checksum shows the lie.
  unsigned char lying[32];
  encode_entry_header(lying, kT0 + 1000000, end_of(2) - o[1] - 32 + 10,
                      crc32c(0, messages_[1].data(), messages_[1].size()));
  const struct {
    const char *what;
    std::vector<std::pair<std::uint64_t, unsigned char>> flips; // offset, xor
    std::vector<std::size_t> recovered;
    const char *reason; // of the first damage reported
  } cases[] = {
      {"length word, high byte",
       {{o[1] + 16 + 7, 0x01}},
       {0, 2, 3},
       "entry header checksum"},
      {"length word, low byte", {{o[3] + 16, 0x80}}, {0, 1, 2}, "entry header checksum"},
      {"entry marker", {{o[2], 0x20}}, {0, 1, 3}, "no entry marker"},
      {"message type word", {{o[1] + 32 + 3, 0x01}}, {0, 2, 3}, "message checksum"},
      {"value byte", {{end_of(3) - 9, 0x40}}, {0, 1, 2}, "message checksum"},
      {"arrival time", {{o[0] + 8, 0x01}}, {1, 2, 3}, "entry header checksum"},
      {"header checksum", {{o[0] + 28, 0xff}}, {1, 2, 3}, "entry header checksum"},
      {"message checksum field", {{o[3] + 24, 0x10}}, {0, 1, 2}, "entry header checksum"},
      {"file header magic", {{0, 0xff}}, {0, 1, 2, 3}, "file header damaged"},
      {"file header version", {{8, 0x03}}, {0, 1, 2, 3}, "file header damaged"},
      {"two entries", {{o[0] + 40, 0x01}, {o[2] + 17, 0x04}}, {1, 3}, "message checksum"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = clean_;
    for (auto [at, x] : c.flips) f[at] = static_cast<char>(f[at] ^ x);
    spit(path_, f);
    std::vector<zorv::RecordingDamage> damage;
    expect_entries(c.recovered, &damage);
    ASSERT_FALSE(damage.empty());
    EXPECT_NE(damage[0].reason.find(c.reason), std::string::npos) << damage[0].reason;
    EXPECT_LE(damage[0].offset, c.flips[0].first);
    EXPECT_GT(damage[0].offset + damage[0].bytes, c.flips[0].first);

    std::string out, err;
    EXPECT_EQ(print(&out, &err), 1);
    EXPECT_NE(err.find("damaged bytes at offset " + std::to_string(damage[0].offset)),
              std::string::npos)
        << err;
  }

  const struct {
    const char *what;
    Bytes file;
    std::vector<std::size_t> recovered;
    RecordingReader::Next how;
  } edits[] = {
      {"cut tail",
       clean_.substr(0, end_of(3) - 3),
       {0, 1, 2},
       RecordingReader::Next::truncated},
      {"garbage between entries",
       clean_.substr(0, o[2]) + Bytes(50, 'Z') + "ZENT" + clean_.substr(o[2]),
       {0, 1, 2, 3},
       RecordingReader::Next::end},
      {"zeroed stretch",
       clean_.substr(0, o[1] + 20) + Bytes(o[2] - o[1], '\0') + clean_.substr(o[2] + 20),
       {0, 3},
       RecordingReader::Next::end},
      {"lying length with a valid header checksum",
       clean_.substr(0, o[1]) + Bytes(reinterpret_cast<const char *>(lying), 32) +
           clean_.substr(o[1] + 32),
       {0, 2, 3},
       RecordingReader::Next::end},
      {"garbage at the end",
       clean_ + Bytes(100, '\x5a'),
       {0, 1, 2, 3},
       RecordingReader::Next::end},
  };
  for (const auto &c : edits) {
    SCOPED_TRACE(c.what);
    spit(path_, c.file);
    expect_entries(c.recovered, nullptr, c.how);
  }
}

// Every byte of the file flipped in turn, two ways.
TEST_F(RecordingDamage, EveryFlippedByteCostsAtMostItsEntry) {
  for (unsigned char x : {0xffu, 0x01u}) {
    for (std::size_t at = 0; at < clean_.size(); ++at) {
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(x));
      Bytes f = clean_;
      f[at] = static_cast<char>(f[at] ^ x);
      spit(path_, f);
      std::vector<std::size_t> untouched;
      for (std::size_t i = 0; i < messages_.size(); ++i)
        if (at < offsets_[i] || at >= end_of(i)) untouched.push_back(i);
      std::vector<zorv::RecordingDamage> damage;
      expect_entries(untouched, &damage);
      if (at < 12 || at >= 16) { // the file header's reserved word is unchecked
        EXPECT_FALSE(damage.empty());
      }

      // Recording on: a damaged file header is refused and left alone;
      // otherwise every byte stays, in the file or in the side file.
      RecordingWriter w;
      RecordingOpenReport rep;
      RecordingWriterOptions options;
      options.sync = SyncPolicy::never; // durability is not under test here
      std::string error;
      const bool opened = w.open(path_, options, &rep, &error);
      if (at < 12) {
        EXPECT_FALSE(opened);
        EXPECT_EQ(slurp(path_), f);
        continue;
      }
      ASSERT_TRUE(opened) << error;
      EXPECT_EQ(rep.dropped_bytes, 0u);
      const Bytes kept = slurp(path_);
      if (rep.damaged_copy.empty()) {
        EXPECT_EQ(kept, f);
      } else {
        EXPECT_EQ(kept, f.substr(0, rep.damaged_copy_offset));
        EXPECT_EQ(slurp(rep.damaged_copy), f.substr(rep.damaged_copy_offset));
        fs::remove(rep.damaged_copy);
      }
      const Bytes more = "after the damage";
      ASSERT_TRUE(w.append(kT0, more.data(), more.size(), &error)) << error;
      ASSERT_TRUE(w.close(&error)) << error;
      std::vector<RecordingEntry> got;
      EXPECT_EQ(read_all(&got), RecordingReader::Next::end);
      ASSERT_EQ(got.size(), untouched.size() + 1);
      EXPECT_EQ(got.back().bytes, more);
    }
  }
}

// Damage before good entries stays where it is (appending does not touch
// it) and is reported; nothing is copied.
TEST_F(RecordingDamage, DamageInTheMiddleIsReportedAndLeftInPlace) {
  Bytes f = clean_;
  f[offsets_[1] + 5] ^= 0x7f;
  spit(path_, f);
  RecordingWriter w;
  RecordingOpenReport rep;
  std::string error;
  ASSERT_TRUE(w.open(path_, RecordingWriterOptions{}, &rep, &error)) << error;
  EXPECT_EQ(rep.entries, 3u);
  EXPECT_EQ(rep.damaged_regions, 1u);
  EXPECT_EQ(rep.first_damage_offset, offsets_[1]);
  EXPECT_EQ(rep.damaged_bytes, offsets_[2] - offsets_[1]);
  EXPECT_TRUE(rep.damaged_copy.empty());
  EXPECT_EQ(rep.dropped_bytes, 0u);
  ASSERT_TRUE(w.close(&error)) << error;
  EXPECT_EQ(slurp(path_), f);
  for (const auto &entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "run.zrec");
}

// The printer and the converter write the same line for a damaged stretch,
// in the form the documentation shows: program, file, size, offset, reason.
TEST_F(RecordingDamage, TheDamageLineSaysWhereAndWhy) {
  Bytes f = clean_;
  f[offsets_[1] + 40] ^= 0x01; // a value byte of entry 1
  spit(path_, f);
  const std::string line = "zorv_server: " + path_ + ": " +
                           std::to_string(offsets_[2] - offsets_[1]) +
                           " damaged bytes at offset " + std::to_string(offsets_[1]) +
                           " skipped (message checksum mismatch)\n";
  std::string out, err;
  EXPECT_EQ(print(&out, &err), 1);
  EXPECT_EQ(err, line);

  std::FILE *converted = std::tmpfile();
  std::uint64_t n = 0;
  std::string error;
  ASSERT_TRUE(
      convert_recording(path_, (dir_ / "copy.zrec").string(), converted, &n, &error))
      << error;
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(take(converted), line);
}

// An intact entry header may declare any length the file holds (a sparse
// file holds a lot): over the reader's limit, it is reported, and the search
// for the next entry goes on from the byte after it (through the hole).
TEST_F(RecordingDamage, EntriesOverTheReadersLimitAreSkippedUnread) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
  unsigned char h[kRecordingEntryHeaderBytes];
  encode_entry_header(h, kT0, kHuge, 0);
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << clean_.substr(0, offsets_[1]);
    out.write(reinterpret_cast<const char *>(h), sizeof h);
    out.seekp(static_cast<std::streamoff>(offsets_[1] + sizeof h + kHuge));
    out << clean_.substr(offsets_[1]);
  }
  RecordingReader r;
  std::vector<zorv::RecordingDamage> damage;
  r.on_damage([&](const zorv::RecordingDamage &d) { damage.push_back(d); });
  r.set_max_entry_bytes(std::uint64_t{1} << 20);
  std::string error;
  ASSERT_TRUE(r.open(path_, &error)) << error;
  std::vector<Bytes> got;
  RecordingEntry e;
  while (r.next(&e, &error) == RecordingReader::Next::entry) got.push_back(e.bytes);
  EXPECT_EQ(got, messages_);
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0].offset, offsets_[1]);
  EXPECT_EQ(damage[0].bytes, sizeof h + kHuge);
  EXPECT_NE(damage[0].reason.find("over the limit"), std::string::npos);
}

// A header that lies about its length, claiming the entries after it: a
// reader whose limit the length passes and one without a limit find the
// same entries and report the same stretch, only the reason differs.
TEST_F(RecordingDamage, ALyingLengthOverTheLimitHidesNothing) {
  const auto o = offsets_;
  unsigned char lying[kRecordingEntryHeaderBytes];
  const std::uint64_t claimed = clean_.size() - o[1] - kRecordingEntryHeaderBytes;
  encode_entry_header(lying, kT0 + 1000000, claimed, 0);
  Bytes f = clean_;
  f.replace(o[1], sizeof lying, reinterpret_cast<const char *>(lying), sizeof lying);
  spit(path_, f);
  for (const std::uint64_t limit : {claimed - 1, UINT64_MAX}) {
    SCOPED_TRACE(limit);
    RecordingReader r;
    std::vector<zorv::RecordingDamage> damage;
    r.on_damage([&](const zorv::RecordingDamage &d) { damage.push_back(d); });
    r.set_max_entry_bytes(limit);
    std::string error;
    ASSERT_TRUE(r.open(path_, &error)) << error;
    std::vector<Bytes> got;
    RecordingEntry e;
    while (r.next(&e, &error) == RecordingReader::Next::entry) got.push_back(e.bytes);
    EXPECT_EQ(got, (std::vector<Bytes>{messages_[0], messages_[2], messages_[3]})) << error;
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].offset, o[1]);
    EXPECT_EQ(damage[0].bytes, o[2] - o[1]);
    EXPECT_NE(damage[0].reason.find(limit == UINT64_MAX ? "message checksum mismatch"
                                                        : "over the limit"),
              std::string::npos)
        << damage[0].reason;
  }
}

// Crafted files whose entry headers are valid but whose lengths lie cost
// reading time linear in their size: the bytes the reader reads stay within
// a small multiple of the file's size, whether it reads the messages (and
// checks them) or only the headers. Good entries among the crafted ones are
// still found.
TEST_F(RecordingDamage, CraftedLengthsCostLinearTime) {
  constexpr std::uint64_t kHead = kRecordingEntryHeaderBytes;
  constexpr std::uint64_t kCrafted = 4096; // headers in a crafted stretch
  const Bytes good = messages_[1];
  auto header = [](std::uint64_t length, std::uint32_t crc) {
    unsigned char h[kHead];
    encode_entry_header(h, kT0, length, crc);
    return Bytes(reinterpret_cast<const char *>(h), kHead);
  };
  auto entry = [&](const Bytes &m) {
    return header(m.size(), crc32c(0, m.data(), m.size())) + m;
  };
  const Bytes file_header = clean_.substr(0, kRecordingHeaderBytes);
  // Back-to-back headers, header k claiming `length(k, its offset)` bytes
  // with a wrong message checksum, then `tail`.
  auto chain = [&](const Bytes &tail, auto length) {
    const std::uint64_t size = file_header.size() + kCrafted * kHead + tail.size();
    Bytes f = file_header;
    for (std::uint64_t k = 0; k < kCrafted; ++k)
      f += header(length(k, f.size(), size), 0x5a5a5a5a);
    return f + tail;
  };
  Bytes nested = file_header; // each header ends 32 bytes after the next
  for (std::uint64_t k = 0; k < kCrafted; ++k)
    nested += header((kCrafted - k - 1) * 2 * kHead + kHead + entry(good).size(), 1);
  nested += entry(good) + Bytes(kCrafted * kHead, 'x');
  Bytes mixed = file_header; // a good entry, then a header claiming the rest
  for (std::uint64_t k = 0; k < kCrafted; ++k) mixed += entry(good) + Bytes(kHead, '\0');
  for (std::uint64_t k = 0, at = file_header.size(); k < kCrafted; ++k) {
    at += entry(good).size();
    mixed.replace(at, kHead, header(mixed.size() - at - kHead, 7));
    at += kHead;
  }
  const struct {
    const char *what;
    Bytes file;
    std::uint64_t good_entries;
  } cases[] = {
      {"headers every 32 bytes claiming the rest of the file",
       chain("", [](std::uint64_t, std::uint64_t at,
                    std::uint64_t size) { return size - at - kHead; }),
       0},
      {"headers every 32 bytes claiming one byte past the end",
       chain("", [](std::uint64_t, std::uint64_t at,
                    std::uint64_t size) { return size - at - kHead + 1; }),
       0},
      {"headers claiming the rest of the file, a good entry at the end",
       chain(entry(good), [](std::uint64_t, std::uint64_t at,
                             std::uint64_t size) { return size - at - kHead; }),
       1},
      {"headers claiming ever shorter stretches",
       chain(Bytes(kCrafted * kHead, 'y'),
             [](std::uint64_t k, std::uint64_t at, std::uint64_t size) {
               return size - at - kHead - k * kHead;
             }),
       0},
      {"nested entries around a good one", nested, 1},
      {"good entries, each followed by a header claiming the rest", mixed, kCrafted},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    spit(path_, c.file);
    const std::uint64_t size = c.file.size();
    for (const bool messages : {true, false}) {
      SCOPED_TRACE(messages ? "next" : "next_header");
      RecordingReader r;
      std::uint64_t damaged = 0;
      r.on_damage([&](const zorv::RecordingDamage &d) { damaged += d.bytes; });
      std::string error;
      ASSERT_TRUE(r.open(path_, &error)) << error;
      std::uint64_t found = 0;
      for (;;) {
        RecordingEntry e;
        RecordingEntryInfo info;
        const auto next = messages ? r.next(&e, &error) : r.next_header(&info, &error);
        if (next != RecordingReader::Next::entry) {
          EXPECT_NE(next, RecordingReader::Next::error) << error;
          break;
        }
        if (messages) {
          EXPECT_EQ(e.bytes, good);
        }
        ++found;
      }
      if (messages) { // headers alone cannot tell the crafted entries
        EXPECT_EQ(found, c.good_entries);
        // One report per stretch between good entries, however many
        // crafted headers it holds.
        EXPECT_GT(r.damaged_regions(), 0u);
        EXPECT_LE(r.damaged_regions(), c.good_entries + 1);
        EXPECT_LE(r.resync_bytes(), 2 * size);
      }
      EXPECT_LE(r.bytes_read(), 4 * size) << r.bytes_read() << " of " << size;
    }
    // The writer reads the headers the same way before appending.
    RecordingWriter w;
    RecordingOpenReport rep;
    RecordingWriterOptions options;
    options.sync = SyncPolicy::never;
    std::string error;
    ASSERT_TRUE(w.open(path_, options, &rep, &error)) << error;
    ASSERT_TRUE(w.close(&error)) << error;
    if (!rep.damaged_copy.empty()) fs::remove(rep.damaged_copy);
  }
}

// Within the resynchronisation budget, an entry whose message fails is
// searched again from the byte after its start: a length that lies costs
// only that entry, even when entries before it spent part of the budget.
TEST_F(RecordingDamage, LyingLengthsWithinTheBudgetHideNothing) {
  const auto o = offsets_;
  // Entry 0's message damaged (spending its length of the budget), entry
  // 1's header claiming entries 2 and 3 with a checksum that fits it.
  unsigned char lying[kRecordingEntryHeaderBytes];
  encode_entry_header(lying, kT0 + 1000000, end_of(3) - o[1] - 32,
                      crc32c(0, messages_[1].data(), messages_[1].size()));
  Bytes f = clean_;
  f[o[0] + 40] ^= 0x01;
  f.replace(o[1], sizeof lying, reinterpret_cast<const char *>(lying), sizeof lying);
  spit(path_, f);
  std::vector<zorv::RecordingDamage> damage;
  expect_entries({2, 3}, &damage);
  // The two damaged entries follow each other: one stretch.
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0].offset, o[0]);
  EXPECT_EQ(damage[0].bytes, o[2] - o[0]);
  EXPECT_EQ(damage[0].reason, "message checksum mismatch, then 1 more damaged stretch");
}

// Repeated damage gives side files numbered on; an existing one is never
// overwritten.
TEST_F(RecordingDamage, SideFilesAreNumberedAndNeverOverwritten) {
  spit(path_ + ".damaged-1", "someone else's");
  for (int round = 2; round <= 3; ++round) {
    spit(path_, clean_ + "junk at the end");
    RecordingWriter w;
    RecordingOpenReport rep;
    std::string error;
    ASSERT_TRUE(w.open(path_, RecordingWriterOptions{}, &rep, &error)) << error;
    EXPECT_EQ(rep.damaged_copy, path_ + ".damaged-" + std::to_string(round));
    EXPECT_EQ(slurp(rep.damaged_copy), "junk at the end");
    EXPECT_EQ(slurp(path_), clean_);
  }
  EXPECT_EQ(slurp(path_ + ".damaged-1"), "someone else's");
}

} // namespace
} // namespace zorv
