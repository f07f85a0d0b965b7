/*
 * Checks session id texts and writes what the logs and store errors say: a short hash in place of
 * a session id, the debug text of an error, and the warning for a failed call. None of the
 * functions keeps state.
 */
#include "repositories/session_key.hpp"

#include <fmt/format.h>

#include "lib/log/repeats.hpp"
#include "lib/s3/sigv4.hpp"

namespace server {

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      // Upper-case digits are refused too, so one UUID has one accepted text and cannot become two
      // different bucket keys.
      return false;
    }
  }
  return true;
}

std::string session_fingerprint(std::string_view session_id) {
  if (session_id.empty()) return "-";
  return "s:" + s3::sha256_hex(session_id).substr(0, 12);
}

std::string store_error_debug(std::string_view variant, std::string_view source, const Location& location) {
  return fmt::format("{} {{ source: {}, location: {} }}", variant, debug_quoted(source), location.debug());
}

void log_store_call_failed(const std::shared_ptr<spdlog::logger>& log, std::string_view operation,
                           const nats::Error& error) {
  // The failure is identified by operation and error text; the detail goes into the line but not
  // into this identity.
  const logging::Repeated failure{"STORE_CALL_FAILED", operation, error.text};
  if (error.detail.empty()) {
    logging::repeated(log, spdlog::level::warn, failure, "STORE_CALL_FAILED op={} error={}", operation,
                      debug_quoted(error.text));
  } else {
    logging::repeated(log, spdlog::level::warn, failure, "STORE_CALL_FAILED op={} error={} detail={}", operation,
                      debug_quoted(error.text), debug_quoted(error.detail));
  }
}

}  // namespace server
