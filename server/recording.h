// recording.h - the display server's recording file: every accepted message,
// exactly as it arrived, with its arrival time, so a run can be replayed
// or inspected later.
//
// File format, version 1. All integers are little-endian; there is no
// padding.
//
//   header (16 bytes)
//     0   8  magic: the bytes "ZORVREC\0" (5A 4F 52 56 52 45 43 00)
//     8   4  format version, uint32: 1
//     12  4  reserved, uint32: 0
//   then, once per accepted message, an entry (16 + length bytes)
//     0   8  arrival time, int64: microseconds since 1970-01-01T00:00:00Z
//     8   8  length, uint64: the number of message bytes that follow
//     16  *  the message bytes exactly as received on the connection
//           (big-endian wire format, decodable with decode_message)
//
// Entries follow each other to the end of the file; there is no index and no
// footer, so a recording can be appended to at any time. A crash can cut the
// last entry short: readers then keep every complete entry and report the
// cut tail, and a writer reopening the file removes the cut tail before it
// appends.
//
// Errors are returned as values (false plus a text); nothing here throws
// across the module border.
#ifndef ZORV_SERVER_RECORDING_H
#define ZORV_SERVER_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace zorv {

inline constexpr unsigned char kRecordingMagic[8] = {'Z', 'O', 'R', 'V',
                                                     'R', 'E', 'C', '\0'};
inline constexpr std::uint32_t kRecordingVersion = 1;
inline constexpr std::size_t kRecordingHeaderBytes = 16;
inline constexpr std::size_t kRecordingEntryHeaderBytes = 16;

// Appends entries to a recording. Safe to call from several threads: each
// entry is written whole under a lock.
class RecordingWriter {
public:
  RecordingWriter() = default;
  ~RecordingWriter(); // closes, ignoring errors: call close() to see them
  RecordingWriter(const RecordingWriter &) = delete;
  RecordingWriter &operator=(const RecordingWriter &) = delete;

  // Opens `path` for appending. A missing or empty file gets the header; a
  // file with a valid header is appended to after its last complete entry (a
  // cut tail is removed first and its size stored in *dropped_bytes when
  // given). A file with a wrong magic, an unknown version or shorter than a
  // header is refused and left untouched, as is a file another writer holds
  // open.
  bool open(const std::string &path, std::string *error,
            std::uint64_t *dropped_bytes = nullptr);

  // Writes one entry. After a failed write the writer refuses further
  // entries, so the file never holds a partial entry in its middle.
  bool append(std::int64_t arrival_us, const void *data, std::size_t n,
              std::string *error);

  bool flush(std::string *error);
  bool close(std::string *error);

  bool is_open() const;
  std::uint64_t entries() const; // entries in the file, old ones included

private:
  bool fail_locked(const std::string &what, std::string *error);

  mutable std::mutex mu_;
  std::FILE *file_ = nullptr;
  std::string path_;
  std::uint64_t entries_ = 0;
  bool broken_ = false;
};

struct RecordingEntry {
  std::uint64_t index = 0;      // from 0, in file order
  std::uint64_t offset = 0;     // of the entry in the file
  std::int64_t arrival_us = 0;  // microseconds since the Unix epoch
  std::string bytes;            // the message as received
};

// Reads a recording entry by entry. Never allocates more than the file
// holds, whatever a length field says.
class RecordingReader {
public:
  enum class Next { entry, end, truncated, error };

  RecordingReader() = default;
  ~RecordingReader();
  RecordingReader(const RecordingReader &) = delete;
  RecordingReader &operator=(const RecordingReader &) = delete;

  // Checks the header. Refuses a file that is not a recording or has a
  // version this program does not know.
  bool open(const std::string &path, std::string *error);

  // entry: *e holds the next entry. end: the file ended after a complete
  // entry. truncated: the file ends inside an entry (*error says where); all
  // entries before it were complete. error: a read failed (*error says why).
  Next next(RecordingEntry *e, std::string *error);

  std::uint32_t version() const { return version_; }

private:
  int fd_ = -1;
  std::uint32_t version_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t index_ = 0;
};

// "2026-12-16T15:37:25.123456Z" for a time in microseconds since the epoch.
std::string format_utc_us(std::int64_t us);

// Prints a recording, one line per entry:
//   <index>  <arrival, ISO-8601 UTC>  "<name>"  <records>  <n> bytes
// (non-printable name bytes, '"' and '\' escaped as \xNN, \" and \\; records
// as "curve box n=33", "curve points n=2", "field 33x33", "volume 4x4x4",
// "no records (object count 0)"), then a summary line
//   <entries> entries, <objects> objects, <bytes> bytes, <first> to <last> (<span> s)
// Diagnostics go to `err`. Returns 0 when every entry was read and decoded,
// 1 otherwise (file missing or not a recording, a cut tail, an undecodable
// entry); the entries that could be read are printed in every case.
int print_recording(const std::string &path, std::FILE *out, std::FILE *err);

} // namespace zorv

#endif
