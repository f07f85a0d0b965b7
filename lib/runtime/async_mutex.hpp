#pragma once
// An asynchronous mutex: one holder at a time, and a task that must wait is suspended, not its
// thread. Taking a free mutex completes at once, without a trip through the executor; waiters are
// served first come, first served. Thread-safe.
#include "lib/runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace runtime {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    {
      std::lock_guard state(state_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler) {
          auto waiter = detail::park<bool>(std::move(handler));
          std::unique_lock state(state_);
          if (!locked_) {  // freed between the two looks
            locked_ = true;
            state.unlock();
            waiter(true);
            return;
          }
          waiters_.push_back(std::move(waiter));
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // The next waiter gets the mutex as it is; it stays locked across the hand-over.
  void unlock() {
    std::unique_lock state(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    state.unlock();
    next(true);
  }

  std::mutex state_;
  bool locked_ = false;
  std::deque<detail::Waiter<bool>> waiters_;
};

}  // namespace runtime
