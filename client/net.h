// net.h - the system calls of the sender library: connecting, and writing
// without the risk of a SIGPIPE ending the caller's process.
#ifndef ZORV_NET_H
#define ZORV_NET_H

#include <cstddef>
#include <sys/types.h>

namespace zorv {

// The port named by the text of the port variable, as atoi reads it, keeping
// the low 16 bits: "70000" is 4464 and "-1" is 65535.
unsigned short parse_port(const char *text);

// One write of up to n bytes that never raises SIGPIPE, on a socket or any
// other descriptor, and changes no process-wide signal disposition. Returns
// what write returns; a vanished reader is -1 with errno EPIPE.
ssize_t write_quietly(int fd, const void *data, std::size_t n);

// Writes all n bytes, continuing short writes and EINTR. True on success.
bool write_all(int fd, const void *data, std::size_t n);

} // namespace zorv

#endif
