/*
 * Holds a server failure as one of a closed set of alternatives in a std::variant, so code that
 * handles it can tell the cases apart by type. Many alternatives carry the source position of the
 * failure, and some wrap another layer's error as a shared BoxedError. The static helpers build
 * the common cases and fill in that position. Callers then ask is<V>() or use the texts from
 * display(), debug() and variant_name(), as into_response does to choose a status and body.
 */
#pragma once
// The server's error enumeration and its display and debug forms. response.hpp turns it into
// an HTTP response.
#include "apperror/boxed_error.hpp"
#include "apperror/location.hpp"
#include "forms/rejection.hpp"
#include "forms/validation.hpp"
#include "apperror/located_error.hpp"

#include <concepts>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace server {

// Failure of the geocoding client.
enum class GeoCodeErrorKind { EmptyResponse, RequestFailed, FailToParseJson };
std::string_view name(GeoCodeErrorKind kind);

// Failure to create a database pool: its configuration or the builder.
struct PoolCreateError {
  enum class Kind { Config, Build };
  Kind kind = Kind::Build;
  std::string message;

  std::string display() const;  // "Config: {}" or "Build: {}"
  std::string debug() const;    // Config("...") or Build("...")
};

struct AppError {
  struct GeoCodeError {
    GeoCodeErrorKind source;
    Location location;
  };
  struct NotFoundError {};
  // The display text of this alternative is sent to the client with status 400, so whatever goes
  // into it becomes public.
  struct ValidationError {
    forms::ValidationErrors source;
  };
  // Answered with 422 and the display text as the body.
  struct CustomValidationError {
    std::string field;
    std::string message;
  };
  struct FormExtractionError {
    forms::FormRejection source;
  };
  struct RepositoryError {
    // Shared and const: copies of an AppError point to the same boxed error.
    BoxedErrorPtr repo_error;
    Location location;
  };
  struct UnexpectedError {
    Location location;
  };
  struct NatsError {
    std::string nats_error;
    Location location;
  };
  struct EmptyLanguageEncountered {
    Location location;
  };
  struct LanguagelayerApiError {
    std::string message;
    Location location;
  };
  struct LanguagelayerNoLanguageDetected {
    std::string message;
    Location location;
  };
  struct InstructionDetectionError {
    std::string message;
    Location location;
  };
  struct ExternalApiError {
    std::string api_name;
    std::string error_message;
    Location location;
  };
  struct DatabaseError {
    BoxedErrorPtr source;
    Location location;
  };
  struct DatabasePoolError {
    BoxedErrorPtr source;
    Location location;
  };
  struct DatabaseTlsBuildError {
    BoxedErrorPtr source;
    Location location;
  };
  struct DatabasePoolCreateError {
    PoolCreateError source;
    Location location;
  };
  struct ConcurrentProcessing {
    Location location;
  };
  struct JsonError {
    BoxedErrorPtr source;
    Location location;
  };

  // In declared order: the index is the variant number.
  using Variant = std::variant<GeoCodeError, NotFoundError, ValidationError, CustomValidationError,
                               FormExtractionError, RepositoryError, UnexpectedError, NatsError,
                               EmptyLanguageEncountered, LanguagelayerApiError, LanguagelayerNoLanguageDetected,
                               InstructionDetectionError, ExternalApiError, DatabaseError, DatabasePoolError,
                               DatabaseTlsBuildError, DatabasePoolCreateError, ConcurrentProcessing, JsonError>;

  // There is no default constructor, so an AppError starts out holding one of the alternatives.
  Variant value;

  // Not explicit, so a function returning AppError can simply return an alternative, as the
  // helpers below do.
  template <class V>
    requires std::constructible_from<Variant, V&&>
  AppError(V&& v) : value(std::forward<V>(v)) {}

  // Follows the order in Variant: GeoCodeError is 0 and JsonError is 18. Inserting or moving an
  // alternative shifts the numbers after it.
  std::size_t index() const { return value.index(); }
  std::string_view variant_name() const;
  std::string display() const;
  std::string debug() const;

  template <class V>
  bool is() const {
    // Compiles only for a type that occurs exactly once in Variant.
    return std::holds_alternative<V>(value);
  }

  // Shorthands that take the caller's source position.
  static AppError unexpected(std::source_location where = std::source_location::current()) {
    // The default argument is evaluated where unexpected() is called. Calling here() without
    // passing it on would record this header's line instead.
    return UnexpectedError{Location::here(where)};
  }
  static AppError nats(std::string text, std::source_location where = std::source_location::current()) {
    return NatsError{std::move(text), Location::here(where)};
  }
  // A repository or session-store error keeps the position where it arose.
  static AppError repository(LocatedErrorPtr e) {
    Location at = e ? e->location() : Location{};
    return RepositoryError{BoxedErrorPtr(std::move(e)), std::move(at)};
  }
  // Takes a concrete error by value, moves it to the heap and hands it to the overload above.
  template <class E>
    requires std::derived_from<E, LocatedError>
  static AppError repository(E e) {
    return repository(LocatedErrorPtr(std::make_unique<E>(std::move(e))));
  }
};

}  // namespace server
