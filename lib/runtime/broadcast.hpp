#pragma once
// Broadcast channel of unit messages: every receiver sees each message sent after it was made.
// A receiver that falls more than `capacity` messages behind first learns how many it missed.
// Thread-safe; waits complete on the waiter's own executor.
#include "lib/runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace runtime {

struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind = Kind::closed;
  std::uint64_t missed = 0;  // for lagged

  // "channel closed" or "channel lagged by {}"
  std::string text() const;
};

struct SendError {
  std::string text() const { return "channel closed"; }
};

using RecvResult = std::expected<void, RecvError>;

namespace detail {

struct BroadcastState {
  std::mutex mutex;
  std::size_t capacity = 1;
  std::uint64_t sent = 0;
  std::size_t senders = 0;
  std::uint64_t next_receiver_id = 0;
  std::map<std::uint64_t, std::uint64_t> cursors;  // per receiver: index of the next message it reads
  std::map<std::uint64_t, Waiter<RecvResult>> waiters;
};

}  // namespace detail

class BroadcastReceiver;

class BroadcastSender {
 public:
  // A new channel with its first sender.
  explicit BroadcastSender(std::size_t capacity = 1);
  BroadcastSender(const BroadcastSender& other);
  BroadcastSender& operator=(const BroadcastSender& other);
  BroadcastSender(BroadcastSender&& other) noexcept;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept;
  ~BroadcastSender();

  // Sends one message; fails when no receiver exists. Returns the number of receivers.
  std::expected<std::size_t, SendError> send() const;

  // A receiver that sees the messages sent from now on.
  BroadcastReceiver subscribe() const;

  std::size_t receiver_count() const;

 private:
  void release();
  std::shared_ptr<detail::BroadcastState> state_;
};

class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // Completes with the next message, the number of missed messages, or closed once every sender
  // is gone and nothing is left to read. One wait at a time per receiver.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_recv(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(RecvResult)>(
        [this](auto handler) {
          std::unique_lock lock(state_->mutex);
          if (auto ready = try_take_locked()) {
            lock.unlock();
            detail::park<RecvResult>(std::move(handler))(*ready);
            return;
          }
          state_->waiters.emplace(id_, detail::park<RecvResult>(std::move(handler)));
        },
        token);
  }

  // The result available now, if any, without waiting.
  std::optional<RecvResult> try_recv();

 private:
  friend class BroadcastSender;
  friend struct detail::BroadcastState;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::optional<RecvResult> try_take_locked();
  void release();

  std::shared_ptr<detail::BroadcastState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace runtime
