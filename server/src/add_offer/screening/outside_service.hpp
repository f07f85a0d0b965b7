#pragma once
// Pieces shared by the clients of the screening services: strict reading of their
// JSON answers, and the data of an outside call that never carries its key.
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace server::screening {

// A configured base URL without its trailing slashes, so that "{base}/path" has exactly one.
std::string without_trailing_slashes(std::string_view url);

// One JSON document whose objects name no member twice; the error is the reader's message.
std::expected<boost::json::value, std::string> read_answer(std::string_view body);

// Typed access to the members of an answer object; each error names the member.
std::expected<const boost::json::object*, std::string> as_object(const boost::json::value& v, std::string_view what);
// Required member: missing is an error.
std::expected<const boost::json::value*, std::string> required(const boost::json::object& o, std::string_view name);
// Optional member: absent and null give nullptr.
const boost::json::value* optional(const boost::json::object& o, std::string_view name);
std::expected<std::string, std::string> as_string(const boost::json::value& v, std::string_view what);
std::expected<bool, std::string> as_bool(const boost::json::value& v, std::string_view what);
std::expected<double, std::string> as_number(const boost::json::value& v, std::string_view what);
std::expected<const boost::json::array*, std::string> as_array(const boost::json::value& v, std::string_view what);

}  // namespace server::screening
