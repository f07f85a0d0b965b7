/*
 * Converts values between C++ types and PostgreSQL's binary wire format. Param::encode() appends a
 * parameter's bytes for the type the server inferred. In the other direction RowView::get() has
 * raw() check a column's position, type and format, then decodes the bytes through the Reader of
 * the wanted type. Nothing is converted between types: a type outside the accepted ones becomes an
 * error. The storable_ functions prepare text and JSON beforehand, so that no zero byte is left in
 * them.
 */
#include "lib/pg/types.hpp"

#include <libpq-fe.h>

#include <array>
#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "lib/utf8/utf8.hpp"

namespace pg {

namespace {

// Compact JSON in which a double keeps its kind through a jsonb column: jsonb stores numbers as
// numeric and writes 4.8E1 back as 48, which reads as an integer. A whole double is written with
// a fraction (48.0), which numeric keeps. Finite values only; callers refuse the others.
void append_json(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Serialized as a JSON string, which adds the quotes and escapes the name.
        out.append(boost::json::serialize(boost::json::string_view(member.key())));
        out.push_back(':');
        append_json(out, member.value());
      }
      out.push_back('}');
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::double_: {
      const double d = v.get_double();
      // Infinity equals its own truncation, so isfinite() is needed to keep it out of this branch.
      if (std::isfinite(d) && d == std::trunc(d)) {
        // Fixed notation, never an exponent: 1e20 becomes 100000000000000000000.0. An exponent
        // form would lose the fraction digit that marks a double.
        fmt::format_to(std::back_inserter(out), "{:.1f}", d);
        return;
      }
      out.append(boost::json::serialize(v));
      return;
    }
    default:
      out.append(boost::json::serialize(v));
      return;
  }
}

}  // namespace

namespace {

// Seconds between 1970-01-01 and 2000-01-01, PostgreSQL's timestamp epoch.
constexpr std::int64_t pg_epoch_offset_us = 946'684'800LL * 1'000'000LL;

// Integers travel in network byte order. The swap is unconditional, so this and the three helpers
// below presuppose a little-endian host.
void put_u32(std::string& out, std::uint32_t v) {
  v = std::byteswap(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  v = std::byteswap(v);
  out.append(reinterpret_cast<const char*>(&v), 8);
}
// Copies the bytes because p may be unaligned. The caller must have checked that 4 bytes are
// there; get_u64 needs 8 in the same way.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::byteswap(v);
}
std::uint64_t get_u64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::byteswap(v);
}

// The types whose binary form is the plain text bytes. json is not among them, so a text parameter
// is refused for a json column.
bool is_text_type(Oid t) {
  return t == oid::text || t == oid::varchar || t == oid::bpchar || t == oid::name || t == oid::unknown;
}

Error mismatch(std::string_view what, Oid type) {
  return Error::parameter(fmt::format("cannot write {} as {}", what, type_name(type)));
}

}  // namespace

std::string_view type_name(Oid type) {
  switch (type) {
    case oid::boolean: return "bool";
    case oid::bytea: return "bytea";
    case oid::name: return "name";
    case oid::int8: return "int8";
    case oid::int2: return "int2";
    case oid::int4: return "int4";
    case oid::text: return "text";
    case oid::json: return "json";
    case oid::float4: return "float4";
    case oid::float8: return "float8";
    case oid::unknown: return "unknown";
    case oid::int8_array: return "int8[]";
    case oid::bpchar: return "bpchar";
    case oid::varchar: return "varchar";
    case oid::timestamptz: return "timestamptz";
    case oid::uuid: return "uuid";
    case oid::jsonb: return "jsonb";
  }
  // Other types still reach this function, because the mismatch messages name whatever type the
  // server reported.
  return "an unsupported type";
}

std::string storable_text(std::string_view text) {
  std::string out = utf8::lossy(text);
  // The search resumes 6 characters on, just behind the replacement.
  for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at + 6))
    out.replace(at, 1, "\\u0000");
  return out;
}

// Rebuilds the value recursively with storable_text() applied to strings and member names at each
// level. Numbers, booleans and null are copied as they are.
boost::json::value storable_json(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: return boost::json::string(storable_text(value.get_string()));
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) out.push_back(storable_json(element));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      out.reserve(value.get_object().size());
      // Two names that differ only in what is replaced become one: the later member wins.
      for (const auto& member : value.get_object()) out[storable_text(member.key())] = storable_json(member.value());
      return out;
    }
    default: return value;
  }
}

// Appends the value's binary form to out, without a length. Each branch checks the type before it
// writes, so a mismatch leaves out untouched. The match is strict: an int64 is refused for an int4
// parameter rather than narrowed.
Result<void> Param::encode(Oid type, std::string& out) const {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          // NULL adds no bytes, exactly like an empty text, so the caller must tell the two apart
          // by other means.
          return {};
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          if (!is_text_type(type)) return std::unexpected(mismatch("a text", type));
          out.append(v);
          return {};
        } else if constexpr (std::is_same_v<V, boost::uuids::uuid>) {
          if (type != oid::uuid) return std::unexpected(mismatch("a UUID", type));
          out.append(reinterpret_cast<const char*>(v.data), 16);
          return {};
        } else if constexpr (std::is_same_v<V, bool>) {
          if (type != oid::boolean) return std::unexpected(mismatch("a boolean", type));
          out.push_back(v ? 1 : 0);
          return {};
        } else if constexpr (std::is_same_v<V, double>) {
          if (type != oid::float8) return std::unexpected(mismatch("a float8", type));
          // The IEEE 754 bits are sent as an integer, so each double, NaN included, keeps its
          // exact value.
          put_u64(out, std::bit_cast<std::uint64_t>(v));
          return {};
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          if (type != oid::int8) return std::unexpected(mismatch("an int8", type));
          put_u64(out, static_cast<std::uint64_t>(v));
          return {};
        } else if constexpr (std::is_same_v<V, std::span<const std::int64_t>>) {
          if (type != oid::int8_array) return std::unexpected(mismatch("an int8[]", type));
          // An empty array has zero dimensions and ends after the 12-byte header. Otherwise 8
          // bytes of size and lower bound follow, then 12 bytes per element: three elements take
          // 12 + 8 + 36 = 56 bytes.
          put_u32(out, v.empty() ? 0 : 1);  // dimensions
          put_u32(out, 0);                  // no NULL elements
          put_u32(out, oid::int8);
          if (!v.empty()) {
            put_u32(out, static_cast<std::uint32_t>(v.size()));
            put_u32(out, 1);  // lower bound
            for (std::int64_t x : v) {
              // Each element is preceded by its length in bytes.
              put_u32(out, 8);
              put_u64(out, static_cast<std::uint64_t>(x));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<V, Timestamp>) {
          if (type != oid::timestamptz) return std::unexpected(mismatch("a timestamptz", type));
          // Moves the origin from 1970 to 2000, in microseconds: 1970-01-01 is sent as
          // -946684800000000.
          put_u64(out, static_cast<std::uint64_t>(v.time_since_epoch().count() - pg_epoch_offset_us));
          return {};
        } else {
          if (type != oid::json && type != oid::jsonb) return std::unexpected(mismatch("a JSON value", type));
          // The binary form of jsonb starts with a version byte, 1; json has none.
          if (type == oid::jsonb) out.push_back(1);
          append_json(out, *v);
          return {};
        }
      },
      v_);
}

int RowView::columns() const { return PQnfields(result_); }
bool RowView::is_null(int column) const { return PQgetisnull(result_, row_, column) != 0; }
Oid RowView::type(int column) const { return PQftype(result_, column); }

// Returns a view into the libpq result, valid only as long as that result. A NULL value comes back
// as an empty view, so callers must ask is_null() to tell it from an empty text.
Result<std::string_view> RowView::raw(int column, std::span<const Oid> accepted,
                                      std::string_view field) const {
  // Checked first, because the calls below, and the column name in the messages, need an existing
  // column.
  if (column < 0 || column >= PQnfields(result_))
    return std::unexpected(Error::decode(fmt::format("no column at position {}", column)));
  Oid t = PQftype(result_, column);
  bool ok = false;
  for (Oid a : accepted) ok = ok || a == t;
  if (!ok)
    return std::unexpected(Error::decode(
        fmt::format("column {} ({}) has type {}, which {} cannot take", column, PQfname(result_, column),
                    type_name(t), field)));
  // Format 1 is binary. In text format an int8 would arrive as digits, which the readers would
  // misread.
  if (PQfformat(result_, column) != 1)
    return std::unexpected(Error::decode(fmt::format("column {} is not in binary format", column)));
  return std::string_view(PQgetvalue(result_, row_, column),
                          static_cast<std::size_t>(PQgetlength(result_, row_, column)));
}

namespace {

// Describes how one C++ type is read: the column types it accepts, its name in error messages and
// the decoding of the bytes. The primary template has no definition, so an unlisted type fails to
// compile.
template <class T>
struct Reader;

template <>
struct Reader<std::string_view> {
  // Borrows the bytes from the result; the std::string reader below copies them and can outlive
  // it.
  static Result<std::string_view> read(std::string_view raw) { return raw; }
  static constexpr std::array<Oid, 4> types{oid::text, oid::varchar, oid::bpchar, oid::name};
  static constexpr std::string_view field = "a text field";
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(std::string_view raw) { return std::string(raw); }
  static constexpr std::array<Oid, 4> types{oid::text, oid::varchar, oid::bpchar, oid::name};
  static constexpr std::string_view field = "a text field";
};
template <>
struct Reader<boost::uuids::uuid> {
  static Result<boost::uuids::uuid> read(std::string_view raw) {
    if (raw.size() != 16) return std::unexpected(Error::decode("a uuid value is not 16 bytes"));
    boost::uuids::uuid u;
    std::memcpy(u.data, raw.data(), 16);
    return u;
  }
  static constexpr std::array<Oid, 1> types{oid::uuid};
  static constexpr std::string_view field = "a UUID field";
};
template <>
struct Reader<bool> {
  static Result<bool> read(std::string_view raw) {
    if (raw.size() != 1) return std::unexpected(Error::decode("a bool value is not 1 byte"));
    return raw[0] != 0;
  }
  static constexpr std::array<Oid, 1> types{oid::boolean};
  static constexpr std::string_view field = "a boolean field";
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(std::string_view raw) {
    // get_u64 reads 8 bytes without a check of its own, so the size must be verified first.
    if (raw.size() != 8) return std::unexpected(Error::decode("an int8 value is not 8 bytes"));
    return static_cast<std::int64_t>(get_u64(raw.data()));
  }
  static constexpr std::array<Oid, 1> types{oid::int8};
  static constexpr std::string_view field = "an int8 field";
};
template <>
struct Reader<double> {
  static Result<double> read(std::string_view raw) {
    if (raw.size() != 8) return std::unexpected(Error::decode("a float8 value is not 8 bytes"));
    return std::bit_cast<double>(get_u64(raw.data()));
  }
  static constexpr std::array<Oid, 1> types{oid::float8};
  static constexpr std::string_view field = "a float8 field";
};
template <>
struct Reader<Timestamp> {
  static Result<Timestamp> read(std::string_view raw) {
    if (raw.size() != 8) return std::unexpected(Error::decode("a timestamptz value is not 8 bytes"));
    auto us = static_cast<std::int64_t>(get_u64(raw.data()));
    // The two extreme values stand for infinity and -infinity, which have no counterpart as a
    // point in time.
    if (us == INT64_MAX || us == INT64_MIN)
      return std::unexpected(Error::decode("an infinite timestamptz cannot be read"));
    // Reverses the shift made in Param::encode(): a stored 0 becomes 2000-01-01.
    return Timestamp(std::chrono::microseconds(us + pg_epoch_offset_us));
  }
  static constexpr std::array<Oid, 1> types{oid::timestamptz};
  static constexpr std::string_view field = "a timestamp field";
};
template <>
struct Reader<std::vector<std::int64_t>> {
  static Result<std::vector<std::int64_t>> read(std::string_view raw) {
    auto bad = [] { return std::unexpected(Error::decode("malformed int8[] value")); };
    // The header is three 4-byte fields: dimensions at 0, a flag for NULLs at 4, which is not
    // read, and the element type at 8.
    if (raw.size() < 12) return bad();
    std::uint32_t dims = get_u32(raw.data());
    std::uint32_t elem = get_u32(raw.data() + 8);
    std::vector<std::int64_t> out;
    // This is how an empty array arrives, with no size or lower bound after the header.
    if (dims == 0) return out;
    if (dims != 1 || elem != oid::int8 || raw.size() < 20) return bad();
    std::uint32_t n = get_u32(raw.data() + 12);
    // Elements start after the size at 12 and the lower bound at 16. The bound is ignored, so an
    // array starting at another index reads the same.
    std::size_t pos = 20;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (raw.size() < pos + 4) return bad();
      // Signed, because a NULL element is marked by length -1, which the check for 8 then refuses.
      auto len = static_cast<std::int32_t>(get_u32(raw.data() + pos));
      pos += 4;
      if (len != 8 || raw.size() < pos + 8)
        return std::unexpected(Error::decode("an int8[] element is NULL or malformed"));
      out.push_back(static_cast<std::int64_t>(get_u64(raw.data() + pos)));
      pos += 8;
    }
    return out;
  }
  static constexpr std::array<Oid, 1> types{oid::int8_array};
  static constexpr std::string_view field = "an int8[] field";
};
// Has no read(): decoding depends on whether the column is json or jsonb, which RowView::get()
// knows and the raw bytes do not show.
template <>
struct Reader<boost::json::value> {
  static constexpr std::array<Oid, 2> types{oid::json, oid::jsonb};
  static constexpr std::string_view field = "a JSON field";
};

}  // namespace

template <class T>
Result<T> RowView::get(int column) const {
  using R = Reader<T>;
  auto data = raw(column, std::span<const Oid>(R::types), R::field);
  if (!data) return std::unexpected(data.error());
  // Tested after raw(), so a wrong column type is reported even when the value is NULL.
  if (is_null(column))
    return std::unexpected(
        Error::decode(fmt::format("column {} ({}) is NULL", column, PQfname(result_, column))));
  if constexpr (std::is_same_v<T, boost::json::value>) {
    std::string_view text = *data;
    if (type(column) == oid::jsonb) {
      // The version byte must be 1 and is removed before parsing, since it is not part of the JSON
      // text.
      if (text.empty() || text[0] != 1)
        return std::unexpected(Error::decode(fmt::format("column {} has an unknown jsonb version", column)));
      text.remove_prefix(1);
    }
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return std::unexpected(Error::decode(fmt::format("column {} is not valid JSON: {}", column, ec.message())));
    return v;
  } else {
    return R::read(*data);
  }
}

namespace {
template <class T>
Result<std::optional<T>> get_optional(const RowView& row, int column) {
  // The bounds are checked here only so that is_null() sees a valid column; a bad position falls
  // through to get(), whose raw() reports it.
  if (column >= 0 && column < row.columns() && row.is_null(column)) {
    // Still refuse a column of the wrong type even when it is NULL.
    auto t = row.type(column);
    bool ok = false;
    for (Oid a : Reader<T>::types) ok = ok || a == t;
    if (!ok)
      return std::unexpected(
          Error::decode(fmt::format("column {} has type {}, which {} cannot take", column, type_name(t),
                                    Reader<T>::field)));
    return std::optional<T>{};
  }
  auto v = row.get<T>(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}
}  // namespace

// The body of get() is visible only in this source file, so each type must be instantiated here.
// The macro also adds the std::optional form, where NULL gives an empty optional instead of an
// error. A new type needs a Reader and a line below.
#define MEETWISP_PG_ROW_GET(T)                                                               \
  template Result<T> RowView::get<T>(int) const;                                             \
  template <>                                                                                \
  Result<std::optional<T>> RowView::get<std::optional<T>>(int column) const {                \
    return get_optional<T>(*this, column);                                                   \
  }

MEETWISP_PG_ROW_GET(std::string_view)
MEETWISP_PG_ROW_GET(std::string)
MEETWISP_PG_ROW_GET(boost::uuids::uuid)
MEETWISP_PG_ROW_GET(bool)
MEETWISP_PG_ROW_GET(double)
MEETWISP_PG_ROW_GET(std::int64_t)
MEETWISP_PG_ROW_GET(Timestamp)
MEETWISP_PG_ROW_GET(boost::json::value)
MEETWISP_PG_ROW_GET(std::vector<std::int64_t>)

#undef MEETWISP_PG_ROW_GET

}  // namespace pg
