// Frames on disk: the name, kind and time read from the start of a message
// without its values (fed every prefix length, as an index built from a
// few hundred bytes per entry would see them), and frames read back from a
// recording by offset, including an index that lies about the file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32c.h"
#include "encode_bytes.h"
#include "store/history_file.h"
#include "recording/recording.h"
#include "recording/replay.h"
#include "store/store.h"

namespace zorv {
namespace {

const unsigned char *u8(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// The first record's kind and time stamp in a message's head, when it has one.
std::optional<RecordKind> head_kind(const Message &m) {
  if (m.records.empty()) return std::nullopt;
  return m.records[0].kind;
}
std::optional<float> head_time(const Message &m) {
  if (m.records.empty()) return std::nullopt;
  return m.records[0].time;
}

std::string field_message(const char *name, double t, int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n, 2.5);
  const double box[4] = {-1, 1, -1, 1};
  return encode_bytes([&](Encoder &e) { encode_bbser2d(e, name, t, box, n, n, v.data()); });
}

TEST(MessageHead, NameKindAndTimeFromTheStart) {
  const double xs[2] = {0, 1}, ys[2] = {2, 3}, vol[8] = {};
  struct Case {
    const char *what;
    std::string bytes;
    std::string name;
    std::optional<RecordKind> kind;
    std::optional<float> time;
  } cases[] = {
      {"field", field_message("phi2d", 20.0, 33), "phi2d", RecordKind::field, 20.0f},
      {"curve", encode_bytes([&](Encoder &e) { encode_ser(e, "c", 1.5, xs, ys, 2); }), "c",
       RecordKind::curve, 1.5f},
      {"volume", encode_bytes([&](Encoder &e) { encode_ser3d(e, "v", -3, 2, 2, 2, vol); }),
       "v", RecordKind::volume, -3.0f},
      {"no records", encode_bytes([&](Encoder &e) {
         encode_mser(e, "", 0, nullptr, nullptr, nullptr, nullptr);
       }),
       "", std::nullopt, std::nullopt},
  };
  const DecoderLimits limits;
  for (const Case &c : cases) {
    Message p;
    ASSERT_EQ(decode_message_head(u8(c.bytes), c.bytes.size(), c.bytes.size(), limits, &p),
              DecodeError::none)
        << c.what;
    EXPECT_EQ(p.name, c.name) << c.what;
    EXPECT_EQ(head_kind(p), c.kind) << c.what;
    EXPECT_EQ(head_time(p), c.time) << c.what;
    // Every prefix that holds the first record's time gives the same answer;
    // shorter ones give none.
    const std::size_t need = c.kind ? 8 + c.name.size() + 12 : 8 + c.name.size() + 4;
    for (std::size_t n = 0; n <= std::min(c.bytes.size(), need + 8); ++n) {
      Message q;
      EXPECT_EQ(decode_message_head(u8(c.bytes), n, c.bytes.size(), limits, &q) ==
                    DecodeError::none,
                n >= need)
          << c.what << " prefix " << n;
    }
    EXPECT_LE(need, message_head_bytes(limits));
  }
}

TEST(MessageHead, RefusesWhatIsNotAMessage) {
  const std::string good = field_message("phi", 1, 2);
  auto with = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char *what;
    std::string bytes;
    std::uint64_t total;
  } cases[] = {
      {"command word", with(0, std::string("\0\0\0\x65", 4)), good.size()},
      {"name over the limit", with(4, std::string("\0\0\x04\x01", 4)), 1u << 20},
      {"name past the message", with(4, std::string("\0\0\0\x40", 4)), 40},
      {"record type", with(15, std::string("\0\0\0\x07", 4)), good.size()},
      {"total shorter than the bytes", good, 10},
  };
  for (const Case &c : cases) {
    Message p;
    p.name = "untouched";
    EXPECT_NE(
        decode_message_head(u8(c.bytes), c.bytes.size(), c.total, DecoderLimits{}, &p),
        DecodeError::none)
        << c.what;
    EXPECT_EQ(p.name, "untouched") << c.what;
  }
}

TEST(HistoryFile, ReadsFramesBackByOffset) {
  const std::string path = ::testing::TempDir() + "zorv-history-file.bin";
  const std::string a = field_message("a", 1, 3), b = field_message("b", 2, 4);
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("padding!", f);
    std::fwrite(a.data(), 1, a.size(), f);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  HistoryFile h;
  std::string error;
  ASSERT_TRUE(h.open(path, &error)) << error;
  Message m;
  ASSERT_TRUE(
      h.read({8 + a.size(), b.size(), 5, crc32c(0, b.data(), b.size())}, {}, &m, &error))
      << error;
  EXPECT_EQ(m.name, "b");
  EXPECT_EQ(m.records.at(0).values.size(), 16u);

  struct Case {
    const char *what;
    DiskFrame f;
    const char *error;
  } cases[] = {
      {"past the end", {8 + a.size(), b.size() + 1, 0, std::nullopt}, "no longer holds"},
      {"offset past the end", {1u << 30, 4, 0, std::nullopt}, "no longer holds"},
      {"a lying length", {8, ~std::uint64_t{0} - 4, 0, std::nullopt}, "no longer holds"},
      {"not a message", {0, a.size(), 0, std::nullopt}, "does not decode"},
      {"checksum", {8 + a.size(), b.size(), 0, 1234u}, "damaged on disk"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(h.read(c.f, {}, &m, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  HistoryFile closed;
  EXPECT_FALSE(closed.read({0, 1, 0, std::nullopt}, {}, &m, &error));
  EXPECT_FALSE(closed.open(path + ".missing", &error));
  std::remove(path.c_str());
}

TEST(DiskHistory, NumbersFramesPerObjectAndReadsThemBack) {
  const std::string path = ::testing::TempDir() + "zorv-disk-history.bin";
  const std::string a0 = field_message("a", 1, 2), b0 = field_message("b", 2, 3),
                    a1 = field_message("a", 3, 4);
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const std::string *m : {&a0, &b0, &a1}) std::fwrite(m->data(), 1, m->size(), f);
    std::fclose(f);
  }
  DiskHistory h;
  std::uint32_t file = 99;
  std::string error;
  ASSERT_TRUE(h.add_file(path, &file, &error)) << error;
  EXPECT_EQ(file, 0u);
  std::uint64_t at = 0;
  auto entry = [&](const std::string &m, float t) {
    DiskEntry e;
    e.where = {at, m.size(), 0, std::nullopt};
    e.file = file;
    e.time = t;
    e.kind = RecordKind::field;
    at += m.size();
    return e;
  };
  EXPECT_TRUE(h.note("a", 0, entry(a0, 1)));
  EXPECT_TRUE(h.note("b", 5, entry(b0, 2))); // after 5 replayed frames
  EXPECT_TRUE(h.note("a", 1, entry(a1, 3)));
  EXPECT_FALSE(h.note("a", 3, entry(a1, 3))) << "frames on disk are consecutive";
  EXPECT_EQ(h.first("b"), 5u);
  EXPECT_TRUE(h.find("b", 5));
  EXPECT_FALSE(h.find("b", 4));
  EXPECT_EQ(h.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.frames("a"), 2u);
  EXPECT_EQ(h.frames("zz"), 0u);
  EXPECT_FALSE(h.find("a", 2));
  EXPECT_GE(h.memory_bytes(), 3 * DiskHistory::kDiskEntryBytes);

  const std::optional<DiskEntry> e = h.find("a", 1);
  ASSERT_TRUE(e);
  Message m;
  ASSERT_TRUE(h.read(*e, {}, &m, &error)) << error;
  EXPECT_EQ(m.name, "a");
  EXPECT_EQ(m.records.at(0).time, 3.0f);
  EXPECT_EQ(m.records.at(0).values.size(), 16u);
  DiskEntry bad = *e;
  bad.file = 7;
  EXPECT_FALSE(h.read(bad, {}, &m, &error));
  std::remove(path.c_str());
}

// The index is bounded: beyond its memory the oldest frames of any object
// are forgotten first and counted; forgetting an object frees its share.
TEST(DiskHistory, ForgetsTheOldestFramesBeyondItsMemory) {
  const std::size_t max = 4096;
  DiskHistory h(max);
  for (std::uint64_t i = 0; i < 200; ++i) {
    DiskEntry e;
    e.received_ms = static_cast<double>(i);
    ASSERT_TRUE(
        h.note(i % 4 == 0 ? "rare" : "often", i % 4 == 0 ? i / 4 : i - i / 4 - 1, e));
    ASSERT_LE(h.memory_bytes(), max);
  }
  EXPECT_GT(h.forgotten(), 100u);
  EXPECT_EQ(h.forgotten() + h.total_frames(), 200u);
  // What is left is the newest of each, still in order.
  EXPECT_EQ(h.first("often") + h.frames("often"), 150u);
  EXPECT_EQ(h.first("rare") + h.frames("rare"), 50u);
  EXPECT_FALSE(h.find("often", 0));
  EXPECT_EQ(h.find("often", 149)->received_ms, 199);
  EXPECT_GE(h.find("often", h.first("often"))->received_ms,
            200.0 - 2 * static_cast<double>(h.total_frames()));

  const std::size_t before = h.memory_bytes();
  h.forget("often");
  EXPECT_EQ(h.frames("often"), 0u);
  EXPECT_LT(h.memory_bytes(), before);
  // Its places in the order are skipped when they come first.
  for (std::uint64_t i = 50; i < 400; ++i) {
    DiskEntry e;
    ASSERT_TRUE(h.note("rare", i, e));
    ASSERT_LE(h.memory_bytes(), max);
  }
  EXPECT_EQ(h.first("rare") + h.frames("rare"), 400u);
  EXPECT_EQ(h.names(), std::vector<std::string>{"rare"});
}

std::string curve_message(const char *name, double t) {
  const double v[3] = {t, t + 1, t + 2};
  const double bb[2] = {0, 1};
  return encode_bytes([&](Encoder &e) { encode_bbser(e, name, t, bb, 3, v); });
}

// The index of a recording: small entries over several read buffers, a large
// one jumped over, and damage in the middle or at the end, each entry noted
// exactly once with the time it was sent.
TEST(IndexRecording, EveryGoodEntryOnceAcrossBuffersAndDamage) {
  const std::string dir = ::testing::TempDir();
  const std::string clean = dir + "zorv-index-clean.zrec";
  std::remove(clean.c_str());
  // Small entries past two buffers, then a field larger than a buffer, then more.
  const int smalls = static_cast<int>(2 * kIndexWindowBytes / 80) + 1000;
  std::vector<std::uint64_t> offsets; // of each entry
  std::vector<double> times;
  {
    RecordingWriter w;
    RecordingWriterOptions o;
    o.sync = SyncPolicy::never;
    std::string error;
    ASSERT_TRUE(w.open(clean, o, nullptr, &error)) << error;
    auto put = [&](const std::string &m, double t) {
      std::uint64_t at = 0;
      ASSERT_TRUE(w.append(1000, m.data(), m.size(), &error, &at)) << error;
      offsets.push_back(at);
      times.push_back(t);
    };
    for (int i = 0; i < smalls; ++i) put(curve_message("s", i), i);
    put(field_message("f", 0.5, 600), 0.5); // 2.9 MB on the wire
    for (int i = smalls; i < smalls + 50; ++i) put(curve_message("s", i), i);
    ASSERT_TRUE(w.close(&error)) << error;
  }
  std::string bytes;
  {
    std::ifstream in(clean, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t mid = static_cast<std::size_t>(smalls / 2);
  struct Case {
    const char *what;
    std::string file;
    std::vector<std::size_t> lost; // entries (by number) not indexed
  };
  std::string garbage = bytes, header = bytes, cut = bytes;
  garbage.insert(offsets[mid], "not an entry at all");
  header[offsets[mid] + 9] ^= 0x40; // inside the arrival time: header checksum fails
  cut.resize(cut.size() - 5);
  const std::vector<Case> cases = {
      {"clean", bytes, {}},
      {"garbage between entries", garbage, {}},
      {"a damaged entry header", header, {mid}},
      {"the last entry cut short", cut, {offsets.size() - 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "zorv-index-case.zrec";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.file;
    }
    FrameStore store(std::size_t{64} << 20);
    DiskHistory disk;
    std::uint64_t count = 0;
    std::string error;
    ASSERT_TRUE(index_recording(path, {}, &store, &disk, &count, &error)) << error;
    EXPECT_EQ(count, offsets.size() - c.lost.size());
    // The times of "s" in order, without the lost entries.
    std::vector<double> want;
    for (std::size_t k = 0; k < times.size(); ++k)
      if (k != static_cast<std::size_t>(smalls) && // not the field
          std::find(c.lost.begin(), c.lost.end(), k) == c.lost.end())
        want.push_back(times[k]);
    ASSERT_EQ(disk.frames("s"), want.size());
    EXPECT_EQ(disk.frames("f"), 1u);
    const std::uint64_t first = disk.first("s");
    for (std::size_t k = 0; k < want.size(); k += (k + 997 < want.size() ? 997 : 1)) {
      const std::optional<DiskEntry> e = disk.find("s", first + k);
      ASSERT_TRUE(e) << k;
      ASSERT_TRUE(e->time);
      EXPECT_EQ(*e->time, static_cast<float>(want[k])) << k;
      Message m;
      ASSERT_TRUE(disk.read(*e, {}, &m, &error)) << k << ": " << error;
      EXPECT_EQ(m.records.at(0).values.at(0), static_cast<float>(want[k])) << k;
    }
    std::remove(path.c_str());
  }
  std::remove(clean.c_str());
}

// Frame by frame, as the index numbered them before it numbered runs: every
// entry header in turn (the careful reader), the start of its message, then
// one FrameStore::add_elsewhere and one DiskHistory::note.
void index_one_by_one(const std::string &path, const DecoderLimits &limits,
                      FrameStore *store, DiskHistory *disk) {
  RecordingReader reader;
  reader.set_max_entry_bytes(limits.max_message_bytes);
  HistoryFile raw;
  std::uint32_t file = 0;
  std::string error;
  ASSERT_TRUE(reader.open(path, &error) && raw.open(path, &error) &&
              disk->add_file(path, &file, &error))
      << error;
  RecordingEntryInfo info;
  std::string head, prefix;
  while (reader.next_header(&info, &error) == RecordingReader::Next::entry) {
    DiskEntry e;
    e.where = {info.offset + kRecordingEntryHeaderBytes, info.length, info.arrival_us,
               std::nullopt};
    EntryHeader eh;
    if (raw.read_at(info.offset, kRecordingEntryHeaderBytes, &head) &&
        decode_entry_header(u8(head), &eh))
      e.where.crc = eh.message_crc;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(info.length, message_head_bytes(limits)));
    Message p;
    if (!raw.read_at(e.where.offset, n, &prefix) ||
        decode_message_head(u8(prefix), n, info.length, limits, &p) != DecodeError::none)
      continue;
    e.file = file;
    e.received_ms = static_cast<double>(info.arrival_us) / 1000.0;
    e.time = head_time(p);
    e.kind = head_kind(p);
    disk->note(p.name, store->add_elsewhere(p.name, e.kind, e.time, e.received_ms), e);
  }
}

// Everything a listing or a frame request can see of the two.
std::string describe(const FrameStore &store, const DiskHistory &disk) {
  std::string out;
  const auto time = [](std::optional<float> t) {
    return t ? std::to_string(*t) : std::string("-");
  };
  for (const ObjectSummary &o : store.objects()) {
    out += "object " + o.name + " kind " + std::to_string(static_cast<int>(o.kind)) +
           " frames " + std::to_string(o.frames) + " first " + std::to_string(o.first) +
           " last " + std::to_string(o.last) + " time " + time(o.last_time) + " received " +
           std::to_string(o.received) + " run " + std::to_string(o.run) + "/" +
           std::to_string(o.runs) + "\n";
    const std::vector<RunSummary> runs = store.runs(o.name).value();
    for (const RunSummary &r : runs)
      out += "  run " + std::to_string(r.run) + ": " + std::to_string(r.first) + ".." +
             std::to_string(r.last) + " (" + std::to_string(r.frames) + ") " +
             time(r.t_first) + ".." + time(r.t_last) + "\n";
  }
  const StoreStats st = store.stats();
  out += "dropped " + std::to_string(st.objects_dropped) + " kept " +
         std::to_string(st.objects) + " memory " + std::to_string(st.memory_bytes) + "\n";
  for (const std::string &name : disk.names()) {
    out += "disk " + name + " from " + std::to_string(disk.first(name)) + ":";
    for (std::uint64_t i = disk.first(name); i < disk.first(name) + disk.frames(name);
         ++i) {
      const std::optional<DiskEntry> e = disk.find(name, i);
      if (!e) {
        out += " missing";
        continue;
      }
      out += " " + std::to_string(e->where.offset) + "+" + std::to_string(e->where.length) +
             "@" + std::to_string(e->where.arrival_us) + "/" +
             (e->where.crc ? std::to_string(*e->where.crc) : "-") + "/" + time(e->time) +
             "/" + (e->kind ? std::to_string(static_cast<int>(*e->kind)) : "-") + "/" +
             std::to_string(e->received_ms);
    }
    out += "\n";
  }
  out += "total " + std::to_string(disk.total_frames()) + " memory " +
         std::to_string(disk.memory_bytes()) + " forgotten " +
         std::to_string(disk.forgotten()) + "\n";
  return out;
}

// Numbering runs of one object at a time gives exactly what numbering entry
// by entry gives: objects interleaved, a run longer than a batch, times that
// go back (new runs) or are missing, frames without records, damage, and
// more objects than the store keeps (dropped ones come back numbered anew).
TEST(IndexRecording, NumbersRunsAsEntryByEntryDoes) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "zorv-index-runs.zrec";
  struct Step {
    const char *name;
    int count;       // entries of this object in a row
    double t0, step; // their times
    bool records = true;
  };
  // Entries in file order, and the offset of each, for the damage below.
  const auto write = [&](const std::vector<Step> &steps,
                         std::vector<std::uint64_t> *offsets) {
    std::remove(path.c_str());
    RecordingWriter w;
    RecordingWriterOptions o;
    o.sync = SyncPolicy::never;
    std::string error;
    ASSERT_TRUE(w.open(path, o, nullptr, &error)) << error;
    std::int64_t us = 5000000;
    for (const Step &s : steps)
      for (int k = 0; k < s.count; ++k) {
        const std::string m =
            s.records ? curve_message(s.name, s.t0 + k * s.step)
                      : encode_bytes([&](Encoder &e) {
                          encode_mser(e, s.name, 0, nullptr, nullptr, nullptr, nullptr);
                        });
        std::uint64_t at = 0;
        ASSERT_TRUE(w.append(us += 7, m.data(), m.size(), &error, &at)) << error;
        offsets->push_back(at);
      }
    ASSERT_TRUE(w.close(&error)) << error;
  };
  const int batch = static_cast<int>(kIndexBatchFrames);
  const std::vector<Step> interleaved = {
      {"a", 3, 0, 1},        {"b", 1, 5, 1},    {"a", 2, 3, 1},
      {"c", 4, 9, -1},       {"a", 1, 1, 1},    {"", 2, 0, 0},
      {"b", 1, 0, 0, false}, {"b", 2, 7, 0},    {"long", batch + 17, 0, 0.5},
      {"a", 1, 100, 1},      {"long", 3, 0, 1}, {"c", 1, 2, 1},
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    std::size_t max_objects;
    std::size_t damage_at; // entry whose header is spoilt; 0 for none
    bool cut;              // the last entry cut short
    std::size_t disk_bytes = DiskHistory::kDefaultMaxBytes;
  } cases[] = {
      {"interleaved", interleaved, FrameStore::kDefaultMaxObjects, 0, false},
      {"more objects than kept", interleaved, 2, 0, false},
      {"one object kept", interleaved, 1, 0, false},
      {"a damaged header", interleaved, FrameStore::kDefaultMaxObjects, 9, false},
      {"a damaged header inside a long run", interleaved, 3, 200, false},
      {"a cut tail", interleaved, 2, 0, true},
      {"the disk index over its limit", interleaved, FrameStore::kDefaultMaxObjects, 0,
       false, 1000 * DiskHistory::kDiskEntryBytes},
      {"a tiny disk index, objects dropped", interleaved, 2, 0, false,
       3 * DiskHistory::kDiskEntryBytes},
      {"one entry", {{"x", 1, 0, 0}}, FrameStore::kDefaultMaxObjects, 0, false},
      {"no entries", {}, FrameStore::kDefaultMaxObjects, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint64_t> offsets;
    write(c.steps, &offsets);
    if (c.damage_at || c.cut) {
      std::string bytes;
      {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      if (c.damage_at) bytes[offsets.at(c.damage_at) + 9] ^= 0x10; // header checksum fails
      if (c.cut) bytes.resize(bytes.size() - 3);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    const DecoderLimits limits;
    FrameStore by_runs(std::size_t{64} << 20, c.max_objects);
    FrameStore one_by_one(std::size_t{64} << 20, c.max_objects);
    DiskHistory disk_runs(c.disk_bytes), disk_one(c.disk_bytes);
    by_runs.keep_on_disk(&disk_runs);
    one_by_one.keep_on_disk(&disk_one);
    std::uint64_t count = 0;
    std::string error;
    ASSERT_TRUE(index_recording(path, limits, &by_runs, &disk_runs, &count, &error))
        << error;
    index_one_by_one(path, limits, &one_by_one, &disk_one);
    EXPECT_EQ(describe(by_runs, disk_runs), describe(one_by_one, disk_one));
    EXPECT_EQ(count, offsets.size() - (c.damage_at ? 1 : 0) - (c.cut ? 1 : 0));
  }
  std::remove(path.c_str());
}

// A batch of frames is noted as note() called for each in turn would: all of
// them for a new object or one that goes on where it stopped, none after a
// gap, and of a batch that starts before the next number, the part from it.
TEST(DiskHistory, NotesABatchAsFrameByFrame) {
  const auto entry = [](std::uint64_t at) {
    DiskEntry e;
    e.where = {at, 10, 0, std::nullopt};
    return e;
  };
  struct Case {
    const char *what;
    std::uint64_t noted; // frames 0 .. noted - 1 of "a" noted before (none: 0)
    std::uint64_t first;
    std::size_t n;
    std::size_t expect;
  } cases[] = {
      {"a new object", 0, 7, 3, 3},  {"going on", 4, 4, 3, 3},
      {"after a gap", 4, 6, 3, 0},   {"starting before", 4, 2, 5, 3},
      {"ending before", 4, 0, 3, 0}, {"ending at the next", 4, 1, 3, 0},
      {"empty", 4, 4, 0, 0},         {"empty, new object", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DiskHistory batch, single;
    for (std::uint64_t i = 0; i < c.noted; ++i) {
      ASSERT_TRUE(batch.note("a", i, entry(i)));
      ASSERT_TRUE(single.note("a", i, entry(i)));
    }
    std::vector<DiskEntry> entries;
    std::size_t noted_singly = 0;
    for (std::size_t k = 0; k < c.n; ++k) {
      entries.push_back(entry(1000 + k));
      noted_singly += single.note("a", c.first + k, entries.back());
    }
    EXPECT_EQ(batch.note("a", c.first, entries), c.expect);
    EXPECT_EQ(noted_singly, c.expect);
    EXPECT_EQ(batch.names(), single.names());
    EXPECT_EQ(batch.first("a"), single.first("a"));
    EXPECT_EQ(batch.frames("a"), single.frames("a"));
    EXPECT_EQ(batch.total_frames(), single.total_frames());
    EXPECT_EQ(batch.memory_bytes(), single.memory_bytes());
    for (std::uint64_t i = batch.first("a"); i < batch.first("a") + batch.frames("a"); ++i)
      EXPECT_EQ(batch.find("a", i)->where.offset, single.find("a", i)->where.offset) << i;
  }
}

} // namespace
} // namespace zorv
