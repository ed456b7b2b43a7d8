// recording_reader.cpp - reading a recording entry by entry, with
// resynchronisation after damage (see recording_reader.h).
#include "recording/recording_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "common/crc32c.h"
#include "recording/recording_internal.h"

namespace zorv {

using namespace recording_internal;

std::string damage_line(const std::string &program, const std::string &path,
                        const RecordingDamage &d) {
  return program + ": " + path + ": " + std::to_string(d.bytes) +
         " damaged bytes at offset " + std::to_string(d.offset) + " skipped (" + d.reason +
         ")\n";
}

std::function<void(const RecordingDamage &)>
damage_printer(std::FILE *out, std::string program, std::string path) {
  return [out, program = std::move(program),
          path = std::move(path)](const RecordingDamage &d) {
    std::fputs(damage_line(program, path, d).c_str(), out);
  };
}

namespace {

// A reader searching for the next entry reads this much at a time and keeps
// it: the next search, an entry header or a message inside it is taken from
// there. Crafted files put a valid header every 32 bytes; reading afresh for
// each would cost a piece per header.
constexpr std::size_t kReadWindow = std::size_t{64} << 10;

} // namespace

RecordingReader::~RecordingReader() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordingReader::damage(std::uint64_t offset, std::uint64_t bytes,
                             std::string reason) {
  // Stretches that follow each other are one: a crafted file may hold a
  // valid header every 32 bytes, and a line for each would flood the log.
  if (joins_damage(offset)) {
    pending_.bytes += bytes;
    ++pending_stretches_;
    return;
  }
  flush_damage();
  pending_ = RecordingDamage{offset, bytes, std::move(reason)};
  pending_stretches_ = 1;
}

void RecordingReader::flush_damage() {
  if (pending_stretches_ == 0) return;
  if (pending_stretches_ > 1)
    pending_.reason +=
        ", then " + std::to_string(pending_stretches_ - 1) +
        (pending_stretches_ == 2 ? " more damaged stretch" : " more damaged stretches");
  pending_stretches_ = 0;
  ++damaged_regions_;
  damaged_bytes_ += pending_.bytes;
  if (on_damage_) on_damage_(pending_);
}

bool RecordingReader::open(const std::string &path, std::string *error) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, sys_error("cannot open recording", path));
    return false;
  }
  bytes_read_ = resync_bytes_ = unchecked_entries_ = 0;
  window_len_ = 0;
  unsigned char h[kRecordingHeaderBytes];
  bool eof;
  if (!read_at(fd, 0, h, sizeof h, &eof, &bytes_read_)) {
    set_error(error, eof ? path + ": not a recording (shorter than a header)"
                         : sys_error("cannot read recording", path));
    ::close(fd);
    return false;
  }
  std::uint32_t version = 0;
  const std::string bad = check_file_header(h, &version);
  // A valid version-2 entry header right after the file header says which
  // format this is, whatever a damaged file header claims.
  unsigned char eh[kRecordingEntryHeaderBytes];
  EntryHeader first;
  const bool v2_entry =
      read_at(fd, kRecordingHeaderBytes, eh, sizeof eh, &eof, &bytes_read_) &&
      decode_entry_header(eh, &first);
  fd_ = fd;
  pos_ = kRecordingHeaderBytes;
  index_ = 0;
  damaged_regions_ = damaged_bytes_ = 0;
  pending_stretches_ = 0;
  if (version > kRecordingVersion && (refuse_newer_ || !v2_entry)) {
    set_error(error, path + ": " + bad);
    ::close(fd);
    return false;
  }
  if (v2_entry && (!bad.empty() || version != 2)) {
    version_ = 2;
    damage(0, kRecordingHeaderBytes,
           version > kRecordingVersion
               ? "file header names version " + std::to_string(version) +
                     " (damaged, or written by a newer zorv); read as version 2"
               : "file header damaged (" +
                     (bad.empty() ? "version " + std::to_string(version) : bad) +
                     "); read as version 2");
    flush_damage();
    return true;
  }
  if (!bad.empty()) {
    set_error(error, path + ": " + bad);
    ::close(fd);
    fd_ = -1;
    return false;
  }
  version_ = version;
  return true;
}

bool RecordingReader::read_counted(std::uint64_t offset, unsigned char *buf, std::size_t n,
                                   bool *eof) {
  if (offset >= window_at_ && offset - window_at_ <= window_len_ &&
      n <= window_len_ - (offset - window_at_)) {
    *eof = false;
    std::memcpy(buf, window_.data() + (offset - window_at_), n);
    return true;
  }
  return zorv::read_at(fd_, offset, buf, n, eof, &bytes_read_);
}

bool RecordingReader::find_entry(std::uint64_t from, std::uint64_t stop, std::uint64_t size,
                                 std::uint64_t *found) {
  constexpr std::size_t kHead = kRecordingEntryHeaderBytes;
  stop = std::min(stop, size);
  if (window_at_ + window_len_ > size)
    window_len_ = 0; // the file shrank: what the window holds may be gone
  for (std::uint64_t at = from; at < stop && at + kHead <= size;) {
    if (at < window_at_ || at + kHead > window_at_ + window_len_) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadWindow, size - at));
      window_.resize(kReadWindow);
      window_len_ = 0;
      bool eof;
      if (!zorv::read_at(fd_, at, window_.data(), n, &eof, &bytes_read_)) {
        if (eof) break; // the file shrank: nothing more to find
        return false;
      }
      window_at_ = at;
      window_len_ = n;
    }
    const unsigned char *p = window_.data() + (at - window_at_);
    // Enough for every header that starts before `stop`.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(window_at_ + window_len_ - at, stop - at + (kHead - 1)));
    // Candidates are found by their marker, then proven by the checksum.
    for (std::size_t i = 0; i + kHead <= n; ++i) {
      const void *m =
          ::memmem(p + i, n - i, kRecordingEntryMarker, sizeof kRecordingEntryMarker);
      if (!m) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char *>(m) - p);
      EntryHeader h;
      if (i + kHead <= n && at + i < stop && decode_entry_header(p + i, &h)) {
        *found = at + i;
        return true;
      }
    }
    if (at + n >= size) break;
    // The next piece overlaps this one by a header less one byte.
    at += n - (kHead - 1);
  }
  *found = stop;
  return true;
}

RecordingReader::Next RecordingReader::step_v1(RecordingEntryInfo *info, std::string *bytes,
                                               std::string *error) {
  std::uint64_t size;
  if (!file_size(fd_, &size)) {
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  if (pos_ >= size) return Next::end;
  auto cut = [&](std::uint64_t have, std::uint64_t want) {
    cut_offset_ = pos_;
    cut_header_whole_ = false; // version 1 has nothing to prove a header by
    cut_length_ = 0;
    set_error(error, "entry " + std::to_string(index_) + " at offset " +
                         std::to_string(pos_) + " is cut short (" + std::to_string(have) +
                         " of " + std::to_string(want) + " bytes)");
    return Next::truncated;
  };
  constexpr std::size_t kHead = kRecordingV1EntryHeaderBytes;
  if (size - pos_ < kHead) return cut(size - pos_, kHead);
  unsigned char eh[kHead];
  bool eof;
  if (!read_counted(pos_, eh, sizeof eh, &eof)) {
    if (eof) return cut(size - pos_, kHead);
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  const std::uint64_t len = get_le(eh + 8, 8);
  if (len > size - pos_ - kHead) // checked before allocating
    return cut(size - pos_, kHead + len);
  if (bytes) {
    bytes->resize(static_cast<std::size_t>(len));
    if (len != 0 &&
        !read_counted(pos_ + kHead, reinterpret_cast<unsigned char *>(bytes->data()),
                      static_cast<std::size_t>(len), &eof)) {
      if (eof) return cut(size - pos_, kHead + len);
      set_error(error, std::strerror(errno));
      return Next::error;
    }
  }
  info->index = index_++;
  info->offset = pos_;
  info->arrival_us = static_cast<std::int64_t>(get_le(eh, 8));
  info->length = len;
  pos_ += kHead + len;
  return Next::entry;
}

RecordingReader::Next RecordingReader::step(RecordingEntryInfo *info, std::string *bytes,
                                            std::string *error) {
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return Next::error;
  }
  if (version_ == 1) return step_v1(info, bytes, error);
  std::uint64_t size = 0;
  constexpr std::size_t kHead = kRecordingEntryHeaderBytes;
  auto read_failed = [&] {
    set_error(error, std::strerror(errno));
    return Next::error;
  };
  // Reports [pos_, next valid entry) as damaged and moves there.
  auto skip = [&](std::uint64_t from, const std::string &reason) {
    std::uint64_t next;
    if (!find_entry(from, size, size, &next)) return false;
    damage(pos_, next - pos_, reason);
    pos_ = next;
    return true;
  };
  // The size is read when the step starts, after a read met the end of the
  // file (damaged, it may be shrinking under us) and again before the end
  // or a cut entry is reported (it may be growing: a server recording it).
  bool refresh = true;
  for (;;) {
    const bool fresh = refresh;
    if (refresh && !file_size(fd_, &size)) return read_failed();
    refresh = false;
    if (!fresh && (pos_ >= size || size - pos_ < kHead)) {
      refresh = true;
      continue;
    }
    if (pos_ >= size) return Next::end;
    auto cut = [&](std::uint64_t want, bool whole, std::uint64_t len) {
      cut_offset_ = pos_;
      cut_header_whole_ = whole;
      cut_length_ = len;
      set_error(error, "entry " + std::to_string(index_) + " at offset " +
                           std::to_string(pos_) + " is cut short (" +
                           std::to_string(size - pos_) + " of " + std::to_string(want) +
                           " bytes)");
      return Next::truncated;
    };
    if (size - pos_ < kHead) return cut(kHead, false, 0);
    unsigned char eh[kHead];
    bool eof;
    if (!read_counted(pos_, eh, sizeof eh, &eof)) {
      refresh = true;
      if (eof) continue; // the file shrank; size is read again
      return read_failed();
    }
    EntryHeader h;
    if (!decode_entry_header(eh, &h)) {
      const bool marked = std::memcmp(eh, kRecordingEntryMarker, 4) == 0;
      if (!skip(pos_ + 1, marked ? "entry header checksum mismatch" : "no entry marker"))
        return read_failed();
      continue;
    }
    if (h.length > size - pos_ - kHead) {
      // Cut short, unless a valid entry starts inside: then this one is
      // not the last, and its length cannot be right.
      std::uint64_t next;
      if (!find_entry(pos_ + 1, size, size, &next)) return read_failed();
      if (next == size) {
        if (!fresh) {
          refresh = true;
          continue;
        }
        return cut(kHead + h.length, true, h.length);
      }
      damage(pos_, next - pos_, "entry length runs past the next entry");
      pos_ = next;
      continue;
    }
    if (h.length > max_entry_bytes_) {
      // A length this reader will not read is no more to be believed than
      // any other it cannot check: the search for the next entry goes on
      // from the next byte, as after a message that fails its checksum, so
      // that a lying header hides nothing and every reader, whatever its
      // limit, finds the same entries.
      if (!skip(pos_ + 1, "entry of " + std::to_string(h.length) +
                              " bytes is over the limit of " +
                              std::to_string(max_entry_bytes_)))
        return read_failed();
      continue;
    }
    const std::uint64_t end = pos_ + kHead + h.length;
    // Checking this entry could overspend the budget: then it is checked
    // only when no other valid entry header starts inside it. The search
    // costs no more than reading the entry would, and whatever it passes
    // over is not searched again.
    const std::uint64_t budget = kResyncBudgetPerFileByte * size;
    const bool thrifty = bytes && resync_bytes_ + h.length > budget;
    if (thrifty) {
      std::uint64_t inner;
      if (!find_entry(pos_ + 1, end, size, &inner)) return read_failed();
      if (inner < end) {
        ++unchecked_entries_;
        damage(pos_, inner - pos_,
               joins_damage(pos_)
                   ? std::string() // only the first reason of a stretch is kept
                   : "entry not checked: the valid entry header at offset " +
                         std::to_string(inner) +
                         " starts inside it, and the resynchronisation budget of " +
                         std::to_string(budget) + " bytes is spent");
        pos_ = inner;
        continue;
      }
    }
    if (bytes) { // the length is at most what the file holds: checked above
      bytes->resize(static_cast<std::size_t>(h.length));
      if (h.length != 0 &&
          !read_counted(pos_ + kHead, reinterpret_cast<unsigned char *>(bytes->data()),
                        static_cast<std::size_t>(h.length), &eof)) {
        refresh = true;
        if (eof) continue;
        return read_failed();
      }
      if (crc32c(0, bytes->data(), bytes->size()) != h.message_crc) {
        // Look for the next entry from just after this header: a length
        // that is wrong in a way the header checksum missed must not hide
        // the entries it covers. No valid header starts inside a thrifty
        // entry, so the search goes on from its end.
        resync_bytes_ += h.length;
        if (!skip(thrifty ? end : pos_ + 1, "message checksum mismatch"))
          return read_failed();
        continue;
      }
    }
    info->index = index_++;
    info->offset = pos_;
    info->arrival_us = h.arrival_us;
    info->length = h.length;
    pos_ += kHead + h.length;
    return Next::entry;
  }
}

RecordingReader::Next RecordingReader::next(RecordingEntry *e, std::string *error) {
  RecordingEntryInfo info;
  const Next r = step(&info, &e->bytes, error);
  flush_damage(); // before the entry or the end that follows it
  if (r == Next::entry) {
    e->index = info.index;
    e->offset = info.offset;
    e->arrival_us = info.arrival_us;
  }
  return r;
}

RecordingReader::Next RecordingReader::next_header(RecordingEntryInfo *info,
                                                   std::string *error) {
  const Next r = step(info, nullptr, error);
  flush_damage();
  return r;
}

} // namespace zorv
