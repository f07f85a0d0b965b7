#pragma once
// Parameter values and row views in PostgreSQL's binary format.
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/pg/error.hpp"

struct pg_result;

namespace pg {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid name = 19;
inline constexpr Oid int8 = 20;
inline constexpr Oid int2 = 21;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid json = 114;
inline constexpr Oid float4 = 700;
inline constexpr Oid float8 = 701;
inline constexpr Oid unknown = 705;
inline constexpr Oid int8_array = 1016;
inline constexpr Oid bpchar = 1042;
inline constexpr Oid varchar = 1043;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid uuid = 2950;
inline constexpr Oid jsonb = 3802;
}  // namespace oid

std::string_view type_name(Oid type);

// Microseconds since the Unix epoch, UTC: the precision of timestamptz.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One placeholder's value. Holds views: the referenced data must outlive the call.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string_view v) : v_(v) {}
  Param(const std::string& v) : v_(std::string_view(v)) {}
  Param(const char* v) : v_(std::string_view(v)) {}
  Param(const std::optional<std::string>& v) {
    if (v) v_ = std::string_view(*v);
  }
  Param(std::optional<std::string_view> v) {
    if (v) v_ = *v;
  }
  Param(const boost::uuids::uuid& v) : v_(v) {}
  Param(bool v) : v_(v) {}
  Param(double v) : v_(v) {}
  Param(std::int64_t v) : v_(v) {}
  Param(std::span<const std::int64_t> v) : v_(v) {}
  Param(const std::vector<std::int64_t>& v) : v_(std::span<const std::int64_t>(v)) {}
  Param(Timestamp v) : v_(v) {}
  Param(const boost::json::value& v) : v_(&v) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

  // Appends the binary form for a placeholder of the given type; refuses a type it cannot write.
  Result<void> encode(Oid type, std::string& out) const;

 private:
  std::variant<std::monostate, std::string_view, boost::uuids::uuid, bool, double, std::int64_t,
               std::span<const std::int64_t>, Timestamp, const boost::json::value*>
      v_;
};

// A copy that a text or jsonb column can hold, for values that must be stored whatever they hold:
// U+0000 becomes the six characters \u0000, each ill-formed UTF-8 subpart one U+FFFD.
std::string storable_text(std::string_view text);
// The same for every string and member name of a JSON value.
boost::json::value storable_json(const boost::json::value& value);

// One row of a result, read by 0-based column position. Views point into the result's buffer.
class RowView {
 public:
  RowView(const pg_result* result, int row) : result_(result), row_(row) {}

  int columns() const;
  bool is_null(int column) const;
  Oid type(int column) const;

  // T: std::string_view, std::string, boost::uuids::uuid, bool, double, std::int64_t, Timestamp,
  // boost::json::value, std::vector<std::int64_t>, or std::optional of one of them.
  template <class T>
  Result<T> get(int column) const;

 private:
  Result<std::string_view> raw(int column, std::span<const Oid> accepted, std::string_view field) const;
  const pg_result* result_;
  int row_;
};

#define MEETWISP_PG_DECLARE_OPTIONAL_GET(T) \
  template <>                              \
  Result<std::optional<T>> RowView::get<std::optional<T>>(int column) const;
MEETWISP_PG_DECLARE_OPTIONAL_GET(std::string_view)
MEETWISP_PG_DECLARE_OPTIONAL_GET(std::string)
MEETWISP_PG_DECLARE_OPTIONAL_GET(boost::uuids::uuid)
MEETWISP_PG_DECLARE_OPTIONAL_GET(bool)
MEETWISP_PG_DECLARE_OPTIONAL_GET(double)
MEETWISP_PG_DECLARE_OPTIONAL_GET(std::int64_t)
MEETWISP_PG_DECLARE_OPTIONAL_GET(Timestamp)
MEETWISP_PG_DECLARE_OPTIONAL_GET(boost::json::value)
MEETWISP_PG_DECLARE_OPTIONAL_GET(std::vector<std::int64_t>)
#undef MEETWISP_PG_DECLARE_OPTIONAL_GET

}  // namespace pg
