#pragma once
// The failure value of every server function and its wire encoding ("ServerError|message").
#include <expected>
#include <string>
#include <string_view>

namespace common::server_functions {

enum class ErrorKind {
  registration,
  request,
  response,         // building the success response failed
  server_error,     // the body failed: a service error or the function's own check
  middleware,
  deserialization,  // reading the request body failed, or it is not UTF-8
  serialization,    // writing the result as JSON failed
  args,             // the body is not a valid argument form
  missing_arg,
  wrapped,
};

// The word that names a kind in the error body ("ServerError", "Args", ...).
std::string_view kind_word(ErrorKind kind);

struct ServerFunctionError {
  ErrorKind kind = ErrorKind::server_error;
  std::string message;

  static ServerFunctionError server_error(std::string message) { return {ErrorKind::server_error, std::move(message)}; }
  bool operator==(const ServerFunctionError&) const = default;
};

// The error body: the kind's word, '|', the message.
std::string encode_error(const ServerFunctionError& error);

template <class T>
using ServerFnResult = std::expected<T, ServerFunctionError>;

}  // namespace common::server_functions
