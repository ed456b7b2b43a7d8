// recorder.h - writes the recording beside the protocol listener.
//
// With --record, the listener hands each complete message over (its decoded
// form, its raw bytes, its arrival time) and goes on reading; the recorder's
// own thread computes the entry's checksum, writes it, and only then reports
// the message as kept (it is then added to the store and counted accepted)
// or as failed ("record_failed"). Messages are written and reported in the
// order they were handed over, so a sender's messages keep their order.
//
// The queue has no limit of its own: what it holds stays charged to the
// listener's pending budget until the message is reported (see listener.h),
// so a slow or stalled disk stops the listener from reading further rather
// than growing memory or dropping anything.
#ifndef ZORV_SERVER_RECORDER_H
#define ZORV_SERVER_RECORDER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/message.h"

namespace zorv {

class Recorder {
public:
  // Writes one entry; true once it is in the file. Runs on the recorder's
  // thread only.
  // *offset gets the entry's offset in its file, *file that file's
  // DiskHistory number (a recording of segments has several).
  using Write =
      std::function<bool(std::int64_t arrival_us, const std::vector<std::string> &raw,
                         std::uint32_t *file, std::uint64_t *offset, std::string *error)>;
  // What became of a message's entry.
  struct Written {
    bool recorded = false;
    std::int64_t arrival_us = 0; // as written
    std::uint32_t file = 0;      // DiskHistory number of its file, when recorded
    std::uint64_t offset = 0;    // of the entry, when recorded
    std::string error;           // why not, when not
  };
  // Reports a message after its write. Runs on the recorder's thread only,
  // in hand-over order.
  using Done = std::function<void(Arrival &&a, const Written &w)>;

  Recorder(Write write, Done done);
  ~Recorder(); // drain()
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Any thread: queues a message. Never blocks on the disk.
  void push(Arrival &&a);
  // Writes and reports everything queued, then stops the thread. Later
  // pushes are reported as failed at once.
  void drain();

  std::size_t queued() const;      // messages waiting or being written
  std::size_t queued_peak() const; // the most at once

private:
  void loop();

  Write write_;
  Done done_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Arrival> queue_;
  std::size_t in_flight_ = 0; // taken from the queue, not yet reported
  std::size_t peak_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

} // namespace zorv

#endif
