/*
 * Declares the two hobby lookups and the route constants that their handlers and the registry
 * table share. A lookup yields either its value or a ServerFunctionError, never an HTTP response.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/contracts/context.hpp"
#include "common/records.hpp"
#include "common/server_functions/error.hpp"

namespace common::server_functions::hobby {

// The trailing digits belong to the route: find_entry compares the whole string, so a caller must
// send them unchanged.
inline constexpr std::string_view get_hobby_path = "/api/get_hobby1350196003967051412";
inline constexpr std::string_view search_hobbies_path = "/api/search_hobbies1350196003967051412";

boost::asio::awaitable<ServerFnResult<std::optional<Hobby>>> get_hobby(const contracts::Context& context,
                                                                       std::string lang, std::string id);
// An empty query gives the empty list without calling a service.
boost::asio::awaitable<ServerFnResult<std::vector<Hobby>>> search_hobbies(const contracts::Context& context,
                                                                          std::string lang, std::string query);

}  // namespace common::server_functions::hobby
