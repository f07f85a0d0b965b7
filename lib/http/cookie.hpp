#pragma once
// Cookies of a request: Cookie headers hold name=value pairs separated by ";".
#include <optional>
#include <string_view>

#include "lib/http/server.hpp"

namespace http {

// The value of the first pair named `name` in one Cookie header value.
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name);

// The same over every Cookie header of a request, in their order.
std::optional<std::string_view> find_cookie(const RequestHeader& header, std::string_view name);

// A cookie's value without the double quotes it may be sent in.
std::string_view unquote_cookie(std::string_view value);

}  // namespace http
