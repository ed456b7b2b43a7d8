// crc32c.h - CRC-32C (Castagnoli), the checksum of the recording's entries.
//
// Reflected polynomial 0x82F63B78, initial value 0xFFFFFFFF, final xor
// 0xFFFFFFFF; crc32c("123456789") is 0xE3069283. zlib has only the other
// CRC-32, so this is our own: a table-driven reference that works everywhere
// and, where the processor has SSE4.2, its crc32 instruction, chosen at run
// time. Both give the same value for every input (tested).
#ifndef ZORV_SERVER_CRC32C_H
#define ZORV_SERVER_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace zorv {

// The CRC-32C of `crc`'s data followed by n more bytes: start with crc = 0,
// and crc32c(crc32c(0, a, na), b, nb) == crc32c(0, a followed by b, na + nb).
std::uint32_t crc32c(std::uint32_t crc, const void *data, std::size_t n);

// The same, always with the table (the reference the fast path is held to).
std::uint32_t crc32c_ref(std::uint32_t crc, const void *data, std::size_t n);

} // namespace zorv

#endif
