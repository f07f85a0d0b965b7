#pragma once
// A generic JSON value read strictly: one document, trailing white space only, and an object
// that names a member twice is refused (Boost.JSON alone keeps the last one silently).
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace common {

std::expected<boost::json::value, std::string> parse_unique_members(std::string_view text);

}  // namespace common
