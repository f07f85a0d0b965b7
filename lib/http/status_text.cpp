/*
 * Formats a status for error texts by joining its number to Beast's reason phrase, with a fixed
 * placeholder for codes that have none.
 */
#include "lib/http/status_text.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <string_view>

namespace http {

namespace {
namespace beast_http = boost::beast::http;

std::string_view reason_phrase(int status) {
  // Codes Beast does not list come back as unknown; a negative number does too, as the cast makes
  // it a huge unsigned one.
  const auto known = beast_http::int_to_status(static_cast<unsigned>(status));
  switch (known) {
    case beast_http::status::unknown:
    // nginx's own codes, which Beast names but no registry does.
    case beast_http::status::connection_closed_without_response:
    case beast_http::status::client_closed_request:
    case beast_http::status::network_connect_timeout_error:
      return "<unknown status code>";
    default: {
      const auto phrase = beast_http::obsolete_reason(known);
      return std::string_view(phrase.data(), phrase.size());
    }
  }
}
}  // namespace

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace http
