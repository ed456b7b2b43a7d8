// The message encoder with a memory sink: no network at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encode.h"
#include "net.h"
#include "support.h"
#include "zorv_wire.h"

using zorv::Encoder;
using zorv_test::Bytes;
using zorv_test::hex;
using zorv_test::to_hex;

namespace {

// Collects what the encoder hands over and how, and can refuse a call.
struct MemorySink {
  Bytes bytes;
  std::vector<std::size_t> calls;
  std::size_t refuse_call = std::numeric_limits<std::size_t>::max();

  static bool take(void *ctx, const unsigned char *data, std::size_t len) {
    auto *self = static_cast<MemorySink *>(ctx);
    self->calls.push_back(len);
    if (self->calls.size() - 1 == self->refuse_call) return false;
    self->bytes.insert(self->bytes.end(), data, data + len);
    return true;
  }
};

// The encoder holds its buffer inline; keep it off the test's stack.
struct Encoded {
  MemorySink sink;
  std::unique_ptr<Encoder> encoder = std::make_unique<Encoder>(MemorySink::take, &sink);
};

// Reads a message back field by field, independently of the encoder.
using Reader = zorv_test::WireReader;

struct FloatCase {
  double value;
  const char *word;
};

class FloatWord : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatWord, RoundsToNearestEvenSinglePrecision) {
  Encoded e;
  e.encoder->float32(GetParam().value);
  ASSERT_TRUE(e.encoder->finish());
  EXPECT_EQ(to_hex(e.sink.bytes), to_hex(hex(GetParam().word)));
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, FloatWord,
    testing::Values(
        FloatCase{1.0, "3F 80 00 00"}, FloatCase{0.1, "3D CC CC CD"},
        FloatCase{-2.5, "C0 20 00 00"}, FloatCase{-0.0, "80 00 00 00"},
        FloatCase{1.5, "3F C0 00 00"},
        // Ties go to the even neighbour.
        FloatCase{16777217.0, "4B 80 00 00"}, FloatCase{16777219.0, "4B 80 00 02"},
        // Beyond the largest single: the infinity of its sign; the
        // halfway point above it is a tie that goes to infinity.
        FloatCase{1e39, "7F 80 00 00"}, FloatCase{-1e39, "FF 80 00 00"},
        FloatCase{1e40, "7F 80 00 00"}, FloatCase{3.4028235677973362e38, "7F 7F FF FF"},
        FloatCase{3.4028235677973366e38, "7F 80 00 00"},
        // Below the normal range: subnormals, then zeros of their sign.
        FloatCase{1e-40, "00 01 16 C2"}, FloatCase{-1e-40, "80 01 16 C2"},
        FloatCase{7.0064923216240854e-46, "00 00 00 00"},
        FloatCase{7.0064923216240869e-46, "00 00 00 01"}, FloatCase{-1e-50, "80 00 00 00"},
        FloatCase{std::numeric_limits<double>::infinity(), "7F 80 00 00"}));

TEST(Encoder, NanStaysNan) {
  for (double nan :
       {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})}) {
    Encoded e;
    e.encoder->float32(nan);
    ASSERT_TRUE(e.encoder->finish());
    Reader r(e.sink.bytes);
    EXPECT_TRUE(std::isnan(r.float32())) << to_hex(e.sink.bytes);
  }
}

TEST(Encoder, IntWordsAreBigEndianTwosComplement) {
  Encoded e;
  for (std::int32_t v : {ZORV_COMMAND_WORD, ZORV_RECORD_CURVE, ZORV_RECORD_VOLUME, -1,
                         std::numeric_limits<std::int32_t>::min()})
    e.encoder->int32(v);
  ASSERT_TRUE(e.encoder->finish());
  EXPECT_EQ(to_hex(e.sink.bytes),
            to_hex(hex("00 00 00 C9  00 00 00 65  00 00 01 2D  FF FF FF FF  80 00 00 00")));
}

// The 49-byte box-form curve of the wire format's worked example.
TEST(Encoder, BoxCurveExampleWithoutNetwork) {
  const double bb[] = {0.0, 2.0};
  const double values[] = {0.25, -1.0};
  Encoded e;
  zorv::encode_bbser(*e.encoder, "ab", 1.5, bb, 2, values);
  ASSERT_TRUE(e.encoder->finish());
  EXPECT_EQ(to_hex(e.sink.bytes),
            to_hex(hex("00 00 00 C9, 00 00 00 02, 61 62, 00 00 00 01,"
                       "00 00 00 65, 3F C0 00 00, 00 00 00 02, 01, 00 00 00 00,"
                       "40 00 00 00, 3E 80 00 00, BF 80 00 00, 00, 00, 00 00 00 00")));
  EXPECT_EQ(e.sink.calls.size(), 1u);
}

// Messages of one byte less than the buffer plus 0 to 3 name bytes: the
// buffer boundary falls before, on and after the last byte, and inside a
// value word when the name length is odd.
class BufferBoundary : public testing::TestWithParam<int> {};

TEST_P(BufferBoundary, BoxCurveAroundOneBufferIsWholeAndInOrder) {
  const std::string name(static_cast<std::size_t>(GetParam()), 'n');
  // Skeleton (12 + name) and box-form record (27 + 4n): one byte short of a
  // buffer without the name.
  constexpr std::int32_t n = (Encoder::kBufferSize - 40) / 4;
  std::vector<double> values(n);
  for (std::int32_t i = 0; i < n; ++i) values[i] = i - n / 2;
  const double bb[] = {-1.0, 1.0};
  Encoded e;
  zorv::encode_bbser(*e.encoder, name.c_str(), 7.0, bb, n, values.data());
  ASSERT_TRUE(e.encoder->finish());

  const Bytes &m = e.sink.bytes;
  ASSERT_EQ(m.size(), Encoder::kBufferSize - 1 + name.size());
  for (std::size_t len : e.sink.calls) {
    EXPECT_GT(len, 0u);
    EXPECT_LE(len, Encoder::kBufferSize);
  }
  Reader r(m);
  EXPECT_EQ(r.int32(), ZORV_COMMAND_WORD);
  EXPECT_EQ(r.name(), name);
  EXPECT_EQ(r.int32(), 1);
  EXPECT_EQ(r.int32(), ZORV_RECORD_CURVE);
  EXPECT_EQ(r.float32(), 7.0f);
  EXPECT_EQ(r.int32(), n);
  EXPECT_EQ(r.byte(), ZORV_CURVE_BOX_FORM);
  EXPECT_EQ(r.float32(), -1.0f);
  EXPECT_EQ(r.float32(), 1.0f);
  for (std::int32_t i = 0; i < n; ++i)
    ASSERT_EQ(r.float32(), static_cast<float>(i - n / 2)) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.word(), 0u);
  EXPECT_EQ(r.left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Encoder, BufferBoundary, testing::Values(0, 1, 2, 3));

TEST(Encoder, FieldSpanningSeveralBuffers) {
  constexpr std::int32_t nx = 301, ny = 173;
  std::vector<double> values(nx * ny);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
  const double bbox[] = {0.0, 3.0, -2.0, 2.0};
  Encoded e;
  zorv::encode_bbser2d(*e.encoder, "phi2d", 20.0, bbox, nx, ny, values.data());
  ASSERT_TRUE(e.encoder->finish());

  const Bytes &m = e.sink.bytes;
  ASSERT_EQ(m.size(), 54u + 5u + 4u * values.size());
  EXPECT_GE(e.sink.calls.size(), 4u);
  Reader r(m);
  EXPECT_EQ(r.int32(), ZORV_COMMAND_WORD);
  EXPECT_EQ(r.name(), "phi2d");
  EXPECT_EQ(r.int32(), 1);
  EXPECT_EQ(r.int32(), ZORV_RECORD_FIELD);
  EXPECT_EQ(r.float32(), 20.0f);
  EXPECT_EQ(r.int32(), nx);
  EXPECT_EQ(r.int32(), ny);
  EXPECT_EQ(r.int32(), nx * ny);
  EXPECT_EQ(r.byte(), ZORV_FIELD_FLAG);
  for (double b : bbox) EXPECT_EQ(r.float32(), static_cast<float>(b));
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(r.float32(), static_cast<float>(values[i])) << i;
  EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.word(), 0u);
  EXPECT_EQ(r.left(), 0u);
}

// A lent buffer of any size gives the same bytes in pieces of its size,
// and the library's static piece buffer is held by one send at a time.
TEST(Encoder, LentBufferGivesTheSameBytesInItsOwnPieces) {
  constexpr std::int32_t nx = 301, ny = 173;
  std::vector<double> values(nx * ny);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.1 * double(i));
  const double bbox[] = {0.0, 3.0, -2.0, 2.0};
  Encoded own;
  zorv::encode_bbser2d(*own.encoder, "phi2d", 20.0, bbox, nx, ny, values.data());
  ASSERT_TRUE(own.encoder->finish());
  for (std::size_t size : {std::size_t{4}, std::size_t{13}, std::size_t{65536},
                           zorv::kPieceBufferBytes, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> buf(size);
    MemorySink sink;
    Encoder lent(MemorySink::take, &sink, buf.data(), buf.size());
    zorv::encode_bbser2d(lent, "phi2d", 20.0, bbox, nx, ny, values.data());
    ASSERT_TRUE(lent.finish());
    EXPECT_EQ(sink.bytes, own.sink.bytes);
    for (std::size_t k = 0; k + 1 < sink.calls.size(); ++k)
      EXPECT_GE(sink.calls[k] + 4, size);
    EXPECT_LE(*std::max_element(sink.calls.begin(), sink.calls.end()), size);
  }
  unsigned char *held = zorv::claim_piece_buffer();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(zorv::claim_piece_buffer(), nullptr);
  zorv::release_piece_buffer();
  EXPECT_EQ(zorv::claim_piece_buffer(), held);
  zorv::release_piece_buffer();
}

TEST(Encoder, RefusedSinkStopsTheEncoding) {
  std::vector<double> values(100000, 1.0);
  const double bb[] = {0.0, 1.0};
  Encoded e;
  e.sink.refuse_call = 1;
  zorv::encode_bbser(*e.encoder, "x", 0.0, bb, static_cast<std::int32_t>(values.size()),
                     values.data());
  EXPECT_FALSE(e.encoder->ok());
  EXPECT_FALSE(e.encoder->finish());
  // The first buffer went out, the second was refused, nothing came after.
  ASSERT_EQ(e.sink.calls.size(), 2u);
  EXPECT_EQ(e.sink.bytes.size(), e.sink.calls[0]);
}

// floats() encodes runs straight into the buffer; it must agree bit for bit
// with encoding the same values one float32() at a time.
TEST(Encoder, RunOfFloatsMatchesOneAtATime) {
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  for (int i = 0; i < 50000; ++i) {
    switch (i % 4) {
    case 0:
      values.push_back(std::bit_cast<double>(rng()));
      break; // any bits, NaNs included
    case 1:
      values.push_back(std::ldexp(static_cast<double>(rng() >> 11),
                                  -53 - static_cast<int>(rng() % 200)));
      break;
    case 2: values.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng)); break;
    default: values.push_back(16777217.0 + 2.0 * static_cast<double>(i)); break; // ties
    }
  }
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(-0.0);
  values.push_back(std::numeric_limits<double>::denorm_min());

  for (std::size_t offset : {0u, 1u, 3u}) {
    Encoded run, single;
    for (std::size_t i = 0; i < offset; ++i) {
      run.encoder->byte(0xAA);
      single.encoder->byte(0xAA);
    }
    run.encoder->floats(values.data(), values.size());
    for (double v : values) single.encoder->float32(v);
    ASSERT_TRUE(run.encoder->finish());
    ASSERT_TRUE(single.encoder->finish());
    ASSERT_EQ(run.sink.bytes.size(), single.sink.bytes.size());
    EXPECT_TRUE(run.sink.bytes == single.sink.bytes) << "offset " << offset;
  }
}

// The value-run kernel that floats() uses (the widest form the processor
// has) and the plain reference give the same bytes, at every length, so the
// vector loops' remainders are covered too.
TEST(Encoder, WideKernelMatchesThePlainOne) {
  std::mt19937_64 rng(99);
  std::vector<double> values;
  for (int i = 0; i < 4099; ++i) {
    switch (i % 3) {
    case 0: values.push_back(std::bit_cast<double>(rng())); break;
    case 1:
      values.push_back(std::ldexp(static_cast<double>(rng() >> 11),
                                  -120 - static_cast<int>(rng() % 60)));
      break;
    default: values.push_back(16777217.0 + 2.0 * static_cast<double>(i)); break;
    }
  }
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4},
                        std::size_t{7}, std::size_t{17}, values.size()}) {
    std::vector<unsigned char> wide(4 * k + 1, 0x5A), plain(4 * k + 1, 0x5A);
    zorv::detail::put_floats(wide.data(), values.data(), k);
    zorv::detail::put_floats_plain(plain.data(), values.data(), k);
    EXPECT_TRUE(wide == plain) << k << " values";
    EXPECT_EQ(wide.back(), 0x5A) << "wrote past " << k << " values";
  }
}

} // namespace

// Measuring and encoding into memory, as the send queue does: for every
// kind of message the measured length is the encoded length, the bytes
// written into an exact region are those a sink gets, and a region one byte
// short fails without a byte written past its end.
TEST(Encoder, MeasureThenWriteIntoAnExactRegion) {
  std::vector<double> values(3000);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = 0.37 * static_cast<double>(i) - 100;
  const double *v = values.data();
  const double times[] = {1.0, 2.0, 3.0}, bb[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::int32_t counts[] = {700, -1, 5}, nx[] = {20, 0, 3}, ny[] = {30, 4, 2},
                     nz[] = {2, 2, -1};
  const std::vector<std::pair<const char *, std::function<void(Encoder &)>>> messages = {
      {"ser", [&](Encoder &e) { zorv::encode_ser(e, "curve", 1.5, v, v + 1000, 900); }},
      {"mser",
       [&](Encoder &e) { zorv::encode_mser(e, "m", 3, times, v, v + 1000, counts); }},
      {"bbser", [&](Encoder &e) { zorv::encode_bbser(e, "", 1.5, bb, 2999, v); }},
      {"bbmser",
       [&](Encoder &e) { zorv::encode_bbmser(e, "bm", 3, times, bb, counts, v); }},
      {"bbser2d",
       [&](Encoder &e) { zorv::encode_bbser2d(e, "phi2d", 0.1, bb, 50, 60, v); }},
      {"bbmser2d",
       [&](Encoder &e) { zorv::encode_bbmser2d(e, "f", 3, times, bb, nx, ny, v); }},
      {"ser3d", [&](Encoder &e) { zorv::encode_ser3d(e, "vol", 2.0, 10, 10, 29, v); }},
      {"mser3d",
       [&](Encoder &e) { zorv::encode_mser3d(e, "vv", 3, times, nx, ny, nz, v); }},
      {"none",
       [&](Encoder &e) {
         zorv::encode_mser(e, "x", -4, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  for (const auto &[label, write] : messages) {
    SCOPED_TRACE(label);
    Encoded reference;
    write(*reference.encoder);
    ASSERT_TRUE(reference.encoder->finish());

    auto measuring = std::make_unique<Encoder>(Encoder::Measure{});
    write(*measuring);
    EXPECT_TRUE(measuring->finish());
    ASSERT_EQ(measuring->size(), reference.sink.bytes.size());
    const std::string name =
        label == std::string("bbser") ? "" : std::string(measuring->first_name());
    EXPECT_EQ(measuring->first_name_length(), name.size());

    constexpr unsigned char kGuard = 0xEE;
    for (std::size_t shortfall : {0, 1}) {
      const std::size_t room = reference.sink.bytes.size() - shortfall;
      Bytes region(room + 64, kGuard);
      auto into = std::make_unique<Encoder>(region.data(), room);
      write(*into);
      const bool ok = into->finish();
      EXPECT_EQ(ok, shortfall == 0);
      for (std::size_t i = room; i < region.size(); ++i) ASSERT_EQ(region[i], kGuard) << i;
      if (shortfall == 0) {
        region.resize(room);
        EXPECT_TRUE(region == reference.sink.bytes);
      }
    }
  }
}
