/*
 * Gives the screening clients small decoding steps that return either a value or a text naming the
 * member at fault. A client parses the body with read_answer, then alternates member lookup with a
 * typed check and stops at the first error. The object, array and member results are pointers into
 * the parsed document, so that document must outlive them.
 */
#include "add_offer/screening/outside_service.hpp"

#include <fmt/format.h>

#include "common/json_value.hpp"

namespace server::screening {
namespace json = boost::json;

namespace {
// The three numeric kinds share one name because as_number accepts each of them.
std::string_view kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// A string under "success" gives "success: invalid type string, expected a boolean".
std::string wrong_type(const json::value& v, std::string_view what, std::string_view expected) {
  return fmt::format("{}: invalid type {}, expected {}", what, kind_name(v), expected);
}
}  // namespace

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::expected<json::value, std::string> read_answer(std::string_view body) {
  auto doc = common::parse_json_document(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A repeated name leaves it unclear which value counts, so the document is refused; the message
  // names the first repeat.
  if (!doc->repeated.empty()) return std::unexpected(fmt::format("duplicate field `{}`", doc->repeated.front()));
  return std::move(doc->value);
}

std::expected<const json::object*, std::string> as_object(const json::value& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, what, "an object"));
  return &v.get_object();
}

std::expected<const json::value*, std::string> required(const json::object& o, std::string_view name) {
  auto it = o.find(json::string_view(name.data(), name.size()));
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  return &it->value();
}

// Null is folded into absence here, whereas required returns a null member and leaves the typed
// check after it to fail.
const json::value* optional(const json::object& o, std::string_view name) {
  auto it = o.find(json::string_view(name.data(), name.size()));
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::expected<std::string, std::string> as_string(const json::value& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, what, "a string"));
  return std::string(v.get_string());
}

std::expected<bool, std::string> as_bool(const json::value& v, std::string_view what) {
  if (!v.is_bool()) return std::unexpected(wrong_type(v, what, "a boolean"));
  return v.get_bool();
}

std::expected<double, std::string> as_number(const json::value& v, std::string_view what) {
  if (!v.is_number()) return std::unexpected(wrong_type(v, what, "a number"));
  // Integers are converted too, so a probability sent as 1 reads as 1.0.
  return v.to_number<double>();
}

std::expected<const json::array*, std::string> as_array(const json::value& v, std::string_view what) {
  if (!v.is_array()) return std::unexpected(wrong_type(v, what, "an array"));
  return &v.get_array();
}

}  // namespace server::screening
