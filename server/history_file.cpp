// history_file.cpp - frames kept on disk (see history_file.h).
#include "history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "crc32c.h"
#include "piece_assembler.h"
#include "recording.h"
#include "store.h"
#include "zorv_wire.h"

namespace zorv {

namespace {

constexpr std::size_t kWord = 4;

std::uint32_t be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

} // namespace

std::size_t peek_bytes(const DecoderLimits &limits) {
  return 2 * kWord + limits.max_name_bytes + 3 * kWord;
}

bool peek_message(const unsigned char *p, std::size_t n, std::uint64_t total,
                  const DecoderLimits &limits, MessagePeek *out) {
  if (n > total)
    n = static_cast<std::size_t>(total);
  std::size_t at = 0;
  auto word = [&](std::uint32_t *w) {
    if (n - at < kWord)
      return false;
    *w = be32(p + at);
    at += kWord;
    return true;
  };
  std::uint32_t w;
  if (!word(&w) || w != ZORV_COMMAND_WORD || !word(&w))
    return false;
  if (w > limits.max_name_bytes || w > n - at)
    return false;
  MessagePeek m;
  m.name.assign(reinterpret_cast<const char *>(p + at), w);
  at += w;
  if (!word(&w))
    return false;
  m.object_count = static_cast<std::int32_t>(w);
  if (m.object_count > 0) {
    if (!word(&w))
      return false;
    switch (w) {
    case ZORV_RECORD_CURVE: m.kind = RecordKind::curve; break;
    case ZORV_RECORD_FIELD: m.kind = RecordKind::field; break;
    case ZORV_RECORD_VOLUME: m.kind = RecordKind::volume; break;
    case ZORV_RECORD_PIECE2D: m.kind = RecordKind::field; m.pieces = true; break;
    case ZORV_RECORD_PIECE3D: m.kind = RecordKind::volume; m.pieces = true; break;
    default: return false;
    }
    if (!word(&w))
      return false;
    m.time = std::bit_cast<float>(w);
  }
  *out = std::move(m);
  return true;
}

HistoryFile::~HistoryFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool HistoryFile::open(const std::string &path, std::string *error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
  return true;
}

bool HistoryFile::read(const DiskFrame &f, const DecoderLimits &limits,
                       Message *out, std::string *error) const {
  if (fd_ < 0) {
    *error = "no recording to read frames from";
    return false;
  }
  // The index came from this file, but the file may have been cut since:
  // the length is checked against what the file holds before allocating.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0 || f.offset > static_cast<std::uint64_t>(end) ||
      f.length > static_cast<std::uint64_t>(end) - f.offset) {
    *error = "the recording no longer holds the frame at offset " +
             std::to_string(f.offset);
    return false;
  }
  std::string bytes;
  if (!read_at(f.offset, static_cast<std::size_t>(f.length), &bytes)) {
    *error = std::string("cannot read the frame from the recording: ") +
             (errno ? std::strerror(errno) : "end of file");
    return false;
  }
  if (f.crc && crc32c(0, bytes.data(), bytes.size()) != *f.crc) {
    *error = "the frame at offset " + std::to_string(f.offset) +
             " is damaged on disk (checksum mismatch)";
    return false;
  }
  DecoderLimits l = limits;
  l.max_message_bytes = std::max<std::size_t>(l.max_message_bytes, bytes.size());
  const DecodeError e = decode_message(reinterpret_cast<const unsigned char *>(bytes.data()),
                                       bytes.size(), l, out);
  if (e != DecodeError::none) {
    *error = std::string("the frame on disk does not decode (") + decode_error_name(e) + ")";
    return false;
  }
  return true;
}

bool HistoryFile::read_at(std::uint64_t offset, std::size_t n, std::string *out) const {
  out->resize(n);
  return read_at(offset, n, reinterpret_cast<unsigned char *>(out->data()));
}

bool HistoryFile::read_at(std::uint64_t offset, std::size_t n, unsigned char *out) const {
  std::size_t got = 0;
  errno = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out + got, n - got,
                              static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// ---------------------------------------------------------------- history

bool DiskHistory::add_file(const std::string &path, std::uint32_t *number,
                           std::string *error) {
  auto f = std::make_unique<HistoryFile>();
  if (!f->open(path, error))
    return false;
  std::lock_guard<std::mutex> lock(mu_);
  *number = static_cast<std::uint32_t>(files_.size());
  files_.push_back(std::move(f));
  return true;
}

std::size_t DiskHistory::object_bytes(const std::string &name) {
  // The name in the object and in the name map, the object, and a node of
  // each map.
  return 2 * name.size() + sizeof(Object) + 2 * 48;
}

bool DiskHistory::note(const std::string &name, std::uint64_t index,
                       const DiskEntry &e) {
  return note(name, index, std::span<const DiskEntry>(&e, 1)) == 1;
}

std::size_t DiskHistory::note(const std::string &name, std::uint64_t first,
                              std::span<const DiskEntry> entries) {
  if (entries.empty())
    return 0;
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = ids_.try_emplace(name, next_id_);
  if (inserted) {
    Object &fresh = objects_[next_id_++];
    fresh.name = name;
    fresh.first = first;
    bytes_ += object_bytes(name);
  }
  const std::uint64_t id = it->second;
  Object &o = objects_.at(id);
  // Frame by frame, each is noted when it is the next after those noted: of
  // a batch that starts before that point, the part from it on. Forgetting
  // the oldest keeps first + size as it is, so it may wait for the end.
  const std::uint64_t next = o.first + o.entries.size();
  if (next < first || next - first >= entries.size())
    return 0;
  const std::span<const DiskEntry> taken = entries.subspan(static_cast<std::size_t>(next - first));
  o.entries.insert(o.entries.end(), taken.begin(), taken.end());
  order_.insert(order_.end(), taken.size(), id);
  bytes_ += taken.size() * kDiskEntryBytes;
  for (const DiskEntry &e : taken) bytes_ += extra_bytes(e);
  total_ += taken.size();
  // Never the entry just noted: it is the newest. Each entry costs the same,
  // so forgetting the oldest once at the end leaves what forgetting after
  // each entry would.
  while (bytes_ > max_bytes_ && order_.size() > 1)
    forget_oldest_locked();
  return taken.size();
}

void DiskHistory::forget_oldest_locked() {
  const std::uint64_t id = order_.front();
  order_.pop_front();
  bytes_ -= sizeof(std::uint64_t);
  auto it = objects_.find(id);
  // Entries of a forgotten object were uncounted with it; their places in
  // the order go now.
  if (it == objects_.end() || it->second.entries.empty())
    return;
  Object &o = it->second;
  bytes_ -= kDiskEntryBytes - sizeof(std::uint64_t) + extra_bytes(o.entries.front());
  o.entries.pop_front();
  ++o.first;
  --total_;
  ++forgotten_;
}

void DiskHistory::forget(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end())
    return;
  auto o = objects_.find(it->second);
  // The entries' places in the order stay (and stay counted) until they come
  // first.
  bytes_ -= o->second.entries.size() * (kDiskEntryBytes - sizeof(std::uint64_t));
  for (const DiskEntry &e : o->second.entries) bytes_ -= extra_bytes(e);
  bytes_ -= object_bytes(name);
  total_ -= o->second.entries.size();
  objects_.erase(o);
  ids_.erase(it);
}

std::optional<DiskEntry> DiskHistory::find(const std::string &name,
                                           std::uint64_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end())
    return std::nullopt;
  const Object &o = objects_.at(it->second);
  if (index < o.first || index - o.first >= o.entries.size())
    return std::nullopt;
  return o.entries[static_cast<std::size_t>(index - o.first)];
}

std::uint64_t DiskHistory::frames(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  return it == ids_.end() ? 0 : objects_.at(it->second).entries.size();
}

std::uint64_t DiskHistory::first(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  return it == ids_.end() ? 0 : objects_.at(it->second).first;
}

std::vector<std::string> DiskHistory::names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(objects_.size());
  for (const auto &[id, o] : objects_)
    out.push_back(o.name);
  return out;
}

std::uint64_t DiskHistory::total_frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

std::uint64_t DiskHistory::forgotten() const {
  std::lock_guard<std::mutex> lock(mu_);
  return forgotten_;
}

std::size_t DiskHistory::memory_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

std::size_t DiskHistory::extra_bytes(const DiskEntry &e) {
  if (!e.pieces) return 0;
  std::size_t n = sizeof(std::vector<PieceSource>);
  for (const PieceSource &s : *e.pieces) n += sizeof s + s.records.size() * sizeof(std::uint32_t);
  return n;
}

bool DiskHistory::read(const DiskEntry &e, const DecoderLimits &limits,
                       Message *out, std::string *error) const {
  if (e.pieces) {
    return PieceAssembler::assemble_again(
        *e.pieces,
        [&](const PieceSource &s, Message *m, std::string *why) {
          DiskEntry one;
          one.where = {s.offset, s.length, s.arrival_us, s.crc};
          one.file = s.file;
          return read(one, limits, m, why);
        },
        out, error);
  }
  const HistoryFile *f = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (e.file < files_.size())
      f = files_[e.file].get();
  }
  if (!f) {
    *error = "no recording number " + std::to_string(e.file);
    return false;
  }
  return f->read(e.where, limits, out, error); // pread: no lock needed
}

// ---------------------------------------------------------------- index

namespace {

// Frames found by the index, gathered in runs of one object and numbered a
// run at a time: in the store, then in the disk history, in file order, as
// numbering them one by one would.
class RunBatch {
public:
  RunBatch(FrameStore *store, DiskHistory *disk, std::uint64_t *count)
      : store_(store), disk_(disk), count_(count) {
    frames_.reserve(kIndexBatchFrames);
    entries_.reserve(kIndexBatchFrames);
  }
  RunBatch(const RunBatch &) = delete;
  RunBatch &operator=(const RunBatch &) = delete;
  ~RunBatch() { flush(); }

  void add(const DiskEntry &e, const MessagePeek &p) {
    if (!entries_.empty() && (p.name != name_ || entries_.size() == kIndexBatchFrames))
      flush();
    if (entries_.empty())
      name_ = p.name;
    frames_.push_back({e.kind, e.time, e.received_ms});
    entries_.push_back(e);
  }

  void flush() {
    if (entries_.empty())
      return;
    const std::uint64_t first = store_->add_elsewhere(name_, frames_);
    disk_->note(name_, first, entries_);
    *count_ += entries_.size();
    frames_.clear();
    entries_.clear();
  }

private:
  FrameStore *store_;
  DiskHistory *disk_;
  std::uint64_t *count_;
  std::string name_;
  std::vector<ElsewhereFrame> frames_;
  std::vector<DiskEntry> entries_;
};

// Reads the clean start of a version-2 recording through a buffer of
// kIndexWindowBytes: one system call per buffer of small entries, one small
// read after a large entry that is jumped over. Each entry goes to `found`;
// returns the offset where it stopped: the end of the file, or the first
// thing that is not a clean entry (a damaged or cut header, a length past the
// end or over the limit, bytes that are not a message, a failed read), which
// the careful reader then takes from there.
template <typename Found>
std::uint64_t index_clean_prefix(const HistoryFile &raw, std::uint64_t size,
                                 const DecoderLimits &limits, const Found &found) {
  constexpr std::size_t head = kRecordingEntryHeaderBytes;
  const std::size_t peek = peek_bytes(limits);
  const std::size_t window = std::max(kIndexWindowBytes, head + peek);
  // Read into without clearing: only the bytes a read returned are looked at.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[window]);
  std::size_t buf_len = 0;
  std::uint64_t buf_at = 0; // file offset of buf[0]
  std::uint64_t pos = kRecordingHeaderBytes;
  bool jumped = false; // the last entry was longer than the window
  const auto have = [&](std::uint64_t at, std::size_t n) {
    return at >= buf_at && at - buf_at + n <= buf_len;
  };
  const auto fill = [&](std::uint64_t at, std::size_t n) {
    if (!raw.read_at(at, n, buf.get()))
      return false;
    buf_at = at;
    buf_len = n;
    return true;
  };
  const auto at = [&](std::uint64_t off) { return buf.get() + (off - buf_at); };
  DiskEntry e;
  MessagePeek p;
  while (pos < size) {
    if (size - pos < head)
      return pos;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(jumped ? head + peek : window, size - pos));
    if (!have(pos, head) && !fill(pos, want))
      return pos;
    EntryHeader eh;
    if (!decode_entry_header(at(pos), &eh) || eh.length > size - pos - head ||
        eh.length > limits.max_message_bytes)
      return pos;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(eh.length, peek));
    if (!have(pos + head, n) && !fill(pos, std::max(want, head + n)))
      return pos;
    if (!peek_message(at(pos + head), n, eh.length, limits, &p))
      return pos;
    e.where = {pos + head, eh.length, eh.arrival_us, eh.message_crc};
    found(e, p);
    jumped = eh.length > window;
    pos += head + eh.length;
  }
  return pos;
}

} // namespace

bool index_recording(const std::string &path, const DecoderLimits &limits,
                     FrameStore *store, DiskHistory *disk, std::uint64_t *count,
                     std::string *error, PieceAssembler *pieces) {
  RecordingReader reader;
  reader.set_max_entry_bytes(limits.max_message_bytes);
  reader.on_damage([&](const RecordingDamage &d) {
    std::fprintf(stderr, "zorv_server: %s: %llu damaged bytes at offset %llu skipped (%s)\n",
                 path.c_str(), static_cast<unsigned long long>(d.bytes),
                 static_cast<unsigned long long>(d.offset), d.reason.c_str());
  });
  std::uint32_t file = 0;
  HistoryFile raw;
  if (!reader.open(path, error) || !raw.open(path, error) ||
      !disk->add_file(path, &file, error))
    return false;
  const bool v2 = reader.version() >= 2;
  const std::size_t header = v2 ? kRecordingEntryHeaderBytes : kRecordingV1EntryHeaderBytes;
  const std::size_t peek = peek_bytes(limits);
  RunBatch batch(store, disk, count); // numbers what is left when it goes
  const auto add = [&](DiskEntry &e, const MessagePeek &p) {
    e.file = file;
    e.received_ms = static_cast<double>(e.where.arrival_us) / 1000.0;
    e.time = p.time;
    e.kind = p.kind;
    if (p.pieces) {
      // Pieces are read whole and assembled; the frames numbered so far go
      // first, so that every frame keeps its place.
      Message m;
      std::string why;
      if (!pieces || !disk->read(e, limits, &m, &why)) {
        std::fprintf(stderr, "zorv_server: %s: pieces at offset %llu skipped (%s)\n",
                     path.c_str(), static_cast<unsigned long long>(e.where.offset),
                     pieces ? why.c_str() : "no assembler");
        return;
      }
      batch.flush();
      pieces->expire(e.received_ms);
      PieceSource origin;
      origin.file = file;
      origin.offset = e.where.offset;
      origin.length = e.where.length;
      origin.arrival_us = e.where.arrival_us;
      origin.crc = e.where.crc;
      origin.received_ms = e.received_ms;
      pieces->add(std::move(m), e.received_ms, &origin);
      ++*count;
      return;
    }
    if (pieces && pieces->assembling()) {
      batch.flush();
      pieces->expire(e.received_ms);
    }
    batch.add(e, p);
  };
  // The clean start of the file (normally all of it) fast; the rest entry by
  // entry, damage reported and skipped.
  std::uint64_t resume = 0;
  if (v2) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (!ec) {
      resume = index_clean_prefix(raw, size, limits, add);
      if (resume == size) {
        batch.flush();
        if (pieces) pieces->flush();
        return true;
      }
    }
  }
  RecordingEntryInfo info;
  std::string head, prefix;
  for (;;) {
    switch (reader.next_header(&info, error)) {
    case RecordingReader::Next::entry: {
      if (info.offset < resume)
        continue; // indexed already
      DiskEntry e;
      e.where = {info.offset + header, info.length, info.arrival_us, std::nullopt};
      EntryHeader eh;
      if (v2 && raw.read_at(info.offset, header, &head) &&
          decode_entry_header(reinterpret_cast<const unsigned char *>(head.data()), &eh))
        e.where.crc = eh.message_crc;
      MessagePeek p;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(info.length, peek));
      if (!raw.read_at(e.where.offset, n, &prefix) ||
          !peek_message(reinterpret_cast<const unsigned char *>(prefix.data()), n,
                        info.length, limits, &p)) {
        std::fprintf(stderr, "zorv_server: %s: entry at offset %llu skipped (not a message)\n",
                     path.c_str(), static_cast<unsigned long long>(info.offset));
        continue;
      }
      add(e, p);
      continue;
    }
    case RecordingReader::Next::end:
      batch.flush();
      if (pieces) pieces->flush();
      return true;
    case RecordingReader::Next::truncated:
      std::fprintf(stderr, "zorv_server: %s: %s (entries before it kept)\n", path.c_str(),
                   error->c_str());
      batch.flush();
      if (pieces) pieces->flush();
      return true;
    case RecordingReader::Next::error:
      return false;
    }
  }
}

} // namespace zorv
