#pragma once
// Whether the database answers: "SELECT 1" on a pooled connection within a deadline.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "lib/pg/pool.hpp"

namespace pg {

// True when "SELECT 1" on a connection of the pool finishes within `deadline`. The probe runs as a
// task of its own, so the deadline holds even while a connect or a query does not react to
// cancellation; a late probe finishes in the background and gives its connection back.
boost::asio::awaitable<bool> reachable(std::shared_ptr<Pool> pool, std::chrono::milliseconds deadline);

}  // namespace pg
