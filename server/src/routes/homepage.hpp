#pragma once
// The page listener's home page, "/{lang}/index.html".
#include "lib/http/server.hpp"
#include "state/app_state.hpp"

namespace server {

// Needs the translator and view-context extensions of the page layers; 500 without them.
boost::asio::awaitable<http::Response> homepage(const ServerAppState& state, http::Request& request);

}  // namespace server
