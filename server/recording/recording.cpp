// recording.cpp - the recording file (format in recording.h).
#include "recording/recording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include "recording/crc32c.h"
#include "common/read_exact.h"
#include "ingest/decoder.h"

namespace zorv {

namespace {

// Stores the low `bytes` bytes of v, lowest first, whatever the byte order of the host: 0x0102 in
// 4 bytes becomes 02 01 00 00. `bytes` may be 8 at most, as a larger shift is undefined.
void put_le(unsigned char *p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Goes from the last byte down, so that the first one ends up lowest: 02 01 00 00 gives 0, 0, 1
// and then 0x0102.
std::uint64_t get_le(const unsigned char *p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

void set_error(std::string *error, std::string text) {
  if (error)
    *error = std::move(text);
}

// The reason comes from errno, so this has to run before another call can overwrite the errno of
// the one that failed.
std::string sys_error(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads exactly n bytes at offset; false on a read error or end of file.
// *counted, when given, grows by the bytes read, all of them or not.
bool read_at(int fd, std::uint64_t offset, unsigned char *buf, std::size_t n,
             bool *eof, std::uint64_t *counted = nullptr) {
  std::size_t got = 0;
  // *eof is written on every call, so callers may pass an uninitialised flag. After a false result
  // it tells a file that ended too early from a read error, for which callers then take the reason
  // from errno.
  const ReadExact r = pread_exact(fd, offset, buf, n, &got);
  *eof = r == ReadExact::end_of_file;
  if (counted)
    *counted += got;
  return r == ReadExact::ok;
}

bool file_size(int fd, std::uint64_t *size) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

int sync_fd(int fd) {
  int rc;
  do
    rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Checks a 16-byte file header; returns an empty string when it is one this
// program reads.
std::string check_header(const unsigned char *h, std::uint32_t *version) {
  if (std::memcmp(h, kRecordingMagic, sizeof kRecordingMagic) != 0)
    return "not a recording (wrong magic)";
  *version = static_cast<std::uint32_t>(get_le(h + 8, 4));
  // Both formats pass, so a caller that accepts just one has to look at *version itself, as the
  // writer does. After a wrong magic *version is left unset; callers start it at 0.
  if (*version != 1 && *version != 2)
    return "unsupported recording version " + std::to_string(*version);
  return {};
}

// Copying a damaged tail reads this much at a time.
constexpr std::size_t kScanChunk = std::size_t{1} << 20;
// A reader searching for the next entry reads this much at a time and keeps
// it: the next search, an entry header or a message inside it is taken from
// there. Crafted files put a valid header every 32 bytes; reading afresh for
// each would cost a piece per header.
constexpr std::size_t kReadWindow = std::size_t{64} << 10;

} // namespace

// ---------------------------------------------------------------- format

void encode_file_header(unsigned char out[kRecordingHeaderBytes],
                        std::uint32_t version) {
  std::memcpy(out, kRecordingMagic, sizeof kRecordingMagic);
  put_le(out + 8, version, 4);
  put_le(out + 12, 0, 4);
}

// Fills 32 bytes: marker at 0, zero at 4, arrival time at 8, length at 16, message checksum at 24,
// header checksum at 28. The last one covers the 28 bytes before it and so has to be computed
// after they are all in place.
void encode_entry_header(unsigned char out[kRecordingEntryHeaderBytes],
                         std::int64_t arrival_us, std::uint64_t length,
                         std::uint32_t message_crc) {
  std::memcpy(out, kRecordingEntryMarker, sizeof kRecordingEntryMarker);
  put_le(out + 4, 0, 4);
  put_le(out + 8, static_cast<std::uint64_t>(arrival_us), 8);
  put_le(out + 16, length, 8);
  put_le(out + 24, message_crc, 4);
  put_le(out + 28, crc32c(0, out, 28), 4);
}

// The marker is compared first because it is cheap; the checksum then decides. *out is written
// only on success. The length is not compared with the file here: a caller has to do that before
// it reads or allocates by it.
bool decode_entry_header(const unsigned char in[kRecordingEntryHeaderBytes],
                         EntryHeader *out) {
  if (std::memcmp(in, kRecordingEntryMarker, sizeof kRecordingEntryMarker) != 0)
    return false;
  if (static_cast<std::uint32_t>(get_le(in + 28, 4)) != crc32c(0, in, 28))
    return false;
  out->arrival_us = static_cast<std::int64_t>(get_le(in + 8, 8));
  out->length = get_le(in + 16, 8);
  out->message_crc = static_cast<std::uint32_t>(get_le(in + 24, 4));
  return true;
}

const char *sync_policy_name(SyncPolicy p) {
  switch (p) {
  case SyncPolicy::always:
    return "always";
  case SyncPolicy::interval:
    return "interval";
  case SyncPolicy::never:
    return "never";
  }
  return "?";
}

bool parse_sync_policy(const std::string &text, SyncPolicy *out) {
  // Compares with the names sync_policy_name() gives, so the two cannot drift apart. The match is
  // exact, case included, and *out keeps its value when nothing matches. A new policy has to be
  // added to this list as well.
  for (SyncPolicy p : {SyncPolicy::always, SyncPolicy::interval, SyncPolicy::never})
    if (text == sync_policy_name(p)) {
      *out = p;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------- writer

RecordingWriter::~RecordingWriter() { close(nullptr); }

bool RecordingWriter::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

std::uint64_t RecordingWriter::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

// Opens with default options. *dropped_bytes is set on failure too, and does not include a tail
// that was moved to a side file: only the report of the longer overload tells of that.
bool RecordingWriter::open(const std::string &path, std::string *error,
                           std::uint64_t *dropped_bytes) {
  RecordingOpenReport report;
  const bool ok = open(path, RecordingWriterOptions{}, &report, error);
  if (dropped_bytes)
    *dropped_bytes = report.dropped_bytes;
  return ok;
}

namespace {

// Copies [offset, offset + n) of fd into a new file path.damaged-N and syncs
// it; *copy gets its name.
bool copy_to_side_file(int fd, const std::string &path, std::uint64_t offset,
                       std::uint64_t n, std::string *copy, std::string *error) {
  int out = -1;
  for (int i = 1; i <= kMaxDamagedCopies && out < 0; ++i) {
    *copy = path + ".damaged-" + std::to_string(i);
    // O_EXCL makes the call fail on a name that exists, so an older copy is not overwritten. With
    // .damaged-1 and .damaged-2 present, the first two tries end in EEXIST and the third creates
    // .damaged-3. Another error ends the search at once.
    out = ::open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) {
      set_error(error, sys_error("cannot create", *copy));
      return false;
    }
  }
  if (out < 0) {
    set_error(error, "already " + std::to_string(kMaxDamagedCopies) +
                         " side files " + path + ".damaged-N; remove some");
    return false;
  }
  std::string buf(kScanChunk, '\0');
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < n;) {
    // The last piece may be shorter: a tail of 2.5 MiB is copied as 1, 1 and 0.5 MiB.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk, n - done));
    bool eof;
    auto *p = reinterpret_cast<unsigned char *>(buf.data());
    if (!read_at(fd, offset + done, p, want, &eof)) {
      set_error(error, eof ? path + " shrank while being copied"
                           : sys_error("cannot read", path));
      ok = false;
      break;
    }
    // write() may take fewer bytes than asked, so the loop goes on from p + w until the piece is
    // out. A result of 0 counts as a failure, or the loop could spin forever.
    for (std::size_t w = 0; w < want;) {
      const ssize_t r = ::write(out, p + w, want - w);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0) {
        set_error(error, sys_error("cannot write", *copy));
        ok = false;
        break;
      }
      w += static_cast<std::size_t>(r);
    }
    done += want;
  }
  // The bytes must be safe in the copy before they leave the recording.
  if (ok && sync_fd(out) != 0) {
    set_error(error, sys_error("cannot sync", *copy));
    ok = false;
  }
  // The descriptor is closed whatever happened before, but a close error is reported only when
  // nothing failed earlier, so the first reason is the one the caller sees.
  if (::close(out) != 0 && ok) {
    set_error(error, sys_error("cannot close", *copy));
    ok = false;
  }
  // Removing a failed copy also frees its number for the next attempt.
  if (!ok)
    ::unlink(copy->c_str());
  return ok;
}

} // namespace

// Works on a local fd and sets the members only after the last check, so a refused file leaves the
// writer closed. For an existing file it walks the entries to find where the last good one ends,
// sets aside or drops what follows, and cuts the file there. mu_ is held throughout.
bool RecordingWriter::open(const std::string &path,
                           const RecordingWriterOptions &options,
                           RecordingOpenReport *report, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  RecordingOpenReport scratch;
  // `rep` stands for the caller's report or a scratch one, so the code below needs no null tests.
  // It is reset first and may be partly filled when the open fails.
  RecordingOpenReport &rep = report ? *report : scratch;
  rep = RecordingOpenReport{};
  if (fd_ >= 0) {
    set_error(error, "recording " + path_ + " is already open");
    return false;
  }
  // O_APPEND puts each write at the current end of the file, also after a truncation, so no seek
  // is needed. Read access is for checking the header and copying the tail. O_CLOEXEC keeps a
  // started program from inheriting the descriptor and with it the lock.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(error, sys_error("cannot open recording", path));
    return false;
  }
  // Closing the descriptor gives up the lock as well. The text is built before the call, so
  // close() cannot change the errno it was made from.
  auto refuse = [&](const std::string &why) {
    ::close(fd);
    set_error(error, "recording " + path + ": " + why);
    return false;
  };
  // One writer per file: two servers appending would interleave entries.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return refuse("in use by another process");

  // The size is taken after the lock, so another writer that honours the lock cannot be in the
  // middle of an entry.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return refuse("not a regular file");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Where the next entry will go. It starts just behind the file header, so a file without a good
  // entry is cut back to its header, not to nothing.
  std::uint64_t end = kRecordingHeaderBytes;

  if (size == 0) {
    unsigned char h[kRecordingHeaderBytes];
    encode_file_header(h, kRecordingVersion);
    if (::write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h))
      return refuse(std::string("cannot write header: ") + std::strerror(errno));
  } else {
    if (size < kRecordingHeaderBytes)
      return refuse("not a recording (shorter than a header)");
    unsigned char h[kRecordingHeaderBytes];
    bool eof;
    if (!read_at(fd, 0, h, sizeof h, &eof))
      return refuse(std::string("cannot read header: ") + std::strerror(errno));
    std::uint32_t version = 0;
    const std::string bad = check_header(h, &version);
    if (!bad.empty()) {
      RecordingReader probe; // readable anyway when the first entry is intact
      std::string ignored;
      return refuse(bad + (probe.open(path, &ignored)
                               ? "; its entries can still be read: convert it "
                                 "with --convert-recording"
                               : ""));
    }
    // A reader picks one entry layout for the whole file from its version, so the entries append()
    // writes would be misread behind version-1 ones.
    if (version == 1)
      return refuse("a version-1 recording (no checksums) is not appended to; "
                    "record to a new file, or convert it first with "
                    "zorv_server --convert-recording " + path + " NEW");

    // Walk the entry headers (message checksums are left to readers: the
    // messages stay as they are). Each entry that ends inside the file is
    // kept; what follows the last one is the tail.
    // Damage before a good entry stays in place; damage after the last one
    // is part of the tail.
    RecordingReader scan;
    std::string e;
    // Damage is gathered here and moves to `rep` only when a good entry follows it. With 100 bad
    // bytes between two entries and 50 after the last, `rep` counts the 100 as damage and the 50
    // become the tail. The reader reports damage before it returns the entry behind it, so
    // `pending` is complete when the loop body runs.
    RecordingOpenReport pending;
    scan.on_damage([&](const RecordingDamage &d) {
      if (pending.damaged_regions++ == 0)
        pending.first_damage_offset = d.offset;
      pending.damaged_bytes += d.bytes;
    });
    if (!scan.open(path, &e))
      return refuse(e);
    RecordingEntryInfo info;
    RecordingReader::Next r;
    while ((r = scan.next_header(&info, &e)) == RecordingReader::Next::entry) {
      // For an entry at offset 16 with a message of 100 bytes this is 16 + 32 + 100 = 148, the
      // first byte after it.
      end = info.offset + kRecordingEntryHeaderBytes + info.length;
      ++rep.entries;
      if (pending.damaged_regions != 0) {
        if (rep.damaged_regions == 0)
          rep.first_damage_offset = pending.first_damage_offset;
        rep.damaged_regions += pending.damaged_regions;
        rep.damaged_bytes += pending.damaged_bytes;
        pending = RecordingOpenReport{};
      }
    }
    if (r == RecordingReader::Next::error)
      return refuse(e);
    if (end < size) {
      // Provably the remnant of a crash: a valid entry header right after
      // the last good entry, of a length the server could have accepted,
      // whose bytes stop at the end of the file.
      const bool remnant = r == RecordingReader::Next::truncated &&
                           scan.cut_offset_ == end && scan.cut_header_whole_ &&
                           scan.cut_length_ <= options.max_message_bytes;
      // A cut inside the header proves nothing, since cut_header_whole_ is false then: ten stray
      // bytes after the last entry go to a side file too. cut_offset_ == end excludes a cut entry
      // that has damage in front of it.
      if (!remnant) {
        std::string copy;
        if (!copy_to_side_file(fd, path, end, size - end, &copy, &e))
          return refuse("its unusable tail could not be kept aside: " + e);
        rep.damaged_copy = copy;
        rep.damaged_copy_offset = end;
        rep.damaged_copy_bytes = size - end;
      } else {
        rep.dropped_bytes = size - end;
      }
      // Comes after the copy has been synced, because this is the step that destroys the tail.
      // Appending without the cut would bury the tail between good entries.
      if (::ftruncate(fd, static_cast<off_t>(end)) != 0)
        return refuse(std::string("cannot cut its tail: ") + std::strerror(errno));
    }
  }

  fd_ = fd;
  path_ = path;
  end_ = end;
  entries_ = rep.entries;
  broken_ = false;
  options_ = options;
  sync_stop_ = false;
  dirty_.store(false);
  sync_failures_.store(0);
  sync_error_.clear();
  // Started last: sync_loop() reads fd_, path_ and options_ without mu_. That works because they
  // are set before the thread exists and close() joins it before it touches fd_.
  if (options_.sync == SyncPolicy::interval)
    syncer_ = std::thread([this] { sync_loop(); });
  return true;
}

// Runs on the syncer_ thread under SyncPolicy::interval. It sleeps on sync_cv_ for one interval,
// syncs if something was appended since the last round, and leaves when sync_stop_ is set; the
// wait ends early for that.
void RecordingWriter::sync_loop() {
  std::unique_lock<std::mutex> lock(sync_mu_);
  while (!sync_stop_) {
    sync_cv_.wait_for(lock, kRecordingSyncInterval, [&] { return sync_stop_; });
    // The flag is cleared before the sync, not after it. An append that lands during the sync then
    // sets it again and is covered by the next round; cleared afterwards, that append would be
    // forgotten. On a stop, `continue` leads to the loop condition, which ends the thread.
    if (sync_stop_ || !dirty_.exchange(false))
      continue;
    lock.unlock();
    // Appends go on meanwhile: the lock of the file is not held.
    const bool ok = sync_fd(fd_) == 0;
    const std::string why = ok ? "" : sys_error("cannot sync recording", path_);
    lock.lock();
    if (!ok) {
      // The first text is kept and later failures are just counted; close() reports both. The
      // callback runs on this thread with sync_mu_ held, so it must not call close(), which needs
      // that mutex and waits for this thread.
      if (sync_failures_++ == 0)
        sync_error_ = why;
      if (options_.on_sync_error)
        options_.on_sync_error(why);
    }
  }
}

// Does nothing when no thread was started or it was joined already. The flag is set under
// sync_mu_, so the loop cannot test it and then miss the wake-up. The mutex has to be free again
// before the join, as the thread needs it to leave its wait.
void RecordingWriter::stop_sync_thread() {
  if (!syncer_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    sync_stop_ = true;
  }
  sync_cv_.notify_all();
  syncer_.join();
}

// The caller holds mu_. end_ still marks the end of the last complete entry, because write_entry()
// moves it only after success: with end_ at 148 and 20 bytes of a new entry written, the file is
// cut back to 148 and the writer stays usable. The text is made first, since ftruncate() may
// change errno. Returns false in every case, so callers can return the call.
bool RecordingWriter::fail_locked(const std::string &what, std::string *error) {
  const std::string why = sys_error(what, path_);
  // Cut a partial entry off again, so that the file ends after a complete
  // one and later entries can follow it.
  if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0)
    broken_ = true;
  set_error(error, broken_ ? why + "; recording stopped (" +
                                 sys_error("cannot cut the partial entry from",
                                           path_) + ")"
                           : why);
  return false;
}

bool RecordingWriter::append(std::int64_t arrival_us, const void *data,
                             std::size_t n, std::string *error,
                             std::uint64_t *offset) {
  // The checksum is computed outside the lock: other threads may append.
  const std::uint32_t crc = crc32c(0, data, n);
  unsigned char eh[kRecordingEntryHeaderBytes];
  encode_entry_header(eh, arrival_us, n, crc);
  // An empty message is a valid entry made of the header alone, so no data piece is passed for it.
  return write_entry(eh, &data, &n, n != 0 ? 1 : 0, error, offset);
}

// Writes the pieces as one message without joining them in memory. The checksum of one piece is
// the start value for the next, which gives the same result as one pass over the joined bytes, so
// a reader cannot tell how the message was split.
bool RecordingWriter::append(std::int64_t arrival_us,
                             const std::vector<std::string> &pieces,
                             std::string *error, std::uint64_t *offset) {
  std::uint32_t crc = 0;
  std::uint64_t n = 0;
  std::vector<const void *> data;
  std::vector<std::size_t> sizes;
  data.reserve(pieces.size());
  sizes.reserve(pieces.size());
  for (const std::string &p : pieces) {
    // An empty piece changes neither length nor checksum. Leaving it out also keeps empty buffers
    // away from write_entry(), which takes a writev() of 0 bytes for an error.
    if (p.empty()) continue;
    crc = crc32c(crc, p.data(), p.size());
    n += p.size();
    data.push_back(p.data());
    sizes.push_back(p.size());
  }
  unsigned char eh[kRecordingEntryHeaderBytes];
  encode_entry_header(eh, arrival_us, n, crc);
  return write_entry(eh, data.data(), sizes.data(), data.size(), error, offset);
}

// Both append() overloads end here with a finished header. mu_ is held from the first byte until
// end_ and entries_ are updated, so entries of several threads do not mix and the reported offset
// belongs to this entry.
bool RecordingWriter::write_entry(const unsigned char *header,
                                  const void *const *data,
                                  const std::size_t *sizes, std::size_t count,
                                  std::string *error, std::uint64_t *offset) {
  std::vector<iovec> iov(count + 1);
  iov[0] = {const_cast<unsigned char *>(header), kRecordingEntryHeaderBytes};
  std::size_t left = kRecordingEntryHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    iov[i + 1] = {const_cast<void *>(data[i]), sizes[i]};
    left += sizes[i];
  }
  // Kept apart because `left` counts down to 0 during the write, while end_ has to grow by the
  // whole entry.
  const std::size_t total = left;

  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return false;
  }
  if (broken_) {
    set_error(error, "recording " + path_ + " stopped after a write error");
    return false;
  }
  // One writev for the whole entry, unless it has more pieces than one call
  // takes (IOV_MAX) or the kernel writes less.
  iovec *v = iov.data();
  std::size_t iovcnt = iov.size();
  while (left != 0) {
    const int k = static_cast<int>(std::min<std::size_t>(iovcnt, IOV_MAX));
    const ssize_t w = ::writev(fd_, v, k);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      // A result of 0 sets no errno, so one is supplied for the text that fail_locked() builds.
      if (w == 0)
        errno = EIO;
      return fail_locked("cannot write to recording", error);
    }
    left -= static_cast<std::size_t>(w);
    // Moves past what was written. With a header of 32 bytes and pieces of 10 and 20, a writev()
    // that takes 37 uses up the header and 5 bytes of the first piece; the next call starts at
    // that piece's other 5, with 25 bytes left in all. The test of iovcnt keeps v on the last
    // element instead of stepping past the array.
    for (std::size_t done = static_cast<std::size_t>(w); done != 0;) {
      const std::size_t k2 = std::min(done, v->iov_len);
      v->iov_base = static_cast<unsigned char *>(v->iov_base) + k2;
      v->iov_len -= k2;
      done -= k2;
      if (v->iov_len == 0 && iovcnt > 1) {
        ++v;
        --iovcnt;
      }
    }
  }
  // The sync comes before the entry is counted. If it fails, the entry is cut off again although
  // all its bytes were written, because the caller is told that it was not recorded.
  if (options_.sync == SyncPolicy::always && sync_fd(fd_) != 0)
    return fail_locked("cannot sync recording", error);
  // end_ has not moved yet and so is the offset at which this entry starts.
  if (offset)
    *offset = end_;
  end_ += total;
  ++entries_;
  // Set after the write: if it were set before, sync_loop() could clear it and sync while the
  // bytes were still missing.
  dirty_.store(true, std::memory_order_relaxed);
  return true;
}

// Syncs under any policy and blocks appends meanwhile. Unlike a failed sync in write_entry(), a
// failure here cuts nothing off and leaves the writer usable.
bool RecordingWriter::flush(std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return false;
  }
  if (sync_fd(fd_) != 0) {
    set_error(error, sys_error("cannot sync recording", path_));
    return false;
  }
  return true;
}

// The sync thread has to go first, as it uses fd_ without mu_. A writer that is not open gives
// true. Otherwise the first problem found is reported, and fd_ is given up even then, so calling
// again after a failure just returns true.
bool RecordingWriter::close(std::string *error) {
  stop_sync_thread();
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0)
    return true;
  std::string why;
  if (options_.sync != SyncPolicy::never && sync_fd(fd_) != 0)
    why = sys_error("cannot sync recording", path_);
  if (::close(fd_) != 0 && why.empty()) // also releases the lock
    why = sys_error("cannot close recording", path_);
  fd_ = -1;
  if (why.empty() && broken_)
    why = "recording " + path_ + " stopped after a write error";
  // A failed sync in the background makes close() fail even if the last sync went well, since a
  // later success does not prove that the earlier data reached the disk.
  if (why.empty() && sync_failures_.load() != 0) {
    std::lock_guard<std::mutex> slock(sync_mu_);
    why = sync_error_ + " (" + std::to_string(sync_failures_.load()) +
          " failed syncs)";
  }
  if (!why.empty()) {
    set_error(error, why);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- reader

RecordingReader::~RecordingReader() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Holds a stretch back in pending_ until it is known whether the next one joins it. 32 bytes at
// offset 100 followed by 32 at 132 become one report of 64 bytes at 100. Only the reason of the
// first stretch is kept.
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

// Ends the pending run and reports it; without one it does nothing. A run counts as one region
// however many stretches it has: for three, the reason gets ", then 2 more damaged stretches".
void RecordingReader::flush_damage() {
  if (pending_stretches_ == 0)
    return;
  if (pending_stretches_ > 1)
    pending_.reason += ", then " + std::to_string(pending_stretches_ - 1) +
                       (pending_stretches_ == 2 ? " more damaged stretch"
                                                : " more damaged stretches");
  pending_stretches_ = 0;
  ++damaged_regions_;
  damaged_bytes_ += pending_.bytes;
  if (on_damage_)
    on_damage_(pending_);
}

// May be called again: the earlier file is closed and the counters start over. The file header is
// checked together with the bytes behind it, so a damaged header does not make intact version-2
// entries unreachable. On failure the reader stays closed.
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
  // The window may still hold bytes of the file opened before, and read_counted() would hand them
  // out as this one's.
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
  const std::string bad = check_header(h, &version);
  // A valid version-2 entry header right after the file header says which
  // format this is, whatever a damaged file header claims.
  unsigned char eh[kRecordingEntryHeaderBytes];
  EntryHeader first;
  // A file too short for an entry header just gives false here, so a recording without entries
  // still opens.
  const bool v2_entry = read_at(fd, kRecordingHeaderBytes, eh, sizeof eh, &eof,
                                &bytes_read_) &&
                        decode_entry_header(eh, &first);
  fd_ = fd;
  pos_ = kRecordingHeaderBytes;
  index_ = 0;
  damaged_regions_ = damaged_bytes_ = 0;
  pending_stretches_ = 0;
  // Also overrules a header that is well formed but says version 1, which would otherwise send
  // these entries through the layout of step_v1(). The 16 header bytes are reported at once as
  // damage of their own.
  if (v2_entry && (!bad.empty() || version != 2)) {
    version_ = 2;
    damage(0, kRecordingHeaderBytes, "file header damaged (" +
                                         (bad.empty() ? "version " + std::to_string(version)
                                                      : bad) +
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

// Takes the bytes from the window if it holds all of them, else from the file; bytes_read_ grows
// only in the second case. With a window of 500 bytes at 1000, a read of 32 at 1480 finds just 20
// there and goes to the file. The tests subtract instead of adding, so a huge offset or length
// cannot wrap around.
bool RecordingReader::read_counted(std::uint64_t offset, unsigned char *buf,
                                   std::size_t n, bool *eof) {
  if (offset >= window_at_ && offset - window_at_ <= window_len_ &&
      n <= window_len_ - (offset - window_at_)) {
    *eof = false;
    std::memcpy(buf, window_.data() + (offset - window_at_), n);
    return true;
  }
  return zorv::read_at(fd_, offset, buf, n, eof, &bytes_read_);
}

// Looks for the first valid entry header that starts in [from, stop) and fits into `size`. Without
// one, *found is `stop`, lowered to `size` if that is smaller, and the result is still true: false
// means a read error, with the reason in errno.
bool RecordingReader::find_entry(std::uint64_t from, std::uint64_t stop,
                                 std::uint64_t size, std::uint64_t *found) {
  constexpr std::size_t kHead = kRecordingEntryHeaderBytes;
  stop = std::min(stop, size);
  if (window_at_ + window_len_ > size)
    window_len_ = 0; // the file shrank: what the window holds may be gone
  for (std::uint64_t at = from; at < stop && at + kHead <= size;) {
    if (at < window_at_ || at + kHead > window_at_ + window_len_) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadWindow, size - at));
      window_.resize(kReadWindow);
      // Emptied before the read, so that a failed one does not leave a half overwritten window
      // that counts as valid.
      window_len_ = 0;
      bool eof;
      if (!zorv::read_at(fd_, at, window_.data(), n, &eof, &bytes_read_)) {
        if (eof)
          break; // the file shrank: nothing more to find
        return false;
      }
      window_at_ = at;
      window_len_ = n;
    }
    const unsigned char *p = window_.data() + (at - window_at_);
    // Enough for every header that starts before `stop`.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        window_at_ + window_len_ - at, stop - at + (kHead - 1)));
    // Candidates are found by their marker, then proven by the checksum.
    for (std::size_t i = 0; i + kHead <= n; ++i) {
      const void *m = ::memmem(p + i, n - i, kRecordingEntryMarker,
                               sizeof kRecordingEntryMarker);
      if (!m)
        break;
      i = static_cast<std::size_t>(static_cast<const unsigned char *>(m) - p);
      EntryHeader h;
      // The marker can turn up in the last 31 bytes of the piece, without a whole header behind
      // it. Such a match is left to the next piece, which starts early enough to contain it. After
      // a failed match the loop goes on one byte later, as a real header may overlap it.
      if (i + kHead <= n && at + i < stop && decode_entry_header(p + i, &h)) {
        *found = at + i;
        return true;
      }
    }
    // No further header fits once the piece reaches the end of the file. Otherwise n is at least
    // 32, so the step below moves forward by at least one byte: a piece of 65536 bytes covers
    // starts 0 to 65504, and the next begins at 65505.
    if (at + n >= size)
      break;
    // The next piece overlaps this one by a header less one byte.
    at += n - (kHead - 1);
  }
  *found = stop;
  return true;
}

// Version 1 has no markers or checksums, so the next entry is found by the length alone and there
// is no way to pick up again behind a bad one. pos_ and index_ move only after the entry was read
// whole; after a cut or an error, a later call starts at the same entry.
RecordingReader::Next RecordingReader::step_v1(RecordingEntryInfo *info,
                                               std::string *bytes,
                                               std::string *error) {
  std::uint64_t size;
  if (!file_size(fd_, &size)) {
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  if (pos_ >= size)
    return Next::end;
  auto cut = [&](std::uint64_t have, std::uint64_t want) {
    cut_offset_ = pos_;
    cut_header_whole_ = false; // version 1 has nothing to prove a header by
    cut_length_ = 0;
    set_error(error, "entry " + std::to_string(index_) + " at offset " +
                         std::to_string(pos_) + " is cut short (" +
                         std::to_string(have) + " of " + std::to_string(want) +
                         " bytes)");
    return Next::truncated;
  };
  constexpr std::size_t kHead = kRecordingV1EntryHeaderBytes;
  if (size - pos_ < kHead)
    return cut(size - pos_, kHead);
  unsigned char eh[kHead];
  bool eof;
  if (!read_counted(pos_, eh, sizeof eh, &eof)) {
    if (eof)
      return cut(size - pos_, kHead);
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  const std::uint64_t len = get_le(eh + 8, 8);
  // The check above guarantees that a header fits, so the subtraction cannot go below zero, while
  // pos_ + kHead + len could wrap for a huge len.
  if (len > size - pos_ - kHead) // checked before allocating
    return cut(size - pos_, kHead + len);
  if (bytes) {
    bytes->resize(static_cast<std::size_t>(len));
    if (len != 0 &&
        !read_counted(pos_ + kHead, reinterpret_cast<unsigned char *>(bytes->data()),
                 static_cast<std::size_t>(len), &eof)) {
      if (eof)
        return cut(size - pos_, kHead + len);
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

// Shared by next() and next_header(); a null `bytes` means that messages are neither read nor
// checked. A pass of the loop returns a result, moves pos_ over damage and tries again there, or
// asks for the file size to be read again.
RecordingReader::Next RecordingReader::step(RecordingEntryInfo *info,
                                            std::string *bytes,
                                            std::string *error) {
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return Next::error;
  }
  if (version_ == 1)
    return step_v1(info, bytes, error);
  std::uint64_t size = 0;
  constexpr std::size_t kHead = kRecordingEntryHeaderBytes;
  auto read_failed = [&] {
    set_error(error, std::strerror(errno));
    return Next::error;
  };
  // Reports [pos_, next valid entry) as damaged and moves there.
  auto skip = [&](std::uint64_t from, const std::string &reason) {
    // The search starts at `from`, but the damage is counted from pos_: with pos_ at 148 and the
    // next valid header at 400, 252 bytes are reported. If none follows, the rest of the file is
    // damaged and the next pass meets the end. False means that reading failed.
    std::uint64_t next;
    if (!find_entry(from, size, size, &next))
      return false;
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
    if (refresh && !file_size(fd_, &size))
      return read_failed();
    refresh = false;
    if (!fresh && (pos_ >= size || size - pos_ < kHead)) {
      refresh = true;
      continue;
    }
    if (pos_ >= size)
      return Next::end;
    // pos_ stays on the cut entry, so a later call looks at it again and can return it once the
    // rest has been written.
    auto cut = [&](std::uint64_t want, bool whole, std::uint64_t len) {
      cut_offset_ = pos_;
      cut_header_whole_ = whole;
      cut_length_ = len;
      set_error(error, "entry " + std::to_string(index_) + " at offset " +
                           std::to_string(pos_) + " is cut short (" +
                           std::to_string(size - pos_) + " of " +
                           std::to_string(want) + " bytes)");
      return Next::truncated;
    };
    if (size - pos_ < kHead)
      return cut(kHead, false, 0);
    unsigned char eh[kHead];
    bool eof;
    if (!read_counted(pos_, eh, sizeof eh, &eof)) {
      refresh = true;
      if (eof)
        continue; // the file shrank; size is read again
      return read_failed();
    }
    EntryHeader h;
    if (!decode_entry_header(eh, &h)) {
      const bool marked = std::memcmp(eh, kRecordingEntryMarker, 4) == 0;
      // Starts one byte on, because the header at pos_ has just been rejected and would be
      // rejected again.
      if (!skip(pos_ + 1, marked ? "entry header checksum mismatch"
                                 : "no entry marker"))
        return read_failed();
      continue;
    }
    if (h.length > size - pos_ - kHead) {
      // Cut short, unless a valid entry starts inside: then this one is
      // not the last, and its length cannot be right.
      std::uint64_t next;
      if (!find_entry(pos_ + 1, size, size, &next))
        return read_failed();
      // No entry follows, so this one may really be cut. With an older size the check is repeated
      // first: the missing bytes may have arrived meanwhile.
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
    // Tested before the buffer is resized, so the limit bounds memory as well. It also applies
    // when only headers are read.
    if (h.length > max_entry_bytes_) {
      // The header is intact, so its length is the entry's: skip it whole.
      damage(pos_, kHead + h.length,
             "entry of " + std::to_string(h.length) + " bytes is over the limit of " +
                 std::to_string(max_entry_bytes_));
      pos_ += kHead + h.length;
      continue;
    }
    const std::uint64_t end = pos_ + kHead + h.length;
    // Checking this entry could overspend the budget: then it is checked
    // only when no other valid entry header starts inside it. The search
    // costs no more than reading the entry would, and whatever it passes
    // over is not searched again.
    const std::uint64_t budget = kResyncBudgetPerFileByte * size;
    // Nested entries can make the same bytes be read over and over: in a file of 1 MiB with a
    // valid header every 32 bytes, each claiming the rest of the file, 32768 checks of 512 KiB on
    // average would read about 16 GiB. resync_bytes_ adds up what failed checks cost, and the
    // budget grows with the file size.
    const bool thrifty = bytes && resync_bytes_ + h.length > budget;
    if (thrifty) {
      std::uint64_t inner;
      if (!find_entry(pos_ + 1, end, size, &inner))
        return read_failed();
      // An entry that was not checked is reported as damage, not returned as good, and reading
      // goes on at the header inside it. Without such a header the entry is read and checked as
      // usual.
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
      // The caller's buffer is overwritten before the checksum is known, so it holds a message
      // only when the result is Next::entry.
      bytes->resize(static_cast<std::size_t>(h.length));
      if (h.length != 0 &&
          !read_counted(pos_ + kHead, reinterpret_cast<unsigned char *>(bytes->data()),
                   static_cast<std::size_t>(h.length), &eof)) {
        refresh = true;
        if (eof)
          continue;
        return read_failed();
      }
      // Only failed checks are charged to the budget; an entry that matches costs it nothing.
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
    // The index counts returned entries, so damage leaves no gap: if the second of three entries
    // is bad, the third gets index 1. The offset still shows where it lies.
    info->index = index_++;
    info->offset = pos_;
    info->arrival_us = h.arrival_us;
    info->length = h.length;
    pos_ += kHead + h.length;
    return Next::entry;
  }
}

// step() fills e->bytes directly, which saves a copy of the message. With a result other than
// Next::entry the remaining fields of *e keep their old values, so they must not be used then.
RecordingReader::Next RecordingReader::next(RecordingEntry *e,
                                            std::string *error) {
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

// Since messages are not checked, this also returns entries that next() skips for a wrong message
// checksum, and the two can count differently.
RecordingReader::Next RecordingReader::next_header(RecordingEntryInfo *info,
                                                   std::string *error) {
  const Next r = step(info, nullptr, error);
  flush_damage();
  return r;
}

// ---------------------------------------------------------------- converting

bool convert_recording(const std::string &from, const std::string &to,
                       std::FILE *err, std::uint64_t *entries,
                       std::string *error) {
  *entries = 0;
  // Copies the readable entries into a new file with arrival times and bytes unchanged; the writer
  // adds new headers and checksums. Both versions can be the source. Damage and a cut tail are
  // reported on `err` and left out, but do not make the conversion fail.
  RecordingReader reader;
  reader.on_damage([&](const RecordingDamage &d) {
    std::fprintf(err, "zorv_server: %s: %llu damaged bytes at offset %llu "
                      "skipped (%s)\n",
                 from.c_str(), static_cast<unsigned long long>(d.bytes),
                 static_cast<unsigned long long>(d.offset), d.reason.c_str());
  });
  if (!reader.open(from, error))
    return false;
  // Never write into an existing file, the source included.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // The call above just claims the name: the writer then opens the empty file itself and gives it
  // its header.
  if (fd < 0) {
    set_error(error, sys_error("cannot create", to));
    return false;
  }
  ::close(fd);
  RecordingWriterOptions options;
  options.sync = SyncPolicy::never; // synced once, at close
  RecordingWriter writer;
  // Used only after the target was created here, so it cannot delete a file that was there before.
  // close() gets no error pointer, so the reason already in *error stays.
  auto give_up = [&] {
    writer.close(nullptr);
    ::unlink(to.c_str()); // no half copy that looks like a whole one
    return false;
  };
  if (!writer.open(to, options, nullptr, error))
    return give_up();
  RecordingEntry e;
  for (;;) {
    std::string why;
    // `continue` goes on with the next entry, whereas `break` leaves only the switch and reaches
    // the `break` behind it, which ends the loop.
    switch (reader.next(&e, &why)) {
    case RecordingReader::Next::entry:
      if (!writer.append(e.arrival_us, e.bytes.data(), e.bytes.size(), error))
        return give_up();
      ++*entries;
      continue;
    case RecordingReader::Next::truncated:
      std::fprintf(err, "zorv_server: %s: %s; not copied\n", from.c_str(),
                   why.c_str());
      break;
    case RecordingReader::Next::end:
      break;
    case RecordingReader::Next::error:
      set_error(error, from + ": " + why);
      return give_up();
    }
    break;
  }
  // flush() does the one sync of the whole copy, because close() leaves it out under
  // SyncPolicy::never.
  if (!writer.flush(error) || !writer.close(error))
    return give_up();
  return true;
}

// ---------------------------------------------------------------- printing

std::string format_utc_us(std::int64_t us) {
  std::int64_t sec = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division rounds towards zero, so times before 1970 leave a negative rest. For us = -1, sec 0
  // and frac -1 become -1 and 999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --sec;
  }
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  char buf[64];
  // An int64 of microseconds reaches about 292,000 years either way. Years that do not fit four
  // digits are printed as the plain number, as in "@-1us" for its form.
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    std::snprintf(buf, sizeof buf, "@%" PRId64 "us", us);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

namespace {

// Keeps a name on one line and inside its quotes: a"b followed by a newline becomes a\"b\x0a. The
// loop variable is unsigned, so bytes from 0x80 up are not negative and give two hex digits; UTF-8
// text comes out as escaped bytes.
std::string escape_name(const std::string &name) {
  std::string s;
  s.reserve(name.size() + 2);
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s;
}

// Shows the first four records, then the total and not the number left out: six records end in ",
// ... (6 records)". This keeps the line short however many records a message has.
std::string describe_records(const Message &m) {
  if (m.records.empty())
    return "no records (object count " + std::to_string(m.object_count) + ")";
  constexpr std::size_t kShown = 4;
  std::string s;
  for (std::size_t i = 0; i < m.records.size() && i < kShown; ++i) {
    const Record &r = m.records[i];
    if (i)
      s += ", ";
    s += kind_name(r.kind);
    switch (r.kind) {
    case RecordKind::curve:
      s += r.box ? " box n=" : " points n=";
      s += std::to_string(r.count);
      break;
    case RecordKind::field:
      s += ' ' + std::to_string(r.nx) + 'x' + std::to_string(r.ny);
      break;
    case RecordKind::volume:
      s += ' ' + std::to_string(r.nx) + 'x' + std::to_string(r.ny) + 'x' +
           std::to_string(r.nz);
      break;
    }
  }
  if (m.records.size() > kShown)
    s += ", ... (" + std::to_string(m.records.size()) + " records)";
  return s;
}

} // namespace

// Damage does not stop the listing; the callback reports it on `err` before the entry behind it is
// printed. A cut tail or read error ends the loop, but the summary of what was read still follows.
// Only a file that cannot be opened gives no output on `out`.
int print_recording(const std::string &path, std::FILE *out, std::FILE *err,
                    std::uint64_t max_entry_bytes) {
  RecordingReader reader;
  reader.set_max_entry_bytes(max_entry_bytes);
  std::string error;
  reader.on_damage([&](const RecordingDamage &d) {
    std::fprintf(err, "zorv_server: %s: %llu damaged bytes at offset %llu "
                      "skipped (%s)\n",
                 path.c_str(), static_cast<unsigned long long>(d.bytes),
                 static_cast<unsigned long long>(d.offset), d.reason.c_str());
  });
  if (!reader.open(path, &error)) {
    std::fprintf(err, "zorv_server: %s\n", error.c_str());
    return 1;
  }
  const DecoderLimits limits = recorded_message_limits();

  int status = 0;
  std::uint64_t count = 0, bytes = 0;
  std::int64_t first = 0, last = 0;
  std::set<std::string> names;
  RecordingEntry e;
  for (;;) {
    const RecordingReader::Next r = reader.next(&e, &error);
    if (r == RecordingReader::Next::end)
      break;
    if (r != RecordingReader::Next::entry) {
      std::fprintf(err, "zorv_server: %s: %s%s\n", path.c_str(), error.c_str(),
                   r == RecordingReader::Next::truncated
                       ? "; the entries before it are complete"
                       : "");
      status = 1;
      break;
    }
    Message m;
    const DecodeError de = decode_message(
        reinterpret_cast<const unsigned char *>(e.bytes.data()), e.bytes.size(),
        limits, &m);
    const std::string when = format_utc_us(e.arrival_us);
    if (de == DecodeError::none) {
      std::fprintf(out, "%" PRIu64 "  %s  \"%s\"  %s  %zu bytes\n", e.index,
                   when.c_str(), escape_name(m.name).c_str(),
                   describe_records(m).c_str(), e.bytes.size());
      names.insert(m.name);
    } else {
      // An undecodable entry still counts in the entries, the bytes and the time span, but adds no
      // name to the object count.
      std::fprintf(out, "%" PRIu64 "  %s  undecodable (%s)  %zu bytes\n",
                   e.index, when.c_str(), decode_error_name(de), e.bytes.size());
      status = 1;
    }
    // Takes the smallest and largest time, since arrival times need not rise through the file: 5,
    // 3, 9 gives 3 and 9. The first entry sets both, so the initial 0 is not mistaken for a time.
    first = count == 0 ? e.arrival_us : std::min(first, e.arrival_us);
    last = count == 0 ? e.arrival_us : std::max(last, e.arrival_us);
    ++count;
    bytes += e.bytes.size();
  }
  std::fprintf(out, "%" PRIu64 " entries, %zu objects, %" PRIu64 " bytes", count,
               names.size(), bytes);
  // Without entries there is no span to print. The times are converted to double before
  // subtracting, because the difference of two extreme int64 values would overflow.
  if (count != 0)
    std::fprintf(out, ", %s to %s (%.3f s)", format_utc_us(first).c_str(),
                 format_utc_us(last).c_str(),
                 (static_cast<double>(last) - static_cast<double>(first)) / 1e6);
  std::fprintf(out, "\n");
  // Asked after the loop, since damage can turn up as late as the last step before the end.
  if (reader.damaged_regions() != 0)
    status = 1;
  return status;
}

} // namespace zorv
