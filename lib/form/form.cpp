/*
 * Decodes a URL-encoded form body into a tree of nodes and reads typed values back out of it.
 * parse splits the body into pairs, split_name turns names such as "a[b][]" into paths, and the
 * walk along a path creates maps, lists and values. Malformed names fail at once, whereas a key
 * used in conflicting ways only marks its node invalid, and the error appears when that node is
 * read or skipped. read_record drives the readers of a map's fields and also checks the keys
 * nobody asked for.
 */
#include "lib/form/form.hpp"

#include <fmt/format.h>

#include "lib/utf8/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace form {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::value: return fmt::format("string \"{}\"", node.value);
    case Node::Kind::map: return "map";
    case Node::Kind::list: return "sequence";
    case Node::Kind::invalid: return "invalid";
  }
  return "value";
}

// Splits a name into its segments; the first is the part before any bracket.
Result<std::vector<std::string>> split_name(std::string_view raw, std::size_t max_depth) {
  // Upper-case percent-encoded brackets count as brackets.
  std::string name;
  name.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "a%5Bb%5D" is thus read as "a[b]". Lower-case "%5b" is copied unchanged and becomes a
    // literal bracket inside a segment when that is decoded.
    if (raw[i] == '%' && i + 2 < raw.size() && raw[i + 1] == '5' && (raw[i + 2] == 'B' || raw[i + 2] == 'D')) {
      name.push_back(raw[i + 2] == 'B' ? '[' : ']');
      i += 2;
    } else {
      name.push_back(raw[i]);
    }
  }
  std::vector<std::string> segments;
  std::size_t open = name.find_first_of("[]");
  if (open != std::string::npos && name[open] == ']')
    return std::unexpected(Error{fmt::format("unbalanced brackets in key `{}`", decode_component(name))});
  // Segments are decoded only after the split, so that characters produced by decoding cannot
  // change the structure. Without a bracket the position is npos and the whole name is taken.
  segments.push_back(decode_component(std::string_view(name).substr(0, open)));
  while (open != std::string::npos) {
    if (open >= name.size()) break;
    if (name[open] != '[')
      return std::unexpected(Error{fmt::format("unexpected text after `]` in key `{}`", decode_component(name))});
    // Searching for either bracket catches a '[' opened inside another, as in "a[b[c]]".
    std::size_t close = name.find_first_of("[]", open + 1);
    if (close == std::string::npos || name[close] != ']')
      return std::unexpected(Error{fmt::format("unbalanced brackets in key `{}`", decode_component(name))});
    // The segments so far include the base name, so max_depth counts bracket pairs: with a limit
    // of 2, "a[b][c]" passes and a third pair fails.
    if (segments.size() > max_depth)
      return std::unexpected(
          Error{fmt::format("key `{}` is nested deeper than {} levels", decode_component(name), max_depth)});
    segments.push_back(decode_component(std::string_view(name).substr(open + 1, close - open - 1)));
    open = close + 1;
    if (open == name.size()) break;
  }
  return segments;
}

// Drops the content but keeps the key, which multiple_values needs for its message.
void invalidate(Node& node) {
  node.kind = Node::Kind::invalid;
  node.children.clear();
  node.items.clear();
  node.value.clear();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Compares digit strings of any length without converting them, so nothing overflows. After
// leading zeros are stripped the longer one is larger: "10" is above "9", and "007" is below "8".
bool numerically_less(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The node that stands in a wrapper's place: a list gives its first element.
Result<const Node*> unwrap(const Node& node) {
  // The list is not empty here, since parse adds an item right after creating one.
  if (node.kind == Node::Kind::list) return &node.items.front();
  if (node.kind == Node::Kind::map && !node.children.empty()) {
    const Node* lowest = nullptr;
    for (const auto& [key, child] : node.children) {
      // A single key that is not a number makes this an ordinary map, which stands for itself.
      // With only numeric keys the lowest wins, so 2 is chosen over 10.
      if (!all_digits(key)) return &node;
      if (!lowest || numerically_less(key, lowest->key)) lowest = &child;
    }
    return lowest;
  }
  return &node;
}

}  // namespace

// Turns '+' into a space and %XX into one byte; a '%' without two hex digits behind it stays as it
// is. The bytes are gathered before the UTF-8 check because one character may span several
// escapes, as in "%C3%A9".
std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Replace what is not UTF-8, as the page forms do.
  return utf8::lossy(bytes);
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Taken as unsigned so that bytes from 0x80 up give table positions 0 to 15; 0xE9 is written as
  // "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

Result<Node> parse(std::string_view body, std::size_t max_depth) {
  Node root;
  std::size_t start = 0;
  // The end of the last pair sets start to one past the size, which ends the loop. Empty pairs, as
  // in "a=1&&b=2" or an empty body, are passed over.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    // A pair without '=' is a name with an empty value.
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto segments = split_name(raw_name, max_depth);
    if (!segments) return std::unexpected(segments.error());
    bool append = segments->size() > 1 && segments->back().empty();
    // Only the last bracket pair may be empty (a list); "[]" elsewhere cannot be addressed.
    for (std::size_t i = 1; i + 1 < segments->size(); ++i)
      if ((*segments)[i].empty())
        return std::unexpected(Error{fmt::format("empty brackets inside key `{}`", decode_component(raw_name))});
    Node* node = &root;
    // Index of the segment that holds the value. For "a[b][]" the segments are "a", "b" and "", so
    // it is 1 and "b" becomes the list.
    std::size_t last = append ? segments->size() - 2 : segments->size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
      auto [it, fresh] = node->children.try_emplace((*segments)[i]);
      Node& child = it->second;
      if (fresh) {
        child.key = (*segments)[i];
        child.kind = Node::Kind::map;
      } else if (child.kind != Node::Kind::map) {
        // A key that already holds a value or a list cannot also be a map: after "a=1&a[b]=2" the
        // node "a" is invalid. It stays so, and later pairs below it are dropped.
        invalidate(child);
      }
      if (child.kind == Node::Kind::invalid) {
        node = nullptr;
        break;
      }
      node = &child;
    }
    if (!node) continue;
    auto [it, fresh] = node->children.try_emplace((*segments)[last]);
    Node& leaf = it->second;
    if (fresh) {
      leaf.key = (*segments)[last];
      leaf.kind = append ? Node::Kind::list : Node::Kind::value;
    } else if (!(append && leaf.kind == Node::Kind::list)) {
      invalidate(leaf);
      continue;
    }
    Node value_node;
    value_node.kind = Node::Kind::value;
    value_node.value = decode_component(raw_value);
    if (append) {
      value_node.key = std::to_string(leaf.items.size());
      leaf.items.push_back(std::move(value_node));
    } else {
      leaf.value = std::move(value_node.value);
    }
  }
  return root;
}

Error multiple_values(const Node& node) { return Error{fmt::format("Multiple values for one key: \"{}\"", node.key)}; }

Error invalid_type(const Node& found, std::string_view expected) {
  // A conflicting key is reported as such whatever type was expected, since its original content
  // is gone.
  if (found.kind == Node::Kind::invalid) return multiple_values(found);
  return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

Error missing_field(std::string_view name) { return Error{fmt::format("missing field `{}`", name)}; }

Result<std::string> read_text(const Node& node, bool wrapper) {
  const Node* n = &node;
  // With the wrapper flag a list or a map with numeric keys is replaced by its first element, so
  // "a[]=x" and "a[0]=x" read like "a=x".
  if (wrapper) {
    auto u = unwrap(node);
    if (!u) return std::unexpected(u.error());
    n = *u;
  }
  if (n->kind != Node::Kind::value) return std::unexpected(invalid_type(*n, "a string"));
  return n->value;
}

Result<double> read_number(const Node& node, bool wrapper) {
  const Node* n = &node;
  if (wrapper) {
    auto u = unwrap(node);
    if (!u) return std::unexpected(u.error());
    n = *u;
  }
  if (n->kind != Node::Kind::value) return std::unexpected(invalid_type(*n, "f64"));
  return parse_float(n->value);
}

// Checks the whole text against its own grammar before converting. The sign is handled here
// because from_chars takes no '+', and the scan then refuses a second sign, as in "--1", that
// from_chars would accept.
Result<double> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(Error{"cannot parse float from empty string"});
  Error invalid{"invalid float literal"};
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Setting bit 0x20 folds ASCII upper case to lower, so word must be given in lower case.
  auto lower_equals = [](std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (lower_equals(rest, "inf") || lower_equals(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower_equals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional point, then an optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together: "1." and ".5" pass, "." does not.
  if (digits == 0) return std::unexpected(invalid);
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::unexpected(invalid);
  }
  if (i != rest.size()) return std::unexpected(invalid);
  double value = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // strtod needs a terminated string, which a view does not promise, hence the copy. It has no
  // sign; that is applied at the end.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as strtod gives them.
    value = std::strtod(std::string(rest).c_str(), nullptr);
  } else if (res.ec != std::errc{} || res.ptr != rest.data() + rest.size()) {
    return std::unexpected(invalid);
  }
  return negative ? -value : value;
}

// Walks a subtree nobody reads, so that conflicting keys in it are still reported. Lists need no
// walk, as parse puts only plain values in them.
Result<void> skip(const Node& node) {
  switch (node.kind) {
    case Node::Kind::invalid: return std::unexpected(multiple_values(node));
    case Node::Kind::value: return {};
    case Node::Kind::list: return {};
    case Node::Kind::map:
      for (const auto& [key, child] : node.children)
        if (auto r = skip(child); !r) return r;
      return {};
  }
  return {};
}

// Fields are read in the order of the span, not of the body. Missing ones are reported last, so a
// bad value or a conflicting key takes precedence. By then the readers of the present fields have
// run, and their targets may be filled although the result is an error.
Result<void> read_record(const Node& node, std::string_view expected, std::span<const FieldReader> fields) {
  if (node.kind != Node::Kind::map) return std::unexpected(invalid_type(node, expected));
  for (const auto& f : fields) {
    auto it = node.children.find(std::string(f.name));
    if (it == node.children.end()) continue;
    if (auto r = f.read(it->second); !r) return r;
  }
  for (const auto& [key, child] : node.children) {
    bool known = false;
    for (const auto& f : fields) known = known || f.name == key;
    if (known) continue;
    if (auto r = skip(child); !r) return r;
  }
  for (const auto& f : fields)
    if (!node.children.contains(std::string(f.name))) return std::unexpected(missing_field(f.name));
  return {};
}

}  // namespace form
