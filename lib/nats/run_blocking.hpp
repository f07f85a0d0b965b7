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
template <class Handler, class R>
struct BlockingOp {
  std::mutex mutex;
  std::optional<Handler> handler;
};

template <class H>
void take(std::optional<H>& from, std::optional<H>& to) {
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

// Runs f() on the pool and completes with its result, a std::expected. A cancellation (terminal,
// partial or total) completes at once with Error::cancelled_error(); the call itself then
// finishes on the pool and its result is dropped, so f must own everything it touches.
template <class F, class Token>
auto async_run_blocking(BlockingPool& pool, F f, Token&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, F f) {
        using H = decltype(handler);
        auto op = std::make_shared<BlockingOp<H, R>>();
        auto io_ex = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        op->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([op, io_ex](boost::asio::cancellation_type) {
            std::optional<H> h;
            {
              std::lock_guard lock(op->mutex);
              take(op->handler, h);
            }
            if (h) {
              boost::asio::post(io_ex, [h = std::move(*h)]() mutable {
                std::move(h)(cancelled_result<R>::make());
              });
            }
          });
        }
        boost::asio::post(pool.executor(),
                          [op, f = std::move(f), work = boost::asio::make_work_guard(io_ex)]() mutable {
                            clear_last_error();
                            R result = f();
                            auto ex = work.get_executor();
                            boost::asio::post(ex, [op, result = std::move(result), work = std::move(work)]() mutable {
                              std::optional<H> h;
                              {
                                std::lock_guard lock(op->mutex);
                                take(op->handler, h);
                              }
                              if (!h) return;  // cancelled meanwhile
                              auto s = boost::asio::get_associated_cancellation_slot(*h);
                              if (s.is_connected()) s.clear();
                              std::move (*h)(std::move(result));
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
