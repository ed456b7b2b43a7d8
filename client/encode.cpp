/*
 * Turns one message into big-endian bytes through an Encoder, whose small writers (word, byte,
 * bytes, floats) share one buffer and call make_room() when it is full. Each encode_ function
 * writes the skeleton first and then its records, built by the helpers for curves, fields, volumes
 * and pieces. The records of one message share a running index, next, so the values of consecutive
 * records are read one after another from the caller's arrays. Errors are not returned along the
 * way: they clear ok_, which stays cleared, and finish() must be called last to deliver the rest
 * and report the result.
 */
#include "encode.h"

#include <bit>
#include <cstring>

#include "zorv_wire.h"

namespace zorv {

namespace {

// Most significant byte first, whatever the host's order: 0x3F800000 is stored as 3F 80 00 00.
inline void put_be32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The narrowing to float follows the rounding mode in force, so the nearest rounding promised in
// encode.h depends on the caller having set it, as the send operations do before they encode.
inline std::uint32_t float_bits(double v) {
  return std::bit_cast<std::uint32_t>(static_cast<float>(v));
}

// The wire's value counts are signed 32-bit products; the multiplication wraps
// like the sender's own int arithmetic would, without undefined behaviour.
inline std::int32_t product(std::int32_t a, std::int32_t b) {
  // For example, 50000 * 50000 is 2500000000, which wraps to -1794967296; the record then carries
  // that count and float_run() writes no values for it.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) *
                                   static_cast<std::uint32_t>(b));
}

} // namespace

void Encoder::flush() {
  // Without a sink the bytes already lie in their final place, so len_ must stay as it is: size()
  // is computed from it.
  if (len_ == 0 || sink_ == nullptr) return;
  // After a failure the sink is not called again, but the buffer is still emptied below, so that
  // later writes keep finding room and stay inside it.
  if (ok_ && !sink_(ctx_, buf_, len_)) ok_ = false;
  done_ += len_;
  len_ = 0;
}

bool Encoder::make_room(std::size_t n) {
  // This test has to come before the one on sink_: a measuring encoder has no sink either and
  // would otherwise be marked as failed.
  if (measuring_) {
    done_ += n;
    return false;
  }
  if (sink_ == nullptr) {
    // ok_ is never set back to true, so a shorter item that still fits in the rest of the region
    // cannot make the message count as complete.
    ok_ = false;
    return false;
  }
  flush();
  return true;
}

void Encoder::word(std::uint32_t v) {
  // A word is never split over two buffers: with 1 to 3 bytes left, the buffer goes out slightly
  // short. After the flush the word is written without another test, hence the minimum size of 4
  // for a lent buffer. The subtraction cannot wrap, because len_ never exceeds cap_.
  if (cap_ - len_ < 4 && !make_room(4)) return;
  put_be32(buf_ + len_, v);
  len_ += 4;
}

// Measuring converts nothing: the caller's floating-point traps are not yet
// masked then.
void Encoder::float32(double v) {
  if (measuring_) {
    done_ += 4;
    return;
  }
  word(float_bits(v));
}

void Encoder::byte(unsigned char b) {
  if (len_ == cap_ && !make_room(1)) return;
  buf_[len_++] = b;
}

void Encoder::bytes(const unsigned char *p, std::size_t n) {
  while (n > 0) {
    // Unlike a word, a byte string may be split: with 4 bytes left, a string of 10 puts 4 in this
    // buffer and 6 in the next. When measuring, cap_ is 0, so the first pass counts all n bytes
    // and returns.
    if (len_ == cap_ && !make_room(n)) return;
    std::size_t k = cap_ - len_;
    if (k > n) k = n;
    std::memcpy(buf_ + len_, p, k);
    len_ += k;
    p += k;
    n -= k;
  }
}

void Encoder::name(const char *s) {
  const std::size_t n = std::strlen(s);
  // Only the pointer is kept, so the caller's string must outlive every use of first_name().
  if (first_name_ == nullptr) {
    first_name_ = s;
    first_name_length_ = n;
  }
  // The terminating NUL is not sent: "ab" becomes 00 00 00 02 61 62. s must not be null, since
  // strlen reads it.
  word(static_cast<std::uint32_t>(n));
  bytes(reinterpret_cast<const unsigned char *>(s), n);
}

namespace detail {

namespace {

// k float words into out, which holds 4k bytes. The same bytes as put_be32
// of each value, in a form the compiler turns into vector code: the word is
// put into big-endian order as a whole and copied. (Four single-byte stores
// per word vectorize into a shuffle-heavy loop several times slower.)
[[gnu::always_inline]] inline void
float_run_loop(unsigned char *__restrict out, const double *__restrict v, std::size_t k) {
  // The swap below handles just these two byte orders, so a mixed-endian target is refused at
  // compile time.
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  for (std::size_t i = 0; i < k; ++i) {
    std::uint32_t w = float_bits(v[i]);
    // 1.0 has the bits 0x3F800000; swapped, w is 0x0000803F, which a little-endian store lays down
    // as 3F 80 00 00.
    if constexpr (std::endian::native == std::endian::little)
      w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    // Copied rather than stored through a word pointer, because out may be unaligned: names and
    // single bytes come before the values.
    std::memcpy(out + 4 * i, &w, 4);
  }
}

#if defined(__x86_64__)
// With AVX2 the loop converts four doubles and swaps their bytes in one step
// each (vcvtpd2ps, vpshufb): about a third less time for a large field than
// the SSE2 form, which has no byte shuffle. The conversion rounds as the
// baseline one does, under the same MXCSR.
[[gnu::target("avx2")]] void put_floats_avx2(unsigned char *__restrict out,
                                             const double *__restrict v, std::size_t k) {
  // The loop is forced inline so that it is compiled here under this function's AVX2 target.
  float_run_loop(out, v, k);
}
#endif

} // namespace

void put_floats_plain(unsigned char *out, const double *v, std::size_t k) {
  float_run_loop(out, v, k);
}

void put_floats(unsigned char *out, const double *v, std::size_t k) {
#if defined(__x86_64__)
  // Tested at run time, since the same binary may run on a processor without AVX2, where those
  // instructions would fault.
  if (__builtin_cpu_supports("avx2")) {
    put_floats_avx2(out, v, k);
    return;
  }
#endif
  float_run_loop(out, v, k);
}

} // namespace detail

// A big field costs one sink call per buffer and no per-word bookkeeping.
// Once the sink has failed nothing more is delivered, so nothing more is
// encoded either.
void Encoder::floats(const double *v, std::size_t n) {
  while (n > 0 && ok_) {
    // The whole remaining size is passed so that measuring counts the run in one step; a sink only
    // needs the buffer flushed.
    if (cap_ - len_ < 4 && !make_room(4 * n)) return;
    // Whole floats only. With a 12288-byte buffer and 30 bytes used, 12258 are free: 3064 floats
    // fit, 2 bytes stay unused, and the next round flushes 12286 bytes.
    std::size_t k = (cap_ - len_) / 4;
    if (k > n) k = n;
    detail::put_floats(buf_ + len_, v, k);
    len_ += 4 * k;
    v += k;
    n -= k;
  }
}

bool Encoder::finish() {
  flush();
  return ok_;
}

namespace {

// Writes n values (n may be zero or negative) starting at values[*next] and
// advances *next, in runs that fill the buffer.
void float_run(Encoder &e, const double *values, std::int32_t n, std::size_t *next);

// objects is sent as given. With a zero or negative count the callers' loops do not run, and the
// message ends after this skeleton.
void skeleton(Encoder &e, const char *name, std::int32_t objects) {
  e.int32(ZORV_COMMAND_WORD);
  e.name(name);
  e.int32(objects);
}

void curve_trailer(Encoder &e) {
  for (int i = 0; i < ZORV_CURVE_TRAILER_BYTES; ++i) e.byte(0);
  e.word(0);
}

void field_trailer(Encoder &e) {
  for (int i = 0; i < ZORV_FIELD_TRAILER_BYTES; ++i) e.byte(0);
  e.word(0);
}

// The points are interleaved as x, y pairs from two arrays, so they go word by word instead of
// through floats(). *next moves on by one per point, and a negative n is sent as it is but yields
// no points.
void point_curve(Encoder &e, double time, std::int32_t n, const double *x, const double *y,
                 std::size_t *next) {
  e.int32(ZORV_RECORD_CURVE);
  e.float32(time);
  e.int32(n);
  e.byte(ZORV_CURVE_POINT_FORM);
  for (std::int32_t i = 0; i < n; ++i) {
    e.float32(x[*next]);
    e.float32(y[*next]);
    ++*next;
  }
  curve_trailer(e);
}

void box_curve(Encoder &e, double time, std::int32_t n, const double *bb,
               const double *values, std::size_t *next) {
  e.int32(ZORV_RECORD_CURVE);
  e.float32(time);
  e.int32(n);
  e.byte(ZORV_CURVE_BOX_FORM);
  e.float32(bb[0]);
  e.float32(bb[1]);
  float_run(e, values, n, next);
  curve_trailer(e);
}

// The values follow in the caller's order, with no rearranging by nx or ny, and the count word
// always matches the product that float_run() is given.
void field(Encoder &e, double time, const double *bbox, std::int32_t nx, std::int32_t ny,
           const double *values, std::size_t *next) {
  const std::int32_t count = product(nx, ny);
  e.int32(ZORV_RECORD_FIELD);
  e.float32(time);
  e.int32(nx);
  e.int32(ny);
  e.int32(count);
  e.byte(ZORV_FIELD_FLAG);
  for (int i = 0; i < 4; ++i) e.float32(bbox[i]);
  float_run(e, values, count, next);
  field_trailer(e);
}

// Unlike a field, a volume has no flag byte, no bounding box and no trailer; the values end the
// record.
void volume(Encoder &e, double time, std::int32_t nx, std::int32_t ny, std::int32_t nz,
            const double *values, std::size_t *next) {
  const std::int32_t count = product(product(nx, ny), nz);
  e.int32(ZORV_RECORD_VOLUME);
  e.float32(time);
  e.int32(nx);
  e.int32(ny);
  e.int32(nz);
  e.int32(count);
  float_run(e, values, count, next);
}

// The count comes from the piece's own nx and ny; the global sizes and the offsets are only passed
// on.
void piece2d(Encoder &e, double time, const double *bbox, std::int32_t gnx,
             std::int32_t gny, std::int32_t i0, std::int32_t j0, std::int32_t nx,
             std::int32_t ny, const double *values, std::size_t *next) {
  const std::int32_t count = product(nx, ny);
  e.int32(ZORV_RECORD_PIECE2D);
  e.float32(time);
  e.int32(gnx);
  e.int32(gny);
  e.int32(i0);
  e.int32(j0);
  e.int32(nx);
  e.int32(ny);
  e.int32(count);
  for (int i = 0; i < 4; ++i) e.float32(bbox[i]);
  float_run(e, values, count, next);
}

void piece3d(Encoder &e, double time, std::int32_t gnx, std::int32_t gny, std::int32_t gnz,
             std::int32_t i0, std::int32_t j0, std::int32_t k0, std::int32_t nx,
             std::int32_t ny, std::int32_t nz, const double *values, std::size_t *next) {
  const std::int32_t count = product(product(nx, ny), nz);
  e.int32(ZORV_RECORD_PIECE3D);
  e.float32(time);
  e.int32(gnx);
  e.int32(gny);
  e.int32(gnz);
  e.int32(i0);
  e.int32(j0);
  e.int32(k0);
  e.int32(nx);
  e.int32(ny);
  e.int32(nz);
  e.int32(count);
  float_run(e, values, count, next);
}

} // namespace

namespace {
void float_run(Encoder &e, const double *values, std::int32_t n, std::size_t *next) {
  // Besides writing nothing, this keeps a negative n from becoming a huge size_t and leaves *next
  // where the following record expects it.
  if (n <= 0) return;
  e.floats(values + *next, static_cast<std::size_t>(n));
  *next += static_cast<std::size_t>(n);
}
} // namespace

void encode_ser(Encoder &e, const char *name, double time, const double *x, const double *y,
                std::int32_t n) {
  // The index starts at zero in each call, so the same message can be encoded twice, first to
  // measure it and then to write it.
  std::size_t next = 0;
  skeleton(e, name, 1);
  point_curve(e, time, n, x, y, &next);
}

void encode_mser(Encoder &e, const char *name, std::int32_t m, const double *times,
                 const double *x, const double *y, const std::int32_t *counts) {
  std::size_t next = 0;
  skeleton(e, name, m);
  // With counts {3, 2}, the first curve takes points 0 to 2 of x and y and the second takes points
  // 3 and 4.
  for (std::int32_t j = 0; j < m; ++j) point_curve(e, times[j], counts[j], x, y, &next);
}

void encode_bbser(Encoder &e, const char *name, double time, const double *bb,
                  std::int32_t n, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, 1);
  box_curve(e, time, n, bb, values, &next);
}

void encode_bbmser(Encoder &e, const char *name, std::int32_t m, const double *times,
                   const double *bb, const std::int32_t *counts, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, m);
  for (std::int32_t j = 0; j < m; ++j)
    box_curve(e, times[j], counts[j], bb + 2 * static_cast<std::size_t>(j), values, &next);
}

void encode_bbser2d(Encoder &e, const char *name, double time, const double *bbox,
                    std::int32_t nx, std::int32_t ny, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, 1);
  field(e, time, bbox, nx, ny, values, &next);
}

void encode_bbmser2d(Encoder &e, const char *name, std::int32_t m, const double *times,
                     const double *bbox, const std::int32_t *nx, const std::int32_t *ny,
                     const double *values) {
  std::size_t next = 0;
  skeleton(e, name, m);
  // Each field has its own four box values, so field 2 uses bbox[8] to bbox[11], while its values
  // start after those of fields 0 and 1.
  for (std::int32_t k = 0; k < m; ++k)
    field(e, times[k], bbox + 4 * static_cast<std::size_t>(k), nx[k], ny[k], values, &next);
}

// For the name "u" and sizes 2, 3, 4, the skeleton takes 13 bytes, the record header 24 and the 24
// values 96, so 133 bytes in all.
void encode_ser3d(Encoder &e, const char *name, double time, std::int32_t nx,
                  std::int32_t ny, std::int32_t nz, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, 1);
  volume(e, time, nx, ny, nz, values, &next);
}

void encode_mser3d(Encoder &e, const char *name, std::int32_t m, const double *times,
                   const std::int32_t *nx, const std::int32_t *ny, const std::int32_t *nz,
                   const double *values) {
  std::size_t next = 0;
  skeleton(e, name, m);
  for (std::int32_t k = 0; k < m; ++k)
    volume(e, times[k], nx[k], ny[k], nz[k], values, &next);
}

void encode_tile2d(Encoder &e, const char *name, double time, const double *bbox,
                   std::int32_t gnx, std::int32_t gny, std::int32_t i0, std::int32_t j0,
                   std::int32_t nx, std::int32_t ny, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, 1);
  piece2d(e, time, bbox, gnx, gny, i0, j0, nx, ny, values, &next);
}

void encode_mtile2d(Encoder &e, const char *name, std::int32_t m, const double *times,
                    const double *bbox, const std::int32_t *gnx, const std::int32_t *gny,
                    const std::int32_t *i0, const std::int32_t *j0, const std::int32_t *nx,
                    const std::int32_t *ny, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, m);
  for (std::int32_t k = 0; k < m; ++k)
    piece2d(e, times[k], bbox + 4 * static_cast<std::size_t>(k), gnx[k], gny[k], i0[k],
            j0[k], nx[k], ny[k], values, &next);
}

void encode_tile3d(Encoder &e, const char *name, double time, std::int32_t gnx,
                   std::int32_t gny, std::int32_t gnz, std::int32_t i0, std::int32_t j0,
                   std::int32_t k0, std::int32_t nx, std::int32_t ny, std::int32_t nz,
                   const double *values) {
  std::size_t next = 0;
  skeleton(e, name, 1);
  piece3d(e, time, gnx, gny, gnz, i0, j0, k0, nx, ny, nz, values, &next);
}

void encode_mtile3d(Encoder &e, const char *name, std::int32_t m, const double *times,
                    const std::int32_t *gnx, const std::int32_t *gny,
                    const std::int32_t *gnz, const std::int32_t *i0, const std::int32_t *j0,
                    const std::int32_t *k0, const std::int32_t *nx, const std::int32_t *ny,
                    const std::int32_t *nz, const double *values) {
  std::size_t next = 0;
  skeleton(e, name, m);
  // The per-piece arrays are indexed by k, but values is not: each piece starts where the one
  // before it stopped, so a wrong size in one piece shifts all the later ones.
  for (std::int32_t k = 0; k < m; ++k)
    piece3d(e, times[k], gnx[k], gny[k], gnz[k], i0[k], j0[k], k0[k], nx[k], ny[k], nz[k],
            values, &next);
}

} // namespace zorv
