// history_file.h - frames kept on disk: where each one lies in a recording,
// what the store needs to list it without its values, and reading it back.
//
// A frame on disk is the message bytes of one recording entry (offset and
// length in the file). Listing a frame needs its object's name, its kind and
// its time stamp; the decoder's head mode (decode_message_head) takes those
// from the first bytes of a message without decoding its values, so an index
// of a large recording (index_recording, in replay.h) is built from a few
// hundred bytes per entry.
//
// HistoryFile reads with pread, so any number of threads may read frames at
// once.
//
// Retention: a recording kept as a directory of segments loses its oldest
// segments as it grows (recording_dir.h). DiskHistory::retire_file forgets
// a segment's frames and closes it for reading in one step, under the lock
// every look-up takes, so no frame of a deleted segment is listed or found
// afterwards; a read that had found its frame before and finishes after
// fails with a DiskReadError::gone instead of returning the bytes.
#ifndef ZORV_SERVER_HISTORY_FILE_H
#define ZORV_SERVER_HISTORY_FILE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/decoder.h"
#include "ingest/message.h"

namespace zorv {

// Where a frame's message lies in a recording, and when it arrived.
struct DiskFrame {
  std::uint64_t offset = 0; // of the message bytes (after the entry header)
  std::uint64_t length = 0; // message bytes
  std::int64_t arrival_us = 0;
  std::optional<std::uint32_t> crc; // CRC-32C of the bytes, when the file has one
};

// Why DiskHistory::read failed.
enum class DiskReadError {
  none,
  gone,    // the frame's segment was deleted (retention)
  damaged, // unreadable, cut, a wrong checksum or not a message
};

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
  // bytes cannot be read (the file is shorter than the index says), do not
  // match their checksum or do not decode. Allocates no more than f.length
  // bytes and the message itself.
  bool read(const DiskFrame &f, const DecoderLimits &limits, Message *out,
            std::string *error) const;

  // Exactly n bytes at `offset`; false at the end of the file or on error.
  bool read_at(std::uint64_t offset, std::size_t n, std::string *out) const;
  bool read_at(std::uint64_t offset, std::size_t n, unsigned char *out) const;

private:
  int fd_ = -1;
};

// One frame kept on disk, as listed without reading it.
struct DiskEntry {
  DiskFrame where;
  std::uint32_t file = 0; // DiskHistory::add_file's number
  double received_ms = 0; // arrival, ms since the Unix epoch
  std::optional<float> time;
  std::optional<RecordKind> kind;
  // The frame's run as the store numbered it, kept here so that a frame
  // keeps its run after the store no longer keeps the run's summary.
  std::uint64_t run = 0;
  // A frame assembled from pieces lies in several entries: it is assembled
  // again from these (and `where` is not read).
  std::shared_ptr<const std::vector<PieceSource>> pieces;
  std::uint64_t cells = 0; // such a frame's points (its global shape)
};

// A frame on disk as listed: where its message lies, in which recording
// (DiskHistory::add_file's number), its arrival, and the time stamp and kind
// of the message's first record (none for a message without records).
DiskEntry disk_entry(const DiskFrame &where, std::uint32_t file, double received_ms,
                     const Message &m);

// Every frame of every object that lies in a recording: where it is, when it
// arrived, its time stamp, under the number the store gave it. An object's
// frames on disk are consecutive: from the first one noted on.
//
// Memory: each frame costs kDiskEntryBytes (a frame assembled from pieces
// also the list of where its pieces lie) and each object its name twice
// and a little bookkeeping, whatever the frames' size; at most max_bytes in
// all. Beyond that the oldest frames are forgotten first, whichever object
// they belong to (counted in forgotten()): they can no longer be read back.
// forget() removes an object the store dropped, so that a name that comes
// back starts afresh.
// Thread safety: every member may be called from any thread.
class DiskHistory {
public:
  static constexpr std::size_t kDiskEntryBytes = sizeof(DiskEntry) + sizeof(std::uint64_t);
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{256} << 20;

  explicit DiskHistory(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Opens a recording frames will be read from; *number identifies it in
  // DiskEntry::file.
  bool add_file(const std::string &path, std::uint32_t *number, std::string *error);

  // Notes frame `index` of object `name`: the next after the ones noted
  // before (false, and nothing noted, otherwise).
  bool note(const std::string &name, std::uint64_t index, const DiskEntry &e);
  // Notes consecutive frames first, first + 1, ... of object `name` as
  // note() called for each in turn would, with one look-up of the name;
  // returns how many were noted.
  std::size_t note(const std::string &name, std::uint64_t first,
                   std::span<const DiskEntry> entries);
  // Forgets every frame of object `name`.
  void forget(const std::string &name);
  // Forgets every frame that lies in file `number`, wholly or in part (each
  // object's frames from its first up to the last such one), and closes the
  // file for reading; reads under way fail as DiskReadError::gone. Returns
  // the frames forgotten. Done before the file is deleted.
  std::uint64_t retire_file(std::uint32_t number);

  std::optional<DiskEntry> find(const std::string &name, std::uint64_t index) const;
  // The frames on disk are first(name) .. first(name) + frames(name) - 1.
  std::uint64_t frames(const std::string &name) const; // 0 for an unknown name
  std::uint64_t first(const std::string &name) const;
  // Both at once (frames may be retired between two calls).
  struct Span {
    std::uint64_t first = 0, frames = 0;
  };
  Span span(const std::string &name) const;
  // The span and, in the same step, the entries from index `from` on (at
  // most `limit`, into *out): a listing made from them is one consistent
  // range even while retention retires files meanwhile.
  Span entries_from(const std::string &name, std::uint64_t from, std::size_t limit,
                    std::vector<DiskEntry> *out) const;
  // The earliest arrival of a frame noted now, in ms since the epoch.
  std::optional<double> oldest_received() const;
  std::vector<std::string> names() const; // in order of first note
  std::size_t memory_bytes() const;
  std::uint64_t total_frames() const; // noted now, over every object
  std::uint64_t forgotten() const;    // frames forgotten over the limit

  // Reads a frame back from its file and decodes it (a frame assembled from
  // pieces: reads its pieces and assembles it again).
  bool read(const DiskEntry &e, const DecoderLimits &limits, Message *out,
            std::string *error, DiskReadError *why = nullptr) const;

  // Where record `record` of a frame on disk keeps its values, from the
  // frame's heads alone (locate_record; the first 256 bytes of the frame in
  // one read, more only for records that start beyond it). `pieces` for a frame
  // assembled from pieces: read() it whole instead. The bytes read this way
  // are not checked against the entry's checksum (that needs the whole
  // entry); their structure is checked as they are walked.
  LocateResult locate(const DiskEntry &e, std::uint32_t record, RecordPlace *out,
                      std::string *error) const;
  // `n` value words of a located record, from word `first` on.
  bool read_values(const DiskEntry &e, const RecordPlace &place, std::uint64_t first,
                   std::size_t n, float *out, std::string *error) const;

private:
  bool retired_locked(const DiskEntry &e) const;
  std::shared_ptr<const HistoryFile> file_of(const DiskEntry &e) const;
  static std::size_t object_bytes(const std::string &name);
  // What an entry costs beyond kDiskEntryBytes: its list of pieces.
  static std::size_t extra_bytes(const DiskEntry &e);
  void forget_oldest_locked();

  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  // Shared with the reads under way, so that a retired file stays open
  // until they are done; null once retired.
  std::vector<std::shared_ptr<const HistoryFile>> files_;
  struct Object {
    std::string name;
    std::uint64_t first = 0;
    std::deque<DiskEntry> entries;
    // Entries retired from the front whose places in order_ are still there
    // (they go before the object's own when they come first).
    std::uint64_t retired = 0;
  };
  std::map<std::uint64_t, Object> objects_;            // by id, in order of first note
  std::unordered_map<std::string, std::uint64_t> ids_; // by name
  // The object id of every entry noted and not yet forgotten as the oldest,
  // in the order noted. Ids of forgotten objects stay until they come first.
  std::deque<std::uint64_t> order_;
  std::uint64_t next_id_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t forgotten_ = 0;
};

} // namespace zorv

#endif
