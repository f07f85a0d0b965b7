/*
 * Turns a parsed Value tree into typed structs, steered by tables fixed at compile time. read_into
 * picks a reader by the C++ type of its target; for a record, read_record walks the tuple of Field
 * entries and calls read_into again for the members, so the recursion follows the nesting of the
 * types. The Key handed down carries the dotted path for messages and the sensitivity that limits
 * what they show. Reading stops at the first ConfigError, and the target may be partly filled by
 * then. sensitivity_at walks the same tables by path, with no value at hand.
 */
#pragma once
// Generic reading of configuration records: one reader per value kind, and per record a small
// table of its keys in declared order. Included only by the configuration loader.
#include "apperror/location.hpp"
#include "config/value.hpp"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace server::config {

// One row of a record's table. The member type is part of the row's type, so the rows of a record
// differ in type and are held in a tuple and visited with std::apply.
template <class R, class T>
struct Field {
  using Reader = std::expected<T, ConfigError> (*)(const Value&, const Key&);

  std::string_view key;
  T R::*member;
  Sensitivity sensitivity = Sensitivity::plain;
  bool defaulted = false;  // absent: the member keeps its initial value
  Reader reader = nullptr;  // a reader of its own instead of the type's
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Sensitivity s = Sensitivity::plain) {
  return Field<R, T>{key, member, s};
}
template <class R, class T>
constexpr Field<R, T> secret(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, Sensitivity::secret};
}
// Forgives absence only: a key that is present with null is still read, and fails unless the
// member's type accepts null.
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, Sensitivity::plain, true};
}
// T is deduced from the member alone, since Reader is a nested type; the function passed must
// therefore return exactly the member's type.
template <class R, class T>
constexpr Field<R, T> custom(std::string_view key, T R::*member, typename Field<R, T>::Reader reader) {
  return Field<R, T>{key, member, Sensitivity::plain, false, reader};
}

// Specialised per record: `name` and `fields()` (a tuple of Field in declared order).
template <class R>
struct Schema;

// Specialised per enumeration: `name` and `variants` (name, value pairs in declared order).
template <class E>
struct EnumSchema;

// Schema has no general definition, so for a type without a table the expressions are invalid and
// the concept is false instead of a compile error.
template <class T>
concept Record = requires { Schema<T>::name; Schema<T>::fields(); };
template <class T>
concept Enumeration = requires { EnumSchema<T>::name; EnumSchema<T>::variants; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

using Result = std::expected<void, ConfigError>;

template <class T>
Result read_into(const Value& v, const Key& key, T& out);

// Leaves out unchanged on failure. The cast may narrow, as from 64 to 8 bits, so an integer reader
// must have checked the range before its result comes here.
template <class T, class Expected>
Result assign(Expected&& r, T& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = static_cast<T>(*r);
  return {};
}

// Takes a variant either as text or as the only key of a table, so `Dev` and `{Dev: null}` read
// alike; the value under that key is not looked at.
template <Enumeration E>
Result read_enum(const Value& v, const Key& key, E& out) {
  // The accepted texts, so that an operator can mend the value from the message alone.
  const auto accepted = [] {
    std::string names;
    for (const auto& [variant, value] : EnumSchema<E>::variants)
      names += fmt::format("{}`{}`", names.empty() ? "" : ", ", variant);
    return ", expected one of " + names;
  };
  const auto pick = [&](const std::string& name) -> Result {
    for (const auto& [variant, value] : EnumSchema<E>::variants)
      if (variant == name) {
        out = value;
        return {};
      }
    return std::unexpected(keyed_error(
        fmt::format("enum {} does not have variant constructor {}{}", EnumSchema<E>::name, name, accepted()), key));
  };
  if (v.kind == Value::Kind::Text) return pick(v.text);
  if (v.kind == Value::Kind::Table && v.table.size() == 1) return pick(v.table.begin()->first);
  return std::unexpected(keyed_error(
      fmt::format("value of enum {} should be represented by either string or table with exactly one key{}",
                  EnumSchema<E>::name, accepted()),
      key));
}

// Reads a record from a table by key or from a sequence by position. Table keys without a row are
// never looked up, so they pass without an error.
template <Record R>
Result read_record(const Value& v, const Key& key, R& out) {
  constexpr auto fields = Schema<R>::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  const std::string expected = fmt::format("struct {}", Schema<R>::name);
  const auto read_field = [&](const auto& f, const Value* found) -> Result {
    using T = std::remove_cvref_t<decltype(out.*(f.member))>;
    const Key child = key.child(f.key, f.sensitivity);
    // Absence is settled in this order: an optional becomes nullopt, even over an initial value,
    // then a defaulted member is kept, and what remains is an error.
    if (!found) {
      if constexpr (is_optional<T>::value) {
        out.*(f.member) = std::nullopt;
        return {};
      }
      if (f.defaulted) return {};
      return std::unexpected(
          ConfigError{fmt::format("missing configuration field {}", debug_quoted(child.path))});
    }
    if (f.reader) return assign(f.reader(*found, child), out.*(f.member));
    return read_into(*found, child, out.*(f.member));
  };
  const auto each_field = [&](auto&& visit) {
    Result result;
    std::size_t index = 0;
    // The fold over && stops at the first failure and runs left to right, which keeps index equal
    // to the position of the row being visited.
    std::apply([&](const auto&... f) { ((result = visit(f, index++)) && ...); }, fields);
    return result;
  };

  if (v.kind == Value::Kind::Table) {
    return each_field([&](const auto& f, std::size_t) {
      const auto it = v.table.find(std::string(f.key));
      return read_field(f, it == v.table.end() ? nullptr : &it->second);
    });
  }
  if (v.kind == Value::Kind::Seq) {
    const std::size_t len = v.seq.size();
    const std::string counted = fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
    Result r = each_field([&](const auto& f, std::size_t i) -> Result {
      if (i < len) return read_field(f, &v.seq[i]);
      if (f.defaulted) return {};
      return std::unexpected(keyed_error(fmt::format("invalid length {}, expected {}", len, counted), key));
    });
    // Surplus elements are checked after the fields, so a bad element is reported ahead of the
    // length. Five elements for a record of four rows give `invalid length 5, expected 4 elements
    // in sequence`.
    if (r && len > count)
      return std::unexpected(
          keyed_error(fmt::format("invalid length {}, expected {} elements in sequence", len, count), key));
    return r;
  }
  return std::unexpected(invalid_type(v, expected, key));
}

// Matches the target type exactly; a type with no branch, such as a signed 32 bit integer, stops
// the build at the assertion in the last one.
template <class T>
Result read_into(const Value& v, const Key& key, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    return assign(read_text(v, key), out);
  } else if constexpr (std::same_as<T, bool>) {
    return assign(read_bool(v, key), out);
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    return assign(read_narrow_unsigned(v, key, 0xFF, "an unsigned 8 bit integer"), out);
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    return assign(read_narrow_unsigned(v, key, 0xFFFF, "an unsigned 16 bit integer"), out);
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return assign(read_narrow_unsigned(v, key, 0xFFFFFFFF, "an unsigned 32 bit integer"), out);
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return assign(read_u64(v, key), out);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return assign(read_i64(v, key), out);
  } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
    return assign(read_f64(v, key), out);
  } else if constexpr (std::same_as<T, std::vector<std::string>>) {
    if (v.kind != Value::Kind::Seq) return std::unexpected(invalid_type(v, "a sequence", key));
    // A configured list replaces the initial contents instead of adding to them; the map branch
    // does the same.
    out.clear();
    for (std::size_t i = 0; i < v.seq.size(); ++i)
      if (auto r = read_into(v.seq[i], key.index(i), out.emplace_back()); !r) return r;
    return {};
  } else if constexpr (is_string_map<T>::value) {
    if (v.kind != Value::Kind::Table) return std::unexpected(invalid_type(v, "a map", key));
    out.clear();
    // Entries have no row of their own, so they inherit the map's sensitivity; otherwise an error
    // in an entry could show what the map's row hides.
    for (const auto& [name, entry] : v.table)
      if (auto r = read_into(entry, key.child(name, key.sensitivity), out[name]); !r) return r;
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (v.kind == Value::Kind::Null) {
      out = std::nullopt;
      return {};
    }
    return read_into(v, key, out.emplace());
  } else if constexpr (Enumeration<T>) {
    return read_enum(v, key, out);
  } else {
    static_assert(Record<T>, "no configuration reader for this type");
    return read_record(v, key, out);
  }
}

// Sensitivity of the value at a dotted path below record R (plain when the path names no key).
template <Record R>
Sensitivity sensitivity_at(std::span<const std::string_view> path) {
  if (path.empty()) return Sensitivity::plain;
  Sensitivity found = Sensitivity::plain;
  std::apply(
      [&](const auto&... f) {
        const auto visit = [&](const auto& fd) {
          if (fd.key != path.front()) return false;
          using T = std::remove_cvref_t<decltype(std::declval<R&>().*(fd.member))>;
          if constexpr (Record<T>) {
            // A path that ends at a record takes the sensitivity of the record's own row; a longer
            // one is settled by the nested table.
            found = path.size() == 1 ? fd.sensitivity : sensitivity_at<T>(path.subspan(1));
          } else {
            // The rest of the path is ignored here, so whatever lies below a list or map is
            // treated like the field that holds it.
            found = fd.sensitivity;
          }
          return true;
        };
        (visit(f) || ...);
      },
      Schema<R>::fields());
  return found;
}

}  // namespace server::config
