#pragma once
// The server functions' registry and dispatch: nine POST entries with fixed paths under /api/.
// Each entry's handler reads the call's arguments from the request, runs the body with the
// call's context and writes the result as JSON or the failure in the error encoding.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>

#include "common/contracts/context.hpp"
#include "common/server_functions/error.hpp"
#include "lib/http/server.hpp"

namespace common::server_functions {

using CallHandler = boost::asio::awaitable<http::Response> (*)(http::Request&, contracts::Context&);

struct Entry {
  std::string_view name;
  http::Verb method;
  std::string_view path;
  CallHandler handler;
};

// The nine entries: get_user, get_hobby, search_hobbies, search_geo, reverse_geo,
// get_add_offer_session, accept, submit, submit_without_image.
std::span<const Entry> registry();

const Entry* find_entry(std::string_view path, http::Verb method);

// Runs the entry of the request's path and method; with none, answers 400
// "Could not find a server function at the route {}" and a hint.
boost::asio::awaitable<http::Response> dispatch(http::Request& request, contracts::Context& context);

// The context's view of a request: method, target and headers.
contracts::RequestHead request_head(const http::Request& request);

// The most bytes a call's body may have (the multipart body of `submit` and its image included):
// the server's default, which the bundle's image step reads from common/request-limits.json.
inline constexpr std::uint64_t max_call_body_bytes = http::default_body_limit;

}  // namespace common::server_functions
