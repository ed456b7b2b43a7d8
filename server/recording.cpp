// recording.cpp - the recording file (format in recording.h).
#include "recording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include "decoder.h"

namespace zorv {

namespace {

// Writes the low bytes of v, least significant first, whatever the host's byte order: 258 in two
// bytes becomes 02 01. get_le reverses it.
void put_le(unsigned char *p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Starts at the highest byte and shifts it up as lower ones join: 02 01 gives 1, then 1 * 256 + 2
// = 258.
std::uint64_t get_le(const unsigned char *p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Lets callers pass a null error when they only want the result.
void set_error(std::string *error, std::string text) {
  if (error)
    *error = std::move(text);
}

// Reads errno, so it has to run before any other call that could change it, such as close.
std::string sys_error(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads exactly n bytes at offset; false on a read error or end of file.
bool read_at(int fd, std::uint64_t offset, unsigned char *buf, std::size_t n,
             bool *eof) {
  *eof = false;
  // pread may return fewer bytes than asked, so the loop continues from where it stopped. It takes
  // an explicit offset and leaves the descriptor's own position alone.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got,
                              static_cast<off_t>(offset + got));
    if (r < 0) {
      // A signal interrupted the call before it read anything; the same read is tried again.
      if (errno == EINTR)
        continue;
      return false;
    }
    // Callers use eof to tell a file that ends too early from a failed read, where errno holds the
    // reason.
    if (r == 0) {
      *eof = true;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Checks a 16-byte header; returns an empty string when it is valid.
std::string check_header(const unsigned char *h, std::uint32_t *version) {
  // The magic goes first because the version bytes mean nothing in a foreign file; version is left
  // unset in that case.
  if (std::memcmp(h, kRecordingMagic, sizeof kRecordingMagic) != 0)
    return "not a recording (wrong magic)";
  *version = static_cast<std::uint32_t>(get_le(h + 8, 4));
  if (*version != kRecordingVersion)
    return "unsupported recording version " + std::to_string(*version);
  return {};
}

} // namespace

// ---------------------------------------------------------------- writer

RecordingWriter::~RecordingWriter() { close(nullptr); }

bool RecordingWriter::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_ != nullptr;
}

// Counts the complete entries found by open plus those appended since. The count stays readable
// after close, until the next successful open.
std::uint64_t RecordingWriter::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

bool RecordingWriter::open(const std::string &path, std::string *error,
                           std::uint64_t *dropped_bytes) {
  // Held through the whole scan below, so an append or flush from another thread waits until the
  // file is ready or refused.
  std::lock_guard<std::mutex> lock(mu_);
  if (dropped_bytes)
    *dropped_bytes = 0;
  if (file_) {
    set_error(error, "recording " + path_ + " is already open");
    return false;
  }
  // With O_APPEND each write lands at the current end of the file, so nothing has to seek after
  // the scan or after a cut entry is removed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(error, sys_error("cannot open recording", path));
    return false;
  }
  // Closing the descriptor also gives up the lock. The reason arrives as a finished string, so
  // close cannot change the errno text in it.
  auto refuse = [&](const std::string &why) {
    ::close(fd);
    set_error(error, "recording " + path + ": " + why);
    return false;
  };
  // One writer per file: two servers appending would interleave entries.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return refuse("in use by another process");

  // The size is taken only once the lock is held; before that, another writer could still be
  // adding entries.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return refuse(std::strerror(errno));
  // The scan and the truncation below rely on a real file size, which a pipe or device does not
  // have.
  if (!S_ISREG(st.st_mode))
    return refuse("not a regular file");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t entries = 0;

  // A file just created by O_CREAT and an existing empty one are treated alike: both get a fresh
  // header. The bytes after the version stay zero.
  if (size == 0) {
    unsigned char h[kRecordingHeaderBytes] = {};
    std::memcpy(h, kRecordingMagic, sizeof kRecordingMagic);
    put_le(h + 8, kRecordingVersion, 4);
    if (::write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h))
      return refuse(std::string("cannot write header: ") + std::strerror(errno));
  } else {
    if (size < kRecordingHeaderBytes)
      return refuse("not a recording (shorter than a header)");
    unsigned char h[kRecordingHeaderBytes];
    bool eof;
    if (!read_at(fd, 0, h, sizeof h, &eof))
      return refuse(std::string("cannot read header: ") + std::strerror(errno));
    std::uint32_t version;
    const std::string bad = check_header(h, &version);
    if (!bad.empty())
      return refuse(bad);
    // Find the end of the last complete entry.
    std::uint64_t pos = kRecordingHeaderBytes;
    // pos never passes size, so the unsigned subtraction cannot wrap. Only entry headers are read
    // and payloads are skipped, which keeps opening a large recording cheap.
    while (size - pos >= kRecordingEntryHeaderBytes) {
      unsigned char eh[kRecordingEntryHeaderBytes];
      if (!read_at(fd, pos, eh, sizeof eh, &eof))
        return refuse(std::string("cannot read entry: ") + std::strerror(errno));
      const std::uint64_t len = get_le(eh + 8, 8);
      // Comparing with the bytes left, rather than adding len to pos, keeps a huge length from
      // overflowing. Such an entry counts as cut, and the scan stops at its start.
      if (len > size - pos - kRecordingEntryHeaderBytes)
        break;
      pos += kRecordingEntryHeaderBytes + len;
      ++entries;
    }
    // Removes the remains of an unfinished append; otherwise new entries would follow a partial
    // one and readers would take them for its payload. If the last complete entry ends at 132 in a
    // file of 142 bytes, the file shrinks to 132 and dropped_bytes becomes 10.
    if (pos != size) {
      if (::ftruncate(fd, static_cast<off_t>(pos)) != 0)
        return refuse(std::string("cannot remove the cut last entry: ") +
                      std::strerror(errno));
      if (dropped_bytes)
        *dropped_bytes = size - pos;
    }
  }

  // On success the stream owns the descriptor, and fclose will close it. On failure it is still
  // ours, so refuse closes it.
  std::FILE *f = ::fdopen(fd, "ab");
  if (!f)
    return refuse(std::strerror(errno));
  // Members change only after every step has succeeded, so a refused open leaves the writer closed
  // and its old count intact. Clearing broken_ lets a writer be reused after an earlier write
  // error.
  file_ = f;
  path_ = path;
  entries_ = entries;
  broken_ = false;
  return true;
}

// The caller must hold mu_ and call this right after the failed operation, while errno still
// describes it. Setting broken_ stops later appends, since part of an entry may already be in the
// file and anything after it would be unreadable.
bool RecordingWriter::fail_locked(const std::string &what, std::string *error) {
  broken_ = true;
  set_error(error, sys_error(what, path_));
  return false;
}

// Success means that stdio took the entry, not that it reached the file: it may sit in the buffer
// until flush or close, and a write error may show up only there.
bool RecordingWriter::append(std::int64_t arrival_us, const void *data,
                             std::size_t n, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) {
    set_error(error, "recording is not open");
    return false;
  }
  if (broken_) {
    set_error(error, "recording " + path_ + " stopped after a write error");
    return false;
  }
  unsigned char eh[kRecordingEntryHeaderBytes];
  // The cast keeps the bits of a negative time, and the reader casts them back.
  put_le(eh, static_cast<std::uint64_t>(arrival_us), 8);
  put_le(eh + 8, n, 8);
  // An empty message is a valid entry made of a header alone; the check on n avoids handing fwrite
  // a data pointer that may be null.
  if (std::fwrite(eh, 1, sizeof eh, file_) != sizeof eh ||
      (n != 0 && std::fwrite(data, 1, n, file_) != n))
    return fail_locked("cannot write to recording", error);
  ++entries_;
  return true;
}

// Hands buffered entries to the kernel, where readers of the file can see them. It does not force
// them to disk.
bool RecordingWriter::flush(std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) {
    set_error(error, "recording is not open");
    return false;
  }
  if (std::fflush(file_) != 0)
    return fail_locked("cannot flush recording", error);
  return true;
}

// Closing a writer that is not open succeeds, so the destructor can call this after an explicit
// close.
bool RecordingWriter::close(std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_)
    return true;
  // fclose writes out what is still buffered, so it can fail even when each append succeeded.
  const bool ok = std::fclose(file_) == 0; // also releases the lock
  // The stream is gone even when fclose failed, so the pointer must not be used again.
  file_ = nullptr;
  if (!ok) {
    set_error(error, sys_error("cannot close recording", path_));
    return false;
  }
  // An earlier write error is reported here too, even if fclose itself went well, so a caller that
  // checks only close still learns that the recording is incomplete.
  if (broken_) {
    set_error(error, "recording " + path_ + " stopped after a write error");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- reader

RecordingReader::~RecordingReader() {
  if (fd_ >= 0)
    ::close(fd_);
}

// May be called again to switch files. The previous file is closed first, so after a failure the
// reader has none open.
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
  unsigned char h[kRecordingHeaderBytes];
  bool eof;
  if (!read_at(fd, 0, h, sizeof h, &eof)) {
    // The message is built before close, which could overwrite errno.
    set_error(error, eof ? path + ": not a recording (shorter than a header)"
                         : sys_error("cannot read recording", path));
    ::close(fd);
    return false;
  }
  const std::string bad = check_header(h, &version_);
  if (!bad.empty()) {
    set_error(error, path + ": " + bad);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  pos_ = kRecordingHeaderBytes;
  index_ = 0;
  return true;
}

// Moves forward only when it returns an entry. After end, truncated or error the position stays,
// so a later call tries the same place again.
RecordingReader::Next RecordingReader::next(RecordingEntry *e,
                                            std::string *error) {
  if (fd_ < 0) {
    set_error(error, "recording is not open");
    return Next::error;
  }
  // The size is read anew on each call, so entries added to the file since the last call are
  // found, even after an earlier end.
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (pos_ >= size)
    return Next::end;
  auto cut = [&](std::uint64_t have, std::uint64_t want) {
    set_error(error, "entry " + std::to_string(index_) + " at offset " +
                         std::to_string(pos_) + " is cut short (" +
                         std::to_string(have) + " of " + std::to_string(want) +
                         " bytes)");
    return Next::truncated;
  };
  if (size - pos_ < kRecordingEntryHeaderBytes)
    return cut(size - pos_, kRecordingEntryHeaderBytes);
  unsigned char eh[kRecordingEntryHeaderBytes];
  bool eof;
  if (!read_at(fd_, pos_, eh, sizeof eh, &eof)) {
    // The file was long enough at fstat but shrank before the read, so this is reported as a cut
    // entry rather than a read error.
    if (eof)
      return cut(size - pos_, kRecordingEntryHeaderBytes);
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  const std::uint64_t len = get_le(eh + 8, 8);
  const std::uint64_t room = size - pos_ - kRecordingEntryHeaderBytes;
  if (len > room) // checked before allocating: a lying length costs nothing
    return cut(size - pos_, kRecordingEntryHeaderBytes + len);
  // Reusing one RecordingEntry across calls lets the string keep its capacity. Its bytes may be
  // overwritten even when the read below fails.
  e->bytes.resize(static_cast<std::size_t>(len));
  if (len != 0 &&
      !read_at(fd_, pos_ + kRecordingEntryHeaderBytes,
               reinterpret_cast<unsigned char *>(e->bytes.data()),
               static_cast<std::size_t>(len), &eof)) {
    if (eof)
      return cut(size - pos_, kRecordingEntryHeaderBytes + len);
    set_error(error, std::strerror(errno));
    return Next::error;
  }
  // index counts from 0 and offset is where the entry's header starts, not its payload.
  e->index = index_++;
  e->offset = pos_;
  e->arrival_us = static_cast<std::int64_t>(get_le(eh, 8));
  pos_ += kRecordingEntryHeaderBytes + len;
  return Next::entry;
}

// ---------------------------------------------------------------- printing

std::string format_utc_us(std::int64_t us) {
  std::int64_t sec = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 us, sec 0
  // and frac -1 become sec -1 and frac 999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --sec;
  }
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  char buf[64];
  // A damaged arrival time can lie far outside four-digit years; it is then printed as the raw
  // count, such as @123us, instead of a misleading date.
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

// Keeps each entry on one line of plain ASCII, whatever bytes a name holds. A quote becomes \", a
// newline \x0a, and a UTF-8 letter one \x group per byte.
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

std::string describe_records(const Message &m) {
  if (m.records.empty())
    return "no records (object count " + std::to_string(m.object_count) + ")";
  // Limits the line's length: a message with six records shows the first four, then ", ... (6
  // records)".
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

// Returns 1 if the file cannot be opened, an entry is cut or unreadable, or a message does not
// decode; otherwise 0. An undecodable message does not stop the listing, since the entry's length
// still leads to the next one.
int print_recording(const std::string &path, std::FILE *out, std::FILE *err) {
  RecordingReader reader;
  std::string error;
  if (!reader.open(path, &error)) {
    std::fprintf(err, "zorv_server: %s\n", error.c_str());
    return 1;
  }
  // Recorded messages were accepted under the server's limits, which may be
  // wider than the defaults; the decoder stays bounded by the entry's size.
  DecoderLimits limits;
  limits.max_message_bytes = std::numeric_limits<std::size_t>::max();
  limits.max_name_bytes = std::numeric_limits<std::size_t>::max();
  limits.max_records = std::numeric_limits<std::size_t>::max();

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
      std::fprintf(out, "%" PRIu64 "  %s  undecodable (%s)  %zu bytes\n",
                   e.index, when.c_str(), decode_error_name(de), e.bytes.size());
      status = 1;
    }
    // Arrival times need not rise from entry to entry, so the range is tracked by minimum and
    // maximum. The first entry sets both, because starting from 0 would pull the range back to
    // 1970.
    first = count == 0 ? e.arrival_us : std::min(first, e.arrival_us);
    last = count == 0 ? e.arrival_us : std::max(last, e.arrival_us);
    ++count;
    bytes += e.bytes.size();
  }
  // Entries and bytes include undecodable messages, while objects counts distinct names from
  // decoded ones only. The bytes are payload, without headers. This line is printed even after a
  // cut or unreadable entry, for what came before it.
  std::fprintf(out, "%" PRIu64 " entries, %zu objects, %" PRIu64 " bytes", count,
               names.size(), bytes);
  // Without entries there is no time range to show. The subtraction is done in double because the
  // difference of two extreme times could overflow 64 bits.
  if (count != 0)
    std::fprintf(out, ", %s to %s (%.3f s)", format_utc_us(first).c_str(),
                 format_utc_us(last).c_str(),
                 (static_cast<double>(last) - static_cast<double>(first)) / 1e6);
  std::fprintf(out, "\n");
  return status;
}

} // namespace zorv
