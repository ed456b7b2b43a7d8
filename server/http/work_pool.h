// work_pool.h - a fixed number of threads working through a bounded queue.
// The HTTP loop hands heavy answers (pictures, reductions, long listings)
// to such pools so that it never computes while other clients wait.
#ifndef ZORV_SERVER_WORK_POOL_H
#define ZORV_SERVER_WORK_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv {

class WorkPool {
public:
  // `threads` workers; at most `max_queued` jobs wait for a worker (0: a job
  // is taken only when a worker is free).
  WorkPool(unsigned threads, std::size_t max_queued);
  ~WorkPool(); // runs what is queued, then joins
  WorkPool(const WorkPool &) = delete;
  WorkPool &operator=(const WorkPool &) = delete;

  // Queues a job; false (the job dropped, not run) when the queue is full or
  // the pool is stopping.
  bool submit(std::function<void()> job);
  // Queues a job only when a worker is free to take it at once, so that it
  // never waits in the queue or keeps a place there from other jobs; false
  // (the job dropped) otherwise.
  bool offer(std::function<void()> job);
  // Runs part(0) ... part(n - 1) on this thread and on the workers idle
  // now, and returns when every part has run. Only idle workers help, so
  // the jobs waiting in the queue are not delayed and its bound is not
  // touched; with none idle, this thread runs every part.
  void share(std::size_t n, const std::function<void(std::size_t)> &part);
  // Jobs queued or running now (share() helpers not counted).
  std::size_t pending() const;
  // Refuses new jobs, finishes the queued ones and joins the workers.
  void stop();

private:
  void work();

  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0; // jobs, not helpers
  // share() helpers waiting for the idle workers they were given to.
  std::deque<std::function<void()>> helpers_;
  std::size_t idle_ = 0; // workers waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace zorv

#endif
