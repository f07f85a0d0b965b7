/*
 * Escapes text for use in markup and wraps finished markup in a 200 response.
 */
#include "routes/markup.hpp"

namespace server::routes {

void escape_html_into(std::string& out, std::string_view text) {
  // Works byte by byte: UTF-8 sequences for non-ASCII characters contain none of these four bytes.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

http::Response html_response(std::string body) {
  return http::text_response(http::Status::ok, std::move(body), "text/html; charset=utf-8");
}

}  // namespace server::routes
