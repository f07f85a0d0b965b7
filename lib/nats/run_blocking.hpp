#pragma once
// Bridge from a coroutine to a blocking client call on the BlockingPool (included by lib/nats
// sources only, to keep the template out of widely used headers).
#include "lib/nats/blocking.hpp"
#include "lib/nats/error.hpp"
#include "lib/nats/jetstream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace nats::detail {

// What an abandoned call completes with.
template <class R>
struct cancelled_result;
template <class T>
struct cancelled_result<std::expected<T, Error>> {
  static std::expected<T, Error> make() { return std::unexpected(Error::cancelled_error()); }
};
template <class T>
struct cancelled_result<std::expected<T, PublishError>> {
  static std::expected<T, PublishError> make() {
    return std::unexpected(PublishError{PublishStage::publish, Error::cancelled_error()});
  }
};

template <class T>
struct cancelled_result<std::expected<T, UpdateError>> {
  static std::expected<T, UpdateError> make() {
    return std::unexpected(UpdateError{UpdateStage::get, Error::cancelled_error(), {}});
  }
};

template <class R>
boost::asio::awaitable<R> ready(R r) {
  co_return r;
}

// Shared between the pool job and a cancellation: whoever takes the handler first completes it.
template <class Handler, class Work>
struct BlockingOp {
  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<Work> work;  // keeps the handler's executor running until the handler is called
};

template <class T>
void take(std::optional<T>& from, std::optional<T>& to) {
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

// Runs f() on the pool and completes with its result, a std::expected. A cancellation (terminal,
// partial or total) completes at once with Error::cancelled_error(); the call itself then
// finishes on the pool and its result is dropped, so f must own everything it touches. After a
// cancellation nothing is posted to the caller's executor any more.
template <class F, class Token>
auto async_run_blocking(BlockingPool& pool, F f, Token&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, F f) {
        using H = decltype(handler);
        auto io_ex = boost::asio::get_associated_executor(handler);
        using W = decltype(boost::asio::make_work_guard(io_ex));
        auto op = std::make_shared<BlockingOp<H, W>>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        op->handler.emplace(std::move(handler));
        op->work.emplace(boost::asio::make_work_guard(io_ex));
        if (slot.is_connected()) {
          slot.assign([op](boost::asio::cancellation_type) {
            std::optional<H> h;
            std::optional<W> w;
            {
              std::lock_guard lock(op->mutex);
              take(op->handler, h);
              take(op->work, w);
            }
            if (h) {
              boost::asio::post(w->get_executor(), [h = std::move(*h)]() mutable {
                std::move(h)(cancelled_result<R>::make());
              });
            }
          });
        }
        boost::asio::post(pool.executor(), [op, f = std::move(f)]() mutable {
          clear_last_error();
          R result = f();
          std::optional<H> h;
          std::optional<W> w;
          {
            std::lock_guard lock(op->mutex);
            take(op->handler, h);
            take(op->work, w);
          }
          if (!h) return;  // cancelled meanwhile
          auto ex = w->get_executor();
          boost::asio::post(ex, [h = std::move(*h), w = std::move(*w), result = std::move(result)]() mutable {
            auto s = boost::asio::get_associated_cancellation_slot(h);
            if (s.is_connected()) s.clear();
            std::move(h)(std::move(result));
          });
        });
      },
      token, std::move(f));
}

template <class F>
auto run_blocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await async_run_blocking(pool, std::move(f), boost::asio::use_awaitable);
}

}  // namespace nats::detail
