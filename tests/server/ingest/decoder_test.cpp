// The protocol decoder: every message kind as the sender library encodes it,
// fed whole, byte by byte and in random pieces; malformed messages refused
// with their reason, as early as their bytes show it; lying sizes cost only
// what arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ingest/decoder.h"
#include "encode_bytes.h"

// ---- counting allocator: every allocation of this test binary passes here.
namespace {
// A running total that no delete lowers, so the difference between two readings is the sum of the
// sizes requested in between, not the peak in use. It is atomic because allocations may come from
// more than one thread.
std::atomic<std::size_t> g_allocated{0};
}

void *operator new(std::size_t n) {
  // The requested size is counted before malloc runs, so a request that then fails is counted too.
  g_allocated += n;
  // malloc(0) may return null, but operator new must give a usable pointer for size 0, so one byte
  // is requested instead.
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting; adding n here as well would count
// array allocations twice.
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  g_allocated += n;
  // This form reports failure by returning null. It must not throw, since an exception leaving a
  // noexcept function ends the program.
  return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept {
  return operator new(n, t);
}
// Out of line, so that the compiler does not pair a new with free() itself.
[[gnu::noinline]] void release(void *p) noexcept { std::free(p); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
// The size is ignored because free() finds the block by its pointer. The replaced forms of delete
// must all end in free(), since the replaced forms of new take their memory from malloc.
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace zorv {
namespace {

using Bytes = std::string;

// Builds a message in memory from the calls that f makes on the encoder. A failed encoding is
// recorded as a test failure but does not stop the caller, which still gets whatever bytes were
// written.
Bytes encode(const std::function<void(Encoder &)> &f) {
  Bytes out;
  EXPECT_TRUE(encode_into(f, &out));
  return out;
}

const unsigned char *u8(const Bytes &b) {
  return reinterpret_cast<const unsigned char *>(b.data());
}

// The four bytes of v, highest first: 201 gives 00 00 00 C9.
Bytes be32(std::uint32_t v) {
  // The braces pick the character-list constructor of std::string, so zero bytes are kept as
  // ordinary characters instead of ending the string.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Overwrites four bytes of a copy, so the base message stays intact and calls can be nested to
// patch several fields. The length does not change as long as the four bytes lie inside the
// message, which keeps the offsets of later fields valid.
Bytes with_word(Bytes b, std::size_t at, std::uint32_t v) {
  return b.replace(at, 4, be32(v));
}

Bytes with_byte(Bytes b, std::size_t at, unsigned char v) {
  // The index is not checked, so at must be smaller than b.size().
  b[at] = static_cast<char>(v);
  return b;
}

// Turns floats into their bit patterns for comparison. With == a NaN would differ from itself, and
// -0.0 (80000000) would equal 0.0 (00000000).
std::vector<std::uint32_t> bits(const std::vector<float> &v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Values that differ per position and per record.
std::vector<double> ramp(std::size_t n, double start) {
  std::vector<double> v(n);
  // The values rise strictly, so a swapped, lost or repeated value shows up. From start 0, index 1
  // gives 0.15, index 6 gives 1.5 - 0.6 = 0.9 and index 7 gives 1.75.
  for (std::size_t i = 0; i < n; ++i)
    v[i] = start + 0.25 * static_cast<double>(i) - 0.1 * static_cast<double>(i % 7);
  return v;
}

// Rounds doubles to float through the vector's range constructor, giving the expected values for
// messages that were encoded from doubles.
std::vector<float> narrow(const double *v, std::size_t n) {
  return std::vector<float>(v, v + n);
}

Record curve(float time, std::int32_t n, bool box, float lo, float hi,
             std::vector<float> values) {
  // In box form there is one value per sample. In point form the caller passes x and y
  // interleaved, so n points need 2 * n values.
  Record r;
  r.kind = RecordKind::curve;
  r.time = time;
  r.count = n;
  r.box = box;
  // In point form lo and hi are ignored and bbox keeps its default, which expect_same still
  // compares.
  if (box) r.bbox = {lo, hi, 0.0f, 0.0f};
  r.values = std::move(values);
  return r;
}

// Builds an expected field and leaves box at its default, since that member is set here for curves
// only. The sizes are stored as given, also when they are zero or negative.
Record field(float time, std::int32_t nx, std::int32_t ny, std::array<float, 4> bb,
             std::vector<float> values) {
  Record r;
  r.kind = RecordKind::field;
  r.time = time;
  r.nx = nx;
  r.ny = ny;
  // The product is taken in unsigned arithmetic because signed overflow is undefined. It wraps
  // modulo 2^32, so -2 x -3 gives 6 and -2 x 3 gives -6 after the cast back.
  r.count = static_cast<std::int32_t>(static_cast<std::uint32_t>(nx) *
                                      static_cast<std::uint32_t>(ny));
  r.bbox = bb;
  r.values = std::move(values);
  return r;
}

Record volume(float time, std::int32_t nx, std::int32_t ny, std::int32_t nz,
              std::vector<float> values) {
  Record r;
  r.kind = RecordKind::volume;
  r.time = time;
  r.nx = nx;
  r.ny = ny;
  r.nz = nz;
  // Wraps in the same way over three factors: -1 x -2 x 3 gives 6, and 4 x 4 x 0 gives 0.
  r.count = static_cast<std::int32_t>(static_cast<std::uint32_t>(nx) *
                                      static_cast<std::uint32_t>(ny) *
                                      static_cast<std::uint32_t>(nz));
  r.values = std::move(values);
  return r;
}

// Turns a plain field or volume into a piece by adding its place. The braces at the call sites
// list gnx, gny, gnz, i0, j0, k0; a 2D piece uses gnz 1 and k0 0.
Record piece(Record r, PiecePlace at) {
  r.piece = at;
  return r;
}

// Compares two messages field by field, with floats compared by their bits. A failing ASSERT
// leaves only this helper, so the calling test goes on to its next step.
void expect_same(const Message &got, const Message &want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.object_count, want.object_count);
  // This has to stop the helper, because the loop below indexes got.records by the size of
  // want.records.
  ASSERT_EQ(got.records.size(), want.records.size());
  for (std::size_t i = 0; i < want.records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Record &g = got.records[i], &w = want.records[i];
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g.time), std::bit_cast<std::uint32_t>(w.time));
    EXPECT_EQ(g.count, w.count);
    EXPECT_EQ(g.nx, w.nx);
    EXPECT_EQ(g.ny, w.ny);
    EXPECT_EQ(g.nz, w.nz);
    EXPECT_EQ(g.box, w.box);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(g.bbox[k]),
                std::bit_cast<std::uint32_t>(w.bbox[k]));
    EXPECT_EQ(bits(g.values), bits(w.values));
    // Stops here if just one side has a place, since the lines below dereference both optionals.
    ASSERT_EQ(g.piece.has_value(), w.piece.has_value());
    if (w.piece) {
      EXPECT_EQ(g.piece->gnx, w.piece->gnx);
      EXPECT_EQ(g.piece->gny, w.piece->gny);
      EXPECT_EQ(g.piece->gnz, w.piece->gnz);
      EXPECT_EQ(g.piece->i0, w.piece->i0);
      EXPECT_EQ(g.piece->j0, w.piece->j0);
      EXPECT_EQ(g.piece->k0, w.piece->k0);
    }
  }
}

// One valid message: its encoded bytes and the message that decoding them must give.
struct Case {
  std::string label;
  Bytes bytes;
  Message want;
};

// The count is passed separately from the records because the two can differ: an object count of
// -2 comes with no records.
Message msg(std::string name, std::int32_t count, std::vector<Record> records) {
  Message m;
  m.name = std::move(name);
  m.object_count = count;
  m.records = std::move(records);
  return m;
}

// Builds the valid messages that the splitting test and the truncation test share. Expected
// records are written out by hand or narrowed from the encoder's input, never taken from a decoder
// run.
std::vector<Case> valid_cases() {
  std::vector<Case> cases;
  const double bb[] = {0.0, 2.0};
  const double box[] = {-1.0, 1.0, -1.0, 1.0};

  { // the sample of the wire format: box form, "ab", 1.5, (0, 2), 0.25 -1
    const double v[] = {0.25, -1.0};
    cases.push_back({"curve box",
                     encode([&](Encoder &e) { encode_bbser(e, "ab", 1.5, bb, 2, v); }),
                     msg("ab", 1, {curve(1.5f, 2, true, 0, 2, {0.25f, -1.0f})})});
  }
  {
    const double x[] = {0.25, -1.0}, y[] = {3.0, 0.5};
    cases.push_back(
        {"curve points", encode([&](Encoder &e) { encode_ser(e, "ab", 1.5, x, y, 2); }),
         msg("ab", 1, {curve(1.5f, 2, false, 0, 0, {0.25f, 3.0f, -1.0f, 0.5f})})});
  }
  // Counts of zero and below carry no values, yet the record must still arrive with its header
  // intact and with the count exactly as sent.
  for (std::int32_t n : {0, -1}) {
    cases.push_back({"curve box count " + std::to_string(n),
                     encode([&](Encoder &e) { encode_bbser(e, "c", 7.0, bb, n, nullptr); }),
                     msg("c", 1, {curve(7.0f, n, true, 0, 2, {})})});
    cases.push_back({"curve points count " + std::to_string(n), encode([&](Encoder &e) {
                       encode_ser(e, "c", 7.0, nullptr, nullptr, n);
                     }),
                     msg("c", 1, {curve(7.0f, n, false, 0, 0, {})})});
  }
  { // mivol_cut's frame: 33 values over (-1, 1)
    const auto v = ramp(33, -0.5);
    cases.push_back(
        {"cut frame",
         encode([&](Encoder &e) { encode_bbser(e, "phi1d", 20.0, box, 33, v.data()); }),
         msg("phi1d", 1, {curve(20.0f, 33, true, -1, 1, narrow(v.data(), 33))})});
  }
  {
    const double times[] = {1.0, 2.0, 3.0};
    const double x[] = {1, 2, 3}, y[] = {4, 5, 6};
    // The points of all curves lie one after another in x and y. The first curve takes points 0
    // and 1, the second none, and the third point 2, which gives {3, 6}.
    const std::int32_t counts[] = {2, 0, 1};
    cases.push_back(
        {"curves points, counts 2 0 1",
         encode([&](Encoder &e) { encode_mser(e, "m", 3, times, x, y, counts); }),
         msg("m", 3,
             {curve(1, 2, false, 0, 0, {1, 4, 2, 5}), curve(2, 0, false, 0, 0, {}),
              curve(3, 1, false, 0, 0, {3, 6})})});
  }
  {
    const double times[] = {1.0, 2.0, 3.0};
    const double bbs[] = {0, 1, 2, 3, 4, 5};
    // A count of -4 must consume no values and must not move the position backwards: the third
    // curve gets v[2] = 2.5.
    const std::int32_t counts[] = {2, -4, 1};
    const double v[] = {0.5, 1.5, 2.5};
    cases.push_back({"curves box, counts 2 -4 1", encode([&](Encoder &e) {
                       encode_bbmser(e, "m", 3, times, bbs, counts, v);
                     }),
                     msg("m", 3,
                         {curve(1, 2, true, 0, 1, {0.5f, 1.5f}),
                          curve(2, -4, true, 2, 3, {}), curve(3, 1, true, 4, 5, {2.5f})})});
  }
  // An object count of zero or below ends the message right after the count. The decoded message
  // keeps the number as sent and has no records.
  for (std::int32_t m : {0, -2}) {
    cases.push_back({"curves, object count " + std::to_string(m), encode([&](Encoder &e) {
                       encode_mser(e, "none", m, nullptr, nullptr, nullptr, nullptr);
                     }),
                     msg("none", m, {})});
  }
  { // mivol_field's frame: 33 x 33
    const auto v = ramp(33 * 33, 1.0);
    cases.push_back(
        {"field frame", encode([&](Encoder &e) {
           encode_bbser2d(e, "phi2d", 20.0, box, 33, 33, v.data());
         }),
         msg("phi2d", 1, {field(20, 33, 33, {-1, 1, -1, 1}, narrow(v.data(), v.size()))})});
  }
  {
    const double fb[] = {0.0, 2.0, -1.0, 1.0};
    const auto v = ramp(6, 0.0);
    cases.push_back({"field 0 x 5", encode([&](Encoder &e) {
                       encode_bbser2d(e, "f", 1.0, fb, 0, 5, nullptr);
                     }),
                     msg("f", 1, {field(1, 0, 5, {0, 2, -1, 1}, {})})});
    // The number of values follows the product and not the signs of the sizes: -2 x -3 is 6, so
    // six values travel.
    cases.push_back({"field -2 x -3 carries 6 values", encode([&](Encoder &e) {
                       encode_bbser2d(e, "f", 1.0, fb, -2, -3, v.data());
                     }),
                     msg("f", 1, {field(1, -2, -3, {0, 2, -1, 1}, narrow(v.data(), 6))})});
    // Here the product is -6, and a negative product carries no values.
    cases.push_back({"field -2 x 3 carries none", encode([&](Encoder &e) {
                       encode_bbser2d(e, "f", 1.0, fb, -2, 3, nullptr);
                     }),
                     msg("f", 1, {field(1, -2, 3, {0, 2, -1, 1}, {})})});
  }
  {
    const double times[] = {1, 2, 3};
    std::vector<double> fb(12);
    // Four bounds per record, numbered 0 to 11, so a box given to the wrong record is noticed.
    for (int i = 0; i < 12; ++i) fb[i] = i;
    const std::int32_t nx[] = {2, 0, 1}, ny[] = {3, 5, 1};
    // Seven values: six for the 2x3 field, none for 0x5 and one for 1x1. The last field therefore
    // starts at offset 6.
    const auto v = ramp(7, 3.0);
    cases.push_back({"fields 2x3, 0x5, 1x1", encode([&](Encoder &e) {
                       encode_bbmser2d(e, "", 3, times, fb.data(), nx, ny, v.data());
                     }),
                     msg("", 3,
                         {field(1, 2, 3, {0, 1, 2, 3}, narrow(v.data(), 6)),
                          field(2, 0, 5, {4, 5, 6, 7}, {}),
                          field(3, 1, 1, {8, 9, 10, 11}, narrow(v.data() + 6, 1))})});
  }
  {
    const double v[] = {0.25, -1.0, 2, 3, 4, 5};
    cases.push_back({"volume 1x2x1",
                     encode([&](Encoder &e) { encode_ser3d(e, "ab", 1.5, 1, 2, 1, v); }),
                     msg("ab", 1, {volume(1.5f, 1, 2, 1, {0.25f, -1.0f})})});
    cases.push_back({"volume nz 0",
                     encode([&](Encoder &e) { encode_ser3d(e, "v", 1.5, 4, 4, 0, v); }),
                     msg("v", 1, {volume(1.5f, 4, 4, 0, {})})});
    // Two negative sizes cancel out, so the product is 6 and all six values of v are sent.
    cases.push_back({"volume -1x-2x3 carries 6 values",
                     encode([&](Encoder &e) { encode_ser3d(e, "v", 1.5, -1, -2, 3, v); }),
                     msg("v", 1, {volume(1.5f, -1, -2, 3, narrow(v, 6))})});
    // With one negative size the product is -6. The values passed in must not appear in the
    // decoded record.
    cases.push_back({"volume -1x2x3 carries none",
                     encode([&](Encoder &e) { encode_ser3d(e, "v", 1.5, -1, 2, 3, v); }),
                     msg("v", 1, {volume(1.5f, -1, 2, 3, {})})});
  }
  {
    const double times[] = {1, 2, 3};
    // The products are 2, 0 and 1, so the volumes take {7, 8}, nothing and {9} from v.
    const std::int32_t nx[] = {1, 0, 1}, ny[] = {1, 4, 1}, nz[] = {2, 4, 1};
    const double v[] = {7, 8, 9};
    cases.push_back({"volumes 1x1x2, 0x4x4, 1x1x1", encode([&](Encoder &e) {
                       encode_mser3d(e, "vv", 3, times, nx, ny, nz, v);
                     }),
                     msg("vv", 3,
                         {volume(1, 1, 1, 2, {7, 8}), volume(2, 0, 4, 4, {}),
                          volume(3, 1, 1, 1, {9})})});
  }
  { // records of all three types in one message, and a name of raw bytes
    const double v[] = {1, 2};
    const double fb[] = {0, 1, 0, 1};
    const Bytes c = encode([&](Encoder &e) { encode_bbser(e, "x", 1, bb, 2, v); });
    const Bytes f = encode([&](Encoder &e) { encode_bbser2d(e, "x", 2, fb, 1, 2, v); });
    const Bytes vol = encode([&](Encoder &e) { encode_ser3d(e, "x", 3, 2, 1, 1, v); });
    // Length of everything before the first record: command, name length, the one-byte name "x"
    // and the object count. Cutting this off a message that holds one record leaves just that
    // record.
    const std::size_t skeleton = 4 + 4 + 1 + 4;
    // The message head is written directly because it has to announce three records of different
    // types.
    Bytes b = encode([&](Encoder &e) {
      e.word(201);
      e.name("\x01\xff \"q\"");
      e.int32(3);
    });
    // The order is volume, curve, field, and the expected records below must follow it. Each
    // record keeps the time it was encoded with: 3, 1, 2.
    b += vol.substr(skeleton) + c.substr(skeleton) + f.substr(skeleton);
    cases.push_back({"mixed record types", b,
                     msg("\x01\xff \"q\"", 3,
                         {volume(3, 2, 1, 1, {1, 2}), curve(1, 2, true, 0, 2, {1, 2}),
                          field(2, 1, 2, {0, 1, 0, 1}, {1, 2})})});
  }
  { // pieces: one, several of one frame and of two frames, volumes
    const double fb[] = {0, 2, -1, 1, 0, 2, -1, 1, 5, 6, 7, 8};
    const auto v = ramp(12, 0.5);
    cases.push_back({"piece 2x3 at (1, 2) of 4x5", encode([&](Encoder &e) {
                       encode_tile2d(e, "p", 3, fb, 4, 5, 1, 2, 2, 3, v.data());
                     }),
                     msg("p", 1,
                         {piece(field(3, 2, 3, {0, 2, -1, 1}, narrow(v.data(), 6)),
                                {4, 5, 1, 1, 2, 0})})});
    // The first two pieces share time 3 and thus have the same shape and box; the third belongs to
    // another frame at time 4. Their 6, 4 and 1 values start at offsets 0, 6 and 10 of v.
    const double times[] = {3, 3, 4};
    const std::int32_t gnx[] = {4, 4, 9}, gny[] = {5, 5, 9}, i0[] = {0, 2, 8},
                       j0[] = {0, 0, 8}, nx[] = {2, 2, 1}, ny[] = {3, 2, 1};
    cases.push_back(
        {"pieces of two frames", encode([&](Encoder &e) {
           encode_mtile2d(e, "p", 3, times, fb, gnx, gny, i0, j0, nx, ny, v.data());
         }),
         msg("p", 3,
             {piece(field(3, 2, 3, {0, 2, -1, 1}, narrow(v.data(), 6)), {4, 5, 1, 0, 0, 0}),
              piece(field(3, 2, 2, {0, 2, -1, 1}, narrow(v.data() + 6, 4)),
                    {4, 5, 1, 2, 0, 0}),
              piece(field(4, 1, 1, {5, 6, 7, 8}, narrow(v.data() + 10, 1)),
                    {9, 9, 1, 8, 8, 0})})});
    cases.push_back(
        {"volume piece 1x2x3 at (1, 0, 2) of 2x2x5", encode([&](Encoder &e) {
           encode_tile3d(e, "q", 1, 2, 2, 5, 1, 0, 2, 1, 2, 3, v.data());
         }),
         msg("q", 1,
             {piece(volume(1, 1, 2, 3, narrow(v.data(), 6)), {2, 2, 5, 1, 0, 2})})});
  }
  { // a field big enough to span several reads of the listener
    // 90300 values make 361200 value bytes. The sides differ by one, so exchanging nx and ny would
    // show.
    const auto v = ramp(300 * 301, -7.0);
    const double fb[] = {0, 1, 0, 1};
    cases.push_back(
        {"field 300x301",
         encode([&](Encoder &e) { encode_bbser2d(e, "big", 5, fb, 300, 301, v.data()); }),
         msg("big", 1, {field(5, 300, 301, {0, 1, 0, 1}, narrow(v.data(), v.size()))})});
  }
  return cases;
}

// Feeds the bytes in the pieces given by `sizes` (cycled); every piece must be
// taken.
Message feed_in_pieces(const Bytes &b, const std::vector<std::size_t> &sizes,
                       bool keep_raw = false, Bytes *raw = nullptr) {
  Decoder d({}, keep_raw);
  std::size_t at = 0, k = 0;
  while (at < b.size()) {
    // The last piece is shortened to end exactly at the message's end. The list of sizes must not
    // be empty, because of the modulo, and needs a nonzero entry or the loop would never advance.
    const std::size_t n = std::min(sizes[k++ % sizes.size()], b.size() - at);
    EXPECT_TRUE(d.feed(u8(b) + at, n)) << "at byte " << at;
    at += n;
  }
  EXPECT_EQ(d.bytes_received(), b.size());
  Message m;
  EXPECT_EQ(d.finish(&m), DecodeError::none);
  // The raw copy is taken after finish, and is useful only when the decoder was created with
  // keep_raw.
  if (raw) *raw = d.take_raw();
  return m;
}

TEST(Decoder, DecodesEveryMessageKindHoweverItIsSplit) {
  // The seed is fixed, so a failing split can be reproduced by running the test again.
  std::mt19937 rng(1234);
  for (const Case &c : valid_cases()) {
    SCOPED_TRACE(c.label);
    {
      SCOPED_TRACE("whole");
      Message m;
      ASSERT_EQ(decode_message(u8(c.bytes), c.bytes.size(), {}, &m), DecodeError::none);
      expect_same(m, c.want);
    }
    {
      SCOPED_TRACE("byte by byte");
      Bytes raw;
      // Pieces of one byte put a boundary inside every field wider than a byte, so the decoder has
      // to carry partial words from one call to the next.
      expect_same(feed_in_pieces(c.bytes, {1}, true, &raw), c.want);
      EXPECT_EQ(raw, c.bytes);
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("random pieces " + std::to_string(round));
      // Sizes run from 1 to a third of the message plus one, so a 49-byte message is cut into
      // pieces of 1 to 17 bytes.
      std::vector<std::size_t> sizes;
      for (int i = 0; i < 16; ++i)
        sizes.push_back(
            std::uniform_int_distribution<std::size_t>(1, 1 + c.bytes.size() / 3)(rng));
      expect_same(feed_in_pieces(c.bytes, sizes), c.want);
    }
  }
}

// Literal bytes of the wire format, independent of the sender's encoder.
TEST(Decoder, DecodesLiteralWireBytes) {
  const unsigned char volume_msg[] = {
      0x00, 0x00, 0x00, 0xC9, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x01, 0x2D, 0x3F, 0xC0, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x02, 0x3E, 0x80, 0x00, 0x00, 0xBF, 0x80, 0x00, 0x00};
  Message m;
  ASSERT_EQ(decode_message(volume_msg, sizeof volume_msg, {}, &m), DecodeError::none);
  expect_same(m, msg("ab", 1, {volume(1.5f, 1, 2, 1, {0.25f, -1.0f})}));
}

TEST(Decoder, KeepsTheExactBitsOfNaNs) {
  const double bb[] = {0, 1};
  const double v[] = {1, 2, 3};
  // The encoder gets ordinary numbers and the special patterns are patched in afterwards, since
  // converting a signalling NaN from double to float can make it quiet.
  Bytes b = encode([&](Encoder &e) { encode_bbser(e, "n", 0, bb, 3, v); });
  // Values start after the skeleton (13), type, time, count, flag and bounds.
  const std::size_t first = 13 + 4 + 4 + 4 + 1 + 8;
  b = with_word(b, first, 0x7F800001u);     // signalling NaN
  b = with_word(b, first + 4, 0xFFC12345u); // negative quiet NaN with payload
  b = with_word(b, first + 8, 0x80000000u); // negative zero
  Message m;
  ASSERT_EQ(decode_message(u8(b), b.size(), {}, &m), DecodeError::none);
  EXPECT_EQ(bits(m.records.at(0).values),
            (std::vector<std::uint32_t>{0x7F800001u, 0xFFC12345u, 0x80000000u}));
}

TEST(Decoder, ErrorNamesAreStable) {
  // The strings are spelled out here, so changing the text for one of these errors makes the test
  // fail.
  const std::pair<DecodeError, const char *> names[] = {
      {DecodeError::none, "none"},
      {DecodeError::bad_command, "bad_command"},
      {DecodeError::name_too_long, "name_too_long"},
      {DecodeError::unknown_record, "unknown_record"},
      {DecodeError::bad_flag, "bad_flag"},
      {DecodeError::bad_trailer, "bad_trailer"},
      {DecodeError::truncated, "truncated"},
      {DecodeError::trailing_bytes, "trailing_bytes"},
      {DecodeError::too_large, "too_large"},
      {DecodeError::too_many_records, "too_many_records"},
      {DecodeError::inconsistent_count, "inconsistent_count"},
      {DecodeError::piece_outside, "piece_outside"},
      {DecodeError::bad_shape, "bad_shape"},
      {DecodeError::inconsistent_pieces, "inconsistent_pieces"},
  };
  for (const auto &[e, name] : names) EXPECT_STREQ(decode_error_name(e), name);
}

TEST(Decoder, EveryCutMessageIsTruncated) {
  for (const Case &c : valid_cases()) {
    // The loop below feeds every prefix from its start, so its cost grows with the square of the
    // length. This leaves out the 300x301 field.
    if (c.bytes.size() > 5000) continue;
    SCOPED_TRACE(c.label);
    // Starts with the empty prefix and stops one byte short of the full message, so a cut inside
    // the final trailer is covered as well.
    for (std::size_t len = 0; len < c.bytes.size(); ++len) {
      Decoder d;
      // A prefix of a valid message has nothing wrong in it yet, so feed must accept it. Only
      // finish can tell that more bytes were due.
      ASSERT_TRUE(d.feed(u8(c.bytes), len)) << "cut at " << len;
      Message m;
      m.name = "untouched";
      // finish must leave the output message alone when it fails; the name set above shows whether
      // it did.
      ASSERT_EQ(d.finish(&m), DecodeError::truncated) << "cut at " << len;
      EXPECT_EQ(m.name, "untouched");
    }
  }
}

// One message that must be refused, with the reason. known_at counts the byte that triggers the
// refusal, and a case that leaves out limits runs with the defaults.
struct Bad {
  std::string label;
  Bytes bytes;
  DecodeError want;
  std::size_t known_at; // bytes after which feeding one at a time refuses
  DecoderLimits limits = {};
};

// Byte offsets in the bases below: command 0, name length 4, name 8, object
// count 10, record type 14, record fields from 18.
std::vector<Bad> bad_cases() {
  const double bb[] = {0, 2};
  const double fb[] = {0, 2, -1, 1};
  const double v[] = {0.25, -1.0};
  // 49 bytes: count 22, flag 26, bounds 27, values 35, trailer 43..48.
  const Bytes curve = encode([&](Encoder &e) { encode_bbser(e, "ab", 1.5, bb, 2, v); });
  // 64 bytes: nx 22, ny 26, count 30, flag 34, box 35, values 51, trailer 59..63.
  const Bytes fld = encode([&](Encoder &e) { encode_bbser2d(e, "ab", 1.5, fb, 2, 1, v); });
  // 46 bytes: nx 22, ny 26, nz 30, count 34, values 38.
  const Bytes vol = encode([&](Encoder &e) { encode_ser3d(e, "ab", 1.5, 1, 2, 1, v); });
  // 14 bytes: the head with object count 0 and no record. The message is complete there, so byte
  // 15 is already one too many.
  const Bytes empty = encode(
      [&](Encoder &e) { encode_mser(e, "ab", 0, nullptr, nullptr, nullptr, nullptr); });

  DecoderLimits short_names;
  // The name "ab" has two bytes, so it exceeds this limit by one and must be refused once its
  // length is read, before the name itself.
  short_names.max_name_bytes = 1;
  DecoderLimits four_records;
  four_records.max_records = 4;
  DecoderLimits small;
  // One byte less than the 49-byte curve. Count and flag together fix the curve's size, so it is
  // refused at byte 27, before bounds or values arrive.
  small.max_message_bytes = 48;

  // A field header declaring 65536 x 32767 values (8 GiB).
  Bytes huge_field =
      with_word(with_word(with_word(fld, 22, 65536), 26, 32767), 30, 65536u * 32767u);
  // A point-form curve declaring 2^31 - 1 points (16 GiB).
  Bytes huge_curve = with_byte(with_word(curve, 22, 0x7FFFFFFF), 26, 0);

  // The known_at values show when each part is judged. A curve is checked once its flag is in, at
  // byte 27. A field's head is checked as a whole, so the bad flag at offset 34 is reported at
  // byte 51. Trailers are checked when complete, at bytes 49 and 64. Declared sizes are refused
  // from the head alone, without waiting for values.
  return {
      {"command word 200", with_word(curve, 0, 200), DecodeError::bad_command, 4},
      {"command word little-endian", with_word(curve, 0, 0xC9000000u),
       DecodeError::bad_command, 4},
      {"name longer than the limit", curve, DecodeError::name_too_long, 8, short_names},
      {"name length FFFFFFFF", with_word(curve, 4, 0xFFFFFFFFu), DecodeError::name_too_long,
       8},
      {"object count over the limit", with_word(curve, 10, 5),
       DecodeError::too_many_records, 14, four_records},
      {"object count 4097", with_word(curve, 10, 4097), DecodeError::too_many_records, 14},
      {"record type 102", with_word(curve, 14, 102), DecodeError::unknown_record, 18},
      {"record type 0", with_word(curve, 14, 0), DecodeError::unknown_record, 18},
      {"curve flag 2", with_byte(curve, 26, 2), DecodeError::bad_flag, 27},
      {"field flag 0", with_byte(fld, 34, 0), DecodeError::bad_flag, 51},
      {"field count not nx*ny", with_word(fld, 30, 3), DecodeError::inconsistent_count, 51},
      {"volume count not nx*ny*nz", with_word(vol, 34, 3), DecodeError::inconsistent_count,
       38},
      {"curve trailer byte", with_byte(curve, 44, 1), DecodeError::bad_trailer, 49},
      {"curve trailer word", with_byte(curve, 48, 0x80), DecodeError::bad_trailer, 49},
      {"field trailer byte", with_byte(fld, 59, 1), DecodeError::bad_trailer, 64},
      {"field trailer word", with_byte(fld, 60, 1), DecodeError::bad_trailer, 64},
      {"byte after a curve", curve + '\0', DecodeError::trailing_bytes, 50},
      {"value after a volume", vol + be32(0), DecodeError::trailing_bytes, 47},
      {"byte after object count 0", empty + 'x', DecodeError::trailing_bytes, 15},
      {"second record not announced", with_word(curve, 10, 1) + curve.substr(14),
       DecodeError::trailing_bytes, 50},
      {"over max_message_bytes", curve, DecodeError::too_large, 27, small},
      {"field declaring 8 GiB", huge_field, DecodeError::too_large, 51},
      {"curve declaring 16 GiB", huge_curve, DecodeError::too_large, 27},
  };
}

// Hostile pieces. Offsets in the 2D piece below (a 2 x 1 piece at (1, 2) of
// a 4 x 3 field, 74 bytes): gnx 22, gny 26, i0 30, j0 34, nx 38, ny 42,
// count 46, box 50, values 66; its head is complete at byte 66. In the 3D
// piece (1 x 2 x 1 at (1, 0, 2) of 2 x 2 x 3, 70 bytes): gnx 22, gny 26,
// gnz 30, i0 34, j0 38, k0 42, nx 46, ny 50, nz 54, count 58, values 62.
std::vector<Bad> hostile_pieces() {
  const double fb[] = {0, 2, -1, 1};
  const double v[] = {0.25, -1.0, 0.5, 2.0};
  const Bytes p2 =
      encode([&](Encoder &e) { encode_tile2d(e, "ab", 1.5, fb, 4, 3, 1, 2, 2, 1, v); });
  const Bytes p3 = encode(
      [&](Encoder &e) { encode_tile3d(e, "ab", 1.5, 2, 2, 3, 1, 0, 2, 1, 2, 1, v); });
  const Bytes fld = encode([&](Encoder &e) { encode_bbser2d(e, "ab", 1.5, fb, 2, 1, v); });
  // The name "ab" makes the head 14 bytes long in all the bases here, so one offset fits them all.
  const std::size_t skeleton = 14;
  // Two records in one message: the first's bytes, then the second's record.
  auto two = [&](const Bytes &a, const Bytes &b) {
    // Sets the object count of the first message to 2, so that the second record is announced and
    // is judged by its content instead of being refused as trailing bytes.
    return with_word(a, 10, 2) + b.substr(skeleton);
  };
  // A 1x1 piece at the origin, with time, box and gnx left open. Its record takes 56 bytes: 4 for
  // the type, 48 for the head and 4 for the single value.
  auto p2_at = [&](double t, const double *box, std::int32_t gnx) {
    return encode(
        [&](Encoder &e) { encode_tile2d(e, "ab", t, box, gnx, 3, 0, 0, 1, 1, v); });
  };
  // Differs from fb in the last bound alone, so a comparison that skips one bound would miss it.
  const double other_box[] = {0, 2, -1, 2};
  DecoderLimits small_shapes;
  // The 2D piece belongs to a shape of 4 x 3 = 12 points, one above this limit.
  small_shapes.max_piece_shape_values = 11;

  // Cases that change nx also patch the count where needed, so that the count check cannot hide
  // the one under test. With sizes -2 and -1 the product 2 still matches the count. Offset and
  // size of 7FFFFFFF add up to -2 in 32 bits, which would pass as lying inside gnx. For two
  // records, known_at is the length of the first message plus the second record's type and head,
  // as in 14 + 56 + 52.
  return {
      {"negative i0", with_word(p2, 30, 0xFFFFFFFFu), DecodeError::piece_outside, 66},
      {"negative j0", with_word(p2, 34, 0x80000000u), DecodeError::piece_outside, 66},
      {"reaches past gnx", with_word(p2, 30, 3), DecodeError::piece_outside, 66},
      {"reaches past gny", with_word(p2, 34, 3), DecodeError::piece_outside, 66},
      {"offset plus size wraps in 32 bits",
       with_word(with_word(with_word(p2, 30, 0x7FFFFFFFu), 38, 0x7FFFFFFFu), 46,
                 0x7FFFFFFFu * 1u),
       DecodeError::piece_outside, 66},
      {"empty piece", with_word(with_word(p2, 38, 0), 46, 0), DecodeError::piece_outside,
       66},
      {"two negative sizes", with_word(with_word(p2, 38, 0xFFFFFFFEu), 42, 0xFFFFFFFFu),
       DecodeError::piece_outside, 66},
      {"3D piece past gnz", with_word(p3, 42, 3), DecodeError::piece_outside, 62},
      {"3D negative k0", with_word(p3, 42, 0xFFFFFFFFu), DecodeError::piece_outside, 62},
      {"gnx zero", with_word(p2, 22, 0), DecodeError::bad_shape, 66},
      {"gny negative", with_word(p2, 26, 0xFFFFFFFDu), DecodeError::bad_shape, 66},
      {"shape of 2^31 x 2^31 points",
       with_word(with_word(p2, 22, 0x7FFFFFFFu), 26, 0x7FFFFFFFu), DecodeError::bad_shape,
       66},
      {"3D shape past the limit", with_word(p3, 30, 1 << 30), DecodeError::bad_shape, 62},
      {"shape over max_piece_shape_values", p2, DecodeError::bad_shape, 66, small_shapes},
      {"count not nx*ny", with_word(p2, 46, 3), DecodeError::inconsistent_count, 66},
      {"3D count not nx*ny*nz", with_word(p3, 58, 3), DecodeError::inconsistent_count, 62},
      {"same time, other gnx", two(p2_at(1, fb, 4), p2_at(1, fb, 5)),
       DecodeError::inconsistent_pieces, 14 + 56 + 52},
      {"same time, other box", two(p2_at(1, fb, 4), p2_at(1, other_box, 4)),
       DecodeError::inconsistent_pieces, 14 + 56 + 52},
      {"field after a piece", two(p2, fld), DecodeError::inconsistent_pieces, 74 + 4 + 33},
      {"piece after a field", two(fld, p2), DecodeError::inconsistent_pieces, 64 + 52},
      {"3D piece after a 2D piece", two(p2, p3), DecodeError::inconsistent_pieces, 74 + 48},
  };
}

TEST(Decoder, RefusesHostilePiecesWithTheirReason) {
  for (const Bad &c : hostile_pieces()) {
    SCOPED_TRACE(c.label);
    Message m;
    EXPECT_EQ(decode_message(u8(c.bytes), c.bytes.size(), c.limits, &m), c.want);
    Decoder bytewise(c.limits);
    // Counts the accepted bytes; the loop stops at the first refusal, so the refused byte is
    // number fed + 1.
    std::size_t fed = 0;
    while (fed < c.bytes.size() && bytewise.feed(u8(c.bytes) + fed, 1)) ++fed;
    // Fails for a refusal that comes too early or too late. If nothing is refused, fed + 1 is one
    // more than the message length and matches no case either.
    EXPECT_EQ(fed + 1, c.known_at);
    EXPECT_EQ(bytewise.error(), c.want);
  }
}

// Shape and box have to agree only among pieces of the same time. Here a 4x3 shape at time 1 and a
// 9x9 shape at time 2 share one message.
TEST(Decoder, PiecesOfOtherTimesMayHaveOtherShapes) {
  const double fb[] = {0, 2, -1, 1, 0, 3, 0, 3};
  const double times[] = {1, 2}, v[] = {1, 2};
  const std::int32_t gnx[] = {4, 9}, gny[] = {3, 9}, at[] = {0, 0}, one[] = {1, 1};
  const Bytes b = encode([&](Encoder &e) {
    encode_mtile2d(e, "ab", 2, times, fb, gnx, gny, at, at, one, one, v);
  });
  Message m;
  EXPECT_EQ(decode_message(u8(b), b.size(), {}, &m), DecodeError::none);
}

TEST(Decoder, RefusesMalformedMessagesWithTheirReason) {
  for (const Bad &c : bad_cases()) {
    SCOPED_TRACE(c.label);
    Message m;
    // A marker that must survive the failed decode_message as well as the failed finish below.
    m.name = "untouched";
    EXPECT_EQ(decode_message(u8(c.bytes), c.bytes.size(), c.limits, &m), c.want);

    // Whole: refused during feed, and finish reports the same reason.
    Decoder whole(c.limits, true);
    EXPECT_FALSE(whole.feed(u8(c.bytes), c.bytes.size()));
    EXPECT_EQ(whole.error(), c.want);
    EXPECT_EQ(whole.finish(&m), c.want);
    EXPECT_EQ(m.name, "untouched");
    // Although keep_raw is on, a refused message must leave no raw bytes to take.
    EXPECT_TRUE(whole.take_raw().empty());

    // One byte at a time: refused as soon as the bad part is complete.
    Decoder bytewise(c.limits);
    std::size_t fed = 0;
    while (fed < c.bytes.size() && bytewise.feed(u8(c.bytes) + fed, 1)) ++fed;
    // The refusal must come exactly at the byte that completes the faulty part, neither sooner nor
    // later.
    EXPECT_EQ(fed + 1, c.known_at);
    EXPECT_EQ(bytewise.error(), c.want);
    // The byte offered here is the valid first byte in most cases, but an error is final: neither
    // further bytes nor finish may change it.
    EXPECT_FALSE(bytewise.feed(u8(c.bytes), 1)) << "stays refused";
    EXPECT_EQ(bytewise.finish(&m), c.want);
  }
}

TEST(Decoder, EmptyConnectionIsTruncated) {
  Decoder d;
  Message m;
  // With no bytes there is no complete message, so finish must report an error instead of
  // returning an empty message.
  EXPECT_EQ(d.finish(&m), DecodeError::truncated);
  EXPECT_EQ(d.bytes_received(), 0u);
}

// A header that declares far more than arrives costs what arrived: at most
// twice the value bytes received, plus the record itself.
TEST(Decoder, LyingSizeAllocatesOnlyWhatArrived) {
  const double fb[] = {0, 1, 0, 1};
  const double v[] = {1, 2};
  const Bytes fld = encode([&](Encoder &e) { encode_bbser2d(e, "lie", 1, fb, 2, 1, v); });
  // 15 + 4 + 33 = 52 bytes, with the skeleton at 15 because the name "lie" has three bytes.
  // Cutting there drops the real values and the trailer.
  const std::size_t header = 15 + 4 + 33; // skeleton, type, field head
  // Sizes that the decoder must accept: the limit lies above the declared size, so feed has no
  // reason to refuse and only memory use is tested.
  struct Lie {
    std::int32_t nx, ny;
    std::size_t limit;
  } lies[] = {
      {0x7FFFFFFF, 1, std::size_t{16} << 30}, // 8 GiB under a 16 GiB limit
      {10000, 10000, 512u << 20},             // 400 MB under the default limit
  };
  // A piece of 0 means all bytes in one call. 30 value bytes end in the middle of a float, and
  // pieces of 7 or 4099 bytes split floats between calls.
  struct Arrival {
    std::size_t value_bytes, piece;
  } arrivals[] = {{30, 0}, {30, 1}, {30, 7}, {1 << 20, 65536}, {1 << 20, 4099}};
  for (const Lie &lie : lies) {
    Bytes head =
        with_word(with_word(with_word(fld, 23, lie.nx), 27, lie.ny), 31,
                  static_cast<std::uint32_t>(lie.nx) * static_cast<std::uint32_t>(lie.ny))
            .substr(0, header);
    DecoderLimits limits;
    limits.max_message_bytes = lie.limit;
    for (const Arrival &a : arrivals) {
      // Built before the counter is read, so that the test's own buffer does not count against the
      // decoder.
      const Bytes b = head + Bytes(a.value_bytes, '\x42');
      const std::size_t piece = a.piece ? a.piece : b.size();
      SCOPED_TRACE("nx " + std::to_string(lie.nx) + ", " + std::to_string(a.value_bytes) +
                   " value bytes in pieces of " + std::to_string(piece));
      const std::size_t before = g_allocated;
      {
        // The decoder and the message live in this block, so everything they allocate falls
        // between the two readings of the counter.
        Decoder d(limits);
        for (std::size_t at = 0; at < b.size(); at += piece)
          ASSERT_TRUE(d.feed(u8(b) + at, std::min(piece, b.size() - at)));
        Message m;
        // Being accepted so far does not make the message complete: the declared values never
        // came.
        EXPECT_EQ(d.finish(&m), DecodeError::truncated);
      }
      // For 30 value bytes the total must stay below 60 + 1024 = 1084 bytes. As the counter never
      // falls, buffers given up while growing count too, so growing in small fixed steps would
      // break the bound for 1 MiB.
      EXPECT_LT(g_allocated - before, 2 * a.value_bytes + 1024);
    }
  }
}

} // namespace
} // namespace zorv
