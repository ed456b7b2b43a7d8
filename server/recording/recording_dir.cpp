// recording_dir.cpp - a recording as a directory of segments, with
// retention (see recording_dir.h).
#include "recording/recording_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "recording/recording_internal.h"
#include "recording/recording_reader.h"
#include "store/history_file.h"

namespace zorv {

using namespace recording_internal;

namespace {

constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".zrec";
constexpr int kSegmentDigits = 8;

bool statvfs_free(const std::string &dir, std::uint64_t *free) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  *free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

std::string join(const std::string &dir, const std::string &name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string mib(std::uint64_t bytes) {
  if (bytes < (1 << 20)) return std::to_string(bytes) + " bytes";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

} // namespace

std::string segment_name(std::uint64_t number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "segment-%0*" PRIu64 ".zrec", kSegmentDigits, number);
  return buf;
}

std::optional<std::uint64_t> segment_number(std::string_view name) {
  if (name.size() <= kSegmentPrefix.size() + kSegmentSuffix.size() ||
      name.substr(0, kSegmentPrefix.size()) != kSegmentPrefix ||
      name.substr(name.size() - kSegmentSuffix.size()) != kSegmentSuffix)
    return std::nullopt;
  const std::string_view digits = name.substr(
      kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
  if (digits.size() > 19) return std::nullopt; // beyond what 64 bits hold for sure
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool names_recording_dir(const std::string &path) {
  if (!path.empty() && path.back() == '/') return true;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool list_segments(const std::string &dir, std::vector<SegmentFile> *out,
                   std::vector<std::string> *skipped, std::uint64_t *next_number,
                   std::string *error) {
  out->clear();
  DIR *d = ::opendir(dir.c_str());
  if (!d) {
    set_error(error, sys_error("cannot read the directory", dir));
    return false;
  }
  std::uint64_t next = 1;
  while (const dirent *ent = ::readdir(d)) {
    const std::optional<std::uint64_t> n = segment_number(ent->d_name);
    if (!n) continue;
    next = std::max(next, *n == UINT64_MAX ? *n : *n + 1);
    const std::string path = join(dir, ent->d_name);
    // lstat: a symbolic link named like a segment is not one.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (skipped) skipped->push_back(path);
      continue;
    }
    out->push_back({*n, path});
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(),
            [](const SegmentFile &a, const SegmentFile &b) { return a.number < b.number; });
  if (next_number) *next_number = next;
  return true;
}

RecordingDir::~RecordingDir() { close(nullptr); }

void RecordingDir::notice(const std::string &text) const {
  if (retention_.on_notice) retention_.on_notice(text);
}

bool RecordingDir::open(const std::string &dir, const RecordingWriterOptions &writer,
                        const RetentionOptions &retention, DiskHistory *disk,
                        RecordingOpenReport *report, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  RecordingOpenReport scratch;
  RecordingOpenReport &rep = report ? *report : scratch;
  rep = RecordingOpenReport{};
  if (dir_fd_ >= 0) {
    set_error(error, "recording " + dir_ + " is already open");
    return false;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    set_error(error, sys_error("cannot create the directory", dir));
    return false;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, sys_error("cannot open the directory", dir));
    return false;
  }
  auto refuse = [&](const std::string &why) {
    ::close(fd);
    set_error(error, "recording " + dir + ": " + why);
    return false;
  };
  // One writer per directory, as per file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse("in use by another process");

  std::vector<SegmentFile> found;
  std::vector<std::string> skipped;
  std::uint64_t next = 1;
  std::string e;
  if (!list_segments(dir, &found, &skipped, &next, &e)) return refuse(e);
  retention_ = retention;
  for (const std::string &s : skipped)
    notice(s +
           " is named like a segment but is not a regular file: neither read nor deleted");

  // The arrival times of the existing segments, for retention by age; a
  // segment that cannot be read refuses the directory, as the one file
  // would be refused.
  std::deque<SegmentState> segs;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const SegmentFile &f = found[i];
    if (i + 1 == found.size()) {
      // The last segment: repaired at open as a file is, then left as it is.
      RecordingWriter repair;
      RecordingWriterOptions o = writer;
      o.sync = SyncPolicy::never;
      if (!repair.open(f.path, o, &rep, &e)) return refuse(e);
      if (!repair.flush(&e) || !repair.close(&e)) return refuse(e);
    }
    SegmentState s;
    s.number = f.number;
    s.path = f.path;
    RecordingReader r;
    r.set_max_entry_bytes(writer.max_message_bytes);
    if (!r.open(f.path, &e)) return refuse(e);
    RecordingEntryInfo info;
    RecordingReader::Next n;
    while ((n = r.next_header(&info, &e)) == RecordingReader::Next::entry) {
      if (s.entries++ == 0) s.first_us = info.arrival_us;
      s.first_us = std::min(s.first_us, info.arrival_us);
      s.last_us = std::max(s.last_us, info.arrival_us);
    }
    if (n == RecordingReader::Next::error) return refuse(f.path + ": " + e);
    struct stat st;
    if (::stat(f.path.c_str(), &st) == 0) s.bytes = static_cast<std::uint64_t>(st.st_size);
    segs.push_back(s);
  }

  dir_ = dir;
  dir_fd_ = fd;
  writer_options_ = writer;
  if (!retention_.free_space) retention_.free_space = statvfs_free;
  disk_ = disk;
  segments_ = std::move(segs);
  existing_ = found;
  next_number_ = next;
  counts_ = RecordingStats{};
  counts_.on = true;
  counts_.segmented = true;
  close_error_.clear();
  closed_sync_failures_ = 0;
  space_short_told_ = false;
  if (!start_segment_locked(&e)) {
    ::close(dir_fd_);
    dir_fd_ = -1;
    set_error(error, "recording " + dir + ": " + e);
    return false;
  }
  return true;
}

std::vector<SegmentFile> RecordingDir::existing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return existing_;
}

void RecordingDir::adopt(std::uint64_t segment, std::uint32_t file) {
  std::lock_guard<std::mutex> lock(mu_);
  for (SegmentState &s : segments_)
    if (s.number == segment) s.file = file;
}

void RecordingDir::join_closer_locked() {
  if (!closer_.joinable()) return;
  closer_.join();
  closing_.reset();
  if (!closer_error_.empty() && close_error_.empty()) close_error_ = closer_error_;
  closer_error_.clear();
}

bool RecordingDir::start_segment_locked(std::string *error) {
  if (writer_->is_open()) {
    join_closer_locked();
    closed_sync_failures_ += writer_->sync_failures();
    closing_ = std::move(writer_);
    writer_ = std::make_unique<RecordingWriter>();
    closer_ = std::thread([this, w = closing_.get()] {
      std::string e;
      if (!w->close(&e)) closer_error_ = e;
    });
  }
  // The number is above every name seen: a stray link named like the next
  // segment is never written through.
  const std::string path = join(dir_, segment_name(next_number_));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    set_error(error, path + " exists already");
    return false;
  }
  if (!writer_->open(path, writer_options_, nullptr, error)) {
    // Not there before: what the failed open left (a file without its whole
    // header, on a full disk) goes, so that the next try starts it afresh.
    ::unlinkat(dir_fd_, segment_name(next_number_).c_str(), 0);
    return false;
  }
  SegmentState s;
  s.number = next_number_++;
  s.path = path;
  s.bytes = writer_->size();
  if (disk_) {
    std::uint32_t file = 0;
    std::string e;
    if (disk_->add_file(path, &file, &e))
      s.file = file;
    else
      notice("cannot read back " + path + ": " + e);
  }
  segments_.push_back(s);
  since_space_check_ = kFreeSpaceCheckBytes; // ask at the next entry
  publish_locked();
  return true;
}

bool RecordingDir::append(std::int64_t arrival_us, const std::vector<std::string> &pieces,
                          std::string *error, std::uint32_t *file, std::uint64_t *offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dir_fd_ < 0 || segments_.empty()) {
    set_error(error, "recording is not open");
    return false;
  }
  std::uint64_t n = kRecordingEntryHeaderBytes;
  for (const std::string &p : pieces) n += p.size();
  SegmentState &cur = segments_.back();
  // A segment that could not be started (a full file system) is tried
  // again at each entry: recording resumes by itself once there is room.
  if (!writer_->is_open() ||
      (cur.entries != 0 && cur.bytes + n > retention_.segment_bytes)) {
    if (!start_segment_locked(error)) return false;
  }
  if (!writer_->append(arrival_us, pieces, error, offset)) {
    // The file system filled up before a check made room (the writer cut
    // the partial entry): the oldest segment goes, or, with nothing older
    // left, the segment being written gives way to a new one and then goes,
    // and the entry is tried once more.
    if (!writer_->is_open() || retention_.min_free_bytes == 0) return false;
    if (segments_.size() == 1) {
      std::string e;
      if (segments_.back().entries == 0 || !start_segment_locked(&e)) return false;
      ++counts_.closed_early;
    }
    delete_oldest_locked(Why::space);
    publish_locked();
    if (!writer_->append(arrival_us, pieces, error, offset)) return false;
  }
  SegmentState &s = segments_.back();
  if (s.entries++ == 0) s.first_us = arrival_us;
  s.first_us = std::min(s.first_us, arrival_us);
  s.last_us = std::max(s.last_us, arrival_us);
  s.bytes = writer_->size();
  if (file) *file = s.file.value_or(0);
  since_space_check_ += n;
  enforce_locked(arrival_us, since_space_check_ >= kFreeSpaceCheckBytes);
  publish_locked();
  return true;
}

void RecordingDir::enforce(std::int64_t now_us) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dir_fd_ < 0) return;
  enforce_locked(now_us, true);
  publish_locked();
}

void RecordingDir::enforce_locked(std::int64_t now_us, bool check_space) {
  const RetentionOptions &r = retention_;
  if (r.max_age_us > 0)
    while (segments_.size() > 1 && (segments_.front().entries == 0 ||
                                    segments_.front().last_us < now_us - r.max_age_us))
      delete_oldest_locked(Why::age);
  if (r.max_bytes > 0) {
    std::uint64_t total = 0;
    for (const SegmentState &s : segments_) total += s.bytes;
    while (segments_.size() > 1 && total > r.max_bytes) {
      total -= segments_.front().bytes;
      delete_oldest_locked(Why::size);
    }
  }
  if (r.min_free_bytes == 0 || !check_space) return;
  since_space_check_ = 0;
  std::uint64_t free = 0;
  if (!r.free_space(dir_, &free)) return;
  if (free >= r.min_free_bytes) {
    space_short_told_ = false;
    return;
  }
  // The space of a deleted segment comes back once its last reader closes
  // it: count it as free rather than ask again and delete more.
  while (segments_.size() > 1 && free < r.min_free_bytes) {
    free += segments_.front().bytes;
    delete_oldest_locked(Why::space);
  }
  // Only the segment being written is left and it holds as much as the
  // space still free: it closes early, so that it is the oldest one at the
  // next check and can go, before it fills the file system (which a small
  // one, below the default minimum, does with the default segment size).
  const SegmentState &cur = segments_.back();
  if (free < r.min_free_bytes && segments_.size() == 1 &&
      cur.bytes >= kFreeSpaceCheckBytes && cur.bytes >= free) {
    std::string e;
    if (start_segment_locked(&e)) {
      ++counts_.closed_early;
      notice("closed the segment " + segments_.front().path + " early (" +
             mib(segments_.front().bytes) + "): free disk space in " + dir_ + " is " +
             mib(free) + ", below --record-min-free-bytes " + mib(r.min_free_bytes));
      return;
    }
    notice("cannot start a new segment: " + e);
  }
  if (free < r.min_free_bytes && !space_short_told_) {
    space_short_told_ = true;
    notice("free disk space in " + dir_ + " is " + mib(free) +
           ", below --record-min-free-bytes " + mib(r.min_free_bytes) +
           ", and no older segment is left to delete");
  }
}

void RecordingDir::delete_oldest_locked(Why why) {
  const SegmentState s = segments_.front();
  segments_.pop_front();
  std::uint64_t frames = 0;
  // Forgotten first, under the index's lock: no request finds a frame of it
  // from here on.
  if (disk_ && s.file) frames = disk_->retire_file(*s.file);
  const std::size_t slash = s.path.find_last_of('/');
  const std::string name = slash == std::string::npos ? s.path : s.path.substr(slash + 1);
  // unlinkat removes the name itself, never what a link points to.
  if (::unlinkat(dir_fd_, name.c_str(), 0) != 0) {
    ++counts_.delete_failures;
    notice(sys_error("cannot delete the old segment", s.path));
    return;
  }
  ++counts_.deleted_segments;
  counts_.deleted_bytes += s.bytes;
  counts_.deleted_frames += frames;
  const char *reason = "";
  switch (why) {
  case Why::size:
    ++counts_.deleted_by_size;
    reason = "the recording is over --record-max-bytes";
    break;
  case Why::age:
    ++counts_.deleted_by_age;
    reason = "its entries are older than --record-max-age";
    break;
  case Why::space:
    ++counts_.deleted_for_space;
    reason = "deleted early, free disk space is below --record-min-free-bytes";
    break;
  }
  notice("deleted the oldest segment " + s.path + " (" + mib(s.bytes) + ", " +
         std::to_string(frames) + " frames): " + reason + " (" +
         std::to_string(counts_.deleted_segments) + " segments deleted so far)");
}

void RecordingDir::publish_locked() {
  RecordingStats st = counts_;
  st.segments = segments_.size();
  st.bytes = 0;
  for (const SegmentState &s : segments_) {
    st.bytes += s.bytes;
    if (s.entries != 0 && st.oldest_arrival_us == 0) st.oldest_arrival_us = s.first_us;
  }
  std::lock_guard<std::mutex> lock(stats_mu_);
  published_ = st;
}

RecordingStats RecordingDir::stats() const {
  std::lock_guard<std::mutex> lock(stats_mu_);
  return published_;
}

std::vector<SegmentState> RecordingDir::segments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {segments_.begin(), segments_.end()};
}

std::uint64_t RecordingDir::sync_failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_sync_failures_ + writer_->sync_failures();
}

bool RecordingDir::close(std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dir_fd_ < 0) return true;
  std::string e;
  join_closer_locked();
  const bool ok = writer_->close(&e);
  ::close(dir_fd_); // also releases the lock
  dir_fd_ = -1;
  if (!ok && close_error_.empty()) close_error_ = e;
  if (!close_error_.empty()) {
    set_error(error, close_error_);
    return false;
  }
  return true;
}

} // namespace zorv
