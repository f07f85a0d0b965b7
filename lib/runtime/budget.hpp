#pragma once
// A budget of some resource (bytes of memory) shared by blocking threads. A taker waits until its
// share fits beside the shares already taken, or until none is taken: a share larger than the
// whole budget runs alone rather than never. Waiters are served first come, first served.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace runtime {

class Budget {
 public:
  // Gives its amount back when destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), amount_(other.amount_) {}
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    ~Share() {
      if (owner_) owner_->give_back(amount_);
    }

   private:
    friend class Budget;
    Share(Budget* owner, std::uint64_t amount) : owner_(owner), amount_(amount) {}
    Budget* owner_;
    std::uint64_t amount_;
  };

  explicit Budget(std::uint64_t total) : total_(total) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Blocks until the amount can be taken.
  Share take(std::uint64_t amount) {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] {
      return ticket == serving_ && (taken_ == 0 || amount <= total_ - std::min(taken_, total_));
    });
    ++serving_;
    taken_ += amount;
    changed_.notify_all();
    return Share(this, amount);
  }

  std::uint64_t total() const { return total_; }

  std::uint64_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  void give_back(std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    taken_ -= amount;
    changed_.notify_all();
  }

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace runtime
