// crc32c.cpp - CRC-32C, plain and with the processor's crc32 instruction.
#include "crc32c.h"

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
    for (int i = 0; i < 8; ++i)
      c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xffu];
  return t;
}

constexpr auto kTables = make_tables();

std::uint32_t update_table(std::uint32_t c, const unsigned char *p,
                           std::size_t n) {
  while (n >= 8) {
    // Little-endian by shifting, whatever the host's order.
    const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^
        kTables[5][(lo >> 16) & 0xff] ^ kTables[4][lo >> 24] ^
        kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--)
    c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xffu];
  return c;
}

#if ZORV_HAVE_SSE42_DISPATCH
__attribute__((target("sse4.2"))) std::uint32_t
update_sse42(std::uint32_t c, const unsigned char *p, std::size_t n) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8); // the instruction reads the word little-endian
    c64 = _mm_crc32_u64(c64, w);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n--)
    c = _mm_crc32_u8(c, *p++);
  return c;
}
#endif

using Update = std::uint32_t (*)(std::uint32_t, const unsigned char *, std::size_t);

Update pick_update() {
#if ZORV_HAVE_SSE42_DISPATCH
  if (__builtin_cpu_supports("sse4.2"))
    return update_sse42;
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
