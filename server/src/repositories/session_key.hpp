#pragma once
// Session ids of the key-value session stores. A session id becomes the key of a bucket entry and
// so part of a subject; only a canonical UUID text (lower-case, hyphenated, 36 characters) is ever
// taken as a session id.
#include "apperror/location.hpp"

#include <string>
#include <string_view>

namespace server {

bool is_canonical_uuid(std::string_view text);

// Debug form shared by the store errors: Variant { source: "text", location: Location { ... } }
std::string store_error_debug(std::string_view variant, std::string_view source, const Location& location);

}  // namespace server
