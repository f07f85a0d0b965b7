/*
 * Makes the repositories' errors and renders their texts. Each static factory pairs a cause with
 * the kind that names it, so later steps can rely on the two fitting together. debug() turns the
 * kind into a variant name and passes it with the source to debug_with_source; display() puts a
 * fixed label before the cause's text from text_of. Both helpers pick the rendering by the type
 * held in the source variant, not by the kind.
 */
#include "repositories/errors.hpp"

#include <fmt/format.h>

namespace server {

namespace {

// These overloads must stay above the two templates below: for the pg types a later lookup
// searches only the types' own namespaces, so an overload added further down would not be found. A
// new cause type needs both a source_debug and a source_text.
std::string source_debug(const pg::Error& e) { return e.debug(); }
std::string source_debug(const pg::PoolError& e) { return e.debug(); }
std::string source_debug(const std::string& e) { return debug_quoted(e); }
std::string source_text(const pg::Error& e) { return e.text(); }
std::string source_text(const pg::PoolError& e) { return e.text(); }
std::string source_text(const std::string& e) { return e; }

// Takes the source variants of all three error classes. A pool failure gives `DatabasePoolError {
// source: ..., location: ... }`, a radius error just `RadiusError { location: ... }`. The doubled
// braces are fmt's escape for a literal one.
template <class V>
std::string debug_with_source(std::string_view variant, const V& source, const Location& location) {
  return std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // Has to be `if constexpr`: there is no source_debug for std::monostate, so with a plain
        // `if` the other branch would not compile for it.
        if constexpr (std::is_same_v<S, std::monostate>)
          return fmt::format("{} {{ location: {} }}", variant, location.debug());
        else
          return fmt::format("{} {{ source: {}, location: {} }}", variant, source_debug(s), location.debug());
      },
      source);
}

// The cause's plain text, empty when the error has no cause.
template <class V>
std::string text_of(const V& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>)
          return {};
        else
          return source_text(s);
      },
      source);
}

}  // namespace

// Uses `new` because the constructor is private, which std::make_unique could not call; the
// pointer goes straight into its owner.
LocatedErrorPtr DbRepositoryError::database(pg::Error source, Location location) {
  return LocatedErrorPtr(new DbRepositoryError(Kind::DatabaseError, std::move(source), std::move(location)));
}
LocatedErrorPtr DbRepositoryError::pool(pg::PoolError source, Location location) {
  return LocatedErrorPtr(new DbRepositoryError(Kind::DatabasePoolError, std::move(source), std::move(location)));
}
std::string DbRepositoryError::debug() const {
  // Every kind but DatabaseError is named as the pool error here and in display(), so a third
  // enumerator would need both changed.
  return debug_with_source(kind_ == Kind::DatabaseError ? "DatabaseError" : "DatabasePoolError", source_, location_);
}
std::string DbRepositoryError::display() const {
  if (kind_ == Kind::DatabaseError) return fmt::format("Database error: {}", text_of(source_));
  return fmt::format("Database pool error: {}", text_of(source_));
}

LocatedErrorPtr ModerationFailedError::database(pg::Error source, Location location) {
  return LocatedErrorPtr(new ModerationFailedError(Kind::DatabaseError, std::move(source), std::move(location)));
}
LocatedErrorPtr ModerationFailedError::pool(pg::PoolError source, Location location) {
  return LocatedErrorPtr(new ModerationFailedError(Kind::DatabasePoolError, std::move(source), std::move(location)));
}
LocatedErrorPtr ModerationFailedError::uuid_parse(std::string source, Location location) {
  return LocatedErrorPtr(new ModerationFailedError(Kind::UuidParseError, std::move(source), std::move(location)));
}
std::string ModerationFailedError::debug() const {
  // The last branch takes whatever is left; a new kind would be named UuidParseError until it gets
  // a branch of its own.
  std::string_view name = kind_ == Kind::DatabaseError       ? "DatabaseError"
                          : kind_ == Kind::DatabasePoolError ? "DatabasePoolError"
                                                             : "UuidParseError";
  return debug_with_source(name, source_, location_);
}
std::string ModerationFailedError::display() const {
  switch (kind_) {
    case Kind::DatabaseError: return fmt::format("Database error: {}", text_of(source_));
    case Kind::DatabasePoolError: return fmt::format("Database pool error: {}", text_of(source_));
    case Kind::UuidParseError: return fmt::format("UUID parse error: {}", text_of(source_));
  }
  // Reached only with a value outside the enumerators. With no default label, a compiler can warn
  // about an enumerator that lacks a case.
  return {};
}

// Returns the object itself instead of a LocatedErrorPtr, so a caller reads kind() without a cast.
// The braces call the private constructor.
NonCommercialListingError NonCommercialListingError::database(pg::Error source, Location location) {
  return {Kind::DatabaseError, std::move(source), std::move(location)};
}
NonCommercialListingError NonCommercialListingError::radius(Location location) {
  // No library reported this failure, so the source is std::monostate and debug() leaves the
  // source field out.
  return {Kind::RadiusError, std::monostate{}, std::move(location)};
}
NonCommercialListingError NonCommercialListingError::invalid_lat_lng(std::string source, Location location) {
  return {Kind::H3ErrorInvalidLatLng, std::move(source), std::move(location)};
}
NonCommercialListingError NonCommercialListingError::invalid_coordinate_range(Location location) {
  return {Kind::H3ErrorInvalidCoordinateRange, std::monostate{}, std::move(location)};
}
NonCommercialListingError NonCommercialListingError::pool(pg::PoolError source, Location location) {
  return {Kind::DatabasePoolError, std::move(source), std::move(location)};
}
std::string NonCommercialListingError::debug() const {
  std::string_view name;
  switch (kind_) {
    case Kind::DatabaseError: name = "DatabaseError"; break;
    case Kind::RadiusError: name = "RadiusError"; break;
    case Kind::H3ErrorInvalidLatLng: name = "H3ErrorInvalidLatLng"; break;
    case Kind::H3ErrorInvalidCoordinateRange: name = "H3ErrorInvalidCoordinateRange"; break;
    case Kind::DatabasePoolError: name = "DatabasePoolError"; break;
  }
  return debug_with_source(name, source_, location_);
}
std::string NonCommercialListingError::display() const {
  switch (kind_) {
    case Kind::DatabaseError: return fmt::format("Database error: {}", text_of(source_));
    // Reads "Incorrect radius error, max size is 100"; the number comes from max_radius, so text
    // and constant cannot drift apart.
    case Kind::RadiusError: return fmt::format("Incorrect radius error, max size is {}", max_radius);
    case Kind::H3ErrorInvalidLatLng: return fmt::format("H3 error: {}", text_of(source_));
    case Kind::H3ErrorInvalidCoordinateRange:
      return "Invalid coordinates: latitude must be in [-90, 90], longitude must be in [-180, 180]";
    case Kind::DatabasePoolError: return fmt::format("Database pool error: {}", text_of(source_));
  }
  return {};
}

}  // namespace server
