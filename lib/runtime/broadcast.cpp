/*
 * Implements a broadcast channel that stores no message bodies: a message is just a step of the
 * shared counter sent, and each receiver has a cursor into that count. Senders and receivers share
 * one state, guarded by its mutex. A send advances the count and wakes parked receivers, while the
 * others catch up later by comparing their cursor with it. The last sender to go closes the
 * channel for those still parked.
 */
#include "lib/runtime/broadcast.hpp"

#include <fmt/format.h>

#include <vector>

namespace runtime {

std::string RecvError::text() const {
  return kind == Kind::closed ? std::string("channel closed") : fmt::format("channel lagged by {}", missed);
}

BroadcastSender::BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState>()) {
  // With a capacity of 0, try_take_locked() would report each unread message as lag instead of
  // delivering it.
  state_->capacity = capacity == 0 ? 1 : capacity;
  state_->senders = 1;
}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

BroadcastSender& BroadcastSender::operator=(const BroadcastSender& other) {
  if (this != &other) {
    // The copy is counted before the old state is released, so if both senders share one channel
    // its count cannot touch zero in between.
    BroadcastSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

BroadcastSender::BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

BroadcastSender::~BroadcastSender() { release(); }

void BroadcastSender::release() {
  if (!state_) return;
  // Swapped out under the lock and called after it, so no waiter runs with the mutex held.
  std::map<std::uint64_t, detail::Waiter<RecvResult>> closing;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) closing.swap(state_->waiters);
  }
  // A waiter is parked only when nothing is left to read, so it now sees the end of the channel.
  for (auto& [id, waiter] : closing) waiter(std::unexpected(RecvError{RecvError::Kind::closed, 0}));
  state_.reset();
}

std::expected<std::size_t, SendError> BroadcastSender::send() const {
  std::vector<detail::Waiter<RecvResult>> ready;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(state_->mutex);
    receivers = state_->cursors.size();
    if (receivers == 0) return std::unexpected(SendError{});
    ++state_->sent;
    // A receiver is parked only when it has read everything, so the new message is its next one.
    for (auto& [id, waiter] : state_->waiters) {
      // The waiter gets its result directly, not through try_take_locked(), so its cursor must
      // move here or the same message would be read again.
      ++state_->cursors[id];
      ready.push_back(std::move(waiter));
    }
    state_->waiters.clear();
  }
  for (auto& waiter : ready) waiter(RecvResult{});
  return receivers;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_receiver_id++;
  state_->cursors.emplace(id, state_->sent);
  return BroadcastReceiver(state_, id);
}

std::size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->cursors.size();
}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

void BroadcastReceiver::release() {
  if (!state_) return;
  detail::Waiter<RecvResult> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->cursors.erase(id_);
    if (auto it = state_->waiters.find(id_); it != state_->waiters.end()) {
      dropped = std::move(it->second);
      state_->waiters.erase(it);
    }
  }
  state_.reset();
}

// The caller must hold the mutex.
std::optional<RecvResult> BroadcastReceiver::try_take_locked() {
  std::uint64_t& next = state_->cursors[id_];
  const std::uint64_t sent = state_->sent;
  // With capacity 2 and sent 5, oldest is 3: a cursor at 1 reports 2 missed and jumps to 3, and
  // the next two calls deliver messages 3 and 4.
  const std::uint64_t oldest = sent > state_->capacity ? sent - state_->capacity : 0;
  if (next < oldest) {
    const std::uint64_t missed = oldest - next;
    next = oldest;
    return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
  }
  if (next < sent) {
    ++next;
    return RecvResult{};
  }
  // Checked last, so messages still unread are delivered even after every sender has gone.
  if (state_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::closed, 0});
  return std::nullopt;
}

std::optional<RecvResult> BroadcastReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  return try_take_locked();
}

}  // namespace runtime
