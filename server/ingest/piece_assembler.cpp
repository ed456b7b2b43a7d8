// piece_assembler.cpp - frames assembled from pieces (see piece_assembler.h).
#include "ingest/piece_assembler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace zorv {

namespace {

// Assembles frames of a global shape from piece records that arrive over several messages. add()
// first publishes overdue frames, then places each piece by object name and time: it joins an open
// frame, opens one, starts a new run of the object, or is refused as late. A bit set counts the
// covered points; a frame goes out complete once that count reaches its total, and partial on a
// deadline, a limit, a later complete time, a new run or a flush. Methods ending in _locked expect
// mu_ to be held. ArrivalGate, at the end, tracks arrival stamps still in progress.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Marks points [first, first + n) covered, a word of the bit set at a time
// (only the words some piece touched are kept); returns how many of them were
// not covered before.
std::uint64_t cover(std::unordered_map<std::uint64_t, std::uint64_t> &words,
                    std::uint64_t first, std::uint64_t n) {
  // With first 62 and n 5, the first turn sets bits 62 and 63 of word 0, the second bits 0 to 2 of
  // word 1.
  std::uint64_t added = 0;
  while (n != 0) {
    const std::uint64_t bit = first & 63;
    const std::uint64_t k = std::min<std::uint64_t>(64 - bit, n);
    // A full word needs its own case, because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask = (k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1))
                               << bit;
    std::uint64_t &word = words[first >> 6];
    // Only bits that were still clear count, so pieces that overlap, or a piece sent twice, can't
    // push a frame's cell count past its total.
    added += static_cast<std::uint64_t>(std::popcount(mask & ~word));
    word |= mask;
    first += k;
    n -= k;
  }
  return added;
}

// Calls run(at, from, n) for each run of a piece along the global field's
// fastest index: n values from the piece's `from` to the global `at`.
template <typename Run>
void for_each_run(const Record &r, const PiecePlace &shape, Run run) {
  const PiecePlace &p = *r.piece;
  const bool volume = r.kind == RecordKind::volume;
  // Widened to 64 bits before the index arithmetic below, where products of 32-bit sizes could
  // overflow.
  const std::int64_t gny = shape.gny, gnz = shape.gnz;
  const std::int64_t nx = r.nx, ny = r.ny, nz = volume ? r.nz : 1;
  const std::int64_t n = volume ? nz : ny;
  std::uint64_t from = 0;
  for (std::int64_t i = 0; i < nx; ++i)
    for (std::int64_t j = 0; j < (volume ? ny : 1); ++j) {
      // For a field with gny 10 and a 2 by 4 piece at i0 2, j0 3, the runs start at 23 and 33 in
      // the frame and at 0 and 4 in the piece, each 4 values long.
      const std::int64_t at =
          volume ? ((p.i0 + i) * gny + (p.j0 + j)) * gnz + p.k0 : (p.i0 + i) * gny + p.j0;
      run(static_cast<std::uint64_t>(at), from, static_cast<std::uint64_t>(n));
      from += static_cast<std::uint64_t>(n);
    }
}

// The values of a frame of `total` points from its pieces, painted in
// arrival order; NaN where none lies.
std::vector<float> paint(std::uint64_t total, const PiecePlace &shape,
                         const std::vector<Record> &held) {
  // Every point starts as NaN, so whatever no piece covers stays NaN. Where pieces overlap, the
  // one that arrived last wins, which is why held must stay in arrival order.
  std::vector<float> values(static_cast<std::size_t>(total),
                            std::numeric_limits<float>::quiet_NaN());
  for (const Record &r : held)
    for_each_run(r, shape, [&](std::uint64_t at, std::uint64_t from, std::uint64_t n) {
      std::memcpy(values.data() + at, r.values.data() + from,
                  static_cast<std::size_t>(n) * sizeof(float));
    });
  return values;
}

// Memory of one word of the coverage kept (an unordered_map node and its
// share of the buckets).
constexpr std::size_t kCoverWordBytes = 64;

bool same_shape(const PiecePlace &a, const PiecePlace &b) {
  return a.gnx == b.gnx && a.gny == b.gny && a.gnz == b.gnz;
}

} // namespace

PieceAssembler::PieceAssembler(const PieceLimits &limits, Hooks hooks, Publish publish)
    : limits_(limits), publish_(std::move(publish)), hooks_(std::move(hooks)) {}

// The cost of a frame with all its points present: 100 cells need 400 bytes of values and two
// coverage words, 16 bytes, plus the fixed part. It only decides whether a shape may be opened at
// all; the running charge grows with what arrives.
std::size_t PieceAssembler::frame_cost(std::uint64_t cells) {
  // Values, one coverage bit per point, and the bookkeeping of the frame.
  return static_cast<std::size_t>(cells * sizeof(float) + (cells + 63) / 64 * 8) +
         sizeof(Frame) + 128;
}

// Takes the frame out of all the bookkeeping and hands it on. The frame is destroyed here, so f
// and references into it are invalid afterwards, and a caller walking frames_ must fetch the next
// iterator first. It may also drop an object's entry in runs_, so references to a Run don't
// survive the call either.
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
  // Complete: the pieces carried at least as many values as the frame has.
  // Partial: kept as the pieces came, at the size of what arrived.
  std::shared_ptr<const std::vector<Record>> held;
  if (why == Why::complete)
    r.values = paint(fr.total, fr.shape, fr.held);
  else
    held = std::make_shared<const std::vector<Record>>(std::move(fr.held));
  m.records.push_back(std::move(r));
  Assembly a;
  a.partial = why != Why::complete;
  a.cells = fr.cells;
  a.cells_total = fr.total;
  a.pieces = std::move(fr.pieces);
  a.held = std::move(held);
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
  case Why::new_run: ++stats_.partial_new_run; break;
  }
  if (why != Why::complete) ++stats_.frames_partial;

  // The frame's whole charge is returned at once, so fr.bytes must equal what was added to bytes_
  // on its behalf.
  bytes_ -= fr.bytes;
  Run &run = runs_.at(fr.key.first);
  --run.open;
  run.published.insert(fr.key.second);
  recent_.push_back({fr.key.first, run.epoch, fr.key.second});
  // The index entry goes first: fr.key lives inside the frame that the next line destroys.
  by_key_.erase(fr.key);
  frames_.erase(f);
  if (recent_.size() > kRecentlyPublished) {
    const Remembered &old = recent_.front();
    auto it = runs_.find(old.name);
    // The epoch ties the remembered time to the run it was published in. If the object has started
    // a new run since, the same time may have been published again there, and that newer entry
    // must stay.
    if (it != runs_.end() && it->second.epoch == old.epoch &&
        it->second.published.erase(old.time)) {
      Run &r = it->second;
      const float t = std::bit_cast<float>(old.time);
      // The highest time dropped from the set is kept, so that a piece at or below it is still
      // judged late although its exact time is no longer remembered. NaN is left out because it
      // can't be ordered.
      if (!std::isnan(t)) r.forgotten = r.forgotten ? std::max(*r.forgotten, t) : t;
      if (r.open == 0 && r.published.empty()) runs_.erase(it);
    }
    recent_.pop_front();
  }
  // Called last, with the state already consistent, but still under mu_: a callback that called
  // back into this assembler would wait on its own lock.
  publish_(std::move(m), received_ms);
}

// Decides what a piece's time means for its object. Take a run with first 0 and latest 5, and
// nothing open at the time in question: 6 opens a frame; 0 or -1 starts a new run; 3 is late if it
// was published or lies at or below the forgotten mark, else it also starts a new run.
PieceAssembler::Fits PieceAssembler::place_locked(const std::string &name, float time) {
  if (by_key_.count({name, bits(time)})) return Fits::join;
  auto it = runs_.find(name);
  if (it == runs_.end()) return Fits::open;
  const Run &r = it->second;
  const bool published = r.published.count(bits(time)) != 0;
  // NaN can't be ordered, so such a time is matched by its bits alone; the same goes while the run
  // has seen no other kind of time.
  if (std::isnan(time) || !r.timed) return published ? Fits::late : Fits::open;
  if (time > r.latest) return Fits::open;
  if (time < r.first) return Fits::new_run;
  // The start time coming back means a restart only if the run has moved past it. With a single
  // time seen so far, it is a straggler of the frame already published.
  if (time == r.first) return r.latest > r.first ? Fits::new_run : Fits::late;
  if (published || (r.forgotten && time <= *r.forgotten)) return Fits::late;
  return Fits::new_run;
}

void PieceAssembler::start_run_locked(const std::string &name, double received_ms) {
  for (auto it = frames_.begin(); it != frames_.end();) {
    auto next = std::next(it);
    if (it->key.first == name) publish_locked(it, Why::new_run, received_ms);
    it = next;
  }
  // Looked up only after the loop, since publishing may have erased the entry. The fresh epoch
  // makes entries of the earlier run in recent_ harmless to this one.
  Run &r = runs_[name];
  r = Run{};
  r.epoch = next_epoch_++;
}

// The refusal is counted at once, while the notice is batched by object name. Once
// kLateNoticeNames names are waiting, further names share one counter, which bounds the map.
void PieceAssembler::late_locked(const std::string &name, double received_ms) {
  refuse_locked("late");
  if (hooks_.late) hooks_.late(name);
  if (auto it = late_untold_.find(name); it != late_untold_.end())
    ++it->second;
  else if (late_untold_.size() < kLateNoticeNames)
    late_untold_.emplace(name, 1);
  else
    ++late_untold_others_;
  notice_late_locked(received_ms);
}

void PieceAssembler::notice_late_locked(double now_ms) {
  if (late_untold_.empty() && late_untold_others_ == 0) return;
  // The first notice goes out immediately, later ones at least kLateNoticeMs apart. Counts held
  // back here are reported by a later call, which expire_locked also makes, so no further late
  // piece is needed.
  if (late_told_ms_ && now_ms - *late_told_ms_ < kLateNoticeMs) return;
  late_told_ms_ = now_ms;
  std::string line = "pieces refused as late (their frame was already published):";
  bool first = true;
  for (const auto &[name, n] : late_untold_) {
    line += first ? " " : ", ";
    first = false;
    line += std::to_string(n) + " of \"" + ascii_name(name, NameQuotes::escaped) + "\"";
  }
  if (late_untold_others_)
    line += " and " + std::to_string(late_untold_others_) + " of other objects";
  late_untold_.clear();
  late_untold_others_ = 0;
  if (hooks_.notice) hooks_.notice(line);
}

void PieceAssembler::expire_locked(double now_ms) {
  // Looking at the front is enough because frames are appended as they open, which relies on
  // arrival times that don't run backwards.
  while (!frames_.empty() && frames_.front().first_ms + limits_.timeout_ms <= now_ms) {
    // The frame is stamped with its deadline rather than with the moment somebody looked: opened
    // at 1000 with a timeout of 500, it goes out as 1500 even if this runs at 1900.
    const double deadline = frames_.front().first_ms + limits_.timeout_ms;
    publish_locked(frames_.begin(), Why::timeout, deadline);
  }
  notice_late_locked(now_ms);
}

std::optional<PieceAssembler::FrameIt>
PieceAssembler::open_frame_locked(const Record &r, const std::string &name,
                                  double received_ms) {
  const PiecePlace &s = *r.piece;
  const std::uint64_t total = static_cast<std::uint64_t>(s.gnx) *
                              static_cast<std::uint64_t>(s.gny) *
                              static_cast<std::uint64_t>(s.gnz);
  const std::size_t cost = frame_cost(total);
  // Checked before any eviction, so a shape that can never fit doesn't push out frames that do.
  if (cost > limits_.max_bytes) {
    refuse_locked("over_budget");
    return std::nullopt;
  }
  // Room: the object's oldest frame beyond its share, then the oldest of all
  // beyond the memory budget, go out as they are.
  if (auto run = runs_.find(name);
      run != runs_.end() && run->second.open >= limits_.max_frames_per_object) {
    // One eviction is enough, as frames are opened one at a time; the first match is the object's
    // oldest.
    for (auto it = frames_.begin(); it != frames_.end(); ++it)
      if (it->key.first == name) {
        publish_locked(it, Why::frame_limit, received_ms);
        break;
      }
  }
  // Charged for what arrives, piece by piece (add).
  const std::size_t opened = sizeof(Frame) + 128;
  while (!frames_.empty() && bytes_ + opened > limits_.max_bytes)
    publish_locked(frames_.begin(), Why::memory, received_ms);

  Frame f;
  f.key = {name, bits(r.time)};
  f.kind = r.kind;
  f.time = r.time;
  f.shape = s;
  f.bbox = r.bbox;
  f.total = total;
  f.first_ms = received_ms;
  f.bytes = opened;
  frames_.push_back(std::move(f));
  auto it = std::prev(frames_.end());
  // by_key_ stores the iterator, so frames_ has to keep iterators valid while other frames come
  // and go.
  by_key_.emplace(it->key, it);
  // (Made only now: the evictions above may forget the object's run.)
  auto [run, created] = runs_.try_emplace(name);
  Run &rn = run->second;
  if (created) rn.epoch = next_epoch_++;
  ++rn.open;
  if (!std::isnan(r.time)) {
    // first is fixed by the frame that starts the run, while latest only rises; place_locked
    // judges later pieces against both.
    if (!rn.timed) rn.first = rn.latest = r.time;
    rn.latest = std::max(rn.latest, r.time);
    rn.timed = true;
  }
  bytes_ += opened;
  stats_.peak_bytes = std::max<std::uint64_t>(stats_.peak_bytes, bytes_);
  return it;
}

// Consumes the message: accepted records are moved into their frames. Each record is judged by
// itself, so a refused one doesn't stop those after it. Overdue frames go out first, so a piece
// that comes after its frame's deadline doesn't join it. A null origin leaves the frame without
// sources.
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
        // In 64 bits, so the sum can't overflow. With a global size of 10, first 6 and n 4 just
        // fit; n 5 does not.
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
    const Fits fits = place_locked(m.name, r.time);
    if (fits == Fits::late) {
      late_locked(m.name, received_ms);
      continue;
    }
    FrameIt f;
    if (fits == Fits::join) {
      f = by_key_.at(key);
      // The bounds are compared as bytes, so NaN bounds match themselves and don't split a frame's
      // pieces.
      if (f->kind != r.kind || !same_shape(f->shape, *r.piece) ||
          std::memcmp(f->bbox.data(), r.bbox.data(), sizeof r.bbox) != 0) {
        refuse_locked("inconsistent_pieces");
        continue;
      }
    } else {
      if (fits == Fits::new_run) {
        const PiecePlace &s = *r.piece;
        // Tested here as well as in open_frame_locked, because starting a run publishes the
        // object's open frames, and a piece that is refused anyway must not cause that.
        if (frame_cost(static_cast<std::uint64_t>(s.gnx) *
                       static_cast<std::uint64_t>(s.gny) *
                       static_cast<std::uint64_t>(s.gnz)) > limits_.max_bytes) {
          refuse_locked("over_budget");
          continue;
        }
        start_run_locked(m.name, received_ms);
      }
      auto opened = open_frame_locked(r, m.name, received_ms);
      if (!opened) continue;
      f = *opened;
    }
    if (f->pieces.size() >= limits_.max_pieces_per_frame) {
      refuse_locked("too_many_pieces");
      continue;
    }

    // The piece is kept as it came; only its coverage is marked, one run
    // along the fastest index at a time.
    const std::size_t words_before = f->covered.size();
    for_each_run(r, f->shape, [&](std::uint64_t at, std::uint64_t, std::uint64_t n) {
      f->cells += cover(f->covered, at, n);
    });
    const PiecePlace &p = *r.piece;
    f->pieces.push_back({p.i0, p.j0, p.k0, r.nx, r.ny,
                         r.kind == RecordKind::volume ? r.nz : 1,
                         received_ms - f->first_ms});
    // Has to be computed before the record is moved into held below, which empties its values.
    std::size_t more = sizeof(PlacedPiece) + sizeof(Record) +
                       r.values.size() * sizeof(float) +
                       (f->covered.size() - words_before) * kCoverWordBytes;
    f->held.push_back(std::move(r));
    if (origin) {
      // Consecutive pieces of one message share one source.
      if (f->sources.empty() || f->sources.back().offset != origin->offset ||
          f->sources.back().file != origin->file) {
        PieceSource s = *origin;
        s.records.clear();
        f->sources.push_back(std::move(s));
        more += sizeof(PieceSource);
      }
      // The record's position within its message, by which assemble_again() picks it out when the
      // message is read back.
      f->sources.back().records.push_back(static_cast<std::uint32_t>(index));
      more += sizeof(std::uint32_t);
    }
    f->bytes += more;
    bytes_ += more;
    // Oldest frames go first, but never the one just added to. If the total is still too high when
    // f has become the oldest, f itself goes out below, unless this piece completed it.
    while (bytes_ > limits_.max_bytes && frames_.begin() != f)
      publish_locked(frames_.begin(), Why::memory, received_ms);
    stats_.peak_bytes = std::max<std::uint64_t>(stats_.peak_bytes, bytes_);
    ++stats_.pieces;
    if (f->cells != f->total && bytes_ > limits_.max_bytes) {
      // Pieces over one another: the frame alone outgrew the budget.
      publish_locked(f, Why::memory, received_ms);
      continue;
    }

    if (f->cells == f->total) {
      // Earlier times of the object that are still open will not be waited
      // for: a later time is complete.
      const float t = f->time;
      // Earlier times are published before the complete frame, so the object's frames leave in
      // that order. Comparisons with NaN are false, so frames without an ordered time neither end
      // others nor are ended here.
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

// Applies the deadline when no message comes in; add() checks it only on arrivals.
void PieceAssembler::expire(double now_ms) {
  std::lock_guard lock(mu_);
  expire_locked(now_ms);
}

// Publishes everything still open as partial, oldest first, each stamped with the deadline it
// would have had.
void PieceAssembler::flush() {
  std::lock_guard lock(mu_);
  while (!frames_.empty())
    publish_locked(frames_.begin(), Why::flushed,
                   frames_.front().first_ms + limits_.timeout_ms);
}

// Replays the recorded pieces through a private assembler, so a frame read back follows the same
// joining and painting rules as a live one. The sources must be in arrival order, since overlaps
// are settled by it. On failure it returns false and leaves *out alone.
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
    // Only the listed records are replayed: the same message may carry pieces of other frames,
    // which would yield more than one result.
    for (std::uint32_t k : s.records) {
      if (k >= m.records.size() || !m.records[k].piece) {
        *error = "the recording's message has no piece record " + std::to_string(k);
        return false;
      }
      taken.records.push_back(std::move(m.records[k]));
    }
    // The original arrival time is passed on, so the lag of each piece comes out as it was when
    // live.
    again.add(std::move(taken), s.received_ms, &s);
  }
  again.flush();
  // None means that no piece was taken; several mean that the pieces don't share one name and
  // time, or that some came after the frame was already complete. A partial result is painted
  // before it is returned.
  if (frames.size() != 1) {
    *error =
        "the pieces on disk give " + std::to_string(frames.size()) + " frames, not one";
    return false;
  }
  *out = frames.front().assembly && frames.front().assembly->held
             ? dense(frames.front())
             : std::move(frames.front());
  return true;
}

// True for a partial frame whose values are still separate pieces. The record is required because
// dense() paints into the first one.
bool PieceAssembler::held(const Message &frame) {
  return frame.assembly && frame.assembly->held && !frame.records.empty();
}

// What painting would add in values: 4000 bytes for 1000 points, covered or not, and 0 if there is
// nothing to paint.
std::size_t PieceAssembler::dense_bytes(const Message &frame) {
  if (!held(frame)) return 0;
  return static_cast<std::size_t>(frame.assembly->cells_total) * sizeof(float);
}

Message PieceAssembler::dense(const Message &frame) {
  Message m = frame;
  if (!held(frame)) return m;
  Record &r = m.records.front();
  // The frame's own record carries the global sizes, so the shape can be rebuilt from it; paint()
  // needs no piece origin here.
  PiecePlace shape;
  shape.gnx = r.nx;
  shape.gny = r.ny;
  shape.gnz = r.kind == RecordKind::volume ? r.nz : 1;
  r.values = paint(frame.assembly->cells_total, shape, *frame.assembly->held);
  // Drops only this copy's reference; the source frame keeps its pieces. With held gone, a further
  // dense() call just copies the message.
  m.assembly->held.reset();
  return m;
}

std::shared_ptr<const Message> PieceAssembler::dense(std::shared_ptr<const Message> frame) {
  // The same pointer comes back when there is nothing to paint, so complete frames aren't copied.
  if (!frame || !held(*frame)) return frame;
  return std::make_shared<const Message>(dense(*frame));
}

bool PieceAssembler::assembling() const {
  std::lock_guard lock(mu_);
  return !frames_.empty();
}

// Sizes and refusals are filled in at the time of the call, under the same lock as the counters,
// so the figures fit together.
PieceStats PieceAssembler::stats() const {
  std::lock_guard lock(mu_);
  PieceStats s = stats_;
  s.assembling = frames_.size();
  s.bytes = bytes_;
  s.refused = refused_;
  s.timeout_ms = limits_.timeout_ms;
  return s;
}

// Records an arrival as in progress until release() gets the same value back. Rounding to three
// decimals turns 12.34567 into 12.346; callers must pass on the returned value, as release() looks
// for an exact match.
double ArrivalGate::stamp() {
  std::lock_guard lock(mu_);
  const double t = static_cast<double>(std::llround(clock_() * 1000.0)) / 1000.0;
  held_.insert(t);
  return t;
}

void ArrivalGate::release(double stamp) {
  std::lock_guard lock(mu_);
  // Erasing by iterator removes a single entry, where erasing by value would take every equal
  // stamp with it. An unknown stamp is ignored.
  if (auto it = held_.find(stamp); it != held_.end()) held_.erase(it);
}

// The time before which no stamped arrival is still in progress: with 150 and 180 held at 200 it
// is 150, and 180 once 150 is released. The minimum with the clock matters because rounding can
// put a stamp slightly ahead of it.
double ArrivalGate::horizon() const {
  std::lock_guard lock(mu_);
  const double now = clock_();
  return held_.empty() ? now : std::min(now, *held_.begin());
}

} // namespace zorv
