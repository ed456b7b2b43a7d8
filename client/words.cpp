// Word utilities on a descriptor that the caller owns.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "net.h"
#include "zorv_api.h"

namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more never shifts into the sign
// of an int. Bytes 00 00 01 02 give 258 on any host.
std::uint32_t be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

int write_word(int fd, std::uint32_t v) {
  const unsigned char b[4] = {
      static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
      static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return zorv::write_all(fd, b, sizeof b) ? 1 : 0;
}

} // namespace

extern "C" {

void flip4(const void *src, void *dst, int n) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  unsigned char *d = static_cast<unsigned char *>(dst);
  for (int i = 0; i < n; ++i, s += 4, d += 4) {
    // The word is copied first because dst may be src: writing d[0] would otherwise destroy s[0]
    // before d[3] needs it.
    const unsigned char w[4] = {s[0], s[1], s[2], s[3]};
    d[0] = w[3];
    d[1] = w[2];
    d[2] = w[1];
    d[3] = w[0];
  }
}

int receive_data(int fd, void *buf, int n) {
  if (n < 0) return 0;
  unsigned char *p = static_cast<unsigned char *>(buf);
  int got = 0;
  // The first read is made even for n == 0, and it reports 0 as for an
  // ended stream.
  do {
    const ssize_t r = ::read(fd, p + got, static_cast<std::size_t>(n - got));
    // In a do-while, continue jumps to the got < n test, so an interrupted read is retried with
    // got unchanged.
    if (r < 0 && errno == EINTR) continue;
    // End of stream and error look alike to the caller, and bytes already taken from fd are not
    // put back.
    if (r <= 0) return 0;
    got += static_cast<int>(r);
  } while (got < n);
  return n;
}

int read_int4(int fd, int *dst) {
  unsigned char b[4];
  if (receive_data(fd, b, 4) != 4) return 0;
  *dst = static_cast<int>(be32(b));
  return 1;
}

int read_float4(int fd, float *dst) {
  unsigned char b[4];
  if (receive_data(fd, b, 4) != 4) return 0;
  const std::uint32_t bits = be32(b);
  // Copies the bit pattern without numeric conversion: 3F 80 00 00 becomes 1.0f.
  std::memcpy(dst, &bits, sizeof bits);
  return 1;
}

int write_int4(int fd, int value) {
  // The conversion wraps modulo 2^32, so -2 goes out as FF FF FF FE.
  return write_word(fd, static_cast<std::uint32_t>(value));
}

int write_float4(int fd, float value) {
  return write_word(fd, std::bit_cast<std::uint32_t>(value));
}

} // extern "C"
