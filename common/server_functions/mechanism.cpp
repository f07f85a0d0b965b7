/*
 * Routes a request to its server function and supplies the text form of errors. A constant table
 * ties each path and method to a handler; dispatch searches it and awaits the handler found, or
 * answers 400 itself. The remaining functions turn an error into its body text and copy a
 * request's head into the form the context uses.
 */
#include "common/server_functions/mechanism.hpp"

#include <fmt/format.h>

#include <array>

#include "common/server_functions/add_offer.hpp"
#include "common/server_functions/auth.hpp"
#include "common/server_functions/handlers.hpp"
#include "common/server_functions/hobby.hpp"
#include "common/server_functions/location.hpp"

namespace common::server_functions {
namespace {

constexpr auto post = http::Verb::post;

// Static storage keeps the spans and pointers handed out by registry and find_entry valid. The
// size must match the rows: a tenth row would not compile, while a missing one would leave an
// entry with a null handler.
const std::array<Entry, 9> entries = {{
    {"get_user", post, auth::get_user_path, &handlers::get_user},
    {"get_hobby", post, hobby::get_hobby_path, &handlers::get_hobby},
    {"search_hobbies", post, hobby::search_hobbies_path, &handlers::search_hobbies},
    {"search_geo", post, location::search_geo_path, &handlers::search_geo},
    {"reverse_geo", post, location::reverse_geo_path, &handlers::reverse_geo},
    {"get_add_offer_session", post, add_offer::get_add_offer_session_path, &handlers::get_add_offer_session},
    {"accept", post, add_offer::accept_path, &handlers::accept},
    {"submit", post, add_offer::submit_path, &handlers::submit},
    {"submit_without_image", post, add_offer::submit_without_image_path, &handlers::submit_without_image},
}};

}  // namespace

// There is no default label, so a compiler can warn when a new kind lacks a word. The final return
// serves only values outside the enumerators.
std::string_view kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::registration: return "Registration";
    case ErrorKind::request: return "Request";
    case ErrorKind::response: return "Response";
    case ErrorKind::server_error: return "ServerError";
    case ErrorKind::middleware: return "MiddlewareError";
    case ErrorKind::deserialization: return "Deserialization";
    case ErrorKind::serialization: return "Serialization";
    case ErrorKind::args: return "Args";
    case ErrorKind::missing_arg: return "MissingArg";
    case ErrorKind::wrapped: return "WrappedServerFn";
  }
  return "ServerError";
}

// The message is not escaped. No kind word contains a bar, so the first one is the separator: an
// args error with message "a|b" becomes "Args|a|b".
std::string encode_error(const ServerFunctionError& error) {
  return fmt::format("{}|{}", kind_word(error.kind), error.message);
}

std::span<const Entry> registry() { return entries; }

// Path and method must both match exactly. A GET to a listed path therefore gives null, and
// dispatch answers it like an unknown path.
const Entry* find_entry(std::string_view path, http::Verb method) {
  for (const auto& entry : entries)
    if (entry.path == path && entry.method == method) return &entry;
  return nullptr;
}

boost::asio::awaitable<http::Response> dispatch(http::Request& request, contracts::Context& context) {
  if (const Entry* entry = find_entry(request.path(), request.method())) co_return co_await entry->handler(request, context);
  co_return http::text_response(
      http::Status::bad_request,
      fmt::format("Could not find a server function at the route {}. It's likely that the server and the browser "
                  "bundle were built from different versions, or that the function's path is misspelled.",
                  request.path()),
      "text/plain");
}

contracts::RequestHead request_head(const http::Request& request) {
  contracts::RequestHead head;
  const auto& h = request.header();
  head.method = std::string(h.method_string());
  head.target = std::string(request.target());
  // Fields are copied one by one in iteration order, so a header sent twice yields two entries.
  for (const auto& field : h) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return head;
}

}  // namespace common::server_functions
