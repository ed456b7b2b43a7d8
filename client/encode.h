// encode.h - the pure message encoder of the zorv protocol.
//
// The encoder knows nothing of sockets. It works in one of three ways:
//   - with a sink: it fills a fixed 12 KiB buffer (or one the caller lends)
//     and hands each full buffer, and the rest at the end, to a sink callback. The
//     library's synchronous send operations use a socket sink; tests and the display
//     server's tests use a memory sink and compare bytes with no network at all;
//   - into memory: it writes the message straight into a region the caller
//     reserved (the send queue), so that no byte is copied twice;
//   - measuring: it counts the bytes of a message and writes nothing, so that
//     the region can be reserved before the message is encoded into it.
//
// Header-only use of the standard library is allowed here (no exceptions, no
// RTTI, no allocation): the library must link into C and Fortran programs
// without libstdc++.
#ifndef ZORV_ENCODE_H
#define ZORV_ENCODE_H

#include <cstddef>
#include <cstdint>

namespace zorv {

// Takes len bytes; returns false when they could not all be delivered, which
// stops the encoding: nothing more is handed to the sink.
using SinkFn = bool (*)(void *ctx, const unsigned char *data, std::size_t len);

class Encoder {
public:
  // The library's send operations keep the encoder on the caller's stack,
  // which may be a small thread stack: a send must fit in 16 KiB.
  static constexpr std::size_t kBufferSize = 12 * 1024;

  Encoder(SinkFn sink, void *ctx) : buf_(own_), cap_(kBufferSize), sink_(sink), ctx_(ctx) {}
  // The same with the caller's buffer of size bytes (at least 4) instead of
  // its own: larger pieces for the sink. The bytes handed over are the same.
  Encoder(SinkFn sink, void *ctx, unsigned char *buf, std::size_t size)
      : buf_(buf), cap_(size), sink_(sink), ctx_(ctx) {}
  // Writes into out, which holds size bytes. A longer message fails (ok()
  // false) and nothing past out + size is written.
  Encoder(unsigned char *out, std::size_t size) : buf_(out), cap_(size) {}
  // Counts the message's bytes. Reads no value array and converts nothing.
  struct Measure {};
  explicit Encoder(Measure) : measuring_(true) {}
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;

  void word(std::uint32_t v);
  void int32(std::int32_t v) { word(static_cast<std::uint32_t>(v)); }
  // Rounds to single precision (nearest, ties to even) and sends the bits.
  void float32(double v);
  void byte(unsigned char b);
  // The length word, then the bytes before the first NUL.
  void name(const char *s);
  void bytes(const unsigned char *p, std::size_t n);
  // n doubles as float words, encoded in runs straight into the buffer.
  void floats(const double *v, std::size_t n);

  // Hands the buffered bytes to the sink. True when every byte of the
  // message was accepted.
  bool finish();
  bool ok() const { return ok_; }
  // Bytes of the message so far (counted ones, when measuring).
  std::size_t size() const { return done_ + len_; }
  // The first object name given to name(), and its length: a message's own
  // name, taken from the skeleton. Null before name() was called.
  const char *first_name() const { return first_name_; }
  std::size_t first_name_length() const { return first_name_length_; }

private:
  void flush();
  // No room for n more bytes in buf_: measuring counts them and refuses
  // (nothing is written); a sink takes the buffer (true, room made); a
  // region that is full fails the message.
  bool make_room(std::size_t n);

  unsigned char *buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::size_t done_ = 0; // bytes handed to the sink, or counted
  SinkFn sink_ = nullptr;
  void *ctx_ = nullptr;
  bool ok_ = true;
  bool measuring_ = false;
  const char *first_name_ = nullptr;
  std::size_t first_name_length_ = 0;
  unsigned char own_[kBufferSize];
};

namespace detail {

// The value-run kernel: k doubles as big-endian float words into out (4k
// bytes). put_floats_plain is the reference, in the baseline instruction set;
// put_floats picks a wider form of the same loop when the processor has it
// (AVX2 on x86-64), with bit-identical results.
void put_floats_plain(unsigned char *out, const double *v, std::size_t k);
void put_floats(unsigned char *out, const double *v, std::size_t k);

} // namespace detail

// Whole messages, one per send operation; scalars by value. Each writes the
// message skeleton (command word, name, object count) and its records.
void encode_ser(Encoder &e, const char *name, double time, const double *x, const double *y,
                std::int32_t n);
void encode_mser(Encoder &e, const char *name, std::int32_t m, const double *times,
                 const double *x, const double *y, const std::int32_t *counts);
void encode_bbser(Encoder &e, const char *name, double time, const double *bb,
                  std::int32_t n, const double *values);
void encode_bbmser(Encoder &e, const char *name, std::int32_t m, const double *times,
                   const double *bb, const std::int32_t *counts, const double *values);
void encode_bbser2d(Encoder &e, const char *name, double time, const double *bbox,
                    std::int32_t nx, std::int32_t ny, const double *values);
void encode_bbmser2d(Encoder &e, const char *name, std::int32_t m, const double *times,
                     const double *bbox, const std::int32_t *nx, const std::int32_t *ny,
                     const double *values);
void encode_ser3d(Encoder &e, const char *name, double time, std::int32_t nx,
                  std::int32_t ny, std::int32_t nz, const double *values);
void encode_mser3d(Encoder &e, const char *name, std::int32_t m, const double *times,
                   const std::int32_t *nx, const std::int32_t *ny, const std::int32_t *nz,
                   const double *values);

// Pieces of a larger field or volume (record types 202 and 302). The value
// count is the signed product of the piece's own sizes; nothing is checked
// here, the server refuses what does not fit its global shape. The multi-piece
// forms take one entry per piece in every array (bbox: four per piece) and
// the pieces' values one after another.
void encode_tile2d(Encoder &e, const char *name, double time, const double *bbox,
                   std::int32_t gnx, std::int32_t gny, std::int32_t i0, std::int32_t j0,
                   std::int32_t nx, std::int32_t ny, const double *values);
void encode_mtile2d(Encoder &e, const char *name, std::int32_t m, const double *times,
                    const double *bbox, const std::int32_t *gnx, const std::int32_t *gny,
                    const std::int32_t *i0, const std::int32_t *j0, const std::int32_t *nx,
                    const std::int32_t *ny, const double *values);
void encode_tile3d(Encoder &e, const char *name, double time, std::int32_t gnx,
                   std::int32_t gny, std::int32_t gnz, std::int32_t i0, std::int32_t j0,
                   std::int32_t k0, std::int32_t nx, std::int32_t ny, std::int32_t nz,
                   const double *values);
void encode_mtile3d(Encoder &e, const char *name, std::int32_t m, const double *times,
                    const std::int32_t *gnx, const std::int32_t *gny,
                    const std::int32_t *gnz, const std::int32_t *i0, const std::int32_t *j0,
                    const std::int32_t *k0, const std::int32_t *nx, const std::int32_t *ny,
                    const std::int32_t *nz, const double *values);

} // namespace zorv

#endif
