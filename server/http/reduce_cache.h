// reduce_cache.h - reductions made before they are asked for.
//
// A page that shows a large field asks, for every new frame, for the same
// reduction (`.f32?max=N`) as for the one before, a few milliseconds after
// the frame's event reached it. The cache remembers what was asked, object
// by object, for a while (`kWatchFor`); when a frame of a watched object
// arrives, the HTTP side reduces it at once on an idle worker, and the
// request that follows finds the values made, or being made (it then waits
// for them instead of doing the work twice), or still waiting for a worker
// (it then makes them itself). What is made and not yet asked for stays
// within a byte budget, the oldest going first, and for as long as a
// reduction is watched.
//
// Thread-safe: the event pump, the workers and the requests share it.
#ifndef ZORV_SERVER_REDUCE_CACHE_H
#define ZORV_SERVER_REDUCE_CACHE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/reduce.h"

namespace zorv {

struct ReduceCacheLimits {
  // Values made in advance and kept until asked for (or pushed out).
  std::size_t max_bytes = 64u << 20;
  // Reductions watched at once (object, record, size, rule and window), the
  // latest asked.
  std::size_t max_watched = 16;
  // A watched reduction is prepared for frames arriving this long after it
  // was last asked for.
  std::chrono::milliseconds watch_for{5000};
  // Of those, for one record of one object: a zoomed page that pans asks for
  // a new window at every step, and only the latest ones are worth making
  // for the next frame.
  std::size_t max_watched_per_record = 4;
};

struct ReduceCacheStats {
  std::uint64_t prepared = 0; // reductions made before they were asked for
  std::uint64_t used = 0;     // requests answered from one
  std::uint64_t unused = 0;   // pushed out, or given up, before any request
};

// One reduction made, being made or waiting for a worker.
class PreparedReduction {
public:
  // The worker's side: true when it is to make the values (nobody took the
  // job over); then it calls finish().
  bool start();
  void finish(std::vector<float> values, int nx, int ny);
  // The request's side: true when the values are (or are about to be)
  // there and were copied out; false when nobody has started them, and the
  // request is to make them itself.
  bool wait_for(std::vector<float> *values, int *nx, int *ny);

private:
  enum class State { waiting, making, made };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::waiting;
  std::vector<float> values_;
  int nx_ = 0, ny_ = 0;
};

class ReduceCache {
public:
  using Clock = std::chrono::steady_clock;
  explicit ReduceCache(ReduceCacheLimits limits = {}) : limits_(limits) {}

  // A client asked for record `record` of a frame of `name` reduced as
  // `ask` says.
  void asked(const std::string &name, std::size_t record, const ReduceRequest &ask,
             Clock::time_point now);
  // The reductions to prepare for a new frame of `name`: (record, ask).
  std::vector<std::pair<std::size_t, ReduceRequest>> watched(const std::string &name,
                                                             Clock::time_point now);
  // A new entry for frame `index` of `name`, whose values will take `bytes`;
  // null when they could never fit the budget. Older entries are pushed out
  // to make room.
  // `frame` is the frame itself: only a request for that very frame takes
  // the entry (a dropped object's name may come back with the same frame
  // numbers). The entry does not keep the frame alive.
  std::shared_ptr<PreparedReduction>
  add(const std::string &name, std::uint64_t index, std::size_t record,
      const ReduceRequest &ask, std::size_t bytes, Clock::time_point now,
      const std::shared_ptr<const void> &frame = nullptr);
  // Forgets entries older than watch_for that nobody asked for.
  void expire(Clock::time_point now);
  // Forgets an entry whose job could not be given to a worker.
  void give_up(const std::shared_ptr<PreparedReduction> &entry);
  // Takes out the entry for this reduction, if there is one (a second
  // request for it makes its own).
  std::shared_ptr<PreparedReduction>
  take(const std::string &name, std::uint64_t index, std::size_t record,
       const ReduceRequest &ask, const std::shared_ptr<const void> &frame = nullptr);

  ReduceCacheStats stats() const;
  std::size_t bytes() const;
  const ReduceCacheLimits &limits() const { return limits_; }
  // A worker made an entry's values; a request was answered with them.
  void count_prepared();
  void count_used();

private:
  struct Watch {
    std::string name;
    std::size_t record;
    ReduceRequest ask;
    Clock::time_point last;
  };
  struct Entry {
    std::string name;
    std::uint64_t index;
    std::size_t record;
    ReduceRequest ask;
    std::size_t bytes;
    Clock::time_point added;
    std::shared_ptr<PreparedReduction> made;
    std::weak_ptr<const void> frame;
  };

  const ReduceCacheLimits limits_;
  mutable std::mutex mu_;
  std::deque<Watch> watches_; // least recently asked first
  std::deque<Entry> entries_; // oldest first
  std::size_t bytes_ = 0;
  ReduceCacheStats stats_;
};

} // namespace zorv

#endif
