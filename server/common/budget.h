// budget.h - a byte budget that memory is charged to before it is taken.
//
// A MemoryBudget has a cap and the bytes charged now. take() charges n
// bytes when they fit and says no otherwise (counted in refused()), so the
// caller refuses its client before allocating anything. A Charge holds what
// was taken and gives it back when it is destroyed, so the bytes stay
// charged for as long as the memory they stand for lives (moved along with
// an answer until the library has sent it). Any thread.
#ifndef ZORV_SERVER_BUDGET_H
#define ZORV_SERVER_BUDGET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zorv {

class MemoryBudget {
public:
  explicit MemoryBudget(std::size_t cap) : cap_(cap) {}
  MemoryBudget(const MemoryBudget &) = delete;
  MemoryBudget &operator=(const MemoryBudget &) = delete;

  // Charges n bytes when the bytes charged stay within the cap.
  bool take(std::size_t n) {
    std::size_t now = bytes_.load();
    do {
      if (n > cap_ || now > cap_ - n) {
        refused_.fetch_add(1);
        return false;
      }
    } while (!bytes_.compare_exchange_weak(now, now + n));
    std::size_t peak = peak_.load();
    while (now + n > peak && !peak_.compare_exchange_weak(peak, now + n)) {
    }
    return true;
  }
  void give_back(std::size_t n) { bytes_.fetch_sub(n); }

  std::size_t cap() const { return cap_; }
  std::size_t bytes() const { return bytes_.load(); }
  std::size_t peak() const { return peak_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

private:
  const std::size_t cap_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// Bytes held against a budget; given back on destruction. Empty when
// default-constructed or when the budget said no.
class Charge {
public:
  Charge() = default;
  // Takes n bytes of `budget`; check ok() (n = 0 is always granted).
  Charge(MemoryBudget &budget, std::size_t n) {
    if (budget.take(n)) {
      budget_ = &budget;
      bytes_ = n;
    } else {
      refused_ = true;
    }
  }
  Charge(Charge &&o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)),
        refused_(o.refused_) {}
  Charge &operator=(Charge &&o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
      refused_ = o.refused_;
    }
    return *this;
  }
  Charge(const Charge &) = delete;
  Charge &operator=(const Charge &) = delete;
  ~Charge() { release(); }

  bool ok() const { return !refused_; }
  std::size_t bytes() const { return bytes_; }
  // Takes n more bytes of `budget` (the one this charge holds, if any); on
  // false nothing changed.
  bool add(MemoryBudget &budget, std::size_t n) {
    if (budget_ && budget_ != &budget) return false;
    if (!budget.take(n)) return false;
    budget_ = &budget;
    bytes_ += n;
    return true;
  }
  // Gives back what is held beyond n bytes (an estimate made before building
  // brought down to what was built).
  void shrink_to(std::size_t n) {
    if (budget_ && n < bytes_) {
      budget_->give_back(bytes_ - n);
      bytes_ = n;
    }
  }
  void release() {
    if (budget_) budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }

private:
  MemoryBudget *budget_ = nullptr;
  std::size_t bytes_ = 0;
  bool refused_ = false;
};

} // namespace zorv

#endif
