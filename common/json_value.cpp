/*
 * Parses a JSON text into a generic value and, beside it, lists the paths of repeated member names
 * without refusing them. parse_json_document runs the Boost.JSON parser, which reports each piece
 * of the text to Handler. The handler builds the value on a value_stack and keeps one frame for
 * each open array or object, so that it knows the names already seen and the way down to them. The
 * value may be taken from the stack only after a parse without error.
 */
#include "common/json_value.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace common {
namespace {

struct Handler {
  // The largest std::size_t, so these settings put no limit of their own on sizes.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    bool object = false;
    std::vector<std::string> keys;  // member names seen so far
  };
  boost::json::value_stack stack;
  std::vector<Frame> frames;
  std::string key;
  std::vector<std::string> repeated;

  // Joins the newest name of each enclosing object, or `[]` for an array, with dots. The innermost
  // frame is left out because `last` stands for it. The second `b` in {"a":[{"b":1,"b":2}]} gives
  // `a.[].b`.
  std::string path_to(std::string_view last) const {
    std::string out;
    for (const auto& f : frames) {
      if (&f == &frames.back()) break;
      if (!out.empty()) out.push_back('.');
      out += f.object ? f.keys.back() : std::string("[]");
    }
    if (!out.empty()) out.push_back('.');
    out += last;
    return out;
  }

  bool on_document_begin(boost::system::error_code&) {
    // The stack must be reset before the first value is pushed.
    stack.reset();
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    frames.push_back({true, {}});
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    frames.pop_back();
    // Replaces the n names and values on top of the stack with one object.
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    frames.push_back({false, {}});
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    frames.pop_back();
    stack.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // A name can arrive in pieces; they are gathered here for the comparison, while the stack
    // collects its own copy.
    key.append(s.data(), s.size());
    stack.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    auto& seen = frames.back().keys;
    // A linear search, so the cost grows with the square of an object's member count. A name that
    // occurs three times is listed twice.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated.push_back(path_to(key));
    // The newest name last: the path of the member's value ends in it.
    seen.push_back(std::move(key));
    key.clear();
    stack.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_string(s);
    return true;
  }
  // Nothing to keep: the callback for the finished number brings the parsed value.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code&) {
    stack.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code&) {
    stack.push_uint64(v);
    return true;
  }
  bool on_double(double v, boost::json::string_view, boost::system::error_code&) {
    stack.push_double(v);
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    stack.push_bool(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

std::expected<JsonDocument, std::string> parse_json_document(std::string_view text) {
  boost::json::basic_parser<Handler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  // false says that no more text follows, so a text that breaks off is an error.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(ec.message());
  // The parser stops after the first complete value without an error, so what is left over has to
  // be noticed here.
  if (used != text.size()) return std::unexpected(std::string("trailing characters"));
  return JsonDocument{parser.handler().stack.release(), std::move(parser.handler().repeated)};
}

}  // namespace common
