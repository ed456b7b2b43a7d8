// reduce_cache.cpp - reductions made before they are asked for (see
// reduce_cache.h).
#include "http/reduce_cache.h"

#include <algorithm>

namespace zorv {

// Passes reductions made ahead by workers to the requests that want them. What clients ask for is
// noted, listed again for a new frame, entered for that frame under a byte budget, and taken out
// by the matching request. An entry has its own mutex, which settles who does the work: whichever
// of start() and wait_for() comes first moves it from waiting to making. The cache's mutex guards
// the lists and counters and is not held while a request waits for values.
bool PreparedReduction::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::waiting) return false;
  state_ = State::making;
  return true;
}

// Must follow a start() that returned true: wait_for() has no timeout and sleeps until the state
// is made.
void PreparedReduction::finish(std::vector<float> values, int nx, int ny) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_ = std::move(values);
    nx_ = nx;
    ny_ = ny;
    state_ = State::made;
  }
  cv_.notify_all();
}

// For one call per entry: the values are moved out while the state stays made, so a second call
// would return true without them. take() removes the entry it hands out.
bool PreparedReduction::wait_for(std::vector<float> *values, int *nx, int *ny) {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ == State::waiting) {
    // Nobody has started: the request makes them, and no worker will.
    state_ = State::making;
    return false;
  }
  // A worker is at it (it never stops half-way) or has finished.
  cv_.wait(lock, [&] { return state_ == State::made; });
  *values = std::move(values_);
  *nx = nx_;
  *ny = ny_;
  return true;
}

void ReduceCache::asked(const std::string &name, std::size_t record,
                        const ReduceRequest &ask, Clock::time_point now) {
  // With a limit of 0 the eviction below would call pop_front() on an empty deque.
  if (limits_.max_watched == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
    return w.record == record && w.ask == ask && w.name == name;
  });
  // A repeat is erased and appended again with its new time, keeping the deque in order of last
  // request; watched() relies on this to drop stale ones from the front.
  if (it != watches_.end()) {
    watches_.erase(it);
  } else {
    // The least recently asked of this record's, when it has its fill.
    std::size_t same = 0;
    auto oldest = watches_.end();
    for (auto w = watches_.begin(); w != watches_.end(); ++w) {
      if (w->record != record || w->name != name) continue;
      if (same++ == 0) oldest = w;
    }
    // With 4 allowed per record, a fifth window replaces that record's oldest, so the total does
    // not grow and other records keep their watches.
    if (same >= limits_.max_watched_per_record && oldest != watches_.end())
      watches_.erase(oldest);
    else if (watches_.size() >= limits_.max_watched)
      watches_.pop_front();
  }
  watches_.push_back({name, record, ask, now});
}

std::vector<std::pair<std::size_t, ReduceRequest>>
ReduceCache::watched(const std::string &name, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!watches_.empty() && now - watches_.front().last > limits_.watch_for)
    watches_.pop_front();
  std::vector<std::pair<std::size_t, ReduceRequest>> out;
  for (const Watch &w : watches_)
    if (w.name == name) out.emplace_back(w.record, w.ask);
  return out;
}

std::shared_ptr<PreparedReduction>
ReduceCache::add(const std::string &name, std::uint64_t index, std::size_t record,
                 const ReduceRequest &ask, std::size_t bytes, Clock::time_point now,
                 const std::shared_ptr<const void> &frame) {
  if (bytes > limits_.max_bytes) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // With a budget of 64 MiB, three entries of 20 and a new one of 20, 80 is too much, so the
  // oldest goes and 60 fits. The check above ensures that an emptied deque has room.
  while (!entries_.empty() && (bytes_ + bytes > limits_.max_bytes ||
                               now - entries_.front().added > limits_.watch_for)) {
    bytes_ -= entries_.front().bytes;
    ++stats_.unused;
    entries_.pop_front();
  }
  auto made = std::make_shared<PreparedReduction>();
  entries_.push_back({name, index, record, ask, bytes, now, made, frame});
  bytes_ += bytes;
  return made;
}

void ReduceCache::expire(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!entries_.empty() && now - entries_.front().added > limits_.watch_for) {
    bytes_ -= entries_.front().bytes;
    ++stats_.unused;
    entries_.pop_front();
  }
}

void ReduceCache::give_up(const std::shared_ptr<PreparedReduction> &entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry &e) { return e.made == entry; });
  // Already taken or pushed out: its bytes were subtracted then, and subtracting them twice would
  // wrap the unsigned total.
  if (it == entries_.end()) return;
  bytes_ -= it->bytes;
  ++stats_.unused;
  entries_.erase(it);
}

std::shared_ptr<PreparedReduction>
ReduceCache::take(const std::string &name, std::uint64_t index, std::size_t record,
                  const ReduceRequest &ask, const std::shared_ptr<const void> &frame) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) {
    // The same frame: the same owner (a weak pointer keeps its owner's
    // identity even after the frame is freed, so a new frame at the same
    // address is not taken for it).
    const bool same_frame = !e.frame.owner_before(frame) && !frame.owner_before(e.frame);
    // Two null frames count as the same owner, so an entry added without a frame matches a request
    // that passes none.
    return e.index == index && e.record == record && e.ask == ask && e.name == name &&
           same_frame;
  });
  if (it == entries_.end()) return nullptr;
  auto made = std::move(it->made);
  bytes_ -= it->bytes;
  entries_.erase(it);
  return made;
}

void ReduceCache::count_prepared() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.prepared;
}

void ReduceCache::count_used() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.used;
}

ReduceCacheStats ReduceCache::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

std::size_t ReduceCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

} // namespace zorv
