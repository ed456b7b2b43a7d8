// recording_internal.h - small helpers shared by the recording's format,
// writer, reader and tools; not for use outside server/recording/.
#ifndef ZORV_SERVER_RECORDING_INTERNAL_H
#define ZORV_SERVER_RECORDING_INTERNAL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/read_exact.h"

namespace zorv::recording_internal {

inline void put_le(unsigned char *p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint64_t get_le(const unsigned char *p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void set_error(std::string *error, std::string text) {
  if (error) *error = std::move(text);
}

inline std::string sys_error(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads exactly n bytes at offset; false on a read error or end of file.
// *counted, when given, grows by the bytes read, all of them or not.
inline bool read_at(int fd, std::uint64_t offset, unsigned char *buf, std::size_t n,
                    bool *eof, std::uint64_t *counted = nullptr) {
  std::size_t got = 0;
  const ReadExact r = pread_exact(fd, offset, buf, n, &got);
  *eof = r == ReadExact::end_of_file;
  if (counted) *counted += got;
  return r == ReadExact::ok;
}

inline bool file_size(int fd, std::uint64_t *size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

inline int sync_fd(int fd) {
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

} // namespace zorv::recording_internal

#endif
