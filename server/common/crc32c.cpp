// crc32c.cpp - CRC-32C, plain and with the processor's crc32 instruction.
#include "common/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZORV_HAVE_SSE42_DISPATCH 1
#include <nmmintrin.h>
#else
#define ZORV_HAVE_SSE42_DISPATCH 0
#endif

namespace zorv {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u; // reflected Castagnoli

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes,
// so eight bytes are folded in per step with eight independent lookups.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xffu];
  return t;
}

constexpr auto kTables = make_tables();

std::uint32_t update_table(std::uint32_t c, const unsigned char *p, std::size_t n) {
  while (n >= 8) {
    // Little-endian by shifting, whatever the host's order.
    const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^
        kTables[5][(lo >> 16) & 0xff] ^ kTables[4][lo >> 24] ^ kTables[3][p[4]] ^
        kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xffu];
  return c;
}

#if ZORV_HAVE_SSE42_DISPATCH
// The crc32 instruction takes three cycles but can start one per cycle, so
// three independent streams over three adjacent blocks run about three times
// as fast as one. The register update is linear: the CRC state after A then
// B is shift(state after A, |B|) ^ (the state after B started from 0), where
// shift appends |B| zero bytes; for a fixed |B| that is a linear map on 32
// bits, applied with four byte tables.
constexpr std::size_t kBlock = 4096; // bytes per stream per step

struct ShiftTables {
  std::uint32_t t[4][256];
};

// The state after kBlock zero bytes, from each state, built from the 32
// single-bit states by linearity.
ShiftTables make_shift_tables() {
  std::uint32_t bit[32];
  for (int i = 0; i < 32; ++i) {
    std::uint32_t c = std::uint32_t{1} << i;
    for (std::size_t k = 0; k < kBlock; ++k) c = (c >> 8) ^ kTables[0][c & 0xffu];
    bit[i] = c;
  }
  ShiftTables s{};
  for (int byte = 0; byte < 4; ++byte)
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t v = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) v ^= bit[8 * byte + i];
      s.t[byte][b] = v;
    }
  return s;
}

std::uint32_t shift_block(const ShiftTables &s, std::uint32_t c) {
  return s.t[0][c & 0xff] ^ s.t[1][(c >> 8) & 0xff] ^ s.t[2][(c >> 16) & 0xff] ^
         s.t[3][c >> 24];
}

__attribute__((target("sse4.2"))) std::uint64_t
crc_words(std::uint64_t c, const unsigned char *p, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * i, 8); // the instruction reads the word little-endian
    c = _mm_crc32_u64(c, w);
  }
  return c;
}

__attribute__((target("sse4.2"))) std::uint32_t
update_sse42(std::uint32_t c, const unsigned char *p, std::size_t n) {
  static const ShiftTables shift = make_shift_tables();
  std::uint64_t c0 = c;
  while (n >= 3 * kBlock) {
    std::uint64_t c1 = 0, c2 = 0;
    const unsigned char *p1 = p + kBlock, *p2 = p + 2 * kBlock;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      std::uint64_t w0, w1, w2;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p1 + i, 8);
      std::memcpy(&w2, p2 + i, 8);
      c0 = _mm_crc32_u64(c0, w0);
      c1 = _mm_crc32_u64(c1, w1);
      c2 = _mm_crc32_u64(c2, w2);
    }
    c0 = shift_block(shift, static_cast<std::uint32_t>(c0)) ^ c1;
    c0 = shift_block(shift, static_cast<std::uint32_t>(c0)) ^ c2;
    p += 3 * kBlock;
    n -= 3 * kBlock;
  }
  c0 = crc_words(c0, p, n / 8);
  p += n / 8 * 8;
  n %= 8;
  c = static_cast<std::uint32_t>(c0);
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}
#endif

using Update = std::uint32_t (*)(std::uint32_t, const unsigned char *, std::size_t);

Update pick_update() {
#if ZORV_HAVE_SSE42_DISPATCH
  if (__builtin_cpu_supports("sse4.2")) return update_sse42;
#endif
  return update_table;
}

} // namespace

std::uint32_t crc32c(std::uint32_t crc, const void *data, std::size_t n) {
  static const Update update = pick_update();
  return ~update(~crc, static_cast<const unsigned char *>(data), n);
}

std::uint32_t crc32c_ref(std::uint32_t crc, const void *data, std::size_t n) {
  return ~update_table(~crc, static_cast<const unsigned char *>(data), n);
}

} // namespace zorv
