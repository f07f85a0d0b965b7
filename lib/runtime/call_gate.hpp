#pragma once
// A bound on calls to an outside service that the whole process shares: at most so many calls
// in flight, and calls started no closer together than one second over the calls per second. A
// call past the bound waits its turn, first come first served, but never past the longest wait:
// then it gets no pass and the caller fails it. Waiting suspends the task, not its thread.
// Thread-safe.
#include "lib/runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

class CallGate {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::size_t calls_per_second = 1;
    std::size_t calls_in_flight = 1;
  };

  // One call in flight; the slot goes to the next waiter when destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : state_(std::move(other.state_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (state_) state_->release();
    }

   private:
    friend class CallGate;
    explicit Pass(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  CallGate(Bounds bounds, Clock::duration longest_wait) : state_(std::make_shared<State>(bounds, longest_wait)) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  const Bounds& bounds() const { return state_->bounds; }

  // A pass once the call may start; none when it would have to wait past the longest wait.
  boost::asio::awaitable<std::optional<Pass>> enter() {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto deadline = Clock::now() + state_->longest_wait;
    bool slot = state_->try_take();
    if (!slot) slot = co_await wait_for_slot(executor, deadline);
    if (!slot) co_return std::nullopt;
    Pass pass(state_);
    Clock::time_point start;
    {
      std::lock_guard lock(state_->mutex);
      start = std::max(Clock::now(), state_->next_start);
      if (start > deadline) co_return std::nullopt;
      state_->next_start = start + state_->spacing;
    }
    if (start > Clock::now()) {
      boost::asio::steady_timer turn(executor, start);
      co_await turn.async_wait(boost::asio::use_awaitable);
    }
    co_return std::optional<Pass>(std::move(pass));
  }

 private:
  struct Waiting {
    detail::Waiter<bool> done;  // empty once answered
    std::optional<boost::asio::steady_timer> timer;
  };

  struct State {
    State(Bounds b, Clock::duration wait)
        : bounds{std::max<std::size_t>(b.calls_per_second, 1), std::max<std::size_t>(b.calls_in_flight, 1)},
          longest_wait(wait),
          spacing(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                  static_cast<Clock::rep>(bounds.calls_per_second)) {}

    bool try_take() {
      std::lock_guard lock(mutex);
      if (in_flight >= bounds.calls_in_flight || !waiting.empty()) return false;
      ++in_flight;
      return true;
    }

    // The slot passes straight to the first waiter still waiting.
    void release() {
      std::unique_lock lock(mutex);
      while (!waiting.empty()) {
        auto next = std::move(waiting.front());
        waiting.pop_front();
        if (!next->done) continue;
        auto done = std::move(next->done);
        next->done = nullptr;
        lock.unlock();
        done(true);
        return;
      }
      --in_flight;
    }

    const Bounds bounds;
    const Clock::duration longest_wait;
    const Clock::duration spacing;
    std::mutex mutex;
    std::size_t in_flight = 0;
    std::deque<std::shared_ptr<Waiting>> waiting;
    Clock::time_point next_start{};
  };

  // True once a slot is this call's; false when none came by the deadline. Not a coroutine: g++ 12
  // destroys a lambda made inside a co_await expression twice, and this one owns a reference.
  template <class Executor>
  boost::asio::awaitable<bool> wait_for_slot(Executor executor, Clock::time_point deadline) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [state = state_, executor, deadline](auto handler) {
          auto waiting = std::make_shared<Waiting>();
          waiting->done = detail::park<bool>(std::move(handler));
          {
            std::unique_lock lock(state->mutex);
            if (state->in_flight < state->bounds.calls_in_flight && state->waiting.empty()) {
              ++state->in_flight;  // freed between the two looks
              auto done = std::move(waiting->done);
              lock.unlock();
              done(true);
              return;
            }
            state->waiting.push_back(waiting);
          }
          // Only this initiation and the timer's own handler touch the timer.
          waiting->timer.emplace(executor, deadline);
          waiting->timer->async_wait([state, waiting](const boost::system::error_code&) {
            std::unique_lock lock(state->mutex);
            if (!waiting->done) return;  // it got a slot
            auto done = std::move(waiting->done);
            waiting->done = nullptr;
            std::erase(state->waiting, waiting);
            lock.unlock();
            done(false);
          });
        },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
};

}  // namespace runtime
