// work_pool.cpp - threads over a bounded queue (contract in work_pool.h).
#include "work_pool.h"

namespace zorv {

WorkPool::WorkPool(unsigned threads, std::size_t max_queued)
    : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() { stop(); }

// Returns false, and the job never runs, once stop() has begun or the queue is full. Idle workers
// raise the limit: with max_queued_ 2 and three idle, a fifth waiting job is accepted and a sixth
// refused.
bool WorkPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Waiting jobs beyond the idle workers are what is queued.
    if (stopping_ || queue_.size() >= max_queued_ + idle_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkPool::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + running_;
}

void WorkPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Wakes all workers, since each must see stopping_; jobs already queued still run before the
  // joins return.
  cv_.notify_all();
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

void WorkPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return; // stopping, nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so pending() counts the job without a gap.
    ++running_;
    // Unlocked while the job runs, so other workers proceed and the job itself may call submit().
    lock.unlock();
    job();
    lock.lock();
    --running_;
  }
}

} // namespace zorv
