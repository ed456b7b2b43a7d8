/*
 * Passes messages from the calling threads to one worker thread through a queue guarded by mu_.
 * push() enqueues and wakes loop(), which takes the oldest message, gives it to write_ and then to
 * done_. drain() lets loop() empty the queue before it joins the thread; a push() after that is
 * reported through done_ on the caller's own thread.
 */
#include "recording/recorder.h"

#include <algorithm>
#include <cmath>

namespace zorv {

Recorder::Recorder(Write write, Done done)
    : write_(std::move(write)), done_(std::move(done)), thread_([this] { loop(); }) {}

Recorder::~Recorder() { drain(); }

void Recorder::push(Arrival &&a) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(a));
      peak_ = std::max(peak_, queue_.size() + in_flight_);
      cv_.notify_one();
      return;
    }
  }
  Written w;
  w.error = "the recording is closed";
  done_(std::move(a), w);
}

void Recorder::drain() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t Recorder::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + in_flight_;
}

std::size_t Recorder::queued_peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

void Recorder::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return; // stopping, and everything written
    Arrival a = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    // Released during write_ and done_, so push() does not wait for the disk; in_flight_ keeps the
    // message counted in queued() meanwhile.
    lock.unlock();
    Written w;
    w.arrival_us = static_cast<std::int64_t>(std::llround(a.received_ms * 1000.0));
    w.recorded = write_(w.arrival_us, a.raw, &w.file, &w.offset, &w.error);
    std::vector<std::string>().swap(a.raw); // written: the copy goes now
    done_(std::move(a), w);
    lock.lock();
    --in_flight_;
  }
}

} // namespace zorv
