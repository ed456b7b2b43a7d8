// decoder.cpp - the display server's protocol decoder (see decoder.h).
#include "ingest/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "zorv_wire.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The AVX2 byte swap is picked at run time where the compiler can build it;
// defining ZORV_HAVE_AVX2_DISPATCH=0 keeps the portable one (tests build the
// decoder both ways).
#ifndef ZORV_HAVE_AVX2_DISPATCH
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZORV_HAVE_AVX2_DISPATCH 1
#else
#define ZORV_HAVE_AVX2_DISPATCH 0
#endif
#endif
#if ZORV_HAVE_AVX2_DISPATCH
#include <immintrin.h>
#endif

namespace zorv {

const char *decode_error_name(DecodeError e) {
  switch (e) {
  case DecodeError::none: return "none";
  case DecodeError::bad_command: return "bad_command";
  case DecodeError::name_too_long: return "name_too_long";
  case DecodeError::unknown_record: return "unknown_record";
  case DecodeError::bad_flag: return "bad_flag";
  case DecodeError::bad_trailer: return "bad_trailer";
  case DecodeError::truncated: return "truncated";
  case DecodeError::trailing_bytes: return "trailing_bytes";
  case DecodeError::too_large: return "too_large";
  case DecodeError::too_many_records: return "too_many_records";
  case DecodeError::inconsistent_count: return "inconsistent_count";
  case DecodeError::piece_outside: return "piece_outside";
  case DecodeError::bad_shape: return "bad_shape";
  case DecodeError::inconsistent_pieces: return "inconsistent_pieces";
  }
  return "unknown";
}

namespace {

constexpr std::size_t kWord = 4;
constexpr std::size_t kCurveHead = 9;   // time, count, flag
constexpr std::size_t kCurveBox = 8;    // two bounds
constexpr std::size_t kFieldHead = 33;  // time, nx, ny, count, flag, 4 bounds
constexpr std::size_t kVolumeHead = 20; // time, nx, ny, nz, count
// time, gnx, gny, i0, j0, nx, ny, count, 4 bounds
constexpr std::size_t kPiece2dHead = 48;
// time, gnx, gny, gnz, i0, j0, k0, nx, ny, nz, count
constexpr std::size_t kPiece3dHead = 44;
constexpr std::size_t kCurveTrailer = ZORV_CURVE_TRAILER_BYTES + kWord;
constexpr std::size_t kFieldTrailer = ZORV_FIELD_TRAILER_BYTES + kWord;

inline std::uint32_t load_be32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline std::int32_t load_i32(const unsigned char *p) {
  return static_cast<std::int32_t>(load_be32(p));
}

inline float load_f32(const unsigned char *p) { return std::bit_cast<float>(load_be32(p)); }

// Signed 32-bit product with two's-complement wrap-around, as the sender
// computes it.
inline std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) *
                                   static_cast<std::uint32_t>(b));
}

// Byte-swaps k 4-byte words from src into dst (dst aligned to 32 bytes).
void swap_words_portable(float *dst, const unsigned char *src, std::size_t k) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= k; i += 4) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * i));
      // Swap the bytes of each 16-bit half, then the halves of each word.
      x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
      x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
      _mm_store_si128(reinterpret_cast<__m128i *>(dst + i), x);
    }
  }
#endif
  for (; i < k; ++i) dst[i] = load_f32(src + 4 * i);
}

#if ZORV_HAVE_AVX2_DISPATCH
// The same with one byte shuffle per 32 bytes, for processors with AVX2
// (chosen at run time; the build targets baseline x86-64).
__attribute__((target("avx2"))) void swap_words_avx2(float *dst, const unsigned char *src,
                                                     std::size_t k) {
  const __m256i order =
      _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                       6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  std::size_t i = 0;
  for (; i + 16 <= k; i += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * i + 32));
    _mm256_store_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_shuffle_epi8(a, order));
    _mm256_store_si256(reinterpret_cast<__m256i *>(dst + i + 8),
                       _mm256_shuffle_epi8(b, order));
  }
  for (; i < k; ++i) dst[i] = load_f32(src + 4 * i);
}
#endif

using SwapFn = void (*)(float *, const unsigned char *, std::size_t);

SwapFn pick_swap() {
#if ZORV_HAVE_AVX2_DISPATCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return swap_words_avx2;
#endif
  return swap_words_portable;
}

const SwapFn swap_words = pick_swap();

// Appends `words` big-endian float words to v: byte-swapped into a small
// buffer that stays in the L1 cache, then copied in with memmove. Nothing is
// zero-filled first.
void append_be_floats(std::vector<float> &v, const unsigned char *src, std::size_t words) {
  constexpr std::size_t kBlock = 1024;
  alignas(64) float buf[kBlock];
  while (words != 0) {
    const std::size_t k = std::min(words, kBlock);
    swap_words(buf, src, k);
    v.insert(v.end(), buf, buf + k);
    src += 4 * k;
    words -= k;
  }
}

} // namespace

// The records of the wire (zorv_wire.h), one row each: the type word, the
// record it gives, and the bytes of its fixed head after the type word (a
// box-form curve has kCurveBox more before its values). The decoder and
// locate_record both read records through this table and read_record_head.
struct WireRecord {
  std::uint32_t type;
  RecordKind kind;
  bool piece;
  std::size_t head;
  std::size_t trailer;
};

namespace {

constexpr WireRecord kWireRecords[] = {
    {ZORV_RECORD_CURVE, RecordKind::curve, false, kCurveHead, kCurveTrailer},
    {ZORV_RECORD_FIELD, RecordKind::field, false, kFieldHead, kFieldTrailer},
    {ZORV_RECORD_VOLUME, RecordKind::volume, false, kVolumeHead, 0},
    {ZORV_RECORD_PIECE2D, RecordKind::field, true, kPiece2dHead, 0},
    {ZORV_RECORD_PIECE3D, RecordKind::volume, true, kPiece3dHead, 0},
};
static_assert(kWord + kCurveHead + kCurveTrailer == ZORV_CURVE_RECORD_BASE);
static_assert(kWord + kCurveHead + kCurveBox + kCurveTrailer == ZORV_CURVE_BOX_RECORD_BASE);
static_assert(kWord + kFieldHead + kFieldTrailer == ZORV_FIELD_RECORD_BASE);
static_assert(kWord + kVolumeHead == ZORV_VOLUME_RECORD_BASE);
static_assert(kWord + kPiece2dHead == ZORV_PIECE2D_RECORD_BASE);
static_assert(kWord + kPiece3dHead == ZORV_PIECE3D_RECORD_BASE);

// The row of a type word, or null for a type the wire does not have.
const WireRecord *wire_record(std::uint32_t type) {
  for (const WireRecord &w : kWireRecords)
    if (w.type == type) return &w;
  return nullptr;
}

// Reads the fixed head of a record (w.head bytes at h) into *r: kind, time,
// sizes, count, form, bounds (a box-form curve's come after the head) and a
// piece's place; *words is the number of value words that follow. Gives
// bad_flag or inconsistent_count for a head the grammar refuses.
DecodeError read_record_head(const WireRecord &w, const unsigned char *h, Record *r,
                             std::uint64_t *words) {
  r->kind = w.kind;
  r->time = load_f32(h);
  switch (w.type) {
  case ZORV_RECORD_CURVE: {
    r->count = load_i32(h + 4);
    const unsigned char flag = h[8];
    if (flag != ZORV_CURVE_POINT_FORM && flag != ZORV_CURVE_BOX_FORM)
      return DecodeError::bad_flag;
    r->box = flag == ZORV_CURVE_BOX_FORM;
    const std::uint64_t n = r->count > 0 ? static_cast<std::uint64_t>(r->count) : 0;
    *words = r->box ? n : 2 * n;
    return DecodeError::none;
  }
  case ZORV_RECORD_FIELD:
    r->nx = load_i32(h + 4);
    r->ny = load_i32(h + 8);
    r->count = load_i32(h + 12);
    if (r->count != wrap_mul(r->nx, r->ny)) return DecodeError::inconsistent_count;
    if (h[16] != ZORV_FIELD_FLAG) return DecodeError::bad_flag;
    for (int i = 0; i < 4; ++i) r->bbox[i] = load_f32(h + 17 + 4 * i);
    break;
  case ZORV_RECORD_VOLUME:
    r->nx = load_i32(h + 4);
    r->ny = load_i32(h + 8);
    r->nz = load_i32(h + 12);
    r->count = load_i32(h + 16);
    if (r->count != wrap_mul(wrap_mul(r->nx, r->ny), r->nz))
      return DecodeError::inconsistent_count;
    break;
  case ZORV_RECORD_PIECE2D: {
    PiecePlace at;
    at.gnx = load_i32(h + 4);
    at.gny = load_i32(h + 8);
    at.i0 = load_i32(h + 12);
    at.j0 = load_i32(h + 16);
    r->nx = load_i32(h + 20);
    r->ny = load_i32(h + 24);
    r->count = load_i32(h + 28);
    for (int i = 0; i < 4; ++i) r->bbox[i] = load_f32(h + 32 + 4 * i);
    if (r->count != wrap_mul(r->nx, r->ny)) return DecodeError::inconsistent_count;
    r->piece = at;
    break;
  }
  case ZORV_RECORD_PIECE3D: {
    PiecePlace at;
    at.gnx = load_i32(h + 4);
    at.gny = load_i32(h + 8);
    at.gnz = load_i32(h + 12);
    at.i0 = load_i32(h + 16);
    at.j0 = load_i32(h + 20);
    at.k0 = load_i32(h + 24);
    r->nx = load_i32(h + 28);
    r->ny = load_i32(h + 32);
    r->nz = load_i32(h + 36);
    r->count = load_i32(h + 40);
    if (r->count != wrap_mul(wrap_mul(r->nx, r->ny), r->nz))
      return DecodeError::inconsistent_count;
    r->piece = at;
    break;
  }
  }
  *words = r->count > 0 ? static_cast<std::uint64_t>(r->count) : 0;
  return DecodeError::none;
}

} // namespace

namespace detail {

void Chunks::append(const unsigned char *p, std::size_t n, std::uint64_t limit) {
  constexpr std::size_t kMinBlock = 256, kMaxBlock = 1 << 20;
  while (n != 0) {
    if (blocks_.empty() || blocks_.back().size() == block_cap_) {
      // A multiple of 4, so that full blocks of value bytes hold whole words.
      std::size_t cap = std::clamp(std::max(size_, n), kMinBlock, kMaxBlock);
      cap = (cap + 3) & ~std::size_t{3};
      block_cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(cap, limit));
      blocks_.emplace_back();
      blocks_.back().reserve(block_cap_);
    }
    std::string &b = blocks_.back();
    const std::size_t k = std::min(n, block_cap_ - b.size());
    b.append(reinterpret_cast<const char *>(p), k);
    size_ += k;
    limit -= k;
    p += k;
    n -= k;
  }
}

std::string Chunks::take() {
  std::string all;
  if (blocks_.size() == 1) {
    all = std::move(blocks_.front());
  } else {
    all.reserve(size_);
    for (const std::string &b : blocks_) all += b;
  }
  clear();
  return all;
}

void Chunks::clear() {
  std::vector<std::string>().swap(blocks_);
  size_ = 0;
}

} // namespace detail

Decoder::Decoder(const DecoderLimits &limits, bool keep_raw, DecodeDepth depth)
    : limits_(limits), keep_raw_(keep_raw), depth_(depth) {
  expect(State::command, kWord);
}

bool Decoder::fail(DecodeError e) {
  error_ = e;
  // A refused message keeps nothing: give the memory back at once.
  msg_ = Message();
  staged_.clear();
  raw_.clear();
  return false;
}

bool Decoder::expect(State s, std::size_t size) {
  if (size > limits_.max_message_bytes - std::min(consumed_, limits_.max_message_bytes))
    return fail(DecodeError::too_large);
  state_ = s;
  head_need_ = size;
  head_have_ = 0;
  return true;
}

bool Decoder::start_values(std::uint64_t words, std::size_t trailer_bytes) {
  words_total_ = words;
  value_bytes_left_ = 4 * words;
  direct_ = false;
  partial_have_ = 0;
  trailer_bytes_ = trailer_bytes;
  if (words != 0) {
    state_ = State::values;
    return true;
  }
  return end_values();
}

bool Decoder::end_values() {
  if (trailer_bytes_ != 0) return expect(State::trailer, trailer_bytes_);
  return end_record();
}

bool Decoder::end_record() {
  if (--records_left_ == 0) {
    state_ = State::done;
    return true;
  }
  return expect(State::record_type, kWord);
}

bool Decoder::whole_record() {
  if (seen_piece2d_ || seen_piece3d_) return fail(DecodeError::inconsistent_pieces);
  seen_whole_ = true;
  return true;
}

bool Decoder::check_piece(const Record &r) {
  const PiecePlace &at = *r.piece;
  const bool flat = r.kind == RecordKind::field;
  if (seen_whole_ || (flat ? seen_piece3d_ : seen_piece2d_))
    return fail(DecodeError::inconsistent_pieces);
  (flat ? seen_piece2d_ : seen_piece3d_) = true;

  if (at.gnx <= 0 || at.gny <= 0 || at.gnz <= 0) return fail(DecodeError::bad_shape);
  const std::uint64_t points = static_cast<std::uint64_t>(at.gnx) *
                               static_cast<std::uint64_t>(at.gny) *
                               static_cast<std::uint64_t>(at.gnz);
  if (points > limits_.max_piece_shape_values) return fail(DecodeError::bad_shape);

  // In 64 bits: an offset plus a size cannot wrap past the shape.
  auto inside = [](std::int32_t first, std::int32_t n, std::int32_t global) {
    return first >= 0 && n > 0 &&
           static_cast<std::int64_t>(first) + n <= static_cast<std::int64_t>(global);
  };
  const std::int32_t nz = flat ? 1 : r.nz;
  if (!inside(at.i0, r.nx, at.gnx) || !inside(at.j0, r.ny, at.gny) ||
      !inside(at.k0, nz, at.gnz))
    return fail(DecodeError::piece_outside);

  // The pieces already decoded are few (max_records): compare with the
  // first one of the same time stamp, by its bits.
  const std::uint32_t t = std::bit_cast<std::uint32_t>(r.time);
  for (const Record &o : msg_.records) {
    if (std::bit_cast<std::uint32_t>(o.time) != t) continue;
    const PiecePlace &p = *o.piece;
    if (p.gnx != at.gnx || p.gny != at.gny || p.gnz != at.gnz ||
        std::memcmp(o.bbox.data(), r.bbox.data(), sizeof r.bbox) != 0)
      return fail(DecodeError::inconsistent_pieces);
    break;
  }
  return true;
}

bool Decoder::on_fixed_part() {
  const unsigned char *h = head_;
  // Bytes the rest of the record declares must fit in the message limit.
  auto fits = [this](std::uint64_t more) {
    const std::uint64_t room =
        limits_.max_message_bytes - std::min(consumed_, limits_.max_message_bytes);
    return more <= room;
  };

  switch (state_) {
  case State::command:
    if (load_be32(h) != ZORV_COMMAND_WORD) return fail(DecodeError::bad_command);
    return expect(State::name_length, kWord);

  case State::name_length: {
    const std::uint32_t len = load_be32(h);
    if (len > limits_.max_name_bytes) return fail(DecodeError::name_too_long);
    if (!fits(len)) return fail(DecodeError::too_large);
    if (len == 0) return expect(State::object_count, kWord);
    name_left_ = len;
    state_ = State::name;
    return true;
  }

  case State::object_count: {
    const std::int32_t m = load_i32(h);
    msg_.object_count = m;
    if (m <= 0) {
      state_ = State::done;
      return true;
    }
    if (static_cast<std::uint64_t>(m) > limits_.max_records)
      return fail(DecodeError::too_many_records);
    records_left_ = m;
    return expect(State::record_type, kWord);
  }

  case State::record_type: {
    const WireRecord *w = wire_record(load_be32(h));
    if (!w) return fail(DecodeError::unknown_record);
    record_ = w;
    if (depth_ == DecodeDepth::head) return expect(State::head_time, kWord);
    return expect(State::record_head, w->head);
  }

  case State::record_head: {
    // Whole records are checked against earlier pieces before their head,
    // pieces against their shape and the message's other pieces after it.
    if (!record_->piece && !whole_record()) return false;
    Record r;
    std::uint64_t words = 0;
    if (const DecodeError e = read_record_head(*record_, h, &r, &words);
        e != DecodeError::none)
      return fail(e);
    if (record_->piece && !check_piece(r)) return false;
    if (!fits((r.box ? kCurveBox : 0) + 4 * words + record_->trailer))
      return fail(DecodeError::too_large);
    msg_.records.push_back(std::move(r));
    if (msg_.records.back().box) {
      words_total_ = words;
      return expect(State::curve_box, kCurveBox);
    }
    return start_values(words, record_->trailer);
  }

  case State::curve_box: {
    Record &r = msg_.records.back();
    r.bbox[0] = load_f32(h);
    r.bbox[1] = load_f32(h + 4);
    return start_values(words_total_, kCurveTrailer);
  }

  case State::head_time: {
    Record r;
    r.kind = record_->kind;
    r.time = load_f32(h);
    if (record_->piece) r.piece = PiecePlace{}; // a piece; its place is not read in a head
    msg_.records.push_back(std::move(r));
    state_ = State::done;
    return true;
  }

  case State::trailer:
    for (std::size_t i = 0; i < head_need_; ++i)
      if (h[i] != 0) return fail(DecodeError::bad_trailer);
    return end_record();

  case State::name:
  case State::values:
  case State::done: break;
  }
  return true; // not reached: those states gather no fixed part
}

// Takes value bytes of the current record. A run that arrives within one
// piece is decoded straight from the input. One that arrives in several is
// staged as bytes until half of it has arrived; then its vector is given its
// full size (at most twice what arrived), the staged bytes are decoded into
// it, and the rest is decoded straight from each piece. Returns the bytes
// used.
std::size_t Decoder::take_values(const unsigned char *p, std::size_t n) {
  const std::size_t k =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, value_bytes_left_));
  std::vector<float> &v = msg_.records.back().values;

  if (!direct_) {
    if (staged_.empty() && k == value_bytes_left_) {
      v.reserve(static_cast<std::size_t>(words_total_));
      append_be_floats(v, p, k / kWord);
      value_bytes_left_ = 0;
      return k;
    }
    staged_.append(p, k, value_bytes_left_);
    value_bytes_left_ -= k;
    if (2 * static_cast<std::uint64_t>(staged_.size()) < 4 * words_total_) return k;
    // Half or more is here: decode it into the full-size vector, giving each
    // block back as soon as it is decoded. Every block but the last is full
    // and holds whole words; the last may end inside a word.
    v.reserve(static_cast<std::size_t>(words_total_));
    for (std::string &b : staged_.blocks()) {
      const std::size_t whole = b.size() / kWord;
      append_be_floats(v, reinterpret_cast<const unsigned char *>(b.data()), whole);
      partial_have_ = b.size() - whole * kWord;
      std::memcpy(partial_, b.data() + whole * kWord, partial_have_);
      std::string().swap(b);
    }
    staged_.clear();
    direct_ = true;
    return k;
  }

  const unsigned char *q = p;
  std::size_t m = k;
  if (partial_have_ != 0) {
    const std::size_t t = std::min(kWord - partial_have_, m);
    std::memcpy(partial_ + partial_have_, q, t);
    partial_have_ += t;
    q += t;
    m -= t;
    if (partial_have_ < kWord) {
      value_bytes_left_ -= k;
      return k;
    }
    append_be_floats(v, partial_, 1);
    partial_have_ = 0;
  }
  const std::size_t whole = m / kWord;
  append_be_floats(v, q, whole);
  partial_have_ = m - whole * kWord;
  std::memcpy(partial_, q + whole * kWord, partial_have_);
  value_bytes_left_ -= k;
  return k;
}

bool Decoder::feed(const unsigned char *data, std::size_t n) {
  received_ += n;
  if (error_ != DecodeError::none) return false;
  if (n == 0) return true;
  const unsigned char *p = data;
  std::size_t left = n;
  while (left != 0) {
    std::size_t k;
    switch (state_) {
    case State::done:
      if (depth_ == DecodeDepth::head) return true; // the rest is not looked at
      return fail(DecodeError::trailing_bytes);

    case State::name:
      k = std::min(left, name_left_);
      msg_.name.append(reinterpret_cast<const char *>(p), k);
      name_left_ -= k;
      consumed_ += k;
      if (name_left_ == 0 && !expect(State::object_count, kWord)) return false;
      break;

    case State::values:
      k = take_values(p, left);
      consumed_ += k;
      if (value_bytes_left_ == 0 && !end_values()) return false;
      break;

    default:
      k = std::min(left, head_need_ - head_have_);
      std::memcpy(head_ + head_have_, p, k);
      head_have_ += k;
      consumed_ += k;
      if (head_have_ == head_need_ && !on_fixed_part()) return false;
      break;
    }
    p += k;
    left -= k;
  }
  if (keep_raw_) raw_.append(data, n, UINT64_MAX);
  return true;
}

DecodeError Decoder::finish(Message *out) {
  if (error_ != DecodeError::none) return error_;
  if (state_ != State::done) {
    fail(DecodeError::truncated);
    return error_;
  }
  *out = std::move(msg_);
  msg_ = Message();
  return DecodeError::none;
}

std::string Decoder::take_raw() { return raw_.take(); }

std::vector<std::string> Decoder::take_raw_pieces() {
  std::vector<std::string> pieces = std::move(raw_.blocks());
  raw_.clear();
  return pieces;
}

DecodeError decode_message(const unsigned char *data, std::size_t n,
                           const DecoderLimits &limits, Message *out) {
  Decoder d(limits);
  d.feed(data, n);
  return d.finish(out);
}

std::size_t message_head_bytes(const DecoderLimits &limits) {
  return 2 * kWord + limits.max_name_bytes + 3 * kWord;
}

DecodeError decode_message_head(const unsigned char *data, std::size_t n,
                                std::uint64_t total, const DecoderLimits &limits,
                                Message *out) {
  DecoderLimits l;
  l.max_message_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(total, std::numeric_limits<std::size_t>::max()));
  l.max_name_bytes = limits.max_name_bytes;
  l.max_records = std::numeric_limits<std::size_t>::max();
  Decoder d(l, false, DecodeDepth::head);
  d.feed(data, static_cast<std::size_t>(std::min<std::uint64_t>(n, total)));
  return d.finish(out);
}

float value_word(const unsigned char *p) { return load_f32(p); }

LocateResult
locate_record(const std::function<bool(std::uint64_t, std::size_t, unsigned char *)> &read,
              std::uint64_t total, std::uint32_t record, RecordPlace *out) {
  unsigned char h[kPiece2dHead];
  std::uint64_t at = 0;
  // n bytes at `at` into h, moving on; false past the message's end.
  auto take = [&](std::size_t n) {
    if (n > total || at > total - n || !read(at, n, h)) return false;
    at += n;
    return true;
  };
  if (!take(kWord) || load_be32(h) != ZORV_COMMAND_WORD) return LocateResult::bad;
  if (!take(kWord)) return LocateResult::bad;
  const std::uint64_t name = load_be32(h);
  if (name > total - at) return LocateResult::bad;
  at += name;
  if (!take(kWord)) return LocateResult::bad;
  const std::int32_t count = load_i32(h);
  if (count <= 0 || record >= static_cast<std::uint32_t>(count))
    return LocateResult::no_record;
  for (std::uint32_t r = 0;; ++r) {
    if (!take(kWord)) return LocateResult::bad;
    const WireRecord *w = wire_record(load_be32(h));
    if (!w) return LocateResult::bad;
    if (w->piece) return LocateResult::pieces;
    Record head;
    std::uint64_t words = 0;
    const std::size_t trailer = w->trailer;
    if (!take(w->head) || read_record_head(*w, h, &head, &words) != DecodeError::none)
      return LocateResult::bad;
    if (head.box) {
      if (!take(kCurveBox)) return LocateResult::bad;
      head.bbox[0] = load_f32(h);
      head.bbox[1] = load_f32(h + 4);
    }
    if (words > (total - at) / 4 || trailer > total - at - 4 * words)
      return LocateResult::bad;
    if (r == record) {
      out->head = std::move(head);
      out->values_at = at;
      return LocateResult::found;
    }
    at += 4 * words + trailer;
  }
}

} // namespace zorv
