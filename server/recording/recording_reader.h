// recording_reader.h - reading a recording (format in recording_format.h)
// entry by entry, with resynchronisation after damage.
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
#ifndef ZORV_SERVER_RECORDING_READER_H
#define ZORV_SERVER_RECORDING_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "recording/recording_format.h"

namespace zorv {

// The resynchronisation budget of a reader: message bytes checksummed for
// entries that then fail, per byte of the file (see "Damage" above).
inline constexpr std::uint64_t kResyncBudgetPerFileByte = 1;

struct RecordingEntry {
  std::uint64_t index = 0;     // from 0, in file order, counting good entries
  std::uint64_t offset = 0;    // of the entry in the file
  std::int64_t arrival_us = 0; // microseconds since the Unix epoch
  std::string bytes;           // the message as received
};

// An entry's header without its bytes (RecordingReader::next_header).
struct RecordingEntryInfo {
  std::uint64_t index = 0;
  std::uint64_t offset = 0; // of the entry header
  std::int64_t arrival_us = 0;
  std::uint64_t length = 0; // message bytes, which start at offset + header size
};

// A stretch of a recording that could not be used.
struct RecordingDamage {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::string reason;
};

// The line a program prints for a damaged stretch it skipped:
// "PROGRAM: PATH: N damaged bytes at offset M skipped (REASON)\n".
std::string damage_line(const std::string &program, const std::string &path,
                        const RecordingDamage &d);

// A RecordingReader::on_damage callback that writes damage_line() to `out`.
std::function<void(const RecordingDamage &)>
damage_printer(std::FILE *out, std::string program, std::string path);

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
  //
  // A file header that names a version above 2 is refused ("written by a
  // newer zorv; version N"), so that no reader takes a newer format for this
  // one. Over valid version-2 entries such a header cannot be told from a
  // damaged version word: after read_newer_as_version_2() (the writer's
  // repair scan) the file is then read as version 2, with the header
  // reported as damage.
  bool open(const std::string &path, std::string *error);
  void read_newer_as_version_2() { refuse_newer_ = false; }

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

  // A header claiming more than this is reported as damage, unread, and
  // the search for the next entry goes on from the byte after it, as for
  // any length that cannot be trusted: readers with different limits find
  // the same entries. The default is no limit beyond the file's size.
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

  // Where the file ended inside an entry, after next() or next_header()
  // returned `truncated`: the cut entry's offset and, when its header was
  // whole and valid, its declared length (a writer uses this to tell a
  // crash remnant from other damage).
  struct Cut {
    std::uint64_t offset = 0;
    bool header_whole = false;
    std::uint64_t length = 0;
  };
  Cut last_cut() const { return {cut_offset_, cut_header_whole_, cut_length_}; }

private:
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
  bool read_counted(std::uint64_t offset, unsigned char *buf, std::size_t n, bool *eof);
  // The offset of the first valid entry header that starts in [from, stop)
  // and ends within `size`, or `stop` when there is none; false on a read
  // error. Reads through the window, which later reads use too.
  bool find_entry(std::uint64_t from, std::uint64_t stop, std::uint64_t size,
                  std::uint64_t *found);

  int fd_ = -1;
  std::uint32_t version_ = 0;
  bool refuse_newer_ = true;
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

} // namespace zorv

#endif
