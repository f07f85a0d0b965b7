/*
 * Declares the coroutines whose shared signature matches CallHandler, so their addresses fit the
 * registry table and dispatch can co_await whichever one matches the request. The request and
 * context come in by reference, so the caller has to keep both alive, and leave them in place,
 * until the awaited response is ready.
 */
#pragma once
// The HTTP side of each server function, listed in the registry.
#include "common/server_functions/mechanism.hpp"

namespace common::server_functions::handlers {

using boost::asio::awaitable;

awaitable<http::Response> get_user(http::Request& request, contracts::Context& context);
awaitable<http::Response> get_hobby(http::Request& request, contracts::Context& context);
awaitable<http::Response> search_hobbies(http::Request& request, contracts::Context& context);
awaitable<http::Response> search_geo(http::Request& request, contracts::Context& context);
awaitable<http::Response> reverse_geo(http::Request& request, contracts::Context& context);
awaitable<http::Response> get_add_offer_session(http::Request& request, contracts::Context& context);
awaitable<http::Response> accept(http::Request& request, contracts::Context& context);
awaitable<http::Response> submit(http::Request& request, contracts::Context& context);
awaitable<http::Response> submit_without_image(http::Request& request, contracts::Context& context);

}  // namespace common::server_functions::handlers
