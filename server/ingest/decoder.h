// decoder.h - the display server's protocol decoder.
//
// A connection carries one message and the sender closes it to end the
// message. The decoder takes the bytes in whatever pieces they arrive and
// yields the message only once the connection has closed after a complete,
// well-formed message. It is pure: no sockets, no clock, no logging.
//
// Strictness. A message is refused, with a stable reason, when:
//   bad_command        the first word is not the command word 201;
//   name_too_long      the name length is over DecoderLimits::max_name_bytes;
//   too_many_records   the object count is over DecoderLimits::max_records;
//   unknown_record     a record type is not 101, 201, 202, 301 or 302;
//   bad_flag           a curve flag is not 0 or 1, or a field flag is not 1;
//   inconsistent_count a field's or volume's value count is not the signed
//                      32-bit product of its sizes;
//   too_large          the message, as its headers declare it, would be over
//                      DecoderLimits::max_message_bytes;
//   bad_trailer        a record trailer is not all zero bytes;
//   trailing_bytes     bytes follow the last record;
//   truncated          the connection closed before the message was complete
//                      (an empty connection included);
//   piece_outside      a piece record's first point is negative, a size is
//                      zero or less, or it reaches past its global shape;
//   bad_shape          a piece record's global shape has a size of zero or
//                      less, or more than DecoderLimits::max_piece_shape_values
//                      points in all;
//   inconsistent_pieces a message mixes piece records with other records or
//                      2D with 3D pieces, or two pieces with the same time
//                      stamp disagree on the global shape or (2D) the box.
// Every reason but `truncated` is detected during feed(), as soon as the
// bytes that show it have arrived, so the caller can close the connection at
// once. The same bytes give the same result however they are split.
//
// Memory. Nothing is reserved from a declared size. A value run that arrives
// within one piece is decoded straight into a vector of its size. One that
// arrives in several pieces is kept as bytes in blocks sized after what has
// arrived (never copied to grow) until half of it is there; then its vector
// gets its full size, the kept bytes are decoded into it and the rest is
// decoded as it arrives. So the memory held stays within about twice the
// bytes received: a header that declares gigabytes and then stops costs only
// what actually arrived. Values are decoded in bulk (byte swap over whole
// runs, AVX2 or SSE2 where available) and floats keep their exact bits: a
// NaN keeps its payload.
#ifndef ZORV_SERVER_DECODER_H
#define ZORV_SERVER_DECODER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ingest/message.h"

namespace zorv {

struct WireRecord; // one record type of the wire (decoder.cpp)

namespace detail {
// Bytes kept in a list of blocks. A new block is sized after what has
// arrived (at least 256 bytes, at most 1 MiB, never past `limit` more bytes),
// so growing never copies and never gets ahead of the input by more than a
// factor of two. Used for value runs that arrive in several pieces and for
// the raw bytes of a message.
class Chunks {
public:
  void append(const unsigned char *p, std::size_t n, std::uint64_t limit);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<std::string> &blocks() { return blocks_; }
  std::string take(); // all bytes as one string; leaves this empty
  void clear();

private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
  std::size_t block_cap_ = 0; // bytes the last block is meant to hold
};
} // namespace detail

struct DecoderLimits {
  std::size_t max_message_bytes = 512u << 20;
  std::size_t max_name_bytes = 1024;
  std::size_t max_records = 4096;
  // Points of the frame that pieces are assembled into: 2^27, a frame of
  // 512 MiB of floats, as large as the largest whole field a message may
  // carry under the default max_message_bytes.
  std::uint64_t max_piece_shape_values = std::uint64_t{1} << 27;
};

enum class DecodeError {
  none,
  bad_command,
  name_too_long,
  unknown_record,
  bad_flag,
  bad_trailer,
  truncated,
  trailing_bytes,
  too_large,
  too_many_records,
  inconsistent_count,
  piece_outside,
  bad_shape,
  inconsistent_pieces,
};

// Limits for reading recorded messages back: they were accepted under the
// server's limits when they arrived, which may be wider than the defaults;
// the decoder stays bounded by the entry's size alone.
inline DecoderLimits recorded_message_limits() {
  DecoderLimits l;
  l.max_message_bytes = std::numeric_limits<std::size_t>::max();
  l.max_name_bytes = std::numeric_limits<std::size_t>::max();
  l.max_records = std::numeric_limits<std::size_t>::max();
  return l;
}

// How much of a message a Decoder builds: all of it, or only its head: the
// name, the object count and, when there is a record, the first record's
// kind and time stamp (one Record with no values). A head is complete as
// soon as those bytes have arrived; bytes after them are not looked at.
enum class DecodeDepth { whole, head };

// "none", "bad_command", "name_too_long", "unknown_record", "bad_flag",
// "bad_trailer", "truncated", "trailing_bytes", "too_large",
// "too_many_records", "inconsistent_count", "piece_outside", "bad_shape",
// "inconsistent_pieces". Stable: used in statistics and
// logs.
const char *decode_error_name(DecodeError e);

class Decoder {
public:
  explicit Decoder(const DecoderLimits &limits = {}, bool keep_raw = false,
                   DecodeDepth depth = DecodeDepth::whole);

  // Bytes as they arrive. Returns false once the message is known to be bad;
  // error() says why. Bytes fed after that are counted and otherwise ignored.
  bool feed(const unsigned char *data, std::size_t n);

  // The peer closed the connection. Returns DecodeError::none and moves the
  // message into *out when a complete, well-formed message arrived; otherwise
  // returns the reason and leaves *out untouched. Call it once.
  DecodeError finish(Message *out);

  DecodeError error() const { return error_; }
  std::size_t bytes_received() const { return received_; }

  // With keep_raw, the bytes exactly as received (for recording); valid after
  // a successful finish.
  std::string take_raw();
  // The same in the pieces they were kept in (at most 1 MiB each), without
  // the copy that joining them costs.
  std::vector<std::string> take_raw_pieces();

private:
  enum class State : unsigned char {
    command,
    name_length,
    name,
    object_count,
    record_type,
    record_head, // the fixed head of the record of type record_
    curve_box,
    values,
    trailer,
    head_time, // DecodeDepth::head: the first record's time stamp
    done,
  };

  bool fail(DecodeError e);
  // Starts a fixed-size part of `size` bytes (at most sizeof head_).
  bool expect(State s, std::size_t size);
  bool on_fixed_part();
  // Checks a piece against its shape and against the message's other pieces.
  bool check_piece(const Record &r);
  // Notes a curve, field or volume record; refuses one after pieces.
  bool whole_record();
  bool start_values(std::uint64_t words, std::size_t trailer_bytes);
  bool end_values();
  bool end_record();
  std::size_t take_values(const unsigned char *p, std::size_t n);

  DecoderLimits limits_;
  bool keep_raw_;
  DecodeDepth depth_;
  const WireRecord *record_ = nullptr; // the record being read
  DecodeError error_ = DecodeError::none;
  State state_ = State::command;
  std::size_t received_ = 0;
  std::size_t consumed_ = 0; // bytes of the message parsed so far

  // The fixed-size part being gathered.
  unsigned char head_[48];
  std::size_t head_need_ = 0;
  std::size_t head_have_ = 0;

  std::size_t name_left_ = 0;
  std::int64_t records_left_ = 0;
  std::uint64_t words_total_ = 0;      // value words the record declares
  std::uint64_t value_bytes_left_ = 0; // of them, bytes still to come
  std::size_t trailer_bytes_ = 0;      // trailer of the current record
  detail::Chunks staged_;              // value bytes of a run that arrives in pieces
  bool direct_ = false;                // the run's vector has its full size: decode into it
  unsigned char partial_[4];           // in direct mode, a word split across pieces
  std::size_t partial_have_ = 0;

  Message msg_;
  detail::Chunks raw_;
  // Record kinds seen so far: whole records, 2D pieces, 3D pieces.
  bool seen_whole_ = false, seen_piece2d_ = false, seen_piece3d_ = false;
};

// Decodes one whole message held in memory (used by replay and tests).
DecodeError decode_message(const unsigned char *data, std::size_t n,
                           const DecoderLimits &limits, Message *out);

// Bytes that always hold a message's head with the name limit `limits`
// allows: command, name length, name, object count, record type, time.
std::size_t message_head_bytes(const DecoderLimits &limits);

// Decodes the head (DecodeDepth::head) of a message of `total` bytes from
// its first `n` bytes, so that a recording is listed from a few bytes an
// entry. Only the name limit applies: the message was accepted whole once.
// An error when the bytes are not the start of a well-formed message as far
// as they go (bad command word, name over the limit or past the message's
// end, unknown record type), and `truncated` when they end before the first
// record's time; *out is then untouched.
DecodeError decode_message_head(const unsigned char *data, std::size_t n,
                                std::uint64_t total, const DecoderLimits &limits,
                                Message *out);

// Where one record of a message keeps its values, found from the message's
// heads alone, so that a value of a frame on disk is read without reading
// the frame (the probe endpoint). `read(offset, n, out)` gives n bytes of the
// message from `offset` (false when it cannot). The message was accepted
// whole once, but its bytes are still checked as they are walked: a head that
// reaches past `total` or that the grammar refuses gives `bad`.
struct RecordPlace {
  Record head;                 // kind, time, sizes, form and bounds; no values
  std::uint64_t values_at = 0; // offset of its first value word in the message
};
enum class LocateResult { found, no_record, pieces, bad };
LocateResult
locate_record(const std::function<bool(std::uint64_t, std::size_t, unsigned char *)> &read,
              std::uint64_t total, std::uint32_t record, RecordPlace *out);

// One big-endian value word of a message as the decoder gives it.
float value_word(const unsigned char *p);

} // namespace zorv

#endif
