/*
 * Both halves hold one mutex-guarded state, and whichever side comes first leaves its part there
 * for the other: a sender with no receive pending stores the value, a receiver ahead of the sender
 * parks its handler. Sending and destroying the sender both go through finish, which settles the
 * channel once. Handlers are called after the mutex is released.
 */
#pragma once
// One-shot channel: exactly one value from a sender to a receiver. The receiver learns when the
// sender went away without sending. Thread-safe.
#include "lib/runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or gone without sending
  bool receiver_gone = false;
  // Filled while a receive waits for a sender that has not finished.
  std::optional<Waiter<std::optional<T>>> waiter;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // False when the receiver is already gone (the value is then dropped).
  bool send(T value) && { return finish(std::move(value)); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    // Leaves state_ null, so the destructor that follows a send does nothing. The local pointer
    // keeps the mutex alive even if the receiver goes meanwhile.
    auto state = std::move(state_);
    std::optional<detail::Waiter<std::optional<T>>> waiter;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) return false;
      state->sender_done = true;
      delivered = !state->receiver_gone && value.has_value();
      if (state->waiter) {
        // Swapping with an empty optional also clears the stored waiter; moving from it would
        // leave it engaged.
        waiter.swap(state->waiter);
      } else if (delivered) {
        state->value = std::move(value);
      }
    }
    // An empty value here tells the receiver that the sender left without sending.
    if (waiter) (*waiter)(std::move(value));
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  // Marks the state so that a later send returns false instead of storing a value nobody will
  // read.
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Completes with the value, or with no value when the sender ended without sending.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_recv(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          auto waiter = detail::park<std::optional<T>>(std::move(handler));
          std::unique_lock lock(state_->mutex);
          if (state_->sender_done) {
            auto value = std::move(state_->value);
            // A moved-from optional stays engaged; the reset makes a further receive complete with
            // no value.
            state_->value.reset();
            lock.unlock();
            waiter(std::move(value));
            return;
          }
          state_->waiter.emplace(std::move(waiter));
        },
        token);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace runtime
