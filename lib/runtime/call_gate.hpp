#pragma once
// A bound on calls to an outside service that the whole process shares: at most so many calls
// in flight, and calls started no closer together than one second over the calls per second.
// Inside the bound each client gets its share: the next call to start is the first waiting call
// of the client served longest ago, so a client's calls wait behind that client's own and one
// client sending many cannot take the turns of the others. A call never waits past the longest
// wait (then the caller fails it), a call whose client already has as many waiting as its bound is
// refused at once, and a call whose caller cancels leaves the queue at once.
// Waiting suspends the task, not its thread. Thread-safe.
#include "lib/runtime/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace runtime {

class CallGate {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::size_t calls_per_second = 1;
    std::size_t calls_in_flight = 1;
    std::size_t waiting_per_client = std::numeric_limits<std::size_t>::max();
  };

  enum class Refusal {
    bounded,    // no turn came within the longest wait
    cancelled,  // the caller's cancellation ended the wait
    full,       // the client had as many calls waiting as it may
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

  CallGate(Bounds bounds, Clock::duration longest_wait) : state_(std::make_shared<State>(bounds, longest_wait)) {
    state_->self = state_;
  }
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  const Bounds& bounds() const { return state_->bounds; }

  // A pass once the call may start. `client` names whose share the call takes; a terminal
  // cancellation on `cancel` ends the wait. The slot is cleared again before this returns.
  boost::asio::awaitable<std::expected<Pass, Refusal>> enter(std::string client,
                                                              boost::asio::cancellation_slot cancel = {}) {
    auto executor = co_await boost::asio::this_coro::executor;
    const Outcome got = co_await wait_for_turn(executor, std::move(client), cancel);
    if (cancel.is_connected()) cancel.clear();
    if (got == Outcome::granted) co_return Pass(state_);
    co_return std::unexpected(got == Outcome::cancelled ? Refusal::cancelled
                              : got == Outcome::full    ? Refusal::full
                                                        : Refusal::bounded);
  }

 private:
  enum class Outcome { granted, bounded, cancelled, full };

  struct Waiting {
    detail::Waiter<Outcome> done;  // empty once answered
    std::string client;
    boost::asio::any_io_executor executor;
    Clock::time_point deadline;
    std::optional<boost::asio::steady_timer> timer;
  };

  struct Client {
    std::deque<std::shared_ptr<Waiting>> queue;
    std::uint64_t last_served = 0;  // 0: not yet served
  };

  struct State {
    State(Bounds b, Clock::duration wait)
        : bounds{std::max<std::size_t>(b.calls_per_second, 1), std::max<std::size_t>(b.calls_in_flight, 1),
                 b.waiting_per_client},
          longest_wait(wait),
          spacing(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                  static_cast<Clock::rep>(bounds.calls_per_second)) {}

    void release() {
      std::unique_lock lock(mutex);
      --in_flight;
      grant_locked(lock);
    }

    // Gives turns while a slot is free and the spacing allows a start now; past the spacing, a
    // timer comes back for the next start. Unlocks before answering.
    void grant_locked(std::unique_lock<std::mutex>& lock) {
      std::vector<detail::Waiter<Outcome>> granted;
      while (in_flight < bounds.calls_in_flight) {
        Client* next = nullptr;
        for (auto& [name, client] : clients)
          if (!client.queue.empty() && (!next || client.last_served < next->last_served ||
                                        (client.last_served == next->last_served &&
                                         client.queue.front()->deadline < next->queue.front()->deadline)))
            next = &client;
        if (!next) break;
        const auto now = Clock::now();
        if (now < next_start) {
          arm_tick_locked(next->queue.front()->executor);
          break;
        }
        auto waiting = std::move(next->queue.front());
        next->queue.pop_front();
        next->last_served = ++served;
        ++in_flight;
        next_start = now + spacing;
        granted.push_back(std::move(waiting->done));
        waiting->done = nullptr;
      }
      forget_idle_locked();
      lock.unlock();
      for (auto& done : granted) done(Outcome::granted);
    }

    void arm_tick_locked(const boost::asio::any_io_executor& executor) {
      if (tick_armed) return;
      tick_armed = true;
      // The timer lives in its own handler, as a waiter's does.
      auto tick = std::make_shared<boost::asio::steady_timer>(executor, next_start);
      tick->async_wait([self = self.lock(), tick](const boost::system::error_code&) {
        std::unique_lock lock(self->mutex);
        self->tick_armed = false;
        self->grant_locked(lock);
      });
    }

    // Clients with nobody waiting are remembered by their last turn, so that one sending call
    // after call still waits behind those served longer ago; the oldest are forgotten.
    void forget_idle_locked() {
      if (clients.size() <= max_remembered) return;
      std::erase_if(clients, [&](const auto& entry) {
        return entry.second.queue.empty() && served - entry.second.last_served > max_remembered / 2;
      });
    }

    // Takes a waiter that is still queued out of its client's queue and answers it.
    void withdraw(const std::shared_ptr<Waiting>& waiting, Outcome outcome) {
      std::unique_lock lock(mutex);
      if (!waiting->done) return;  // answered already
      auto done = std::move(waiting->done);
      waiting->done = nullptr;
      if (auto it = clients.find(waiting->client); it != clients.end()) std::erase(it->second.queue, waiting);
      // A cancelled head of the queue may have held back another client's turn.
      grant_locked(lock);
      done(outcome);
    }

    static constexpr std::size_t max_remembered = 4096;
    const Bounds bounds;
    const Clock::duration longest_wait;
    const Clock::duration spacing;
    std::weak_ptr<State> self;
    std::mutex mutex;
    std::size_t in_flight = 0;
    std::unordered_map<std::string, Client> clients;
    std::uint64_t served = 0;
    Clock::time_point next_start{};
    bool tick_armed = false;
  };

  // Not a coroutine: g++ 12 destroys a lambda made inside a co_await expression twice, and this
  // one owns a reference.
  template <class Executor>
  boost::asio::awaitable<Outcome> wait_for_turn(Executor executor, std::string client,
                                                boost::asio::cancellation_slot cancel) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
        [state = state_, executor, cancel](auto handler, std::string client) mutable {
          auto waiting = std::make_shared<Waiting>();
          waiting->done = detail::park<Outcome>(std::move(handler));
          waiting->client = std::move(client);
          waiting->executor = executor;
          waiting->deadline = Clock::now() + state->longest_wait;
          // Only this initiation and the timer's own handler touch the timer.
          waiting->timer.emplace(executor, waiting->deadline);
          {
            std::unique_lock lock(state->mutex);
            state->clients[waiting->client].queue.push_back(waiting);
            state->grant_locked(lock);
          }
          bool over = false;
          {
            std::lock_guard lock(state->mutex);
            if (!waiting->done) return;  // granted at once
            over = state->clients[waiting->client].queue.size() > state->bounds.waiting_per_client;
          }
          // The client had as many waiting already.
          if (over) return state->withdraw(waiting, Outcome::full);
          if (cancel.is_connected())
            cancel.assign([state, weak = std::weak_ptr<Waiting>(waiting)](boost::asio::cancellation_type type) {
              if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none) return;
              if (auto w = weak.lock()) state->withdraw(w, Outcome::cancelled);
            });
          waiting->timer->async_wait([state, waiting](const boost::system::error_code&) {
            state->withdraw(waiting, Outcome::bounded);
          });
        },
        boost::asio::use_awaitable, std::move(client));
  }

  std::shared_ptr<State> state_;
};

}  // namespace runtime
