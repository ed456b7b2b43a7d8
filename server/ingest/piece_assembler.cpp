// piece_assembler.cpp - frames assembled from pieces (see piece_assembler.h).
#include "ingest/piece_assembler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace zorv {

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Marks points [first, first + n) covered, a word of the bit set at a time;
// returns how many of them were not covered before.
std::uint64_t cover(std::vector<std::uint64_t> &bitset, std::uint64_t first,
                    std::uint64_t n) {
  std::uint64_t added = 0;
  while (n != 0) {
    const std::uint64_t bit = first & 63;
    const std::uint64_t k = std::min<std::uint64_t>(64 - bit, n);
    const std::uint64_t mask = (k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1))
                               << bit;
    std::uint64_t &word = bitset[static_cast<std::size_t>(first >> 6)];
    added += static_cast<std::uint64_t>(std::popcount(mask & ~word));
    word |= mask;
    first += k;
    n -= k;
  }
  return added;
}

bool same_shape(const PiecePlace &a, const PiecePlace &b) {
  return a.gnx == b.gnx && a.gny == b.gny && a.gnz == b.gnz;
}

} // namespace

PieceAssembler::PieceAssembler(const PieceLimits &limits, Publish publish)
    : limits_(limits), publish_(std::move(publish)) {}

std::size_t PieceAssembler::frame_cost(std::uint64_t cells) {
  // Values, one coverage bit per point, and the bookkeeping of the frame.
  return static_cast<std::size_t>(cells * sizeof(float) + (cells + 63) / 64 * 8) +
         sizeof(Frame) + 128;
}

void PieceAssembler::publish_locked(FrameIt f, Why why, double received_ms) {
  Frame &fr = *f;
  Message m;
  m.name = fr.key.first;
  m.object_count = 1;
  Record r;
  r.kind = fr.kind;
  r.time = fr.time;
  r.nx = fr.shape.gnx;
  r.ny = fr.shape.gny;
  if (fr.kind == RecordKind::volume) r.nz = fr.shape.gnz;
  r.count = static_cast<std::int32_t>(fr.total); // at most the shape limit, 2^27 by default
  r.bbox = fr.bbox;
  r.values = std::move(fr.values);
  m.records.push_back(std::move(r));
  Assembly a;
  a.partial = why != Why::complete;
  a.cells = fr.cells;
  a.cells_total = fr.total;
  a.pieces = std::move(fr.pieces);
  if (!fr.sources.empty())
    a.sources = std::make_shared<const std::vector<PieceSource>>(std::move(fr.sources));
  m.assembly = std::move(a);

  switch (why) {
  case Why::complete: ++stats_.frames_complete; break;
  case Why::timeout: ++stats_.partial_timeout; break;
  case Why::later_time: ++stats_.partial_later_time; break;
  case Why::frame_limit: ++stats_.partial_frame_limit; break;
  case Why::memory: ++stats_.partial_memory; break;
  case Why::flushed: ++stats_.partial_flushed; break;
  }
  if (why != Why::complete) ++stats_.frames_partial;

  bytes_ -= fr.bytes;
  if (--per_object_[fr.key.first] == 0) per_object_.erase(fr.key.first);
  by_key_.erase(fr.key);
  recent_.push_back(fr.key);
  recent_set_.insert(fr.key);
  if (recent_.size() > kRecentlyPublished) {
    recent_set_.erase(recent_.front());
    recent_.pop_front();
  }
  frames_.erase(f);
  publish_(std::move(m), received_ms);
}

void PieceAssembler::expire_locked(double now_ms) {
  while (!frames_.empty() && frames_.front().first_ms + limits_.timeout_ms <= now_ms) {
    const double deadline = frames_.front().first_ms + limits_.timeout_ms;
    publish_locked(frames_.begin(), Why::timeout, deadline);
  }
}

std::optional<PieceAssembler::FrameIt>
PieceAssembler::open_frame_locked(const Record &r, const std::string &name,
                                  double received_ms) {
  const PiecePlace &s = *r.piece;
  const std::uint64_t total = static_cast<std::uint64_t>(s.gnx) *
                              static_cast<std::uint64_t>(s.gny) *
                              static_cast<std::uint64_t>(s.gnz);
  const std::size_t cost = frame_cost(total);
  if (cost > limits_.max_bytes) {
    refuse_locked("over_budget");
    return std::nullopt;
  }
  // Room: the object's oldest frame beyond its share, then the oldest of all
  // beyond the memory budget, go out as they are.
  if (per_object_[name] >= limits_.max_frames_per_object) {
    for (auto it = frames_.begin(); it != frames_.end(); ++it)
      if (it->key.first == name) {
        publish_locked(it, Why::frame_limit, received_ms);
        break;
      }
  }
  while (!frames_.empty() && bytes_ + cost > limits_.max_bytes)
    publish_locked(frames_.begin(), Why::memory, received_ms);

  Frame f;
  f.key = {name, bits(r.time)};
  f.kind = r.kind;
  f.time = r.time;
  f.shape = s;
  f.bbox = r.bbox;
  f.values.assign(static_cast<std::size_t>(total), std::numeric_limits<float>::quiet_NaN());
  f.covered.assign(static_cast<std::size_t>((total + 63) / 64), 0);
  f.total = total;
  f.first_ms = received_ms;
  f.bytes = cost;
  frames_.push_back(std::move(f));
  auto it = std::prev(frames_.end());
  by_key_.emplace(it->key, it);
  ++per_object_[name];
  bytes_ += cost;
  stats_.peak_bytes = std::max<std::uint64_t>(stats_.peak_bytes, bytes_);
  return it;
}

void PieceAssembler::add(Message &&m, double received_ms, const PieceSource *origin) {
  std::lock_guard lock(mu_);
  expire_locked(received_ms);
  for (std::size_t index = 0; index < m.records.size(); ++index) {
    Record &r = m.records[index];
    if (!r.piece) continue; // the decoder lets no other record in
    {
      // The decoder has checked the place; a message built elsewhere is
      // checked again rather than trusted.
      const PiecePlace &p = *r.piece;
      const std::int64_t nz = r.kind == RecordKind::volume ? r.nz : 1;
      auto inside = [](std::int64_t first, std::int64_t n, std::int64_t global) {
        return first >= 0 && n > 0 && first + n <= global;
      };
      if (!inside(p.i0, r.nx, p.gnx) || !inside(p.j0, r.ny, p.gny) ||
          !inside(p.k0, nz, p.gnz) ||
          r.values.size() != static_cast<std::uint64_t>(r.nx) *
                                 static_cast<std::uint64_t>(r.ny) *
                                 static_cast<std::uint64_t>(nz)) {
        refuse_locked("piece_outside");
        continue;
      }
    }
    const Key key{m.name, bits(r.time)};
    if (recent_set_.count(key)) {
      refuse_locked("late");
      continue;
    }
    FrameIt f;
    if (auto found = by_key_.find(key); found != by_key_.end()) {
      f = found->second;
      if (f->kind != r.kind || !same_shape(f->shape, *r.piece) ||
          std::memcmp(f->bbox.data(), r.bbox.data(), sizeof r.bbox) != 0) {
        refuse_locked("inconsistent_pieces");
        continue;
      }
    } else {
      auto opened = open_frame_locked(r, m.name, received_ms);
      if (!opened) continue;
      f = *opened;
    }
    if (f->pieces.size() >= limits_.max_pieces_per_frame) {
      refuse_locked("too_many_pieces");
      continue;
    }

    // Copy the piece in, one run along the fastest index at a time.
    const PiecePlace &p = *r.piece;
    const std::int64_t gny = f->shape.gny, gnz = f->shape.gnz;
    const std::int64_t nx = r.nx, ny = r.ny, nz = r.kind == RecordKind::volume ? r.nz : 1;
    const std::int64_t run = r.kind == RecordKind::volume ? nz : ny;
    const float *src = r.values.data();
    for (std::int64_t i = 0; i < nx; ++i)
      for (std::int64_t j = 0; j < (r.kind == RecordKind::volume ? ny : 1); ++j) {
        std::int64_t at;
        if (r.kind == RecordKind::volume)
          at = ((p.i0 + i) * gny + (p.j0 + j)) * gnz + p.k0;
        else
          at = (p.i0 + i) * gny + p.j0;
        std::memcpy(f->values.data() + at, src,
                    static_cast<std::size_t>(run) * sizeof(float));
        src += run;
        f->cells += cover(f->covered, static_cast<std::uint64_t>(at),
                          static_cast<std::uint64_t>(run));
      }
    f->pieces.push_back({p.i0, p.j0, p.k0, r.nx, r.ny, static_cast<std::int32_t>(nz),
                         received_ms - f->first_ms});
    std::size_t more = sizeof(PlacedPiece);
    if (origin) {
      // Consecutive pieces of one message share one source.
      if (f->sources.empty() || f->sources.back().offset != origin->offset ||
          f->sources.back().file != origin->file) {
        PieceSource s = *origin;
        s.records.clear();
        f->sources.push_back(std::move(s));
        more += sizeof(PieceSource);
      }
      f->sources.back().records.push_back(static_cast<std::uint32_t>(index));
      more += sizeof(std::uint32_t);
    }
    f->bytes += more;
    bytes_ += more;
    while (bytes_ > limits_.max_bytes && frames_.begin() != f)
      publish_locked(frames_.begin(), Why::memory, received_ms);
    stats_.peak_bytes = std::max<std::uint64_t>(stats_.peak_bytes, bytes_);
    ++stats_.pieces;
    std::vector<float>().swap(r.values);

    if (f->cells == f->total) {
      // Earlier times of the object that are still open will not be waited
      // for: a later time is complete.
      const float t = f->time;
      for (auto it = frames_.begin(); it != frames_.end();) {
        auto next = std::next(it);
        if (it != f && it->key.first == m.name && it->time < t)
          publish_locked(it, Why::later_time, received_ms);
        it = next;
      }
      publish_locked(f, Why::complete, received_ms);
    }
  }
}

void PieceAssembler::expire(double now_ms) {
  std::lock_guard lock(mu_);
  expire_locked(now_ms);
}

void PieceAssembler::flush() {
  std::lock_guard lock(mu_);
  while (!frames_.empty())
    publish_locked(frames_.begin(), Why::flushed,
                   frames_.front().first_ms + limits_.timeout_ms);
}

bool PieceAssembler::assemble_again(const std::vector<PieceSource> &sources,
                                    const ReadSource &read, Message *out,
                                    std::string *error) {
  // No deadline, budget or share: only what the sources hold decides.
  PieceLimits unlimited;
  unlimited.max_bytes = std::numeric_limits<std::size_t>::max();
  unlimited.max_frames_per_object = std::numeric_limits<std::size_t>::max();
  unlimited.max_pieces_per_frame = std::numeric_limits<std::size_t>::max();
  unlimited.timeout_ms = std::numeric_limits<double>::infinity();
  std::vector<Message> frames;
  PieceAssembler again(unlimited,
                       [&](Message &&m, double) { frames.push_back(std::move(m)); });
  for (const PieceSource &s : sources) {
    Message m;
    if (!read(s, &m, error)) return false;
    Message taken;
    taken.name = std::move(m.name);
    taken.object_count = m.object_count;
    for (std::uint32_t k : s.records) {
      if (k >= m.records.size() || !m.records[k].piece) {
        *error = "the recording's message has no piece record " + std::to_string(k);
        return false;
      }
      taken.records.push_back(std::move(m.records[k]));
    }
    again.add(std::move(taken), s.received_ms, &s);
  }
  again.flush();
  if (frames.size() != 1) {
    *error =
        "the pieces on disk give " + std::to_string(frames.size()) + " frames, not one";
    return false;
  }
  *out = std::move(frames.front());
  return true;
}

bool PieceAssembler::assembling() const {
  std::lock_guard lock(mu_);
  return !frames_.empty();
}

PieceStats PieceAssembler::stats() const {
  std::lock_guard lock(mu_);
  PieceStats s = stats_;
  s.assembling = frames_.size();
  s.bytes = bytes_;
  s.refused = refused_;
  s.timeout_ms = limits_.timeout_ms;
  return s;
}

} // namespace zorv
