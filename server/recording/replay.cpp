// replay.cpp - loading a recording into the frame store.
#include "recording/replay.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "recording/recording.h"
#include "recording/recording_dir.h"

namespace zorv {

namespace {

void set_error_text(std::string *error, const std::string &text) {
  if (error) *error = text;
}

// One file of a recording: `finish` after the last one (the frames still
// under assembly go out partial); *file_out gets its DiskHistory number.
bool replay_one(const std::string &path, const DecoderLimits &limits, FrameStore *store,
                std::uint64_t *count, DiskHistory *disk, PieceAssembler *pieces,
                std::uint32_t *file_out, bool finish) {
  RecordingReader reader;
  reader.set_max_entry_bytes(limits.max_message_bytes);
  std::string error;
  reader.on_damage(damage_printer(stderr, "zorv_server", path));
  std::uint32_t file = 0;
  if (!reader.open(path, &error) || (disk && !disk->add_file(path, &file, &error))) {
    std::fprintf(stderr, "zorv_server: cannot replay %s: %s\n", path.c_str(),
                 error.c_str());
    return false;
  }
  if (file_out) *file_out = file;
  RecordingEntry e;
  for (;;) {
    switch (reader.next(&e, &error)) {
    case RecordingReader::Next::entry: {
      const DecoderLimits &l = limits;
      auto msg = std::make_shared<Message>();
      DecodeError d =
          decode_message(reinterpret_cast<const unsigned char *>(e.bytes.data()),
                         e.bytes.size(), l, msg.get());
      if (d != DecodeError::none) {
        std::fprintf(stderr, "zorv_server: %s: entry %llu skipped (%s)\n", path.c_str(),
                     static_cast<unsigned long long>(e.index), decode_error_name(d));
        continue;
      }
      const double received = static_cast<double>(e.arrival_us) / 1000.0;
      const std::size_t header =
          reader.version() == 1 ? kRecordingV1EntryHeaderBytes : kRecordingEntryHeaderBytes;
      if (pieces && PieceAssembler::carries_pieces(*msg)) {
        PieceSource origin;
        if (disk) {
          origin.file = file;
          origin.offset = e.offset + header;
          origin.length = e.bytes.size();
          origin.arrival_us = e.arrival_us;
          origin.received_ms = received;
        }
        pieces->add(std::move(*msg), received, disk ? &origin : nullptr);
        ++*count;
        continue;
      }
      // Frames that the live run's timer gave up on before this message
      // arrived go first, as they did then.
      if (pieces) pieces->expire(received);
      DiskEntry where;
      if (disk)
        where = disk_entry({e.offset + header, e.bytes.size(), e.arrival_us, std::nullopt},
                           file, received, *msg);
      store->add(std::move(msg), received, disk ? &where : nullptr);
      ++*count;
      continue;
    }
    case RecordingReader::Next::end:
      if (pieces && finish) pieces->flush();
      return true;
    case RecordingReader::Next::truncated:
      std::fprintf(stderr, "zorv_server: %s: %s (entries before it kept)\n", path.c_str(),
                   error.c_str());
      if (pieces && finish) pieces->flush();
      return true;
    case RecordingReader::Next::error:
      std::fprintf(stderr, "zorv_server: cannot replay %s: %s\n", path.c_str(),
                   error.c_str());
      return false;
    }
  }
}

} // namespace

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

  void add(const DiskEntry &e, const Message &p) {
    if (!entries_.empty() && (p.name != name_ || entries_.size() == kIndexBatchFrames))
      flush();
    if (entries_.empty()) name_ = p.name;
    frames_.push_back({e.kind, e.time, e.received_ms});
    entries_.push_back(e);
  }

  void flush() {
    if (entries_.empty()) return;
    runs_.resize(frames_.size());
    const std::uint64_t first = store_->add_elsewhere(name_, frames_, runs_);
    for (std::size_t k = 0; k < entries_.size(); ++k) entries_[k].run = runs_[k];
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
  std::vector<std::uint64_t> runs_;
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
  const std::size_t peek = message_head_bytes(limits);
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
    if (!raw.read_at(at, n, buf.get())) return false;
    buf_at = at;
    buf_len = n;
    return true;
  };
  const auto at = [&](std::uint64_t off) { return buf.get() + (off - buf_at); };
  DiskEntry e;
  Message p;
  while (pos < size) {
    if (size - pos < head) return pos;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(jumped ? head + peek : window, size - pos));
    if (!have(pos, head) && !fill(pos, want)) return pos;
    EntryHeader eh;
    if (!decode_entry_header(at(pos), &eh) || eh.length > size - pos - head ||
        eh.length > limits.max_message_bytes)
      return pos;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(eh.length, peek));
    if (!have(pos + head, n) && !fill(pos, std::max(want, head + n))) return pos;
    if (decode_message_head(at(pos + head), n, eh.length, limits, &p) != DecodeError::none)
      return pos;
    e.where = {pos + head, eh.length, eh.arrival_us, eh.message_crc};
    found(e, p);
    jumped = eh.length > window;
    pos += head + eh.length;
  }
  return pos;
}

} // namespace

namespace {

bool index_one(const std::string &path, const DecoderLimits &limits, FrameStore *store,
               DiskHistory *disk, std::uint64_t *count, std::string *error,
               PieceAssembler *pieces, std::uint32_t *file_out, bool finish) {
  RecordingReader reader;
  reader.set_max_entry_bytes(limits.max_message_bytes);
  reader.on_damage(damage_printer(stderr, "zorv_server", path));
  std::uint32_t file = 0;
  HistoryFile raw;
  if (!reader.open(path, error) || !raw.open(path, error) ||
      !disk->add_file(path, &file, error))
    return false;
  if (file_out) *file_out = file;
  const bool v2 = reader.version() >= 2;
  const std::size_t header = v2 ? kRecordingEntryHeaderBytes : kRecordingV1EntryHeaderBytes;
  const std::size_t peek = message_head_bytes(limits);
  RunBatch batch(store, disk, count); // numbers what is left when it goes
  const auto add = [&](DiskEntry &e, const Message &p) {
    // The head's one record is the message's first: its kind and time.
    e = disk_entry(e.where, file, static_cast<double>(e.where.arrival_us) / 1000.0, p);
    if (PieceAssembler::carries_pieces(p)) {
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
      if (info.offset < resume) continue; // indexed already
      DiskEntry e;
      e.where = {info.offset + header, info.length, info.arrival_us, std::nullopt};
      EntryHeader eh;
      if (v2 && raw.read_at(info.offset, header, &head) &&
          decode_entry_header(reinterpret_cast<const unsigned char *>(head.data()), &eh))
        e.where.crc = eh.message_crc;
      Message p;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(info.length, peek));
      if (!raw.read_at(e.where.offset, n, &prefix) ||
          decode_message_head(reinterpret_cast<const unsigned char *>(prefix.data()), n,
                              info.length, limits, &p) != DecodeError::none) {
        std::fprintf(stderr,
                     "zorv_server: %s: entry at offset %llu skipped (not a message)\n",
                     path.c_str(), static_cast<unsigned long long>(info.offset));
        continue;
      }
      add(e, p);
      continue;
    }
    case RecordingReader::Next::end:
      batch.flush();
      if (pieces && finish) pieces->flush();
      return true;
    case RecordingReader::Next::truncated:
      std::fprintf(stderr, "zorv_server: %s: %s (entries before it kept)\n", path.c_str(),
                   error->c_str());
      batch.flush();
      if (pieces && finish) pieces->flush();
      return true;
    case RecordingReader::Next::error: return false;
    }
  }
}

} // namespace

bool replay_recording(const std::string &path, const DecoderLimits &limits,
                      FrameStore *store, std::uint64_t *count, DiskHistory *disk,
                      PieceAssembler *pieces) {
  if (!names_recording_dir(path))
    return replay_one(path, limits, store, count, disk, pieces, nullptr, true);
  std::vector<SegmentFile> segs;
  std::string error;
  if (!list_segments(path, &segs, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "zorv_server: cannot replay %s: %s\n", path.c_str(),
                 error.c_str());
    return false;
  }
  return replay_segments(segs, limits, store, count, disk, pieces, false, nullptr, &error);
}

bool index_recording(const std::string &path, const DecoderLimits &limits,
                     FrameStore *store, DiskHistory *disk, std::uint64_t *count,
                     std::string *error, PieceAssembler *pieces) {
  if (!names_recording_dir(path))
    return index_one(path, limits, store, disk, count, error, pieces, nullptr, true);
  std::vector<SegmentFile> segs;
  if (!list_segments(path, &segs, nullptr, nullptr, error)) return false;
  return replay_segments(segs, limits, store, count, disk, pieces, true, nullptr, error);
}

bool replay_segments(const std::vector<SegmentFile> &segments, const DecoderLimits &limits,
                     FrameStore *store, std::uint64_t *count, DiskHistory *disk,
                     PieceAssembler *pieces, bool index_only,
                     std::vector<std::uint32_t> *files, std::string *error) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    std::uint32_t file = 0;
    const bool ok = index_only ? index_one(segments[i].path, limits, store, disk, count,
                                           error, pieces, &file, last)
                               : replay_one(segments[i].path, limits, store, count, disk,
                                            pieces, &file, last);
    if (!ok) {
      if (!index_only)
        set_error_text(error, "cannot replay " + segments[i].path);
      else
        *error = segments[i].path + ": " + *error;
      return false;
    }
    if (files) files->push_back(file);
  }
  if (pieces && segments.empty()) pieces->flush();
  return true;
}

} // namespace zorv
