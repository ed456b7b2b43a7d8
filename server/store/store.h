// store.h - the display server's frame store.
//
// Objects are kept by name (the raw bytes off the wire), in order of first
// arrival. Each accepted message becomes one frame of its object: its records
// in order, with the time it arrived. Frames are numbered from 0 in arrival
// order per object; the numbers never change, also when older frames are
// evicted.
//
// Runs: numbered from 0 per object by the rule in store/runs.h (a frame
// whose time stamp is not above the latest of its run starts a new one).
//
// Memory budget: everything the store keeps is charged against it: each
// frame (frame_cost: its values, records and name, and its place in the
// indexes), each object (object_cost: its name twice, its entries in the
// indexes) and each run kept (run_cost). Beyond the budget, the oldest
// frames of all objects go first, except each object's latest; when only
// latest frames are left, whole objects go, least recently updated first.
// An object that alone, with only its latest frame, is over the budget is
// dropped as soon as that frame is added (its frame event, then its drop).
// At most max_objects objects are kept: a new one beyond that drops the
// least recently updated first. Each dropped object is counted and told to
// the event stream (FrameEvent::dropped). Per object, the latest kMaxRuns
// runs are kept; run numbers go on counting.
//
// Frames on disk: with a recording, the store notes each recorded frame in
// a DiskHistory (keep_on_disk) and lists it from there once it is evicted,
// so the budget above becomes a cache of the recent frames; a dropped object
// is forgotten there too.
//
// Thread safety: every member may be called from any thread. Frames are
// immutable and shared (std::shared_ptr<const Message>), so readers copy a
// pointer under a short lock and work on the values without it.
#ifndef ZORV_SERVER_STORE_H
#define ZORV_SERVER_STORE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/history_file.h"
#include "ingest/message.h"

namespace zorv {

using FramePtr = std::shared_ptr<const Message>;

// Keeps the memory of freed frames in the process for the next frames
// instead of handing it back to the system and faulting it in again (which
// costs more than decoding a large field). Call once at start-up, before any
// thread starts.
void tune_memory_for_frames();

struct FrameRef {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> run; // unknown for a frame older than the runs kept
  double received = 0;              // ms since the Unix epoch
  FramePtr message;
};

struct ObjectSummary {
  std::string name;
  RecordKind kind = RecordKind::curve;
  std::size_t frames = 0;    // reachable: in memory or on disk
  std::size_t in_memory = 0; // of those, kept in memory
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<float> last_time;
  double received = 0;
  std::uint64_t run = 0;         // the latest run
  std::uint64_t runs = 0;        // runs so far
  std::uint64_t late_pieces = 0; // pieces refused as late (count_late_piece)
};

// A frame as listed: from memory, or only on disk (no message; its time
// stamp and arrival as noted when it was recorded).
struct ListedFrame {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> run; // unknown for a frame older than the runs kept
  std::optional<float> time;
  double received = 0;
  FramePtr message; // null when the frame is only on disk
};

// One page of an object's frames: those with index >= from, at most limit,
// oldest first; total counts every frame of the object that can be reached.
struct FramePage {
  std::uint64_t total = 0;
  std::vector<ListedFrame> frames;
};

// One run of an object, over every frame received in it (evicted ones too).
struct RunSummary {
  std::uint64_t run = 0;
  std::uint64_t first = 0; // index of its first frame
  std::uint64_t last = 0;  // index of its last frame
  std::uint64_t frames = 0;
  std::optional<float> t_first, t_last;
};

// One accepted frame, or one dropped object, as told to listeners of the
// event stream.
struct FrameEvent {
  std::uint64_t seq = 0; // position in the store's event sequence, from 1
  bool dropped = false;  // the object and all its frames were dropped
  std::string name;
  RecordKind kind = RecordKind::curve;
  std::uint64_t index = 0; // the frame; for a dropped object its last one
  std::uint64_t run = 0;
  std::optional<float> time;
  double received = 0;
  std::uint64_t late_pieces = 0; // the object's pieces refused as late so far
  bool late = false;             // the count of late pieces rose (no frame)
};

// A frame kept elsewhere (on disk), as FrameStore::add_elsewhere counts it.
struct ElsewhereFrame {
  std::optional<RecordKind> kind; // of its first record, when it has one
  std::optional<float> time;
  double received_ms = 0;
};

struct StoreStats {
  std::uint64_t frames_added = 0;
  std::uint64_t evictions = 0; // frames evicted, dropped objects' included
  std::size_t frames_kept = 0;
  std::size_t memory_bytes = 0;      // charged against the budget
  std::uint64_t objects_dropped = 0; // whole objects dropped
  std::size_t objects = 0;           // objects kept now
};

class FrameStore {
public:
  static constexpr std::size_t kEventBacklog = 4096;
  static constexpr std::size_t kDefaultMaxObjects = 10000;
  static constexpr std::size_t kMaxRuns = 1024;

  explicit FrameStore(std::size_t max_history_bytes,
                      std::size_t max_objects = kDefaultMaxObjects);

  // What the budget is charged with (see above).
  static std::size_t frame_cost(const Message &m);
  static std::size_t object_cost(const std::string &name);
  static std::size_t run_cost();
  FrameStore(const FrameStore &) = delete;
  FrameStore &operator=(const FrameStore &) = delete;

  // Frames that also lie in a recording are noted in `disk` (add's
  // on_disk), listed from there once evicted, and forgotten there when their
  // object is dropped. Call before any other member, once.
  void keep_on_disk(DiskHistory *disk) { disk_ = disk; }

  // Adds a frame to the object named message->name; returns its index. With
  // on_disk, the frame is also noted in the DiskHistory under its index.
  std::uint64_t add(FramePtr message, double received_ms,
                    const DiskEntry *on_disk = nullptr);
  // Numbers a frame that is kept elsewhere (on disk) and not in memory: it
  // counts in its object's numbering and runs, as add() would count it, but
  // keeps no values here. Returns its index.
  std::uint64_t add_elsewhere(const std::string &name, std::optional<RecordKind> kind,
                              std::optional<float> time, double received_ms);
  // The same for consecutive frames of one object, in order: numbers and
  // runs exactly as add_elsewhere() called for each in turn, with one look-up
  // of the name. Returns the first one's index; with no frames, changes
  // nothing and returns the index the object's next frame would get. With
  // `runs` (as long as frames), each frame's run is written there.
  std::uint64_t add_elsewhere(const std::string &name,
                              std::span<const ElsewhereFrame> frames,
                              std::span<std::uint64_t> runs = {});

  // Every object, in order of first arrival. With a DiskHistory, frames
  // counts the frames on disk too.
  std::vector<ObjectSummary> objects() const;
  bool contains(const std::string &name) const;
  // One page of an object's frames, in memory or on disk (see FramePage);
  // nullopt for an unknown name.
  std::optional<FramePage> page(const std::string &name, std::uint64_t from,
                                std::size_t limit) const;
  // The run frame `index` of object `name` belongs to, when the store still
  // keeps that run (a frame on disk carries its own: DiskEntry::run).
  std::optional<std::uint64_t> run_of(const std::string &name, std::uint64_t index) const;
  // Every kept frame of an object, oldest first; nullopt for an unknown name.
  std::optional<std::vector<FrameRef>> frames(const std::string &name) const;
  // One frame by index, or the latest when index is empty; nullopt when the
  // object is unknown or the frame was evicted or never existed.
  std::optional<FrameRef> frame(const std::string &name,
                                std::optional<std::uint64_t> index) const;
  // The runs of an object, oldest first (at most kMaxRuns, the latest);
  // nullopt for an unknown name.
  std::optional<std::vector<RunSummary>> runs(const std::string &name) const;
  StoreStats stats() const;

  // Counts a piece of object `name` refused as late (its frame was already
  // published); nothing for an object not kept. The count is listed with the
  // object and carried by its events; tell_late_pieces() tells the rise.
  void count_late_piece(const std::string &name);
  // One `late` event for each object whose count rose since the last call.
  void tell_late_pieces();

  // Events after sequence number `after` (at most the backlog); waits up to
  // `timeout` for one to arrive. *next is set to the number to pass next time.
  // When the caller fell behind the backlog, the missed events are skipped.
  // Returns early, possibly empty, once close() was called.
  std::vector<FrameEvent> wait_events(std::uint64_t after,
                                      std::chrono::milliseconds timeout,
                                      std::uint64_t *next) const;
  // Sequence number of the latest event (0 before any).
  std::uint64_t last_event() const;
  // Wakes every waiter for good (shutdown).
  void close();
  bool closed() const;

private:
  struct Frame {
    std::uint64_t index;
    std::uint64_t run;
    std::uint64_t seq; // global arrival order
    double received;
    std::size_t bytes;
    FramePtr message;
  };
  struct Object {
    std::uint64_t id = 0; // order of first arrival
    std::string name;
    RecordKind kind = RecordKind::curve;
    std::uint64_t next_index = 0;
    std::uint64_t runs_total = 0;
    std::uint64_t last_seq = 0;
    std::uint64_t late_pieces = 0;
    bool late_untold = false;
    std::deque<Frame> frames;
    std::deque<RunSummary> runs;
    std::list<std::uint64_t>::iterator lru; // place in lru_
    // The latest frame counted by add_elsewhere().
    std::optional<float> elsewhere_time;
    double elsewhere_received = 0;
  };

  void evict_locked(std::vector<FramePtr> *released);
  void drop_object_locked(Object &obj, std::vector<FramePtr> *released);
  // The object named `name`, created (and room made for it) when new, moved
  // to the most recently updated end.
  Object &object_locked(const std::string &name, std::vector<FramePtr> *released);
  // Counts frame `index` in its object's runs; returns its run.
  std::uint64_t run_locked(Object &obj, std::uint64_t index, std::optional<float> time);
  void push_event_locked(FrameEvent ev);
  static std::optional<std::uint64_t> run_of_locked(const Object &obj, std::uint64_t index);

  const std::size_t max_bytes_;
  const std::size_t max_objects_;
  DiskHistory *disk_ = nullptr; // locked after mu_, never before
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, Object> objects_; // by id
  std::unordered_map<std::string, std::uint64_t> by_name_;
  std::list<std::uint64_t> lru_; // object ids, least recently updated first
  // Every frame but its object's latest, as (seq, object id).
  std::set<std::pair<std::uint64_t, std::uint64_t>> evictable_;
  std::uint64_t next_id_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t frames_added_ = 0;
  std::size_t memory_ = 0;
  std::size_t kept_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t objects_dropped_ = 0;
  std::deque<FrameEvent> events_;
  std::vector<std::uint64_t> late_untold_; // object ids
  bool closed_ = false;
};

} // namespace zorv

#endif
