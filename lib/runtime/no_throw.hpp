#pragma once
// Completion token for an awaited operation that hands back its error code (in a tuple) instead of
// throwing it: `auto [ec] = co_await timer.async_wait(runtime::no_throw);`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

inline constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace runtime
