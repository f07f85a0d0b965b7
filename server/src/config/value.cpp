/*
 * Converts single Value nodes to strings, booleans and numbers, and words the errors for those
 * that do not fit. Each reader switches on the kind and uses the member that belongs to it; kinds
 * without a conversion go to invalid_type, where describe shows as much of the value as the key's
 * sensitivity allows. read_narrow_unsigned builds on read_u64, and read_aspect_ratio on read_text
 * and parse_float. A second group handles addresses: user_info locates the credentials, which are
 * then cut out of one address or out of a longer text. No state is kept between calls.
 */
#include "config/value.hpp"

#include "apperror/location.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace server::config {
namespace {

constexpr std::string_view redacted = "<redacted>";

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters stay
// intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Knows the boolean words in any letter case. read_bool asks for the digits too; the number
// readers do not, and leave `1` and `0` to their number parser.
std::optional<bool> bool_word(std::string_view text, bool with_digits) {
  const std::string l = lower(text);
  if (l == "true" || l == "on" || l == "yes" || (with_digits && l == "1")) return true;
  if (l == "false" || l == "off" || l == "no" || (with_digits && l == "0")) return false;
  return std::nullopt;
}

// Length of the Unicode white-space character (White_Space property) at the start or the end of s, or 0.
std::size_t space_at(std::string_view s, bool at_end) {
  // A character may take several bytes, so the byte length of the match is returned: 1 for a tab,
  // 3 for U+3000. None of these encodings begins or ends another, so their order does not matter.
  constexpr std::string_view spaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
      "\u3000"};
  for (std::string_view sp : spaces)
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = space_at(s, true)) s.remove_suffix(n);
  return s;
}

// Makes a float recognisable in messages: 3 is shown as `3.0`, while `1e+30`, infinity and NaN
// stay as formatted. read_text does not use it.
std::string float_with_point(double f) {
  std::string s = fmt::format("{}", f);
  if (std::isfinite(f) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Accepts only a text that is a number from end to end, so `12x`, ` 12`, an empty text and a value
// out of range for T all give nullopt.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes no plus but does take a minus for signed types, so without this test `+-5`
    // would read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  T n{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Key Key::child(std::string_view name, Sensitivity s) const {
  return Key{path.empty() ? std::string(name) : path + "." + std::string(name), s};
}

// Elements keep the sensitivity of their list, so an error at `nats_config.nats_nodes[1]` hides
// the same part as one at the list itself.
Key Key::index(std::size_t i) const { return Key{fmt::format("{}[{}]", path, i), sensitivity}; }

// Null, sequences and tables are named by kind alone, so there is nothing in them to hide. secret
// hides every scalar, while url_credentials affects texts only.
std::string describe(const Value& v, Sensitivity s) {
  const bool hide = s == Sensitivity::secret;
  const auto shown = [&](std::string text) { return hide ? std::string(redacted) : fmt::format("`{}`", text); };
  switch (v.kind) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Bool: return "boolean " + shown(v.boolean ? "true" : "false");
    case Value::Kind::Int: return "integer " + shown(std::to_string(v.int_value));
    case Value::Kind::UInt: return "integer " + shown(std::to_string(v.uint_value));
    case Value::Kind::Float:
      // An integer of this kind has its digits in text, which are shown in place of the rounded
      // double.
      if (v.wide_integer) return "integer " + shown(v.text);
      return "floating point " + shown(float_with_point(v.float_value));
    case Value::Kind::Text:
      if (hide) return "string " + std::string(redacted);
      if (s == Sensitivity::url_credentials) return "string " + debug_quoted(redact_url_credentials(v.text));
      return "string " + debug_quoted(v.text);
    case Value::Kind::Seq: return "sequence";
    case Value::Kind::Table: return "map";
  }
  return "unit value";
}

ConfigError keyed_error(std::string message, const Key& key) {
  if (!key.path.empty()) message += fmt::format(" for key `{}`", key.path);
  return ConfigError{std::move(message)};
}

// Takes the wording of the found value ready-made, so that a caller can report a converted number;
// v supplies only the origin, which goes after the key.
ConfigError invalid_type_found(std::string found, const Value& v, std::string_view expected, const Key& key) {
  auto e = keyed_error(fmt::format("invalid type: {}, expected {}", found, expected), key);
  if (v.origin) e.text += " in " + *v.origin;
  return e;
}

ConfigError invalid_type(const Value& v, std::string_view expected, const Key& key) {
  return invalid_type_found(describe(v, key.sensitivity), v, expected, key);
}

// Scalars are accepted as text, so an unquoted 12345 reads as `12345` and true as `true`. Null,
// sequences and tables are errors.
std::expected<std::string, ConfigError> read_text(const Value& v, const Key& key) {
  switch (v.kind) {
    case Value::Kind::Text: return v.text;
    case Value::Kind::Bool: return std::string(v.boolean ? "true" : "false");
    case Value::Kind::Int: return std::to_string(v.int_value);
    case Value::Kind::UInt: return std::to_string(v.uint_value);
    case Value::Kind::Float: return v.wide_integer ? v.text : fmt::format("{}", v.float_value);
    default: return std::unexpected(invalid_type(v, "a string", key));
  }
}

// Numbers count as true unless zero, so the integer 2 is true, but the text `2` is not a boolean
// word and is refused.
std::expected<bool, ConfigError> read_bool(const Value& v, const Key& key) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Int: return v.int_value != 0;
    case Value::Kind::UInt: return v.uint_value != 0;
    case Value::Kind::Float: return v.float_value != 0.0;
    case Value::Kind::Text:
      if (auto b = bool_word(v.text, true)) return *b;
      [[fallthrough]];
    default: return std::unexpected(invalid_type(v, "a boolean", key));
  }
}

// Integers and texts must fit exactly, whereas floats are rounded and clamped: the integer -3 is
// an error and the float -3.5 gives 0. The float 4.5 gives 5, but the text `4.5` is refused.
std::expected<std::uint64_t, ConfigError> read_u64(const Value& v, const Key& key) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  switch (v.kind) {
    case Value::Kind::UInt: return v.uint_value;
    case Value::Kind::Int:
      if (v.int_value < 0) return std::unexpected(invalid_type(v, "an unsigned 64 bit or less integer", key));
      return static_cast<std::uint64_t>(v.int_value);
    case Value::Kind::Float: {
      // This must come before the float rules, which would clamp an oversized integer to the
      // maximum without an error.
      if (v.wide_integer) return std::unexpected(invalid_type(v, "an unsigned 64 bit or less integer", key));
      const double f = v.float_value;
      // The bounds are tested before the cast because converting a NaN or an out-of-range double
      // to an integer is undefined. The upper limit is 2^64, as the largest 64 bit value itself
      // has no exact double.
      if (std::isnan(f) || f <= 0) return 0;
      if (f >= 18446744073709551616.0) return max;
      return static_cast<std::uint64_t>(std::round(f));
    }
    case Value::Kind::Bool: return v.boolean ? 1 : 0;
    case Value::Kind::Text:
      if (auto b = bool_word(v.text, false)) return *b ? 1 : 0;
      if (auto n = parse_integer<std::uint64_t>(v.text)) return *n;
      [[fallthrough]];
    default: return std::unexpected(invalid_type(v, "an integer", key));
  }
}

std::expected<std::int64_t, ConfigError> read_i64(const Value& v, const Key& key) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  switch (v.kind) {
    case Value::Kind::Int: return v.int_value;
    case Value::Kind::UInt:
      // Compared as unsigned, since casting first could turn a large value into a negative one.
      if (v.uint_value > static_cast<std::uint64_t>(max))
        return std::unexpected(invalid_type(v, "an signed 64 bit or less integer", key));
      return static_cast<std::int64_t>(v.uint_value);
    case Value::Kind::Float: {
      if (v.wide_integer) return std::unexpected(invalid_type(v, "an signed 64 bit or less integer", key));
      const double f = v.float_value;
      if (std::isnan(f)) return 0;
      // 2^63 is one above the largest value and is clamped to it; -2^63 is itself the smallest
      // value, so clamping there loses nothing.
      if (f >= 9223372036854775808.0) return max;
      if (f <= -9223372036854775808.0) return min;
      return static_cast<std::int64_t>(std::round(f));
    }
    case Value::Kind::Bool: return v.boolean ? 1 : 0;
    case Value::Kind::Text:
      if (auto b = bool_word(v.text, false)) return *b ? 1 : 0;
      if (auto n = parse_integer<std::int64_t>(v.text)) return *n;
      [[fallthrough]];
    default: return std::unexpected(invalid_type(v, "an integer", key));
  }
}

// Integers beyond 2^53 may be rounded to the nearest double. A text may also be `inf` or `nan`, as
// parse_float accepts them.
std::expected<double, ConfigError> read_f64(const Value& v, const Key& key) {
  switch (v.kind) {
    case Value::Kind::Float: return v.float_value;
    case Value::Kind::Int: return static_cast<double>(v.int_value);
    case Value::Kind::UInt: return static_cast<double>(v.uint_value);
    case Value::Kind::Bool: return v.boolean ? 1.0 : 0.0;
    case Value::Kind::Text:
      if (auto b = bool_word(v.text, false)) return *b ? 1.0 : 0.0;
      if (auto f = parse_float(v.text)) return *f;
      [[fallthrough]];
    default: return std::unexpected(invalid_type(v, "a floating point", key));
  }
}

std::expected<std::uint64_t, ConfigError> read_narrow_unsigned(const Value& v, const Key& key, std::uint64_t max,
                                                               std::string_view expected) {
  auto n = read_u64(v, key);
  if (!n) return n;
  // The number after conversion is checked and shown: 70000 against 0xFFFF gives "integer `70000`,
  // expected an unsigned 16 bit integer". Values that read_u64 refuses keep its own wording.
  if (*n > max) {
    const std::string shown = key.sensitivity == Sensitivity::secret ? std::string(redacted) : fmt::format("`{}`", *n);
    return std::unexpected(invalid_type_found("integer " + shown, v, expected, key));
  }
  return n;
}

// Checks the whole grammar by hand and leaves the conversion to from_chars. Surrounding white
// space is not accepted, so callers that allow it must trim first.
std::expected<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
  std::string_view body = text;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string word = lower(body);
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit before the exponent
  std::size_t i = 0, digits = 0;
  const auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so `5.` and `.5` pass while a lone `.`
  // or `e5` fails.
  if (digits == 0) return invalid();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent needs a digit of its own: `1e` and `1e+` are refused.
    if (!is_digit(i)) return invalid();
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return invalid();
  // from_chars does not take a leading '+', and a trailing '.' or leading '.' is fine for it.
  std::string normal(body);
  if (normal.front() == '.') normal.insert(normal.begin(), '0');
  double f = 0;
  const auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), f);
  if (end != normal.data() + normal.size()) return invalid();
  // from_chars leaves f unchanged when the value is out of range, so the result has to be set
  // here: `1e999` gives infinity and `1e-999` gives zero.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a decimal reader rounds them.
    const auto e = normal.find_first_of("eE");
    const bool tiny = e != std::string::npos && normal.size() > e + 1 && normal[e + 1] == '-';
    f = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return invalid();
  }
  return negative ? -f : f;
}

namespace {

// Where the user information of an address lies, when it has one.
std::optional<std::pair<std::size_t, std::size_t>> user_info(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

// Decodes `p%40ss` to `p@ss`. A percent sign without two hexadecimal digits after it is copied as
// it stands, so malformed input is no error.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void erase_all(std::string& text, std::string_view secret) {
  // An empty text is found at every position, so the loop below would never end.
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), redacted);
    // Continues behind the marker; otherwise a secret that occurs inside the marker would be found
    // in it again and again.
    at += redacted.size();
  }
}

}  // namespace

std::string redact_url_credentials(std::string_view address) {
  const auto info = user_info(address);
  if (!info) return std::string(address);
  return fmt::format("{}{}{}", address.substr(0, info->first), redacted, address.substr(info->second));
}

// Cleans a free text that may quote the given addresses in whole or in part; addresses without
// user information are skipped.
std::string hide_url_credentials(std::string text, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    const auto info = user_info(address);
    if (!info) continue;
    const std::string_view whole = std::string_view(address).substr(info->first, info->second - info->first);
    // The first colon ends the user name, so `bob:pw` yields `bob:pw` and `pw`. Without a colon
    // the second entry is empty and erase_all ignores it.
    const std::size_t colon = whole.find(':');
    // Longest first, so that a part never leaves the rest of a longer secret behind.
    for (std::string_view raw : {whole, colon == std::string_view::npos ? std::string_view() : whole.substr(colon + 1)}) {
      erase_all(text, raw);
      // The text may hold the credential in decoded form, which the search for the raw spelling
      // would miss.
      erase_all(text, percent_decoded(raw));
    }
  }
  return text;
}

// Accepts a fraction or a plain number: `16/9` gives about 1.778 and `1.5` gives 1.5. Going
// through read_text lets an unquoted number in as well.
std::expected<double, ConfigError> read_aspect_ratio(const Value& v, const Key& key) {
  auto text = read_text(v, key);
  if (!text) return std::unexpected(text.error());
  const std::string& t = *text;
  const auto fail = [&](std::string message) { return std::unexpected(keyed_error(std::move(message), key)); };
  double ratio = 0;
  const auto slash = t.find('/');
  if (slash == std::string::npos) {
    auto f = parse_float(t);
    if (!f) return fail(fmt::format("Invalid float string '{}': {}", t, f.error()));
    ratio = *f;
  } else {
    if (t.find('/', slash + 1) != std::string::npos)
      return fail(fmt::format(
          "Invalid aspect_ratio format: '{}', expected 'numerator/denominator' or a float number string", t));
    // White space is allowed around both parts of a fraction, so `16 / 9` is accepted; the plain
    // form is parsed untrimmed.
    const std::string_view num = trim_unicode(std::string_view(t).substr(0, slash));
    const std::string_view den = trim_unicode(std::string_view(t).substr(slash + 1));
    auto n = parse_float(num);
    if (!n) return fail(fmt::format("Invalid numerator '{}': {}", num, n.error()));
    auto d = parse_float(den);
    if (!d) return fail(fmt::format("Invalid denominator '{}': {}", den, d.error()));
    if (*d == 0.0) return fail("aspect_ratio denominator cannot be zero");
    ratio = *n / *d;
  }
  // Both tests are needed, since NaN compares false with zero and passes the second. The signs of
  // a fraction may cancel: `-16/-9` is accepted, `0/5` is not.
  if (!std::isfinite(ratio) || ratio <= 0)
    return fail(fmt::format("aspect_ratio must be a positive finite number, got {}", ratio));
  return ratio;
}

}  // namespace server::config
