#include "store/store.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "store/runs.h"

namespace zorv {

void tune_memory_for_frames() {
  // Blocks up to the largest threshold glibc allows (32 MiB, a 2896 x 2896
  // field) come from the heap rather than from fresh mappings, and freed
  // heap memory is kept for reuse.
  // One arena: the frames are allocated on the listener's thread and freed
  // on whichever thread drops the last reference; per-thread arenas would
  // give their memory back to the system heap by heap.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

namespace {
// Bookkeeping beside the values, estimated from the containers used: a node
// of std::map, std::unordered_map, std::list and std::set each, and the
// slack of a deque.
constexpr std::size_t kNodeBytes = 48;
} // namespace

FrameStore::FrameStore(std::size_t max_history_bytes, std::size_t max_objects)
    : max_bytes_(max_history_bytes), max_objects_(max_objects) {}

std::size_t FrameStore::frame_cost(const Message &m) {
  return frame_bytes(m) + sizeof(Frame) + kNodeBytes;
}

std::size_t FrameStore::object_cost(const std::string &name) {
  return sizeof(Object) + 2 * name.size() + sizeof(std::uint64_t) + 4 * kNodeBytes;
}

std::size_t FrameStore::run_cost() { return sizeof(RunSummary); }

FrameStore::Object &FrameStore::object_locked(const std::string &name,
                                              std::vector<FramePtr> *released) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    // Make room for the new object first, so that it is not the one to go.
    while (!lru_.empty() && objects_.size() >= max_objects_)
      drop_object_locked(objects_.at(lru_.front()), released);
    const std::uint64_t id = next_id_++;
    Object &fresh = objects_[id];
    fresh.id = id;
    fresh.name = name;
    fresh.lru = lru_.insert(lru_.end(), id);
    it = by_name_.emplace(name, id).first;
    memory_ += object_cost(fresh.name);
  }
  Object &obj = objects_.at(it->second);
  lru_.splice(lru_.end(), lru_, obj.lru);
  return obj;
}

std::uint64_t FrameStore::run_locked(Object &obj, std::uint64_t index,
                                     std::optional<float> time) {
  time = run_stamp(time);
  if (obj.runs.empty() || starts_run(obj.runs.back().t_last, time)) {
    RunSummary r;
    r.run = obj.runs_total++;
    r.first = index;
    r.t_first = time;
    obj.runs.push_back(r);
    memory_ += run_cost();
    if (obj.runs.size() > kMaxRuns) {
      obj.runs.pop_front();
      memory_ -= run_cost();
    }
  }
  RunSummary &run = obj.runs.back();
  run.last = index;
  ++run.frames;
  if (time) {
    run.t_last = time;
    if (!run.t_first) run.t_first = time;
  }
  return run.run;
}

std::uint64_t FrameStore::add_elsewhere(const std::string &name,
                                        std::optional<RecordKind> kind,
                                        std::optional<float> time, double received_ms) {
  const ElsewhereFrame f{kind, time, received_ms};
  return add_elsewhere(name, std::span<const ElsewhereFrame>(&f, 1));
}

std::uint64_t FrameStore::add_elsewhere(const std::string &name,
                                        std::span<const ElsewhereFrame> frames,
                                        std::span<std::uint64_t> runs) {
  std::vector<FramePtr> released; // freed after the lock is dropped
  std::lock_guard<std::mutex> lock(mu_);
  if (frames.empty()) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? 0 : objects_.at(it->second).next_index;
  }
  // Nothing below drops or evicts, so the object found here stays the one
  // every frame of the batch is counted in, as it would frame by frame.
  Object &obj = object_locked(name, &released);
  const std::uint64_t first = obj.next_index;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const ElsewhereFrame &f = frames[k];
    if (f.kind) obj.kind = *f.kind;
    const std::uint64_t run = run_locked(obj, obj.next_index++, f.time);
    if (k < runs.size()) runs[k] = run;
  }
  obj.elsewhere_time = frames.back().time;
  obj.elsewhere_received = frames.back().received_ms;
  return first;
}

std::uint64_t FrameStore::add(FramePtr message, double received_ms,
                              const DiskEntry *on_disk) {
  std::vector<FramePtr> released; // freed after the lock is dropped
  std::uint64_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Object &obj = object_locked(message->name, &released);
    if (!obj.frames.empty()) evictable_.emplace(obj.frames.back().seq, obj.id);
    if (!message->records.empty()) obj.kind = message->records.front().kind;

    Frame f;
    f.index = obj.next_index++;
    f.run = run_locked(obj, f.index, frame_time(*message));
    f.seq = ++seq_;
    f.received = received_ms;
    f.bytes = frame_cost(*message);
    f.message = std::move(message);
    memory_ += f.bytes;
    ++kept_;
    ++frames_added_;
    obj.last_seq = f.seq;
    index = f.index;
    // Noted before anything can drop the object, so that a drop forgets it.
    if (disk_ && on_disk) {
      DiskEntry e = *on_disk;
      e.run = f.run;
      disk_->note(obj.name, index, e);
    }

    FrameEvent ev;
    ev.seq = f.seq;
    ev.name = obj.name;
    ev.kind = obj.kind;
    ev.index = f.index;
    ev.run = f.run;
    ev.time = frame_time(*f.message);
    ev.received = received_ms;
    ev.late_pieces = obj.late_pieces;
    obj.frames.push_back(std::move(f));
    push_event_locked(std::move(ev));

    // An object that alone cannot fit goes at once, before it pushes every
    // other object out.
    if (object_cost(obj.name) + obj.runs.size() * run_cost() + obj.frames.back().bytes >
        max_bytes_)
      drop_object_locked(obj, &released);
    evict_locked(&released);
  }
  cv_.notify_all();
  return index;
}

void FrameStore::push_event_locked(FrameEvent ev) {
  events_.push_back(std::move(ev));
  if (events_.size() > kEventBacklog) events_.pop_front();
}

void FrameStore::evict_locked(std::vector<FramePtr> *released) {
  while (memory_ > max_bytes_) {
    if (!evictable_.empty()) {
      const auto [seq, id] = *evictable_.begin();
      evictable_.erase(evictable_.begin());
      Object &obj = objects_.at(id);
      // Frames of one object become evictable oldest first and the set
      // yields them in arrival order, so the candidate is the object's
      // oldest.
      Frame &f = obj.frames.front();
      memory_ -= f.bytes;
      --kept_;
      ++evictions_;
      released->push_back(std::move(f.message));
      obj.frames.pop_front();
    } else if (!lru_.empty()) {
      drop_object_locked(objects_.at(lru_.front()), released);
    } else {
      break;
    }
  }
}

void FrameStore::drop_object_locked(Object &obj, std::vector<FramePtr> *released) {
  for (const Frame &f : obj.frames) {
    evictable_.erase({f.seq, obj.id});
    memory_ -= f.bytes;
    --kept_;
    ++evictions_;
    released->push_back(f.message);
  }
  memory_ -= obj.runs.size() * run_cost();
  memory_ -= object_cost(obj.name);
  ++objects_dropped_;
  if (disk_) disk_->forget(obj.name);

  FrameEvent ev;
  ev.seq = ++seq_;
  ev.dropped = true;
  ev.name = obj.name;
  ev.kind = obj.kind;
  ev.index = obj.frames.empty() ? 0 : obj.frames.back().index;
  ev.run = obj.runs.empty() ? 0 : obj.runs.back().run;
  push_event_locked(std::move(ev));

  lru_.erase(obj.lru);
  by_name_.erase(obj.name);
  objects_.erase(obj.id); // destroys obj
}

namespace {

// Frame numbers lo .. hi - 1 (none when hi <= lo).
struct Span {
  std::uint64_t lo = 0, hi = 0;
  bool has(std::uint64_t i) const { return i >= lo && i < hi; }
  std::uint64_t size() const { return hi > lo ? hi - lo : 0; }
};

// Where an object's frames can be reached: in memory (consecutive, oldest
// first) and on disk.
struct Reach {
  Span mem, disk;
  // Frames in either, each counted once.
  std::uint64_t total() const {
    return mem.size() + disk.size() -
           Span{std::max(mem.lo, disk.lo), std::min(mem.hi, disk.hi)}.size();
  }
};

template <typename Frames>
Reach reach_of(const Frames &frames, const DiskHistory *disk, const std::string &name) {
  Reach r;
  if (!frames.empty()) r.mem = {frames.front().index, frames.back().index + 1};
  if (disk) {
    const DiskHistory::Span span = disk->span(name);
    r.disk.lo = span.first;
    r.disk.hi = span.first + span.frames;
  }
  return r;
}

} // namespace

std::vector<ObjectSummary> FrameStore::objects() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ObjectSummary> out;
  out.reserve(objects_.size());
  for (const auto &[id, obj] : objects_) {
    ObjectSummary s;
    s.name = obj.name;
    s.kind = obj.kind;
    s.in_memory = obj.frames.size();
    const Reach r = reach_of(obj.frames, disk_, obj.name);
    s.frames = static_cast<std::size_t>(r.total());
    // An object whose frames are all kept elsewhere lists its latest as the
    // last, from what was noted of it.
    const bool latest_here =
        !obj.frames.empty() && obj.frames.back().index + 1 == obj.next_index;
    s.first = obj.next_index;
    if (r.mem.size()) s.first = r.mem.lo;
    if (r.disk.size()) s.first = std::min(s.first, r.disk.lo);
    s.last = obj.next_index == 0 ? 0 : obj.next_index - 1;
    s.last_time = latest_here ? frame_time(*obj.frames.back().message) : obj.elsewhere_time;
    s.received = latest_here ? obj.frames.back().received : obj.elsewhere_received;
    s.run = obj.runs.empty() ? 0 : obj.runs.back().run;
    s.runs = obj.runs_total;
    s.late_pieces = obj.late_pieces;
    out.push_back(std::move(s));
  }
  return out;
}

bool FrameStore::contains(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_name_.count(name) != 0;
}

std::optional<std::uint64_t> FrameStore::run_of_locked(const Object &obj,
                                                       std::uint64_t index) {
  // Runs are in index order: the last that starts at or before the frame.
  auto it =
      std::upper_bound(obj.runs.begin(), obj.runs.end(), index,
                       [](std::uint64_t i, const RunSummary &r) { return i < r.first; });
  if (it == obj.runs.begin() || index >= obj.next_index) return std::nullopt;
  return std::prev(it)->run;
}

std::optional<std::uint64_t> FrameStore::run_of(const std::string &name,
                                                std::uint64_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return run_of_locked(objects_.at(it->second), index);
}

std::optional<FramePage> FrameStore::page(const std::string &name, std::uint64_t from,
                                          std::size_t limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  const Object &obj = objects_.at(it->second);
  // What is noted on disk is taken in one step with its span: retention may
  // retire files while the page is made.
  Reach r = reach_of(obj.frames, nullptr, obj.name);
  std::vector<DiskEntry> noted;
  if (disk_) {
    const DiskHistory::Span span = disk_->entries_from(obj.name, from, limit, &noted);
    r.disk = {span.first, span.first + span.frames};
  }
  const Span &mem = r.mem, &disk = r.disk;
  const std::uint64_t noted_from = std::max(from, disk.lo);
  FramePage out;
  out.total = r.total();
  out.frames.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.total)));
  std::uint64_t i = from;
  while (out.frames.size() < limit) {
    if (mem.has(i)) {
      const Frame &f = obj.frames[static_cast<std::size_t>(i - mem.lo)];
      out.frames.push_back({f.index, f.run, frame_time(*f.message), f.received, f.message});
    } else if (disk.has(i) && i >= noted_from && i - noted_from < noted.size()) {
      const DiskEntry &e = noted[static_cast<std::size_t>(i - noted_from)];
      const std::optional<std::uint64_t> run = run_of_locked(obj, i);
      out.frames.push_back({i, run ? run : e.run, e.time, e.received_ms, nullptr});
    } else {
      // A stretch neither holds: on to the next that starts after it.
      std::uint64_t next = UINT64_MAX;
      if (mem.size() && mem.lo > i) next = mem.lo;
      if (disk.size() && disk.lo > i) next = std::min(next, disk.lo);
      if (next == UINT64_MAX) break;
      i = next;
      continue;
    }
    ++i;
  }
  return out;
}

std::optional<std::vector<FrameRef>> FrameStore::frames(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  std::vector<FrameRef> out;
  const Object &obj = objects_.at(it->second);
  out.reserve(obj.frames.size());
  for (const Frame &f : obj.frames) out.push_back({f.index, f.run, f.received, f.message});
  return out;
}

std::optional<FrameRef> FrameStore::frame(const std::string &name,
                                          std::optional<std::uint64_t> index) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  const Object &obj = objects_.at(it->second);
  const Frame *f = nullptr;
  if (obj.frames.empty()) return std::nullopt;
  if (!index) {
    if (obj.frames.back().index + 1 != obj.next_index) return std::nullopt;
    f = &obj.frames.back();
  } else {
    // Indices are consecutive within the kept frames.
    std::uint64_t first = obj.frames.front().index;
    if (*index < first || *index - first >= obj.frames.size()) return std::nullopt;
    f = &obj.frames[*index - first];
  }
  return FrameRef{f->index, f->run, f->received, f->message};
}

std::optional<std::vector<RunSummary>> FrameStore::runs(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  const auto &runs = objects_.at(it->second).runs;
  return std::vector<RunSummary>(runs.begin(), runs.end());
}

StoreStats FrameStore::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  StoreStats s;
  s.frames_added = frames_added_;
  s.evictions = evictions_;
  s.frames_kept = kept_;
  s.memory_bytes = memory_;
  s.objects_dropped = objects_dropped_;
  s.objects = objects_.size();
  return s;
}

std::vector<FrameEvent> FrameStore::wait_events(std::uint64_t after,
                                                std::chrono::milliseconds timeout,
                                                std::uint64_t *next) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || seq_ > after; });
  std::vector<FrameEvent> out;
  if (!events_.empty()) {
    // Sequence numbers in the backlog are consecutive.
    const std::uint64_t first = events_.front().seq;
    for (std::size_t i = after + 1 > first ? after + 1 - first : 0; i < events_.size(); ++i)
      out.push_back(events_[i]);
  }
  *next = seq_ > after ? seq_ : after;
  return out;
}

void FrameStore::count_late_piece(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  Object &obj = objects_.at(it->second);
  ++obj.late_pieces;
  if (!obj.late_untold) late_untold_.push_back(obj.id);
  obj.late_untold = true;
}

void FrameStore::tell_late_pieces() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (late_untold_.empty()) return;
    for (std::uint64_t id : late_untold_) {
      auto it = objects_.find(id);
      if (it == objects_.end()) continue; // dropped since
      Object &obj = it->second;
      obj.late_untold = false;
      FrameEvent ev;
      ev.seq = ++seq_;
      ev.late = true;
      ev.name = obj.name;
      ev.kind = obj.kind;
      ev.index = obj.next_index == 0 ? 0 : obj.next_index - 1;
      ev.run = obj.runs.empty() ? 0 : obj.runs.back().run;
      ev.late_pieces = obj.late_pieces;
      push_event_locked(std::move(ev));
    }
    late_untold_.clear();
  }
  cv_.notify_all();
}

std::uint64_t FrameStore::last_event() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

void FrameStore::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameStore::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

} // namespace zorv
