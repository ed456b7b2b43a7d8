// read_exact.h - reading exactly n bytes at an offset with pread.
#ifndef ZORV_SERVER_READ_EXACT_H
#define ZORV_SERVER_READ_EXACT_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zorv {

enum class ReadExact { ok, end_of_file, error };

// Reads n bytes at `offset` into buf, again after EINTR. *got gets the bytes
// read, all of them or not; after ReadExact::error, errno says why (a read
// that meets the end of the file leaves errno as it was).
inline ReadExact pread_exact(int fd, std::uint64_t offset, unsigned char *buf,
                             std::size_t n, std::size_t *got) {
  *got = 0;
  while (*got < n) {
    const ssize_t r = ::pread(fd, buf + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadExact::error;
    if (r == 0) return ReadExact::end_of_file;
    *got += static_cast<std::size_t>(r);
  }
  return ReadExact::ok;
}

} // namespace zorv

#endif
