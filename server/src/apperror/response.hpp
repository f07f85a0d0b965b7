#pragma once
// The HTTP answer to an AppError: status, content type and body, nothing else.
#include "apperror/app_error.hpp"

#include <expected>
#include <string>

namespace server {

struct PlainResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;

  bool operator==(const PlainResponse&) const = default;
};

inline constexpr std::string_view plain_text_utf8 = "text/plain; charset=utf-8";

// 404 "Not Found"; 400 with the display text for validation and form errors; 422 with it for a
// custom validation error; otherwise the debug form is logged under server::apperror and the
// answer is 500 "Internal Server Error".
PlainResponse into_response(AppError error);

// A handler's result: a response passes unchanged, an error is converted.
PlainResponse into_response(std::expected<PlainResponse, AppError> result);

}  // namespace server
