#pragma once
// Parses a UUID text: hyphenated, 32 hex digits, braced or urn:uuid: form.
#include <boost/uuid/uuid.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace server {

std::expected<boost::uuids::uuid, std::string> parse_uuid(std::string_view text);

}  // namespace server
