// recording.h - the display server's recording file: every accepted message,
// exactly as it arrived, with its arrival time, so a run can be replayed
// or inspected later.
//
// File format, version 2. All integers are little-endian; there is no
// padding.
//
//   header (16 bytes)
//     0   8  magic: the bytes "ZORVREC\0" (5A 4F 52 56 52 45 43 00)
//     8   4  format version, uint32: 2
//     12  4  reserved, uint32: 0
//   then, once per accepted message, an entry (32 + length bytes)
//     0   4  entry marker: the bytes "ZENT" (5A 45 4E 54)
//     4   4  reserved, uint32: 0
//     8   8  arrival time, int64: microseconds since 1970-01-01T00:00:00Z
//     16  8  length, uint64: the number of message bytes that follow
//     24  4  CRC-32C of the message bytes, uint32
//     28  4  CRC-32C of entry bytes 0..27, uint32
//     32  *  the message bytes exactly as received on the connection
//           (big-endian wire format, decodable with decode_message)
//
// CRC-32C is Castagnoli's CRC (crc32c.h): reflected polynomial 0x82F63B78,
// initial value 0xFFFFFFFF, final xor 0xFFFFFFFF; crc32c("123456789") is
// 0xE3069283.
//
// Version 1 (still read, no longer written) has the same file header with
// version 1 and entries of a 16-byte header (arrival time int64, length
// uint64) followed by the message bytes, without marker or checksums.
//
// Entries follow each other to the end of the file; there is no index and no
// footer, so a recording can be appended to at any time. Each entry is
// written with one system call before the message counts as accepted, so a
// reader (another server replaying the file, say) sees every entry written
// so far. A crash can cut the last entry short: readers then keep every
// complete entry and report the cut tail.
//
// Damage: a reader of a version-2 file reports every stretch it cannot use
// (offset, size, reason) and goes on at the next entry whose header checksum
// is valid, so one damaged entry costs only itself. Version 1 has no way to
// find the next entry: a reader stops at a length that runs past the end.
//
// Reading any file, crafted ones included, costs time linear in its size.
// An entry whose message checksum fails is searched again from the byte
// after its start, so a header with a valid checksum and a false length
// cannot hide the entries it covers; but a crafted file of such headers,
// each claiming most of the file, would make that search read the file once
// per header. So the message bytes checksummed for entries that then fail
// have a budget: the file's size (kResyncBudgetPerFileByte). Real damage
// never spends it (damaged entries do not overlap). Once it is spent, an
// entry inside which another valid entry header starts is not checked but
// reported as damaged up to that header, where reading goes on; an entry
// with no valid header inside is checked as before and, when it fails, left
// whole.
//
// Errors are returned as values (false plus a text); nothing here throws
// across the module border.
#ifndef ZORV_SERVER_RECORDING_H
#define ZORV_SERVER_RECORDING_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorv {

inline constexpr unsigned char kRecordingMagic[8] = {'Z', 'O', 'R', 'V',
                                                     'R', 'E', 'C', '\0'};
inline constexpr unsigned char kRecordingEntryMarker[4] = {'Z', 'E', 'N', 'T'};
inline constexpr std::uint32_t kRecordingVersion = 2; // the version written
inline constexpr std::size_t kRecordingHeaderBytes = 16;
inline constexpr std::size_t kRecordingEntryHeaderBytes = 32;
inline constexpr std::size_t kRecordingV1EntryHeaderBytes = 16;

// How often the writer's `interval` policy hands written entries to the disk.
inline constexpr std::chrono::milliseconds kRecordingSyncInterval{1000};
// The resynchronisation budget of a reader: message bytes checksummed for
// entries that then fail, per byte of the file (see "Damage" above).
inline constexpr std::uint64_t kResyncBudgetPerFileByte = 1;
// FILE.damaged-1 ... FILE.damaged-N: beyond this many side files, a damaged
// recording is refused rather than copied again.
inline constexpr int kMaxDamagedCopies = 1000;

// ---------------------------------------------------------------- format

// The 16-byte file header of the given version.
void encode_file_header(unsigned char out[kRecordingHeaderBytes],
                        std::uint32_t version);

struct EntryHeader {
  std::int64_t arrival_us = 0;
  std::uint64_t length = 0;
  std::uint32_t message_crc = 0;
};

// The 32-byte version-2 entry header, both checksums filled in.
void encode_entry_header(unsigned char out[kRecordingEntryHeaderBytes],
                         std::int64_t arrival_us, std::uint64_t length,
                         std::uint32_t message_crc);

// Reads a version-2 entry header: false when the marker or the header
// checksum is wrong (the reserved word is covered by the checksum but not
// otherwise checked).
bool decode_entry_header(const unsigned char in[kRecordingEntryHeaderBytes],
                         EntryHeader *out);

// ---------------------------------------------------------------- writer

// When written entries are handed on from the kernel's cache to the disk.
// Every policy writes each entry with write(2) before append() returns, so
// a killed server loses nothing that was accepted; the policy decides what a
// power cut or a crash of the whole machine may lose.
enum class SyncPolicy {
  always,   // fdatasync after every entry, before append() returns
  interval, // fdatasync once every kRecordingSyncInterval, if anything was written
  never,    // the kernel writes back when it chooses
};
const char *sync_policy_name(SyncPolicy p);
bool parse_sync_policy(const std::string &text, SyncPolicy *out);

struct RecordingWriterOptions {
  SyncPolicy sync = SyncPolicy::interval;
  // A last entry cut short is removed as the remnant of a crash only when its
  // declared length is at most this (the server's --max-message-bytes).
  std::uint64_t max_message_bytes = std::uint64_t{512} << 20;
  // Called on the sync thread when fdatasync fails (the entries stay written).
  std::function<void(const std::string &)> on_sync_error;
};

// What open() found in an existing file and did about it.
struct RecordingOpenReport {
  std::uint64_t entries = 0;        // entries already in the file
  std::uint64_t dropped_bytes = 0;  // a crash-cut last entry, removed
  // An unusable tail that is not provably a crash remnant (garbage, a cut
  // entry of implausible length, damaged entries after the last good one)
  // is moved to this side file, FILE.damaged-N, before appending.
  std::string damaged_copy;
  std::uint64_t damaged_copy_offset = 0; // where those bytes were in FILE
  std::uint64_t damaged_copy_bytes = 0;
  // Damaged entry headers before good entries stay where they are (appending
  // does not touch them, and readers skip them).
  std::uint64_t damaged_regions = 0;
  std::uint64_t damaged_bytes = 0;
  std::uint64_t first_damage_offset = 0;
};

// Appends entries to a recording. Safe to call from several threads: each
// entry is written whole under a lock.
class RecordingWriter {
public:
  RecordingWriter() = default;
  ~RecordingWriter(); // closes, ignoring errors: call close() to see them
  RecordingWriter(const RecordingWriter &) = delete;
  RecordingWriter &operator=(const RecordingWriter &) = delete;

  // Opens `path` for appending. A missing or empty file gets a version-2
  // header; a version-2 file is appended to after its last good entry (see
  // RecordingOpenReport for what happens to a damaged or cut tail). Refused
  // and left untouched: a file that is not a recording, a version-1 file
  // (convert_recording makes a version-2 copy), a file whose header is
  // damaged, and a file another writer holds open.
  bool open(const std::string &path, const RecordingWriterOptions &options,
            RecordingOpenReport *report, std::string *error);
  // The same with the default options; *dropped_bytes gets the size of a
  // removed crash-cut entry.
  bool open(const std::string &path, std::string *error,
            std::uint64_t *dropped_bytes = nullptr);

  // Writes one entry with one system call (fdatasync after it under the
  // `always` policy). True only once the whole entry is in the file. A
  // failed write is cut off again, so the file never keeps a partial entry
  // and later entries may succeed; only when that repair fails does the
  // writer refuse every further entry. *offset, when given, gets the
  // entry's offset in the file.
  bool append(std::int64_t arrival_us, const void *data, std::size_t n,
              std::string *error, std::uint64_t *offset = nullptr);
  // The same for a message held in pieces (written in order, as one entry).
  bool append(std::int64_t arrival_us, const std::vector<std::string> &pieces,
              std::string *error, std::uint64_t *offset = nullptr);

  // fdatasync now.
  bool flush(std::string *error);
  // Stops the sync thread, syncs (unless the policy is `never`) and closes.
  // False when this or an earlier sync failed or the writer had stopped.
  bool close(std::string *error);

  bool is_open() const;
  std::uint64_t entries() const; // entries in the file, old ones included
  std::uint64_t sync_failures() const { return sync_failures_.load(); }

private:
  bool fail_locked(const std::string &what, std::string *error);
  bool write_entry(const unsigned char *header, const void *const *data,
                   const std::size_t *sizes, std::size_t count,
                   std::string *error, std::uint64_t *offset);
  void sync_loop();
  void stop_sync_thread();

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t end_ = 0; // file size after the last complete entry
  std::uint64_t entries_ = 0;
  bool broken_ = false;
  RecordingWriterOptions options_;

  std::thread syncer_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool sync_stop_ = false;
  std::atomic<bool> dirty_{false};
  std::atomic<std::uint64_t> sync_failures_{0};
  std::string sync_error_; // the first, under sync_mu_
};

// ---------------------------------------------------------------- reader

struct RecordingEntry {
  std::uint64_t index = 0;      // from 0, in file order, counting good entries
  std::uint64_t offset = 0;     // of the entry in the file
  std::int64_t arrival_us = 0;  // microseconds since the Unix epoch
  std::string bytes;            // the message as received
};

// An entry's header without its bytes (RecordingReader::next_header).
struct RecordingEntryInfo {
  std::uint64_t index = 0;
  std::uint64_t offset = 0;     // of the entry header
  std::int64_t arrival_us = 0;
  std::uint64_t length = 0;     // message bytes, which start at offset + header size
};

// A stretch of a recording that could not be used.
struct RecordingDamage {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::string reason;
};

// Reads a recording entry by entry. Never allocates more than the file
// holds, whatever a length field says; reads in pieces of 64 KiB while
// looking for the next entry after damage, and keeps the last piece for the
// reads that follow. The bytes it reads add up to at most a few times the
// file's size, whatever the file holds (bytes_read() counts them).
class RecordingReader {
public:
  enum class Next { entry, end, truncated, error };

  RecordingReader() = default;
  ~RecordingReader();
  RecordingReader(const RecordingReader &) = delete;
  RecordingReader &operator=(const RecordingReader &) = delete;

  // Checks the header. Refuses a file that is not a recording or has a
  // version this program does not know. A version-2 file whose file header
  // is damaged is still read when its first entry header is valid (the
  // damage is reported).
  bool open(const std::string &path, std::string *error);

  // Called for each damaged stretch as the reader passes it, before the
  // entry after it is returned; stretches that follow each other are
  // reported as one (its reason is the first one's, with how many more
  // followed). Set before open() to hear of a damaged file header too.
  void on_damage(std::function<void(const RecordingDamage &)> f) {
    on_damage_ = std::move(f);
  }

  // entry: *e holds the next good entry (damaged ones before it were
  // reported and skipped). end: the file ended after a complete entry or
  // a damaged stretch. truncated: the file ends inside an entry (*error says
  // where); all entries before it were read, and calling again later goes
  // on from there (a file still being written). error: a read failed.
  Next next(RecordingEntry *e, std::string *error);

  // The same without reading the message bytes: a fast index. Only the
  // header checksum is checked (a damaged message is found by next()).
  Next next_header(RecordingEntryInfo *info, std::string *error);

  // Entries longer than this are reported as damage and skipped (their
  // bytes are never read into memory). The default is no limit beyond the
  // file's size.
  void set_max_entry_bytes(std::uint64_t n) { max_entry_bytes_ = n; }

  std::uint32_t version() const { return version_; }
  std::uint64_t damaged_regions() const { return damaged_regions_; }
  std::uint64_t damaged_bytes() const { return damaged_bytes_; }
  // Every byte read from the file so far (headers, messages, searches).
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Message bytes checksummed for entries that then failed: the part of
  // the resynchronisation budget spent.
  std::uint64_t resync_bytes() const { return resync_bytes_; }
  // Entries left unchecked because the budget was spent and another valid
  // entry header starts inside them.
  std::uint64_t unchecked_entries() const { return unchecked_entries_; }

private:
  friend class RecordingWriter;
  Next step(RecordingEntryInfo *info, std::string *bytes, std::string *error);
  Next step_v1(RecordingEntryInfo *info, std::string *bytes, std::string *error);
  // A damaged stretch; one that starts where the last ended joins it, and
  // the whole is reported by flush_damage().
  void damage(std::uint64_t offset, std::uint64_t bytes, std::string reason);
  void flush_damage();
  bool joins_damage(std::uint64_t offset) const {
    return pending_stretches_ != 0 && offset == pending_.offset + pending_.bytes;
  }
  // pread of exactly n bytes, counted in bytes_read_.
  bool read_counted(std::uint64_t offset, unsigned char *buf, std::size_t n,
                    bool *eof);
  // The offset of the first valid entry header that starts in [from, stop)
  // and ends within `size`, or `stop` when there is none; false on a read
  // error. Reads through the window, which later reads use too.
  bool find_entry(std::uint64_t from, std::uint64_t stop, std::uint64_t size,
                  std::uint64_t *found);

  int fd_ = -1;
  std::uint32_t version_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t index_ = 0;
  std::uint64_t damaged_regions_ = 0;
  std::uint64_t damaged_bytes_ = 0;
  std::function<void(const RecordingDamage &)> on_damage_;
  RecordingDamage pending_;
  std::uint64_t pending_stretches_ = 0;
  std::uint64_t max_entry_bytes_ = UINT64_MAX;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t resync_bytes_ = 0;
  std::uint64_t unchecked_entries_ = 0;
  // The bytes [window_at_, window_at_ + window_len_) of the file, read by
  // the last search for an entry.
  std::vector<unsigned char> window_;
  std::uint64_t window_at_ = 0;
  std::size_t window_len_ = 0;
  // Where the last `truncated` was: the cut entry's offset and, when its
  // header was whole and valid, its declared length.
  std::uint64_t cut_offset_ = 0;
  bool cut_header_whole_ = false;
  std::uint64_t cut_length_ = 0;
};

// Copies every readable entry of `from` (version 1 or 2, damaged or not)
// into `to`, a new version-2 recording; `to` must not exist. Damage and a
// cut tail are reported on `err`. The number of entries copied goes to
// *entries.
bool convert_recording(const std::string &from, const std::string &to,
                       std::FILE *err, std::uint64_t *entries,
                       std::string *error);

// "2026-12-16T15:37:25.123456Z" for a time in microseconds since the epoch.
std::string format_utc_us(std::int64_t us);

// Prints a recording, one line per entry:
//   <index>  <arrival, ISO-8601 UTC>  "<name>"  <records>  <n> bytes
// (non-printable name bytes, '"' and '\' escaped as \xNN, \" and \\; records
// as "curve box n=33", "curve points n=2", "field 33x33", "volume 4x4x4",
// "no records (object count 0)"), then a summary line
//   <entries> entries, <objects> objects, <bytes> bytes, <first> to <last> (<span> s)
// Diagnostics (each damaged stretch, a cut tail) go to `err`. Returns 0 when
// every entry was read and decoded, 1 otherwise (file missing or not a
// recording, damage, a cut tail, an undecodable entry); the entries that
// could be read are printed in every case. Entries longer than
// max_entry_bytes are reported and skipped.
int print_recording(const std::string &path, std::FILE *out, std::FILE *err,
                    std::uint64_t max_entry_bytes = UINT64_MAX);

} // namespace zorv

#endif
