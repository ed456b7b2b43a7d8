// CRC-32C: the published check value, chaining, and the processor's crc32
// instruction against the table on every length and alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/crc32c.h"

namespace zorv {
namespace {

TEST(Crc32c, KnownValues) {
  const struct {
    std::string data;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},             // the check value of CRC-32C
      {std::string(32, '\0'), 0x8A9136AAu},   // RFC 3720 B.4: 32 bytes of zeros
      {std::string(32, '\xff'), 0x62A8AB43u}, // and of ones
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(crc32c(0, c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(crc32c_ref(0, c.data.data(), c.data.size()), c.crc);
  }
  // RFC 3720 B.4: the bytes 0, 1, ..., 31.
  unsigned char ramp[32];
  for (int i = 0; i < 32; ++i) ramp[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(crc32c(0, ramp, sizeof ramp), 0x46DD794Eu);
}

TEST(Crc32c, FastPathAgreesWithTheTableAndChains) {
  std::mt19937 rng(7);
  std::string data(100000, '\0');
  for (char &c : data) c = static_cast<char>(rng());
  for (std::size_t start = 0; start < 9; ++start)
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 12287, 12288, 12289,
                          24576 + 4095, 99990}) {
      SCOPED_TRACE(::testing::Message() << start << "+" << n);
      const char *p = data.data() + start;
      const std::uint32_t whole = crc32c_ref(0, p, n);
      EXPECT_EQ(crc32c(0, p, n), whole);
      const std::size_t half = n / 3;
      EXPECT_EQ(crc32c(crc32c(0, p, half), p + half, n - half), whole);
      EXPECT_EQ(crc32c_ref(crc32c_ref(0, p, half), p + half, n - half), whole);
    }
}

} // namespace
} // namespace zorv
