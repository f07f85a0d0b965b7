#pragma once
// Session ids of the key-value session stores. A session id becomes the key of a bucket entry and
// so part of a subject; only a canonical UUID text (lower-case, hyphenated, 36 characters) is ever
// taken as a session id.
#include "apperror/location.hpp"
#include "lib/nats/error.hpp"

#include <spdlog/logger.h>

#include <memory>

#include <string>
#include <string_view>

namespace server {

bool is_canonical_uuid(std::string_view text);

// What the logs name a session by: the id is the key to a visitor's draft, and a log must not hand
// it on. The same id gives the same short text ("s:" and 12 hex digits of its SHA-256) in every
// line and every run, so that the lines of one draft still join up; "-" for no id.
std::string session_fingerprint(std::string_view session_id);

// Debug form shared by the store errors: Variant { source: "text", location: Location { ... } }
std::string store_error_debug(std::string_view variant, std::string_view source, const Location& location);

// A store call that the NATS client failed, logged once per call at warn level:
// STORE_CALL_FAILED op=add_offer_session_get error="Connection Disconnected" (and the client's
// detail, which the store's error text leaves out).
void log_store_call_failed(const std::shared_ptr<spdlog::logger>& log, std::string_view operation,
                           const nats::Error& error);

}  // namespace server
