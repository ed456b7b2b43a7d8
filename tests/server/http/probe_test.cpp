// The pure pieces of values over time: where a record's values lie in a
// message, found from its heads alone (against the decoder reading it
// whole), and which value a probe point names.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode_bytes.h"
#include "http/probe.h"
#include "ingest/decoder.h"

namespace {

using namespace zorv;

// Every kind of record in one message each, some with several records.
std::vector<std::string> messages() {
  std::vector<std::string> out;
  // Both lists stay within the twenty nonzero numbers: the longest, "vols", needs 2*2*3 + 1*3*2 =
  // 18. Those numbers all differ, so a value read from the wrong offset shows up as a mismatch.
  const double v[60] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const double bb[4] = {0, 1, 0, 1};
  out.push_back(encode_bytes([&](Encoder &e) { encode_bbser(e, "box", 1, bb, 5, v); }));
  out.push_back(encode_bytes([&](Encoder &e) { encode_ser(e, "points", 1, v, v + 3, 4); }));
  const double times[3] = {1, 2, 3}, boxes[12] = {0, 1, 0, 1, -1, 1, -2, 2, 0, 3, 0, 3};
  // Records 0 and 1 both hold 6 values but as 2 x 3 and 3 x 2, so swapping nx and ny shows
  // although the counts agree.
  const std::int32_t nx[3] = {2, 3, 1}, ny[3] = {3, 2, 4};
  out.push_back(encode_bytes(
      [&](Encoder &e) { encode_bbmser2d(e, "fields", 3, times, boxes, nx, ny, v); }));
  // Record 1 is empty on purpose: record 2 has to be found right behind a record that has no
  // values.
  const std::int32_t cnt[3] = {3, 0, 4};
  const double bbs[6] = {0, 1, 2, 3, 4, 5};
  out.push_back(
      encode_bytes([&](Encoder &e) { encode_bbmser(e, "curves", 3, times, bbs, cnt, v); }));
  const std::int32_t vx[2] = {2, 1}, vy[2] = {2, 3}, vz[2] = {3, 2};
  out.push_back(
      encode_bytes([&](Encoder &e) { encode_mser3d(e, "vols", 2, times, vx, vy, vz, v); }));
  return out;
}

// The claimed length is passed apart from the bytes, so a test can announce a shorter message
// while the reader could still deliver what lies behind the cut.
LocateResult locate_in(const std::string &m, std::size_t total, std::uint32_t rec,
                       RecordPlace *out) {
  return locate_record(
      [&](std::uint64_t at, std::size_t n, unsigned char *to) {
        if (at + n > m.size()) return false;
        std::memcpy(to, m.data() + at, n);
        return true;
      },
      total, rec, out);
}

TEST(Probe, LocatedValuesAreTheDecodersValues) {
  for (const std::string &m : messages()) {
    Message whole;
    // A failed decode ends the test here, since the decoded records are the reference for
    // everything below.
    ASSERT_EQ(decode_message(reinterpret_cast<const unsigned char *>(m.data()), m.size(),
                             DecoderLimits{}, &whole),
              DecodeError::none);
    for (std::uint32_t r = 0; r < whole.records.size(); ++r) {
      SCOPED_TRACE(whole.name + " record " + std::to_string(r));
      RecordPlace p;
      ASSERT_EQ(locate_in(m, m.size(), r, &p), LocateResult::found);
      const Record &want = whole.records[r];
      EXPECT_EQ(p.head.kind, want.kind);
      EXPECT_EQ(p.head.time, want.time);
      EXPECT_EQ(p.head.count, want.count);
      EXPECT_EQ(p.head.nx, want.nx);
      EXPECT_EQ(p.head.ny, want.ny);
      EXPECT_EQ(p.head.nz, want.nz);
      EXPECT_EQ(p.head.box, want.box);
      EXPECT_EQ(p.head.bbox, want.bbox);
      // Values are taken as consecutive 4-byte words from values_at. For an empty record the loop
      // does nothing and only the head is compared.
      for (std::size_t w = 0; w < want.values.size(); ++w)
        EXPECT_EQ(value_word(reinterpret_cast<const unsigned char *>(m.data()) +
                             p.values_at + 4 * w),
                  want.values[w])
            << w;
    }
    RecordPlace p;
    // The index just past the last record is a sound question about a sound message, so the answer
    // is no_record and not bad.
    EXPECT_EQ(locate_in(m, m.size(), static_cast<std::uint32_t>(whole.records.size()), &p),
              LocateResult::no_record);
  }
}

TEST(Probe, CutOrLyingMessagesAreNotLocated) {
  for (const std::string &m : messages()) {
    // The last record's values end 4 + trailer bytes before the end at most:
    // any shorter total is refused, never read past.
    const std::uint32_t last = m.find("fields") != std::string::npos ? 2 : 0;
    for (std::size_t cut = 0; cut + 4 < m.size(); ++cut) {
      RecordPlace p;
      const LocateResult r = locate_in(m, cut, last, &p);
      // A cut behind the wanted record may still leave it found; its values must then start no
      // later than the cut.
      if (r == LocateResult::found) {
        EXPECT_LE(p.values_at, cut) << cut;
      } else {
        EXPECT_TRUE(r == LocateResult::bad || r == LocateResult::no_record) << cut;
      }
    }
  }
  // A value count that lies about the field's sizes, a bad command word.
  std::string m = messages()[2];
  std::string lying = m;
  // The offset steps over the 6 letters of the name and five 4-byte words, then 3 more to the last
  // byte of the next word. The changed count no longer equals 2 x 3 = 6.
  lying[lying.find("fields") + 6 + 4 + 4 + 4 + 4 + 4 + 3] ^= 1; // record 0's count
  RecordPlace p;
  // Record 1 is asked for though the lie is in record 0: the heads of skipped records must be
  // checked too, as their counts decide where the next one starts.
  EXPECT_EQ(locate_in(lying, lying.size(), 1, &p), LocateResult::bad);
  std::string bad = m;
  bad[3] = 0;
  EXPECT_EQ(locate_in(bad, bad.size(), 0, &p), LocateResult::bad);
}

// Indices left out stay unset rather than 0. That is how at(1) on a field tests a point with too
// few indices.
ProbePoint at(std::int64_t i, std::optional<std::int64_t> j = {},
              std::optional<std::int64_t> k = {}) {
  ProbePoint p;
  p.i = i;
  p.j = j;
  p.k = k;
  return p;
}

ProbePoint xy(double x, std::optional<double> y = {}) {
  ProbePoint p;
  p.x = x;
  p.y = y;
  return p;
}

TEST(Probe, PointsNameTheirValue) {
  Record field;
  field.kind = RecordKind::field;
  field.nx = 5;
  field.ny = 3;
  field.count = 15;
  // Cells are centred on the box's ends: five over -1..1 are 2/4 = 0.5 apart, three over 0..2 are
  // 1 apart. The word is i * ny + j, so (4, 2) is 4*3 + 2 = 14.
  field.bbox = {-1, 1, 0, 2};
  Record volume;
  volume.kind = RecordKind::volume;
  volume.nx = 2;
  volume.ny = 3;
  volume.nz = 4;
  // The last index runs fastest: (1, 2, 3) is (1*3 + 2)*4 + 3 = 23, the last of the 24 words.
  volume.count = 24;
  Record box;
  box.kind = RecordKind::curve;
  box.box = true;
  box.count = 11;
  // Eleven points over 0..10 lie 1 apart, so x = 6.4 goes to point 6, while 10.6 is more than half
  // a spacing past the end.
  box.bbox = {0, 10, 0, 0};
  Record points;
  points.kind = RecordKind::curve;
  points.count = 3;
  // Values are x, y pairs and a probe names the y, word 2*i + 1. For x = 2.4 the nearest x is 2 at
  // point 2, hence word 5; the x values need not be sorted.
  points.values = {0, 10, 5, 11, 2, 12}; // x 0, 5, 2
  Record wrapped;                        // 65536 x 65537 wraps to a count of 65536
  wrapped.kind = RecordKind::field;
  wrapped.nx = 65536;
  wrapped.ny = 65537;
  // The index must be checked against the count as well as the sides: (0, 65535) is the last word
  // held, while (1, 0) would be word 65537 though both indices are within nx and ny.
  wrapped.count = 65536;
  wrapped.bbox = {0, 1, 0, 1};
  struct Case {
    const Record *r;
    ProbePoint p;
    // Empty means the point must be refused, and the refusal must carry a reason in why.
    std::optional<std::uint64_t> word;
  };
  const Case cases[] = {
      {&field, at(4, 2), 14},
      {&field, at(5, 0), std::nullopt},
      {&field, xy(-1, 0), 0},
      {&field, xy(0.26, 1.4), 3 * 3 + 1}, // i = round(2.52), j = round(1.4)
      {&field, xy(1.24, 2), 4 * 3 + 2},   // within half a spacing (0.25) outside
      {&field, xy(1.26, 2), std::nullopt},
      {&field, at(1), std::nullopt},
      {&volume, at(1, 2, 3), 23},
      {&volume, at(1, 3, 0), std::nullopt},
      {&volume, xy(0), std::nullopt},
      {&box, at(10), 10},
      {&box, xy(6.4), 6},
      {&box, xy(10.6), std::nullopt},
      {&points, at(1), 3},
      {&points, xy(2.4), 5},
      {&points, at(3), std::nullopt},
      {&wrapped, at(0, 65535), 65535},
      {&wrapped, at(1, 0), std::nullopt},
  };
  for (const Case &c : cases) {
    const ProbeCell cell = probe_cell(*c.r, c.p, &c.r->values);
    if (c.word) {
      EXPECT_EQ(cell.word, c.word) << kind_name(c.r->kind) << " " << cell.why;
    } else {
      EXPECT_FALSE(cell.word) << kind_name(c.r->kind) << " word " << *cell.word;
      EXPECT_FALSE(cell.why.empty());
    }
  }
  // A point-form curve probed by x needs its values.
  EXPECT_TRUE(probe_cell(points, xy(1), nullptr).needs_values);
}

TEST(Probe, SummariesLeaveNonFiniteValuesOut) {
  Record r;
  r.kind = RecordKind::field;
  // The finite values are 3, -1 and 4, so the mean is 6 / 3 = 2; dividing by all five would give
  // 1.2.
  r.values = {3, std::numeric_limits<float>::quiet_NaN(), -1,
              std::numeric_limits<float>::infinity(), 4};
  const ValueSummary s = summarize_record(r);
  EXPECT_EQ(s.min, -1.0f);
  EXPECT_EQ(s.max, 4.0f);
  EXPECT_DOUBLE_EQ(s.mean, 2.0);
  EXPECT_EQ(s.finite, 3u);
  EXPECT_EQ(s.nonfinite, 2u);
  Record points;
  points.kind = RecordKind::curve;
  points.values = {100, 1, -100, 2}; // y only
  EXPECT_EQ(summarize_record(points).max, 2.0f);
  Record none;
  // With no finite value there is nothing to average, and the mean is NaN rather than 0.
  none.values = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(std::isnan(summarize_record(none).mean));
}

} // namespace
