#include "lib/nats/replies.hpp"

#include "lib/nats/connection.hpp"
#include "lib/nats/run_blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nats::detail {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Answer = std::expected<OwnedMsg, Error>;

void end_subscription(const std::shared_ptr<natsConnection>& conn, natsSubscription* sub) {
  constexpr int flush_limit_ms = 1000;
  natsSubscription_Unsubscribe(sub);
  if (!known_down(conn)) natsConnection_FlushTimeout(conn.get(), flush_limit_ms);
  natsSubscription_Destroy(sub);
  clear_last_error();
}

namespace {

Error status_error(natsStatus s) { return Error{s, 0, natsStatus_GetText(s), false, {}}; }

// The client frees every message it received on its collector thread, which it wakes for nearly
// every one when answers come one by one: answers are handed to it in batches instead.
void retire(natsMsg* msg) {
  constexpr std::size_t batch = 32;
  static std::mutex mutex;
  // Never freed: a message still held at the exit stays reachable, not a leak.
  static auto* held = new std::vector<natsMsg*>();
  std::vector<natsMsg*> out;
  {
    std::lock_guard lock(mutex);
    if (held->capacity() < batch) held->reserve(batch);
    held->push_back(msg);
    if (held->size() < batch) return;
    out.swap(*held);
  }
  for (natsMsg* m : out) natsMsg_Destroy(m);
}

}  // namespace

// Shared by the Replies, the sending thread and the subscription's callback; it never owns the
// sending thread, so that it may go on any of them.
struct Replies::State {
  State(std::shared_ptr<natsConnection> c, std::chrono::milliseconds l, std::string p)
      : conn(std::move(c)), limit(l), prefix(std::move(p)) {}

  struct Waiting {
    std::function<void(Answer)> complete;
    std::shared_ptr<Pending> call;
    std::uint64_t watched = 0;
    Clock::time_point deadline;
  };

  const std::shared_ptr<natsConnection> conn;
  const std::chrono::milliseconds limit;
  const std::string prefix;  // "_INBOX.<unique>.": an answer's subject is this and its request's number

  struct Outgoing {
    std::uint64_t id = 0;
    std::string subject;
    std::string payload;
  };

  std::mutex mutex;
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, Waiting> waiting;
  std::vector<Outgoing> outgoing;  // for the sending thread
  bool draining = false;           // the sending thread has outgoing to take

  // The sending thread's alone.
  natsSubscription* sub = nullptr;
  std::optional<asio::steady_timer> sweep;  // ends the requests past their limit
  bool sweeping = false;
  bool closed = false;

  std::optional<Waiting> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(id);
    if (it == waiting.end()) return std::nullopt;
    std::optional<Waiting> out(std::move(it->second));
    waiting.erase(it);
    return out;
  }

  void finish(Waiting& w, Answer answer) {
    unwatch_call(conn, w.watched);
    w.complete(std::move(answer));
  }

  void finish_all(const Error& why) {
    std::unordered_map<std::uint64_t, Waiting> left;
    {
      std::lock_guard lock(mutex);
      left.swap(waiting);
    }
    for (auto& [id, w] : left) finish(w, std::unexpected(why));
  }

  // How often the limits are looked at while requests wait: a request ends at most this much
  // after its limit.
  std::chrono::milliseconds sweep_every() const {
    return std::clamp(limit / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  }
};

// The subscription's callbacks, on the client's delivery thread of the subscription. Their
// closure is a heap handle of the state, freed once the subscription has ended.
struct ReplyCallbacks {
  using Handle = std::shared_ptr<Replies::State>;

  static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    Replies::State& state = **static_cast<Handle*>(closure);
    OwnedMsg owned(msg, retire);
    const char* subject = natsMsg_GetSubject(msg);
    std::string_view rest = subject == nullptr ? std::string_view{} : std::string_view{subject};
    if (!rest.starts_with(state.prefix)) return;
    rest.remove_prefix(state.prefix.size());
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end != rest.data() + rest.size()) return;
    // None: the request ended already (its limit, a cancellation, a disconnection).
    if (auto w = state.take(id)) state.finish(*w, std::move(owned));
  }

  // After the last message: at the end of the Replies, or when the connection is closed. The
  // requests still waiting get no answer any more.
  static void on_complete(void* closure) {
    auto* handle = static_cast<Handle*>(closure);
    (*handle)->finish_all(status_error(NATS_CONNECTION_CLOSED));
    delete handle;
  }
};

namespace {

void arm_sweep(const std::shared_ptr<Replies::State>& state) {
  if (state->sweeping || state->closed || !state->sweep) return;
  state->sweeping = true;
  state->sweep->expires_after(state->sweep_every());
  state->sweep->async_wait([state](boost::system::error_code ec) {
    state->sweeping = false;
    if (ec || state->closed) return;
    std::vector<Replies::State::Waiting> ended;
    bool more = false;
    {
      std::lock_guard lock(state->mutex);
      const auto now = Clock::now();
      for (auto it = state->waiting.begin(); it != state->waiting.end();) {
        if (it->second.deadline <= now || it->second.call->done()) {
          ended.push_back(std::move(it->second));
          it = state->waiting.erase(it);
        } else {
          ++it;
        }
      }
      more = !state->waiting.empty();
    }
    // A request already answered by a cancellation or a disconnection takes no second answer.
    for (auto& w : ended) state->finish(w, std::unexpected(status_error(NATS_TIMEOUT)));
    if (more) arm_sweep(state);
  });
}

// On the sending thread: subscribes on the first request, then sends into the client's buffer.
// Gives whether it did.
bool send(const std::shared_ptr<Replies::State>& state, std::uint64_t id, const std::string& subject,
          const std::string& payload) {
  clear_last_error();
  auto fail = [&](Error e) {
    clear_last_error();
    if (auto w = state->take(id)) state->finish(*w, std::unexpected(std::move(e)));
  };
  if (state->closed) return false;
  {
    std::unique_lock lock(state->mutex);
    auto it = state->waiting.find(id);
    if (it == state->waiting.end()) return false;
    if (it->second.call->done()) {
      // Abandoned while it waited for this thread: not sent.
      auto w = std::move(it->second);
      state->waiting.erase(it);
      lock.unlock();
      unwatch_call(state->conn, w.watched);
      return false;
    }
  }
  if (state->sub == nullptr) {
    auto* closure = new ReplyCallbacks::Handle(state);
    natsSubscription* sub = nullptr;
    const std::string wildcard = state->prefix + "*";
    natsStatus s =
        natsConnection_Subscribe(&sub, state->conn.get(), wildcard.c_str(), ReplyCallbacks::on_message, closure);
    if (s != NATS_OK) {
      delete closure;
      fail(Error::from_status(s));
      return false;
    }
    // Refused only for a subscription closed already with its connection: its delivery thread may
    // still hold the closure, which then stays.
    (void)natsSubscription_SetOnCompleteCB(sub, ReplyCallbacks::on_complete, closure);
    state->sub = sub;
  }
  const std::string reply = state->prefix + std::to_string(id);
  natsStatus s = natsConnection_PublishRequest(state->conn.get(), subject.c_str(), reply.c_str(), payload.data(),
                                               static_cast<int>(payload.size()));
  if (s != NATS_OK) {
    fail(Error::from_status(s));
    return false;
  }
  return true;
}

// On the sending thread: sends what is queued, in batches. The client's own flusher would wait a
// millisecond before it writes a publication out: each batch is flushed at once instead, and the
// requests that come while the flush waits for the server's answer make the next batch.
void drain(const std::shared_ptr<Replies::State>& state) {
  const int flush_limit_ms = static_cast<int>(std::min<std::int64_t>(state->limit.count(), 1000));
  for (;;) {
    std::vector<Replies::State::Outgoing> batch;
    {
      std::lock_guard lock(state->mutex);
      batch.swap(state->outgoing);
      if (batch.empty()) {
        state->draining = false;
        return;
      }
    }
    bool sent = false;
    for (const auto& o : batch) sent = send(state, o.id, o.subject, o.payload) || sent;
    if (!sent) continue;
    if (!known_down(state->conn)) natsConnection_FlushTimeout(state->conn.get(), flush_limit_ms);
    clear_last_error();
    arm_sweep(state);
  }
}

std::string inbox_prefix() {
  natsInbox* inbox = nullptr;
  std::string out;
  if (natsInbox_Create(&inbox) == NATS_OK) out = std::string(inbox) + ".";
  natsInbox_Destroy(inbox);
  clear_last_error();
  return out;
}

}  // namespace

Replies::Replies(std::shared_ptr<natsConnection> conn, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(std::move(conn), limit, inbox_prefix())) {
  state_->sweep.emplace(sender_.executor());
}

Replies::~Replies() {
  asio::post(sender_.executor(), [state = state_] {
    state->closed = true;
    state->sweep.reset();  // on its own thread, before the thread goes
    if (state->sub != nullptr) end_subscription(state->conn, state->sub);
    state->sub = nullptr;
    state->finish_all(status_error(NATS_CONNECTION_CLOSED));
  });
  sender_.wait();
}

asio::awaitable<Answer> Replies::request(std::string subject, std::string payload) {
  if (state_->prefix.empty()) return ready(Answer(std::unexpected(status_error(NATS_NO_MEMORY))));
  if (known_down(state_->conn)) return ready(Answer(std::unexpected(down_error())));
  auto initiate = [state = state_, sender = &sender_](auto handler, std::string subject, std::string payload) {
    auto call = bind_call<Answer>(std::move(handler), state->conn);
    if (!call) return;
    bool start = false;
    {
      std::lock_guard lock(state->mutex);
      const std::uint64_t id = state->next++;
      state->waiting.emplace(
          id, State::Waiting{call->complete, call->complete.op, call->watched, Clock::now() + state->limit});
      state->outgoing.push_back(State::Outgoing{id, std::move(subject), std::move(payload)});
      start = !std::exchange(state->draining, true);
    }
    if (start) asio::post(sender->executor(), [state] { drain(state); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(std::move(initiate), asio::use_awaitable,
                                                                            std::move(subject), std::move(payload));
}

}  // namespace nats::detail
