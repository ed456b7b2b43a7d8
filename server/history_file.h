// history_file.h - frames kept on disk: where each one lies in a recording,
// what the store needs to list it without its values, and reading it back.
//
// A frame on disk is the message bytes of one recording entry (offset and
// length in the file). Listing a frame needs its object's name, its kind and
// its time stamp; peek_message() takes those from the first bytes of a
// message without decoding its values, so an index of a large recording is
// built from a few hundred bytes per entry.
//
// Pure parts (peek_message) know no file; HistoryFile reads with pread, so
// any number of threads may read frames at once.
#ifndef ZORV_SERVER_HISTORY_FILE_H
#define ZORV_SERVER_HISTORY_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "decoder.h"
#include "message.h"

namespace zorv {

// Where a frame's message lies in a recording, and when it arrived.
struct DiskFrame {
  std::uint64_t offset = 0; // of the message bytes (after the entry header)
  std::uint64_t length = 0; // message bytes
  std::int64_t arrival_us = 0;
};

// What peek_message() finds at the start of a message.
struct MessagePeek {
  std::string name;
  std::int32_t object_count = 0;
  std::optional<RecordKind> kind; // of the first record, when there is one
  std::optional<float> time;      // of the first record, when there is one
};

// Bytes that always suffice for peek_message() with the name limit `limits`
// allows: command, name length, name, object count, record type, time.
std::size_t peek_bytes(const DecoderLimits &limits);

// Reads name, object count and the first record's kind and time from the
// first `n` bytes of a message of `total` bytes. False when the bytes are not
// the start of a well-formed message as far as they go (bad command word,
// name over the limit or past the message's end, unknown record type), or
// when they end before the first record's time.
bool peek_message(const unsigned char *p, std::size_t n, std::uint64_t total,
                  const DecoderLimits &limits, MessagePeek *out);

// A recording opened for reading frames back.
class HistoryFile {
public:
  HistoryFile() = default;
  ~HistoryFile();
  HistoryFile(const HistoryFile &) = delete;
  HistoryFile &operator=(const HistoryFile &) = delete;

  bool open(const std::string &path, std::string *error);
  bool is_open() const { return fd_ >= 0; }

  // Reads and decodes the frame at `f`. False, with *error set, when the
  // bytes cannot be read (the file is shorter than the index says) or do not
  // decode. Allocates no more than f.length bytes and the message itself.
  bool read(const DiskFrame &f, const DecoderLimits &limits, Message *out,
            std::string *error) const;

private:
  int fd_ = -1;
};

} // namespace zorv

#endif
