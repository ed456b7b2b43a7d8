// recording_writer.cpp - appending to a recording, repair at open, side
// files and the sync thread (see recording_writer.h).
#include "recording/recording_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "common/crc32c.h"
#include "recording/recording_internal.h"
#include "recording/recording_reader.h"

namespace zorv {

using namespace recording_internal;

namespace {

// Copying a damaged tail reads this much at a time.
constexpr std::size_t kScanChunk = std::size_t{1} << 20;

} // namespace

// The one table of policy names: parse_sync_policy() compares against it, so a name given here is
// also the name accepted there. The "?" is reached only by a value outside the enum's three.
const char *sync_policy_name(SyncPolicy p) {
  switch (p) {
  case SyncPolicy::always: return "always";
  case SyncPolicy::interval: return "interval";
  case SyncPolicy::never: return "never";
  }
  return "?";
}

// The match is exact, case included, and *out keeps its old value when nothing matches. A new
// policy must be added to this list as well as to the switch above.
bool parse_sync_policy(const std::string &text, SyncPolicy *out) {
  for (SyncPolicy p : {SyncPolicy::always, SyncPolicy::interval, SyncPolicy::never})
    if (text == sync_policy_name(p)) {
      *out = p;
      return true;
    }
  return false;
}

// Fills the table with the plain system calls. The writer's header, entry writes, syncs and cuts
// go through this table, so a replacement must keep the same contract: a result below zero or a
// nonzero code for failure, with errno set.
RecordingFileOps RecordingFileOps::system() {
  RecordingFileOps ops;
  ops.write = [](int fd, const void *buf, std::size_t n) { return ::write(fd, buf, n); };
  ops.writev = [](int fd, const iovec *iov, int count) { return ::writev(fd, iov, count); };
  ops.fdatasync = [](int fd) { return ::fdatasync(fd); };
  ops.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  return ops;
}

// Repeats an interrupted sync and leaves errno as the last call set it, for sys_error(). It takes
// no lock itself: appends and flush() call it with mu_ held, while the sync thread relies on
// close() joining it before fd_ changes.
int RecordingWriter::sync_file() const {
  int rc;
  do rc = options_.ops.fdatasync(fd_);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Nobody hears of a failure here, so a caller that must know whether the last entries reached the
// disk has to call close() itself first.
RecordingWriter::~RecordingWriter() { close(nullptr); }

bool RecordingWriter::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

// Counts the good entries found by the scan in open() plus those appended since. close() does not
// reset it.
std::uint64_t RecordingWriter::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

// This is the end of the last complete entry. It moves only after a whole entry is written, so a
// failed append leaves it unchanged.
std::uint64_t RecordingWriter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

// The short form with default options. *dropped_bytes covers only a crash remnant that was cut
// away; a tail moved to a side file is not counted in it.
bool RecordingWriter::open(const std::string &path, std::string *error,
                           std::uint64_t *dropped_bytes) {
  RecordingOpenReport report;
  const bool ok = open(path, RecordingWriterOptions{}, &report, error);
  if (dropped_bytes) *dropped_bytes = report.dropped_bytes;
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
    // O_EXCL keeps earlier copies: when .damaged-1 exists, EEXIST moves on to .damaged-2, and so
    // on up to the limit. Any other error would likely hit the next name too, so it ends the
    // search.
    out = ::open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) {
      set_error(error, sys_error("cannot create", *copy));
      return false;
    }
  }
  if (out < 0) {
    set_error(error, "already " + std::to_string(kMaxDamagedCopies) + " side files " +
                         path + ".damaged-N; remove some");
    return false;
  }
  std::string buf(kScanChunk, '\0');
  bool ok = true;
  // Goes through the range in chunks of at most 1 MiB, so a tail of 2.5 MiB takes three rounds of
  // 1, 1 and 0.5 MiB. Memory use does not grow with the tail.
  for (std::uint64_t done = 0; ok && done < n;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk, n - done));
    bool eof;
    auto *p = reinterpret_cast<unsigned char *>(buf.data());
    if (!read_at(fd, offset + done, p, want, &eof)) {
      set_error(error,
                eof ? path + " shrank while being copied" : sys_error("cannot read", path));
      ok = false;
      break;
    }
    // write() may take fewer bytes than asked, so the rest is offered again. The break on failure
    // leaves only this inner loop; clearing ok is what stops the outer one.
    for (std::size_t w = 0; w < want;) {
      const ssize_t r = ::write(out, p + w, want - w);
      if (r < 0 && errno == EINTR) continue;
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
  // The file is closed in every case, but a close error is reported only when nothing failed
  // earlier, so the first cause is kept.
  if (::close(out) != 0 && ok) {
    set_error(error, sys_error("cannot close", *copy));
    ok = false;
  }
  // An incomplete copy is removed, which also frees its number for the next attempt.
  if (!ok) ::unlink(copy->c_str());
  return ok;
}

} // namespace

bool RecordingWriter::open(const std::string &path, const RecordingWriterOptions &options,
                           RecordingOpenReport *report, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  RecordingOpenReport scratch;
  // Lets the rest of the method fill a report without asking whether the caller wanted one.
  RecordingOpenReport &rep = report ? *report : scratch;
  rep = RecordingOpenReport{};
  if (fd_ >= 0) {
    set_error(error, "recording " + path_ + " is already open");
    return false;
  }
  // O_APPEND puts each write at the current end of the file. That is why a leftover tail must be
  // cut off, here and in fail_locked(), before the next entry is written.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(error, sys_error("cannot open recording", path));
    return false;
  }
  // Closing the descriptor also gives up the lock. The members are set only at the end of this
  // method, so a refused open leaves the writer closed and free to try again. The message is built
  // by the caller before close() runs and can change errno.
  auto refuse = [&](const std::string &why) {
    ::close(fd);
    set_error(error, "recording " + path + ": " + why);
    return false;
  };
  // One writer per file: two servers appending would interleave entries.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse("in use by another process");

  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t end = kRecordingHeaderBytes;

  // An empty file, whether just created or found, becomes a new recording. A file with content is
  // never given a new header.
  if (size == 0) {
    unsigned char h[kRecordingHeaderBytes];
    encode_file_header(h, kRecordingVersion);
    if (options.ops.write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h))
      return refuse(std::string("cannot write header: ") + std::strerror(errno));
  } else {
    if (size < kRecordingHeaderBytes)
      return refuse("not a recording (shorter than a header)");
    unsigned char h[kRecordingHeaderBytes];
    bool eof;
    if (!read_at(fd, 0, h, sizeof h, &eof))
      return refuse(std::string("cannot read header: ") + std::strerror(errno));
    std::uint32_t version = 0;
    const std::string bad = check_file_header(h, &version);
    // Tested before the general check, so a file in a newer format is refused as such and gets no
    // advice to convert it.
    if (version > kRecordingVersion)
      return refuse(bad + "; it is not appended to: record to a new file");
    if (!bad.empty()) {
      // The probe only chooses the wording: it tells whether a reader could get past the damaged
      // header. The file is refused either way and stays as it is.
      RecordingReader probe; // readable anyway when the first entry is intact
      probe.read_newer_as_version_2();
      std::string ignored;
      return refuse(bad + (probe.open(path, &ignored)
                               ? "; its entries can still be read: convert it "
                                 "with --convert-recording"
                               : ""));
    }
    if (version == 1)
      return refuse("a version-1 recording (no checksums) is not appended to; "
                    "record to a new file, or convert it first with "
                    "zorv_server --convert-recording " +
                    path + " NEW");

    // Walk the entry headers (message checksums are left to readers: the
    // messages stay as they are). Each entry that ends inside the file is
    // kept; what follows the last one is the tail.
    // Damage before a good entry stays in place; damage after the last one
    // is part of the tail.
    RecordingReader scan;
    scan.read_newer_as_version_2();
    std::string e;
    RecordingOpenReport pending;
    // Damage is collected in `pending` first, because when it is reported it is not yet known
    // whether a good entry follows. The loop below moves it to the report once one does. What is
    // still pending at the end belongs to the tail and is reported as a side file instead.
    scan.on_damage([&](const RecordingDamage &d) {
      if (pending.damaged_regions++ == 0) pending.first_damage_offset = d.offset;
      pending.damaged_bytes += d.bytes;
    });
    if (!scan.open(path, &e)) return refuse(e);
    RecordingEntryInfo info;
    RecordingReader::Next r;
    while ((r = scan.next_header(&info, &e)) == RecordingReader::Next::entry) {
      // The scan never checks a message, so `end` comes from the declared length. next_header()
      // returns `entry` only for entries that end inside the file, so this cannot pass its size.
      end = info.offset + kRecordingEntryHeaderBytes + info.length;
      ++rep.entries;
      if (pending.damaged_regions != 0) {
        if (rep.damaged_regions == 0) rep.first_damage_offset = pending.first_damage_offset;
        rep.damaged_regions += pending.damaged_regions;
        rep.damaged_bytes += pending.damaged_bytes;
        pending = RecordingOpenReport{};
      }
    }
    if (r == RecordingReader::Next::error) return refuse(e);
    if (end < size) {
      // Provably the remnant of a crash: a valid entry header right after
      // the last good entry, of a length the server could have accepted,
      // whose bytes stop at the end of the file.
      const RecordingReader::Cut cut = scan.last_cut();
      // Each condition matters. An offset equal to `end` rules out damage between the last good
      // entry and the cut one, and a whole header with an acceptable length rules out random
      // bytes. For instance, with end = 1000 and size = 1300, a valid header at 1000 claiming 5000
      // bytes is a remnant if 5000 is within the limit; the same header at 1100 is not.
      const bool remnant = r == RecordingReader::Next::truncated && cut.offset == end &&
                           cut.header_whole && cut.length <= options.max_message_bytes;
      // Bytes that may hold something of value are copied before the cut, and if that fails the
      // recording is refused uncut. A remnant is an entry that was never completed, so it is
      // dropped and only its size reported.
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
      if (options.ops.ftruncate(fd, static_cast<off_t>(end)) != 0)
        return refuse(std::string("cannot cut its tail: ") + std::strerror(errno));
    }
  }

  // Nothing can refuse the file from here on, so the state is taken over in one go. The counters
  // and flags are reset because a writer may be opened again after close(); a sync_stop_ left true
  // would end the new thread at once.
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
  // Started last, since the thread reads fd_, path_ and options_ without mu_.
  if (options_.sync == SyncPolicy::interval) syncer_ = std::thread([this] { sync_loop(); });
  return true;
}

// Background syncing for SyncPolicy::interval. Each round waits for the interval or a stop request
// and syncs only if something was appended. It does no last sync when stopped: close() does that
// after joining the thread.
void RecordingWriter::sync_loop() {
  std::unique_lock<std::mutex> lock(sync_mu_);
  while (!sync_stop_) {
    sync_cv_.wait_for(lock, kRecordingSyncInterval, [&] { return sync_stop_; });
    // The flag is cleared before the sync, not after. An append that lands during the sync sets it
    // again and is covered by the next round; clearing it afterwards could lose that entry's turn.
    if (sync_stop_ || !dirty_.exchange(false)) continue;
    lock.unlock();
    // Appends go on meanwhile: the lock of the file is not held.
    const bool ok = sync_file() == 0;
    const std::string why = ok ? "" : sys_error("cannot sync recording", path_);
    lock.lock();
    if (!ok) {
      // Only the first message is kept, for close() to report together with the count. The
      // callback runs on this thread with sync_mu_ held, so it must not call close(), which needs
      // that lock and waits for this thread to end.
      if (sync_failures_++ == 0) sync_error_ = why;
      if (options_.on_sync_error) options_.on_sync_error(why);
    }
  }
}

// Does nothing when no thread was started. The flag is set under sync_mu_ so that the thread
// cannot test it, miss the change and then sleep through the notification.
void RecordingWriter::stop_sync_thread() {
  if (!syncer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    sync_stop_ = true;
  }
  sync_cv_.notify_all();
  syncer_.join();
}

// Needs mu_ held and errno still set by the failed call; the message is built first because
// ftruncate may change errno. If end_ is 1000 and 40 bytes of an entry were written, the file goes
// back to 1000. After a failed sync the whole entry is removed, as its append is reported as
// failed. If the cut fails, broken_ stops all later appends.
bool RecordingWriter::fail_locked(const std::string &what, std::string *error) {
  const std::string why = sys_error(what, path_);
  // Cut a partial entry off again, so that the file ends after a complete
  // one and later entries can follow it.
  if (options_.ops.ftruncate(fd_, static_cast<off_t>(end_)) != 0) broken_ = true;
  set_error(error, broken_ ? why + "; recording stopped (" +
                                 sys_error("cannot cut the partial entry from", path_) + ")"
                           : why);
  return false;
}

bool RecordingWriter::append(std::int64_t arrival_us, const void *data, std::size_t n,
                             std::string *error, std::uint64_t *offset) {
  // The checksum is computed outside the lock: other threads may append.
  const std::uint32_t crc = crc32c(0, data, n);
  unsigned char eh[kRecordingEntryHeaderBytes];
  encode_entry_header(eh, arrival_us, n, crc);
  // An empty message is passed as no pieces at all, so the entry consists of its header alone.
  return write_entry(eh, &data, &n, n != 0 ? 1 : 0, error, offset);
}

// Writes the pieces as one message without joining them in memory. The checksum is carried from
// piece to piece, so the entry is the same as if the joined bytes had been given to the other
// append().
bool RecordingWriter::append(std::int64_t arrival_us,
                             const std::vector<std::string> &pieces, std::string *error,
                             std::uint64_t *offset) {
  std::uint32_t crc = 0;
  std::uint64_t n = 0;
  std::vector<const void *> data;
  std::vector<std::size_t> sizes;
  data.reserve(pieces.size());
  sizes.reserve(pieces.size());
  for (const std::string &p : pieces) {
    // Empty pieces add nothing to the message: "ab", "" and "c" give n = 3 and two pieces to
    // write.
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

bool RecordingWriter::write_entry(const unsigned char *header, const void *const *data,
                                  const std::size_t *sizes, std::size_t count,
                                  std::string *error, std::uint64_t *offset) {
  // Slot 0 is the header and the pieces follow in order. The list is built before the lock is
  // taken, to keep the time under mu_ short.
  std::vector<iovec> iov(count + 1);
  iov[0] = {const_cast<unsigned char *>(header), kRecordingEntryHeaderBytes};
  std::size_t left = kRecordingEntryHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    iov[i + 1] = {const_cast<void *>(data[i]), sizes[i]};
    left += sizes[i];
  }
  // Kept apart because `left` counts down to 0 during the writes, while end_ must grow by the
  // whole entry.
  const std::size_t total = left;

  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return false;
  }
  // The file may still end in a partial entry that could not be cut off, so anything appended now
  // would follow damage.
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
    const ssize_t w = options_.ops.writev(fd_, v, k);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 would otherwise repeat forever, so it counts as a failure. It sets no errno,
    // hence EIO for the message.
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return fail_locked("cannot write to recording", error);
    }
    left -= static_cast<std::size_t>(w);
    // Moves past what was written. With slots of 10 and 50 bytes and w = 25, the first is used up
    // and the second goes on at its byte 15 with 35 left. The last slot is never stepped over, so
    // v stays inside the vector; by then `left` is 0 and the writing ends.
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
  // Under this policy an entry counts only once it is synced, so this comes before end_ and
  // entries_ change.
  if (options_.sync == SyncPolicy::always && sync_file() != 0)
    return fail_locked("cannot sync recording", error);
  // The offset given back is where this entry starts, so it is taken before end_ moves. It is not
  // touched when the append fails.
  if (offset) *offset = end_;
  end_ += total;
  ++entries_;
  dirty_.store(true, std::memory_order_relaxed);
  return true;
}

// Syncs whatever the policy is, and holds mu_ so that appends wait until it is done. A failure is
// only reported: nothing is cut off and later appends are still accepted.
bool RecordingWriter::flush(std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return false;
  }
  if (sync_file() != 0) {
    set_error(error, sys_error("cannot sync recording", path_));
    return false;
  }
  return true;
}

bool RecordingWriter::close(std::string *error) {
  // The thread must be gone before fd_ is closed, or it could sync a descriptor that is closed or
  // already belongs to another file.
  stop_sync_thread();
  std::lock_guard<std::mutex> lock(mu_);
  // Closing twice is harmless, which the destructor relies on after an explicit close().
  if (fd_ < 0) return true;
  std::string why;
  if (options_.sync != SyncPolicy::never && sync_file() != 0)
    why = sys_error("cannot sync recording", path_);
  if (::close(fd_) != 0 && why.empty()) // also releases the lock
    why = sys_error("cannot close recording", path_);
  // The writer counts as closed even when close() failed, and the descriptor is not tried again. A
  // later open() can then start afresh.
  fd_ = -1;
  // Only one cause is reported, the earliest found: the last sync, the close, a stopped recording,
  // then failed background syncs. The last two matter because a clean close now does not bring
  // back entries that failed before.
  if (why.empty() && broken_) why = "recording " + path_ + " stopped after a write error";
  if (why.empty() && sync_failures_.load() != 0) {
    std::lock_guard<std::mutex> slock(sync_mu_);
    why = sync_error_ + " (" + std::to_string(sync_failures_.load()) + " failed syncs)";
  }
  if (!why.empty()) {
    set_error(error, why);
    return false;
  }
  return true;
}

} // namespace zorv
