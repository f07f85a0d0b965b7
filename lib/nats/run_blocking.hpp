#pragma once
// Bridge from a coroutine to a blocking client call on the BlockingPool (included by lib/nats
// sources only, to keep the template out of widely used headers).
#include "lib/nats/blocking.hpp"
#include "lib/nats/connection.hpp"
#include "lib/nats/error.hpp"
#include "lib/nats/jetstream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace nats::detail {

// What an abandoned call completes with: `e` in the place of the error its result type has.
template <class R>
struct failed_result;
template <class T>
struct failed_result<std::expected<T, Error>> {
  static std::expected<T, Error> make(Error e) { return std::unexpected(std::move(e)); }
};
template <class T>
struct failed_result<std::expected<T, PublishError>> {
  static std::expected<T, PublishError> make(Error e) {
    return std::unexpected(PublishError{PublishStage::publish, std::move(e)});
  }
};
template <class T>
struct failed_result<std::expected<T, UpdateError>> {
  static std::expected<T, UpdateError> make(Error e) { return std::unexpected(UpdateError{UpdateStage::get, std::move(e), {}}); }
};

template <class R>
boost::asio::awaitable<R> ready(R r) {
  co_return r;
}

template <class T>
void take(std::optional<T>& from, std::optional<T>& to) {
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

// A call whose handler still waits on its caller's execution context.
struct Pending {
  virtual ~Pending() = default;
  // Destroys the handler and its work unrun.
  virtual void drop() = 0;
  // The handler was taken: completed, abandoned or dropped.
  virtual bool done() = 0;
};

// The calls that still have a handler to post to one execution context. A blocking call may end
// after that context is gone (a runtime destroyed while an acknowledgement waits out a reconnect,
// with no cancellation first): posting to it then touches freed memory. The context's shutdown
// runs while it is still whole, before its scheduler's: there the gate closes and every waiting
// handler is dropped, and a call that ends afterwards posts nothing.
class Completions : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  struct Gate {
    std::mutex mutex;  // held while a completion is posted, so the shutdown waits for it
    bool open = true;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<Pending>> waiting;
  };

  explicit Completions(boost::asio::execution_context& context);
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override;

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Shared between the call and a cancellation: whoever takes the handler first completes it.
template <class Handler, class Work>
struct BlockingOp final : Pending {
  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<Work> work;  // keeps the handler's executor running until the handler is called

  void drop() override {
    std::optional<Work> w;
    std::optional<Handler> h;  // destroyed first, then the work that kept its context running
    std::lock_guard lock(mutex);
    take(handler, h);
    take(work, w);
  }

  bool done() override {
    std::lock_guard lock(mutex);
    return !handler;
  }
};

// Posts the handler of a call with its result, unless it was taken already or its context has
// shut down. Callable from any thread, any number of times: only the first call counts.
template <class R, class Handler, class Work>
struct Completion {
  std::shared_ptr<BlockingOp<Handler, Work>> op;
  std::shared_ptr<Completions::Gate> gate;
  std::uint64_t key = 0;

  void operator()(R result) const {
    std::lock_guard gate_lock(gate->mutex);
    if (!gate->open) return;  // dropped by the shutdown
    gate->waiting.erase(key);
    std::optional<Handler> h;
    std::optional<Work> w;
    {
      std::lock_guard lock(op->mutex);
      take(op->handler, h);
      take(op->work, w);
    }
    if (!h) return;  // completed already
    auto ex = w->get_executor();
    boost::asio::post(ex, [h = std::move(*h), w = std::move(*w), result = std::move(result)]() mutable {
      auto s = boost::asio::get_associated_cancellation_slot(h);
      if (s.is_connected()) s.clear();
      std::move(h)(std::move(result));
    });
  }
};

// A call made ready to complete from another thread: `complete` posts its result, `watched` is
// the id to unwatch it with once it has ended.
template <class R, class Handler, class Work>
struct BoundCall {
  Completion<R, Handler, Work> complete;
  std::uint64_t watched = 0;
  bool done() const { return complete.op->done(); }
};

// Takes the handler of a call whose result comes from another thread. A cancellation (terminal,
// partial or total) completes it at once with Error::cancelled_error(); with a connection, a
// disconnection completes it at once with down_error(). Nothing when the connection is down
// already: the handler then has down_error() and the call is not to be made.
template <class R, class Handler>
auto bind_call(Handler handler, const std::shared_ptr<natsConnection>& conn) {
  auto io_ex = boost::asio::get_associated_executor(handler);
  using W = decltype(boost::asio::make_work_guard(io_ex));
  using Call = BoundCall<R, Handler, W>;
  auto op = std::make_shared<BlockingOp<Handler, W>>();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  op->handler.emplace(std::move(handler));
  op->work.emplace(boost::asio::make_work_guard(io_ex));
  std::shared_ptr<Completions::Gate> gate =
      boost::asio::use_service<Completions>(boost::asio::query(io_ex, boost::asio::execution::context)).gate();
  std::uint64_t key = 0;
  {
    std::lock_guard lock(gate->mutex);
    key = gate->next++;
    gate->waiting.emplace(key, op);
  }
  Completion<R, Handler, W> complete{op, gate, key};
  auto abandon = [complete](Error why) { complete(failed_result<R>::make(std::move(why))); };
  if (slot.is_connected()) {
    slot.assign([abandon](boost::asio::cancellation_type) { abandon(Error::cancelled_error()); });
  }
  const auto watched = conn ? watch_call(conn, [abandon] { abandon(down_error()); }) : std::optional<std::uint64_t>(0);
  if (!watched) {
    abandon(down_error());
    return std::optional<Call>();
  }
  return std::optional<Call>(Call{std::move(complete), *watched});
}

// Runs f() on the pool and completes with its result, a std::expected. A cancellation (terminal,
// partial or total) completes at once with Error::cancelled_error(); a call already running then
// finishes on the pool and its result is dropped, so f must own everything it touches, and one
// still waiting for a thread is never made. After a cancellation nothing is posted to the
// caller's executor any more, nor once the caller's execution context has shut down (Completions).
// With a connection, a disconnection of it completes the call at once with down_error() in the
// same way.
template <class F, class Token>
auto async_run_blocking(BlockingPool& pool, F f, Token&& token, std::shared_ptr<natsConnection> conn = {}) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<Token, void(R)>(
      [&pool, conn = std::move(conn)](auto handler, F f) {
    auto call = bind_call<R>(std::move(handler), conn);
    if (!call) return;
    boost::asio::post(
        pool.executor(), [f = std::move(f), conn, call = std::move(*call)]() mutable {
          if (call.done()) {
            // Abandoned while it waited for a thread: its caller has had the failure, or is gone,
            // so it is not made. Made now, it would hold this thread for its whole time limit
            // while the client is reconnecting, and the client would send it once it is back.
            unwatch_call(conn, call.watched);
            return;
          }
          clear_last_error();
          R result = f();
          unwatch_call(conn, call.watched);
          call.complete(std::move(result));
        });
      },
      token, std::move(f));
}

template <class F>
auto run_blocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await async_run_blocking(pool, std::move(f), boost::asio::use_awaitable);
}

}  // namespace nats::detail
