// history_file.cpp - frames kept on disk (see history_file.h).
#include "store/history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/read_exact.h"
#include "ingest/piece_assembler.h"
#include "common/crc32c.h"

namespace zorv {

HistoryFile::~HistoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool HistoryFile::open(const std::string &path, std::string *error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

bool HistoryFile::read(const DiskFrame &f, const DecoderLimits &limits, Message *out,
                       std::string *error) const {
  if (fd_ < 0) {
    *error = "no recording to read frames from";
    return false;
  }
  // The index came from this file, but the file may have been cut since:
  // the length is checked against what the file holds before allocating.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0 || f.offset > static_cast<std::uint64_t>(end) ||
      f.length > static_cast<std::uint64_t>(end) - f.offset) {
    *error =
        "the recording no longer holds the frame at offset " + std::to_string(f.offset);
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
  const DecodeError e = decode_message(
      reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), l, out);
  if (e != DecodeError::none) {
    *error =
        std::string("the frame on disk does not decode (") + decode_error_name(e) + ")";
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
  errno = 0; // stays 0 at the end of the file
  return pread_exact(fd_, offset, out, n, &got) == ReadExact::ok;
}

// ---------------------------------------------------------------- history

bool DiskHistory::add_file(const std::string &path, std::uint32_t *number,
                           std::string *error) {
  auto f = std::make_shared<HistoryFile>();
  if (!f->open(path, error)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  *number = static_cast<std::uint32_t>(files_.size());
  files_.push_back(std::move(f));
  return true;
}

DiskEntry disk_entry(const DiskFrame &where, std::uint32_t file, double received_ms,
                     const Message &m) {
  DiskEntry e;
  e.where = where;
  e.file = file;
  e.received_ms = received_ms;
  e.time = frame_time(m);
  if (!m.records.empty()) e.kind = m.records.front().kind;
  if (m.assembly) e.cells = m.assembly->cells_total;
  return e;
}

std::size_t DiskHistory::object_bytes(const std::string &name) {
  // The name in the object and in the name map, the object, and a node of
  // each map.
  return 2 * name.size() + sizeof(Object) + 2 * 48;
}

bool DiskHistory::note(const std::string &name, std::uint64_t index, const DiskEntry &e) {
  return note(name, index, std::span<const DiskEntry>(&e, 1)) == 1;
}

std::size_t DiskHistory::note(const std::string &name, std::uint64_t first,
                              std::span<const DiskEntry> entries) {
  if (entries.empty()) return 0;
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
  if (next < first || next - first >= entries.size()) return 0;
  const std::span<const DiskEntry> taken =
      entries.subspan(static_cast<std::size_t>(next - first));
  o.entries.insert(o.entries.end(), taken.begin(), taken.end());
  order_.insert(order_.end(), taken.size(), id);
  bytes_ += taken.size() * kDiskEntryBytes;
  for (const DiskEntry &e : taken) bytes_ += extra_bytes(e);
  total_ += taken.size();
  // Never the entry just noted: it is the newest. Each entry costs the same,
  // so forgetting the oldest once at the end leaves what forgetting after
  // each entry would.
  while (bytes_ > max_bytes_ && order_.size() > 1) forget_oldest_locked();
  return taken.size();
}

void DiskHistory::forget_oldest_locked() {
  const std::uint64_t id = order_.front();
  order_.pop_front();
  bytes_ -= sizeof(std::uint64_t);
  auto it = objects_.find(id);
  // Entries of a forgotten object, and retired ones, were uncounted with it;
  // their places in the order go now.
  if (it == objects_.end()) return;
  if (it->second.retired != 0) {
    --it->second.retired;
    return;
  }
  if (it->second.entries.empty()) return;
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
  if (it == ids_.end()) return;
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

bool DiskHistory::retired_locked(const DiskEntry &e) const {
  const auto gone = [&](std::uint32_t file) {
    return file >= files_.size() || !files_[file];
  };
  if (!e.pieces) return gone(e.file);
  for (const PieceSource &s : *e.pieces)
    if (gone(s.file)) return true;
  return false;
}

std::uint64_t DiskHistory::retire_file(std::uint32_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  if (number >= files_.size() || !files_[number]) return 0;
  files_[number].reset();
  std::uint64_t n = 0;
  for (auto &[id, o] : objects_) {
    // An object's frames are numbered consecutively: those up to its last
    // frame in the file go, also a newer frame in between (a frame from
    // pieces of several files can be noted after one wholly in a newer
    // file; it is rare and it would be the oldest left).
    std::size_t cut = 0;
    for (std::size_t i = o.entries.size(); i-- > 0;)
      if (retired_locked(o.entries[i])) {
        cut = i + 1;
        break;
      }
    for (std::size_t i = 0; i < cut; ++i) {
      bytes_ -= kDiskEntryBytes - sizeof(std::uint64_t) + extra_bytes(o.entries.front());
      o.entries.pop_front();
    }
    o.first += cut;
    o.retired += cut;
    total_ -= cut;
    n += cut;
  }
  // The places of retired entries at the front of the order go now.
  while (!order_.empty()) {
    auto it = objects_.find(order_.front());
    if (it != objects_.end() && it->second.retired == 0) break;
    if (it != objects_.end()) --it->second.retired;
    order_.pop_front();
    bytes_ -= sizeof(std::uint64_t);
  }
  return n;
}

DiskHistory::Span DiskHistory::span(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return {};
  const Object &o = objects_.at(it->second);
  return {o.first, o.entries.size()};
}

DiskHistory::Span DiskHistory::entries_from(const std::string &name, std::uint64_t from,
                                            std::size_t limit,
                                            std::vector<DiskEntry> *out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return {};
  const Object &o = objects_.at(it->second);
  const std::uint64_t end = o.first + o.entries.size();
  for (std::uint64_t i = std::max(from, o.first); i < end && out->size() < limit; ++i)
    out->push_back(o.entries[static_cast<std::size_t>(i - o.first)]);
  return {o.first, o.entries.size()};
}

std::optional<double> DiskHistory::oldest_received() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<double> out;
  for (const auto &[id, o] : objects_)
    if (!o.entries.empty() && (!out || o.entries.front().received_ms < *out))
      out = o.entries.front().received_ms;
  return out;
}

std::optional<DiskEntry> DiskHistory::find(const std::string &name,
                                           std::uint64_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  const Object &o = objects_.at(it->second);
  if (index < o.first || index - o.first >= o.entries.size()) return std::nullopt;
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
  for (const auto &[id, o] : objects_) out.push_back(o.name);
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
  for (const PieceSource &s : *e.pieces)
    n += sizeof s + s.records.size() * sizeof(std::uint32_t);
  return n;
}

bool DiskHistory::read(const DiskEntry &e, const DecoderLimits &limits, Message *out,
                       std::string *error, DiskReadError *why) const {
  DiskReadError scratch;
  DiskReadError &kind = why ? *why : scratch;
  kind = DiskReadError::none;
  if (e.pieces) {
    const bool ok = PieceAssembler::assemble_again(
        *e.pieces,
        [&](const PieceSource &s, Message *m, std::string *text) {
          DiskEntry one;
          one.where = {s.offset, s.length, s.arrival_us, s.crc};
          one.file = s.file;
          DiskReadError k;
          const bool read_ok = read(one, limits, m, text, &k);
          if (k == DiskReadError::gone) kind = k;
          return read_ok;
        },
        out, error);
    if (!ok && kind == DiskReadError::none) kind = DiskReadError::damaged;
    return ok;
  }
  std::shared_ptr<const HistoryFile> f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (e.file < files_.size())
      f = files_[e.file];
    else {
      *error = "no recording number " + std::to_string(e.file);
      kind = DiskReadError::damaged;
      return false;
    }
  }
  const auto gone = [&] {
    *error = "the frame's recording segment was deleted (retention)";
    kind = DiskReadError::gone;
    return false;
  };
  if (!f) return gone();
  // pread without the lock; the file stays open while it is shared here.
  if (!f->read(e.where, limits, out, error)) {
    kind = DiskReadError::damaged;
    std::lock_guard<std::mutex> lock(mu_);
    return files_[e.file] ? false : gone();
  }
  // Retired meanwhile: the bytes are sound, but the frame is no longer
  // listed, so it is not served either.
  std::lock_guard<std::mutex> lock(mu_);
  if (!files_[e.file]) {
    *out = Message{};
    return gone();
  }
  return true;
}

std::shared_ptr<const HistoryFile> DiskHistory::file_of(const DiskEntry &e) const {
  // Shared: a segment deleted by retention meanwhile stays open until the
  // read that holds it is done.
  std::lock_guard<std::mutex> lock(mu_);
  return e.file < files_.size() ? files_[e.file] : nullptr;
}

LocateResult DiskHistory::locate(const DiskEntry &e, std::uint32_t record, RecordPlace *out,
                                 std::string *error) const {
  if (e.pieces) return LocateResult::pieces;
  const std::shared_ptr<const HistoryFile> f = file_of(e);
  if (!f) {
    *error = "no recording number " + std::to_string(e.file);
    return LocateResult::bad;
  }
  // The heads of a frame's first record lie in its first bytes (a name of
  // up to about 200 bytes); more is read only when a head lies beyond.
  constexpr std::size_t kFirstBytes = 256;
  unsigned char first[kFirstBytes];
  const std::size_t have =
      static_cast<std::size_t>(std::min<std::uint64_t>(e.where.length, kFirstBytes));
  if (!f->read_at(e.where.offset, have, first)) {
    *error = "the recording no longer holds the frame at offset " +
             std::to_string(e.where.offset);
    return LocateResult::bad;
  }
  const LocateResult r = locate_record(
      [&](std::uint64_t at, std::size_t n, unsigned char *to) {
        if (at + n <= have) {
          std::memcpy(to, first + at, n);
          return true;
        }
        return f->read_at(e.where.offset + at, n, to);
      },
      e.where.length, record, out);
  if (r == LocateResult::bad)
    *error = "the frame at offset " + std::to_string(e.where.offset) +
             " cannot be read back from the recording";
  return r;
}

bool DiskHistory::read_values(const DiskEntry &e, const RecordPlace &place,
                              std::uint64_t first, std::size_t n, float *out,
                              std::string *error) const {
  const std::shared_ptr<const HistoryFile> f = file_of(e);
  if (first > e.where.length / 4) {
    *error = "no such value in the frame on disk";
    return false;
  }
  const std::uint64_t at = place.values_at + 4 * first;
  if (!f || at > e.where.length ||
      4 * static_cast<std::uint64_t>(n) > e.where.length - at) {
    *error = "no such value in the frame on disk";
    return false;
  }
  unsigned char one[4];
  std::vector<unsigned char> many(n > 1 ? 4 * n : 0);
  unsigned char *bytes = n > 1 ? many.data() : one;
  if (!f->read_at(e.where.offset + at, 4 * n, bytes)) {
    *error = "the recording no longer holds the frame at offset " +
             std::to_string(e.where.offset);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = value_word(bytes + 4 * i);
  return true;
}

} // namespace zorv
