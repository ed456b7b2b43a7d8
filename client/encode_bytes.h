// encode_bytes.h - whole messages encoded into memory, for C++ programs that
// keep or inspect messages rather than send them (the display server's tests,
// benchmarks and fuzz seeds). Header-only: the library itself stays free of
// the C++ standard library.
#ifndef ZORV_ENCODE_BYTES_H
#define ZORV_ENCODE_BYTES_H

#include <functional>
#include <memory>
#include <string>

#include "encode.h"

namespace zorv {

// Runs `write` on an encoder whose bytes are appended to *out. True when the
// encoder finished cleanly.
inline bool encode_into(const std::function<void(Encoder &)> &write, std::string *out) {
  const SinkFn append = [](void *ctx, const unsigned char *d, std::size_t n) {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(d), n);
    return true;
  };
  // The encoder holds a 12 KiB buffer: keep it off small thread stacks.
  auto e = std::make_unique<Encoder>(append, out);
  write(*e);
  return e->finish();
}

inline std::string encode_bytes(const std::function<void(Encoder &)> &write) {
  std::string out;
  encode_into(write, &out);
  return out;
}

} // namespace zorv

#endif
