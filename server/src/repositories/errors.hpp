/*
 * Declares three error classes that share one shape: a kind, a variant holding the cause, and the
 * location. They are built only through static factories, which keep kind and cause in step, and
 * are then read through the LocatedError interface or, with the concrete type in hand, through
 * kind(). The first two come as owning LocatedErrorPtr, the third by value.
 */
#pragma once
// Errors of the SQL repositories.
#include <string>
#include <variant>

#include "apperror/location.hpp"
#include "lib/pg/error.hpp"
#include "apperror/located_error.hpp"

namespace server {

// The error of the user, hobby, country, translation-provider and hobby-translation repositories.
class DbRepositoryError final : public LocatedError {
 public:
  enum class Kind { DatabaseError, DatabasePoolError };

  // The default argument is evaluated anew in each call that leaves it out; a caller that already
  // holds a location can pass it instead.
  static LocatedErrorPtr database(pg::Error source, Location location = Location::here());
  static LocatedErrorPtr pool(pg::PoolError source, Location location = Location::here());

  Kind kind() const { return kind_; }
  // Null when the cause is a pool error. The pointer refers into this object, so it must not
  // outlive the error.
  const pg::Error* database_source() const override { return std::get_if<pg::Error>(&source_); }
  const pg::PoolError* pool_source() const { return std::get_if<pg::PoolError>(&source_); }

  std::string debug() const override;
  std::string display() const override;
  // Names the concrete class, so that code holding only the base can find out which error it has
  // before casting.
  const std::type_info& type() const override { return typeid(DbRepositoryError); }
  const Location& location() const override { return location_; }

 private:
  // Doesn't check that kind and source agree; the factories are the only callers and must pass a
  // matching pair.
  DbRepositoryError(Kind kind, std::variant<pg::Error, pg::PoolError> source, Location location)
      : kind_(kind), source_(std::move(source)), location_(std::move(location)) {}
  Kind kind_;
  std::variant<pg::Error, pg::PoolError> source_;
  Location location_;
};

// The error of the moderation-failure repository.
class ModerationFailedError final : public LocatedError {
 public:
  // UuidParseError is the one kind whose cause is a plain string.
  enum class Kind { DatabaseError, DatabasePoolError, UuidParseError };

  static LocatedErrorPtr database(pg::Error source, Location location = Location::here());
  static LocatedErrorPtr pool(pg::PoolError source, Location location = Location::here());
  static LocatedErrorPtr uuid_parse(std::string source, Location location = Location::here());

  Kind kind() const { return kind_; }
  // Null for a pool failure and for a UUID that did not parse; kind() tells these two apart.
  const pg::Error* database_source() const override { return std::get_if<pg::Error>(&source_); }
  std::string debug() const override;
  std::string display() const override;
  const std::type_info& type() const override { return typeid(ModerationFailedError); }
  const Location& location() const override { return location_; }

 private:
  ModerationFailedError(Kind kind, std::variant<pg::Error, pg::PoolError, std::string> source, Location location)
      : kind_(kind), source_(std::move(source)), location_(std::move(location)) {}
  Kind kind_;
  std::variant<pg::Error, pg::PoolError, std::string> source_;
  Location location_;
};

// The error of the listing insert, returned as itself so that callers can tell the variants apart.
class NonCommercialListingError final : public LocatedError {
 public:
  // RadiusError and H3ErrorInvalidCoordinateRange carry no cause; H3ErrorInvalidLatLng carries a
  // string, the other two a pg error.
  enum class Kind { DatabaseError, RadiusError, H3ErrorInvalidLatLng, H3ErrorInvalidCoordinateRange, DatabasePoolError };
  // Quoted in the RadiusError text. Nothing in this class compares a radius with it; whoever calls
  // radius() has made that decision.
  static constexpr int max_radius = 100;

  static NonCommercialListingError database(pg::Error source, Location location = Location::here());
  static NonCommercialListingError radius(Location location = Location::here());
  static NonCommercialListingError invalid_lat_lng(std::string source, Location location = Location::here());
  static NonCommercialListingError invalid_coordinate_range(Location location = Location::here());
  static NonCommercialListingError pool(pg::PoolError source, Location location = Location::here());

  Kind kind() const { return kind_; }
  // Null for the four other kinds, including the two without any cause.
  const pg::Error* database_source() const override { return std::get_if<pg::Error>(&source_); }

  std::string debug() const override;
  std::string display() const override;
  const std::type_info& type() const override { return typeid(NonCommercialListingError); }
  const Location& location() const override { return location_; }

 private:
  NonCommercialListingError(Kind kind, std::variant<std::monostate, pg::Error, pg::PoolError, std::string> source,
                            Location location)
      : kind_(kind), source_(std::move(source)), location_(std::move(location)) {}
  Kind kind_;
  // std::monostate stands for "no cause"; the rendering code tests for this type, not for the
  // kind.
  std::variant<std::monostate, pg::Error, pg::PoolError, std::string> source_;
  Location location_;
};

}  // namespace server
