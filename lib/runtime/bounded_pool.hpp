#pragma once
#include "lib/runtime/blocking.hpp"
#include "lib/runtime/priority.hpp"

#include "lib/runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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
  using StartCheck = std::function<bool()>;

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

  enum class Refusal {
    full,  // the queue was full
    late,  // the call could not start within its bound
  };

  // f(may_start) run on the pool, where f calls may_start() once, when its heavy work would begin
  // (after any wait of its own, for memory say). Past `start_within` from now, the caller is
  // answered `late` at once; may_start() then gives false and f must return without the work.
  // A call that started by then is awaited to its end. Pass a named f.
  template <class F>
  boost::asio::awaitable<std::expected<std::invoke_result_t<F&, const StartCheck&>, Refusal>> run_started_within(
      F f, std::chrono::steady_clock::duration start_within) {
    using R = std::invoke_result_t<F&, const StartCheck&>;
    if (admitted_.fetch_add(1) >= capacity_) {
      admitted_.fetch_sub(1);
      co_return std::unexpected(Refusal::full);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto outcome = co_await start_within_bound<R>(executor, std::move(f), start_within);
    if (!outcome) co_return std::unexpected(Refusal::late);
    co_return std::move(*outcome);
  }

  // Calls running or waiting.
  std::size_t admitted() const { return admitted_.load(); }

 private:
  // A call's start against its bound: whichever comes first, the start or the bound, decides.
  template <class R>
  struct Race : std::enable_shared_from_this<Race<R>> {
    std::mutex mutex;
    detail::Waiter<std::optional<R>> done;  // empty once answered
    bool started = false;
    boost::asio::any_io_executor executor;
    std::optional<boost::asio::steady_timer> timer;

    bool start() {
      std::lock_guard lock(mutex);
      if (!done) return false;  // answered late already
      started = true;
      return true;
    }
    // The bound answers only a call that has not started; the call's end answers any still waiting.
    void finish(std::optional<R> result, bool bound) {
      std::unique_lock lock(mutex);
      if (!done || (bound && started)) return;
      auto answer = std::move(done);
      done = nullptr;
      lock.unlock();
      // The bound's timer goes at once, on its own executor, whose context the caller still holds.
      if (!bound)
        boost::asio::post(executor, [self = this->shared_from_this()] {
          if (self->timer) self->timer->cancel();
        });
      answer(bound ? std::nullopt : std::move(result));
    }
  };

  // Not a coroutine: g++ 12 destroys a lambda made inside a co_await expression twice, and this
  // one owns a reference.
  template <class R, class Executor, class F>
  boost::asio::awaitable<std::optional<R>> start_within_bound(Executor executor, F f,
                                                              std::chrono::steady_clock::duration start_within) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<R>)>(
        [this, executor, start_within](auto handler, F f) {
          auto race = std::make_shared<Race<R>>();
          race->done = detail::park<std::optional<R>>(std::move(handler));
          race->executor = executor;
          // Only this initiation, the timer's own handler and the cancel posted to its executor
          // touch the timer: all on that executor.
          race->timer.emplace(executor, std::chrono::steady_clock::now() + start_within);
          // The timer goes with its wait: a call that starts late must not hold it.
          race->timer->async_wait([race](const boost::system::error_code&) {
            race->finish(std::nullopt, true);
            race->timer.reset();
          });
          boost::asio::post(pool_.executor(), [this, race, f = std::move(f)]() mutable {
            lower_thread_priority(nice_);
            struct Release {
              std::atomic<std::size_t>& count;
              ~Release() { count.fetch_sub(1); }
            } release{admitted_};
            const StartCheck may_start = [race] { return race->start(); };
            race->finish(f(may_start), false);
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }

  BlockingPool pool_;
  const std::size_t capacity_;
  const int nice_;
  std::atomic<std::size_t> admitted_{0};
};

}  // namespace runtime
