/*
 * Declares the place search and the coordinate lookup, along with the routes under which the
 * registry lists them. Failures travel in the returned ServerFnResult, which the handlers turn
 * into responses.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "common/contracts/context.hpp"
#include "common/records.hpp"
#include "common/server_functions/error.hpp"

namespace common::server_functions::location {

inline constexpr std::string_view search_geo_path = "/api/search_geo11094648861852567472";
inline constexpr std::string_view reverse_geo_path = "/api/reverse_geo11094648861852567472";

// An empty query gives the empty list without calling a service.
boost::asio::awaitable<ServerFnResult<std::vector<ResolvedLocation>>> search_geo(const contracts::Context& context,
                                                                                 std::string lang, std::string query);
// Yields a single location, not a list, so a lookup without a result can be reported only as an
// error.
boost::asio::awaitable<ServerFnResult<ResolvedLocation>> reverse_geo(const contracts::Context& context,
                                                                     std::string lang, double lat, double lng);

}  // namespace common::server_functions::location
