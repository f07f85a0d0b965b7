#pragma once
// JSON forms of the shared records.
//
// Writer: compact, members in declared order, absent optionals as null, one-value wrappers bare,
// HobbyStep tagged by a one-member object. Reader: members in any order or the array form of a
// structure, unknown members skipped, repeated and missing required members refused; every error
// message ends with " at line L column C".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace common {

struct JsonError {
  std::string message;  // "... at line L column C"
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

void write_json(std::string& out, std::string_view text);  // a JSON string
void write_json(std::string& out, double number);
void write_json(std::string& out, const Hobby& v);
void write_json(std::string& out, const GeoPoint& v);
void write_json(std::string& out, const ResolvedLocation& v);
void write_json(std::string& out, const HobbyId& v);
void write_json(std::string& out, const OwnHobby& v);
void write_json(std::string& out, const HobbyStep& v);
void write_json(std::string& out, const DescribeStep& v);
void write_json(std::string& out, const Latitude& v);
void write_json(std::string& out, const Longitude& v);
void write_json(std::string& out, const Coordinates& v);
void write_json(std::string& out, const LocationStep& v);
void write_json(std::string& out, const StepSession& v);
void write_json(std::string& out, const StepSessionMsg& v);
void write_json(std::string& out, const FinalAddOfferMsg& v);
void write_json(std::string& out, const PostPageData::value_type& v);  // the three-element array

inline void write_json(std::string& out, const std::string& text) { write_json(out, std::string_view(text)); }

template <class T>
void write_json(std::string& out, const std::optional<T>& v) {
  if (v)
    write_json(out, *v);
  else
    out += "null";
}

template <class T>
void write_json(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_json(out, list[i]);
  }
  out.push_back(']');
}

// A whole text that write_json wrote is refused when one of its strings is not UTF-8: stored or
// sent, it could not be read back.
struct JsonWriteError {
  std::string message;
};
std::expected<void, JsonWriteError> check_written(std::string_view json);

template <class T>
std::expected<std::string, JsonWriteError> to_json(const T& v) {
  std::string out;
  out.reserve(128);
  write_json(out, v);
  if (auto checked = check_written(out); !checked) return std::unexpected(std::move(checked.error()));
  return out;
}

// The session store's form of a draft: the same values, every object's members in ascending
// byte order of their names.
std::expected<std::string, JsonWriteError> to_sorted_json(const StepSession& v);

// The version of a draft that a page shows: a digest of each part (hobby, description, place; the
// 64-bit FNV-1a hash of the part's stored text, in hex) joined by "-". Equal values give equal
// revisions, whichever window or request stored them.
std::string draft_revision(const StepSession& session);
// `shown` with the digest of one part (0 hobby, 1 description, 2 place) taken from `session`: what
// a page shows after saving that part. A text that is no revision is given back as it is.
std::string draft_revision_with_part(std::string_view shown, std::size_t part, const StepSession& session);

// Strict reader. Instantiated for every record above (User excepted), std::string, double,
// optionals of each, lists of Hobby and ResolvedLocation, and PostPageData.
template <class T>
std::expected<T, JsonError> from_json(std::string_view text);

}  // namespace common
