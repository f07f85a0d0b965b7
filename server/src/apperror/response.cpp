/*
 * Maps an AppError to an HTTP answer. Errors the client can act on return early with their own
 * text; the rest are logged in full, while the client sees only a fixed 500 body.
 */
#include "apperror/response.hpp"

#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"

namespace server {

PlainResponse into_response(AppError error) {
  const auto plain = [](unsigned status, std::string body) {
    return PlainResponse{status, std::string(plain_text_utf8), std::move(body)};
  };
  if (error.is<AppError::NotFoundError>()) return plain(404, "Not Found");
  if (error.is<AppError::ValidationError>() || error.is<AppError::FormExtractionError>())
    return plain(400, error.display());
  if (error.is<AppError::CustomValidationError>()) return plain(422, error.display());
  static const auto log = logging::logger("server::apperror");
  // Checked first so the display and debug texts are not built when error logging is off.
  if (log->should_log(spdlog::level::err)) {
    logging::repeated(log, spdlog::level::err, {"UNHANDLED_ERROR", error.variant_name(), error.display()},
                      "Unhandled error: {}", error.debug());
  }
  return plain(500, "Internal Server Error");
}

PlainResponse into_response(std::expected<PlainResponse, AppError> result) {
  if (result) return std::move(*result);
  return into_response(std::move(result.error()));
}

}  // namespace server
