// work_pool.cpp - threads over a bounded queue (contract in work_pool.h).
#include "http/work_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace zorv {

WorkPool::WorkPool(unsigned threads, std::size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Waiting jobs beyond the idle workers are what is queued; idle workers
    // promised to share() helpers are not free.
    const std::size_t free = idle_ - std::min(idle_, helpers_.size());
    if (stopping_ || queue_.size() >= max_queued_ + free) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkPool::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + running_;
}

bool WorkPool::offer(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || idle_ <= queue_.size() + helpers_.size()) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkPool::share(std::size_t n, const std::function<void(std::size_t)> &part) {
  // Parts are claimed one at a time by whoever is free; the caller waits
  // only for parts already claimed, never for a helper still to start. A
  // helper that starts late finds nothing left and touches nothing but this
  // shared state.
  struct State {
    std::atomic<std::size_t> next{0};
    std::size_t n = 0;
    const std::function<void(std::size_t)> *part = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
  };
  auto st = std::make_shared<State>();
  st->n = n;
  st->part = &part;
  auto run = [](State &s) {
    std::size_t mine = 0;
    for (std::size_t k; (k = s.next.fetch_add(1)) < s.n; ++mine) (*s.part)(k);
    if (!mine) return;
    std::lock_guard<std::mutex> lock(s.mu);
    s.done += mine;
    if (s.done == s.n) s.cv.notify_all();
  };
  std::size_t helpers = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t taken = queue_.size() + helpers_.size();
    const std::size_t free = idle_ > taken ? idle_ - taken : 0;
    helpers = n > 1 && !stopping_ ? std::min(n - 1, free) : 0;
    for (std::size_t i = 0; i < helpers; ++i) helpers_.push_back([st, run] { run(*st); });
  }
  for (std::size_t i = 0; i < helpers; ++i) cv_.notify_one();
  run(*st);
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait(lock, [&] { return st->done == st->n; });
}

void WorkPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

void WorkPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || !helpers_.empty(); });
    --idle_;
    if (!helpers_.empty()) {
      auto help = std::move(helpers_.front());
      helpers_.pop_front();
      lock.unlock();
      help();
      lock.lock();
      continue;
    }
    if (queue_.empty()) return; // stopping, nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    lock.lock();
    --running_;
  }
}

} // namespace zorv
