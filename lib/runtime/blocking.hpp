#pragma once
// Blocking calls (outside C clients) run on a pool of their own, never on the I/O threads; the
// awaiting coroutine resumes on its own executor with the call's result.
#include "lib/runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace runtime {

class BlockingPool {
 public:
  static constexpr std::size_t default_threads = 16;

  explicit BlockingPool(std::size_t threads = default_threads) : pool_(threads == 0 ? 1 : threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits until every queued and running call has finished.
  void wait() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

// Runs f() on the pool; completes with its result (f must return a value and own what it uses).
template <class F, class Token = boost::asio::use_awaitable_t<>>
auto run_blocking(BlockingPool& pool, F f, Token&& token = {}) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "blocking calls return a value");
  return boost::asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, F f) {
        boost::asio::post(pool.executor(), [waiter = detail::park<R>(std::move(handler)), f = std::move(f)]() mutable {
          waiter(f());
        });
      },
      token, std::move(f));
}

}  // namespace runtime
