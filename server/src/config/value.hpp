#pragma once
// The merged configuration tree (file and environment) and the conversions of its values.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server::config {

// Where a value came from: the configuration file's path or "the environment".
using Origin = std::shared_ptr<const std::string>;

struct Value {
  enum class Kind { Null, Bool, Int, UInt, Float, Text, Seq, Table };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> seq;
  std::map<std::string, Value> table;
  Origin origin;
  // A Float that was written as an integer too wide for 64 bits: `text` holds it as written.
  // Read as a float or a text it serves; read as an integer it is refused.
  bool wide_integer = false;

  static Value null(Origin o) { return with(Kind::Null, std::move(o)); }
  static Value of_bool(bool b, Origin o) { auto v = with(Kind::Bool, std::move(o)); v.boolean = b; return v; }
  static Value of_int(std::int64_t i, Origin o) { auto v = with(Kind::Int, std::move(o)); v.int_value = i; return v; }
  static Value of_uint(std::uint64_t u, Origin o) { auto v = with(Kind::UInt, std::move(o)); v.uint_value = u; return v; }
  static Value of_float(double f, Origin o) { auto v = with(Kind::Float, std::move(o)); v.float_value = f; return v; }
  static Value of_wide_integer(std::string written, double f, Origin o) {
    auto v = of_float(f, std::move(o));
    v.text = std::move(written);
    v.wide_integer = true;
    return v;
  }
  static Value of_text(std::string t, Origin o) { auto v = with(Kind::Text, std::move(o)); v.text = std::move(t); return v; }
  static Value of_seq(std::vector<Value> s, Origin o) { auto v = with(Kind::Seq, std::move(o)); v.seq = std::move(s); return v; }
  static Value of_table(std::map<std::string, Value> t, Origin o) { auto v = with(Kind::Table, std::move(o)); v.table = std::move(t); return v; }

 private:
  static Value with(Kind k, Origin o) {
    Value v;
    v.kind = k;
    v.origin = std::move(o);
    return v;
  }
};

struct ConfigError {
  std::string text;
  const std::string& display() const { return text; }
};

// How a value may be shown in an error text.
enum class Sensitivity {
  plain,
  secret,           // credentials: the value is never shown
  url_credentials,  // addresses that may carry user:password@: that part is never shown
};

// The position of a value while it is read: its dotted key path and how it may be shown.
struct Key {
  std::string path;
  Sensitivity sensitivity = Sensitivity::plain;

  Key child(std::string_view name, Sensitivity s) const;
  Key index(std::size_t i) const;
};

// Found-value text of a type error: `string "x"`, `integer `5``, `unit value`, `map`, ...
std::string describe(const Value& v, Sensitivity s);

// "{message}" followed by " for key `{path}`" when the path is not the root.
ConfigError keyed_error(std::string message, const Key& key);
// "invalid type: {found}, expected {expected}", the key suffix, then " in {origin}".
ConfigError invalid_type(const Value& v, std::string_view expected, const Key& key);
ConfigError invalid_type_found(std::string found, const Value& v, std::string_view expected, const Key& key);

// The value conversions of the configuration reader.
std::expected<std::string, ConfigError> read_text(const Value& v, const Key& key);
std::expected<bool, ConfigError> read_bool(const Value& v, const Key& key);
std::expected<std::uint64_t, ConfigError> read_u64(const Value& v, const Key& key);
std::expected<std::int64_t, ConfigError> read_i64(const Value& v, const Key& key);
std::expected<double, ConfigError> read_f64(const Value& v, const Key& key);
// Reads an unsigned integer of 64 bits and checks it against `max`; `expected` names the width.
std::expected<std::uint64_t, ConfigError> read_narrow_unsigned(const Value& v, const Key& key, std::uint64_t max,
                                                               std::string_view expected);

// A decimal floating-point number (optional sign, digits with an optional fraction, an optional
// exponent; or inf, infinity, nan in any case); no blanks. Errors: "cannot parse float from empty
// string", "invalid float literal".
std::expected<double, std::string> parse_float(std::string_view text);

// One address with its user information hidden as a client reads it: everything after the scheme
// (when there is one) up to the address's last '@'. A password may hold '/', '?', '#', ' ' or '@'.
std::string redact_url_credentials(std::string_view address);

// The text with the user information of each address taken out: the whole of it, and the part
// after the user name, each as written and percent-decoded. For a client's error texts, which may
// quote an address or a part of one.
std::string hide_url_credentials(std::string text, const std::vector<std::string>& addresses);

// The aspect ratio of offer images, from a number or a text "width/height". Only a positive,
// finite ratio is accepted: any other would make every later crop check fail.
std::expected<double, ConfigError> read_aspect_ratio(const Value& v, const Key& key = {});

}  // namespace server::config
