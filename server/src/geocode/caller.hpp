#pragma once
// Whom a request's geocoder calls are counted for.
#include <string_view>

#include "geocode/nominatim.hpp"
#include "lib/http/server.hpp"

namespace server::geocode {

// The client of a request on either listener: the last address of the client-IP header, which
// the proxy in front writes (a client can put anything before it), else the connection's other
// end. The caller's cancellation is the request's hang-up: a client gone, or the server stopping.
Caller caller_of(http::Request& request, std::string_view ip_header);

}  // namespace server::geocode
