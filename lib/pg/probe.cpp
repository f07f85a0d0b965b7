/*
 * Races a test query, run in a coroutine of its own, against a timer that the query cancels when
 * it finishes first.
 */
#include "lib/pg/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace pg {
namespace asio = boost::asio;

asio::awaitable<bool> reachable(std::shared_ptr<Pool> pool, std::chrono::milliseconds deadline) {
  // Shared by both coroutines, since either may finish last.
  struct Race {
    explicit Race(asio::any_io_executor e) : deadline(std::move(e)) {}
    asio::steady_timer deadline;
    std::optional<bool> answered;
  };
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->deadline.expires_after(deadline);
  // The pool and the race are passed as parameters, which are kept in the coroutine frame;
  // captures would die with the temporary lambda.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Pool> p, std::shared_ptr<Race> r) -> asio::awaitable<void> {
        bool ok = false;
        // conn ends with this statement, so the connection is back before the answer is recorded.
        // A failed get() leaves ok false.
        if (auto conn = co_await p->get()) ok = (co_await (*conn)->simple_query("SELECT 1")).has_value();
        if (!r->answered) {
          r->answered = ok;
          r->deadline.cancel();
        }
      }(std::move(pool), race),
      asio::detached);
  auto [ec] = co_await race->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  const bool ok = race->answered.value_or(false);
  if (!race->answered) race->answered = false;  // a late probe changes nothing
  co_return ok;
}

}  // namespace pg
