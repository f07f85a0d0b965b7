#pragma once
// Server-rendered markup: the one escaping rule for values written into pages, and the answer of
// every page or fragment.
#include <string>
#include <string_view>

#include "lib/http/server.hpp"

namespace server::routes {

// Appends `text` with the characters ", &, < and > replaced by their entities.
void escape_html_into(std::string& out, std::string_view text);

// 200 with content type "text/html; charset=utf-8".
http::Response html_response(std::string body);

}  // namespace server::routes
