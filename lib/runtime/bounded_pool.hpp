#pragma once
#include "lib/runtime/blocking.hpp"
#include "lib/runtime/priority.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

// Heavy calls that each take much memory: at most `threads` run at once, at most `queue` more
// wait for a thread, and a call that finds the queue full is refused at once. The calls run `nice`
// steps above the nice value the pool's threads started with, so that the threads answering
// requests get the processor first.
class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t queue, int nice = 0)
      : pool_(threads == 0 ? 1 : threads), capacity_((threads == 0 ? 1 : threads) + queue), nice_(nice) {}
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // f() run on the pool; nothing when the queue is full. Pass a named f: g++ 12 destroys a
  // temporary argument of a coroutine twice.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F f) {
    using R = std::invoke_result_t<F&>;
    if (admitted_.fetch_add(1) >= capacity_) {
      admitted_.fetch_sub(1);
      co_return std::nullopt;
    }
    struct Release {
      std::atomic<std::size_t>& count;
      ~Release() { count.fetch_sub(1); }
    };
    // Released on the pool's thread when the call ends, before the caller resumes.
    auto call = [this, f = std::move(f)]() mutable {
      lower_thread_priority(nice_);
      Release release{admitted_};
      return f();
    };
    R result = co_await run_blocking(pool_, std::move(call));
    co_return std::optional<R>(std::move(result));
  }

  // Calls running or waiting.
  std::size_t admitted() const { return admitted_.load(); }

 private:
  BlockingPool pool_;
  const std::size_t capacity_;
  const int nice_;
  std::atomic<std::size_t> admitted_{0};
};

}  // namespace runtime
