#pragma once
// URL-encoded forms with bracketed nested keys (a[b][c]=v): the pair parser that builds a tree of
// nodes, and the reading steps that typed readers are made of.
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace form {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// A node of the pair tree. Invalid nodes come from a name given twice (or given both as a plain
// value and with nested keys); reading one fails.
struct Node {
  enum class Kind { value, map, list, invalid };
  Kind kind = Kind::map;
  std::string key;    // the segment this node stands under ("" for the root)
  std::string value;  // Kind::value
  std::map<std::string, Node> children;  // Kind::map, in byte-wise key order
  std::vector<Node> items;               // Kind::list (names ending in "[]"), in body order
};

// Builds the tree of a body. Names nest up to `max_depth` bracketed segments; deeper names,
// brackets that do not pair up and empty brackets before the last segment are refused.
Result<Node> parse(std::string_view body, std::size_t max_depth = 5);

// Decodes one name or value: '+' is a blank, %XX a byte; bytes that are not UTF-8 become U+FFFD.
std::string decode_component(std::string_view text);

// Appends text in form encoding (unreserved characters as they are, blank as '+').
void append_encoded(std::string& out, std::string_view text);

// Reading steps. `expected` names what the place wants ("a string", "f64", "struct Describe").
Error multiple_values(const Node& node);
Error invalid_type(const Node& found, std::string_view expected);

// A plain text. With `wrapper`, a list in its place gives its first element.
Result<std::string> read_text(const Node& node, bool wrapper = false);
// A decimal floating-point literal (see parse_float). With `wrapper`, as read_text.
Result<double> read_number(const Node& node, bool wrapper = false);
// Optional sign, digits with an optional point (at least one digit), optional exponent; or
// inf, infinity, nan in any letter case after the optional sign.
Result<double> parse_float(std::string_view text);

// Skipping a node fails when it, or anything below it, is invalid.
Result<void> skip(const Node& node);

// A record: each field present in the map is read at once, in declared order; then the other
// keys are skipped in byte-wise order; last, the first missing field fails.
struct FieldReader {
  std::string_view name;
  std::function<Result<void>(const Node&)> read;
};
Result<void> read_record(const Node& node, std::string_view expected, std::span<const FieldReader> fields);
inline Result<void> read_record(const Node& node, std::string_view expected, std::initializer_list<FieldReader> fields) {
  return read_record(node, expected, std::span<const FieldReader>(fields.begin(), fields.size()));
}

Error missing_field(std::string_view name);

}  // namespace form
