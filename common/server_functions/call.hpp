#pragma once
// Shared steps of the nine handlers: the headers read before the body, the argument form,
// the success and failure responses and the form-redirect mode.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/contracts/context.hpp"
#include "common/json.hpp"
#include "common/server_functions/error.hpp"
#include "lib/form/form.hpp"
#include "lib/http/server.hpp"

namespace common::server_functions::detail {

struct Call {
  std::string_view path;
  bool accepts_html = false;
  std::optional<std::string> referer;
};

// Reads Accept and Referer before the body is consumed.
Call begin_call(const http::Request& request, std::string_view path);

// The body as an argument form: read (under the calls' body limit), checked to be UTF-8, parsed.
boost::asio::awaitable<ServerFnResult<form::Node>> read_arguments(http::Request& request);

inline ServerFunctionError args_error(form::Error error) { return {ErrorKind::args, std::move(error.message)}; }

// Reads text fields of the argument record from the root of the form.
form::Result<void> read_text_fields(const form::Node& root,
                                    std::initializer_list<std::pair<std::string_view, std::string*>> fields);

http::Response success_response(const Call& call, std::string json);
http::Response failure_response(const Call& call, const ServerFunctionError& error);

template <class T>
http::Response respond(const Call& call, const ServerFnResult<T>& result) {
  if (!result) return failure_response(call, result.error());
  std::string json;
  json.reserve(128);
  if constexpr (std::is_void_v<T>)
    json = "null";
  else
    write_json(json, *result);
  if (auto checked = check_written(json); !checked)
    return failure_response(call, ServerFunctionError{ErrorKind::serialization, std::move(checked.error().message)});
  return success_response(call, std::move(json));
}

// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I",
// or none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

std::string base64url(std::string_view bytes);
// Base64url without padding; leftover bits must be zero. None for anything else.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace common::server_functions::detail
