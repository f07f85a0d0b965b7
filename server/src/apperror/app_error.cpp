/*
 * Renders an AppError in two forms: display() is a short message, debug() the variant's name with
 * its fields, quoted texts and, where held, source location. Both visit the variant with one
 * callable per alternative, so a new alternative does not compile until both handle it. Underlying
 * errors are asked for the matching form of their own, display for display and debug for debug.
 * The name that debug() prints comes from a table that runs parallel to the variant.
 */
#include "apperror/app_error.hpp"

#include <fmt/format.h>

#include "apperror/overloaded.hpp"

namespace server {
namespace {

std::string loc(const Location& l) { return l.debug(); }
std::string q(std::string_view s) { return debug_quoted(s); }
// A null pointer prints as None here and as an empty text in boxed_display, so callers of either
// need no check.
std::string boxed_debug(const BoxedErrorPtr& e) { return e ? e->debug() : std::string("None"); }
std::string boxed_display(const BoxedErrorPtr& e) { return e ? e->display() : std::string(); }

// Position is the only link to the variant: entry i names alternative i of AppError::Variant. The
// assertion below compares the lengths and not the order, so two swapped entries would still
// compile and give wrong names.
constexpr std::string_view variant_names[] = {
    "GeoCodeError",
    "NotFoundError",
    "ValidationError",
    "CustomValidationError",
    "FormExtractionError",
    "RepositoryError",
    "UnexpectedError",
    "NatsError",
    "EmptyLanguageEncountered",
    "LanguagelayerApiError",
    "LanguagelayerNoLanguageDetected",
    "InstructionDetectionError",
    "ExternalApiError",
    "DatabaseError",
    "DatabasePoolError",
    "DatabaseTlsBuildError",
    "DatabasePoolCreateError",
    "ConcurrentProcessing",
    "JsonError",
};
static_assert(std::size(variant_names) == std::variant_size_v<AppError::Variant>);

// Carries an error as two ready texts, for a cause whose own type is not kept. With the type name
// "Timeout" and the text "late", display() gives late and debug() gives Timeout("late").
class TextError final : public BoxedError {
 public:
  TextError(std::string type_name, std::string display) : type_(std::move(type_name)), text_(std::move(display)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return fmt::format("{}({})", type_, debug_quoted(text_)); }

 private:
  std::string type_;
  std::string text_;
};

}  // namespace

// The object is shared and const, so copies of the pointer refer to one text that no holder can
// change.
BoxedErrorPtr text_error(std::string type_name, std::string display) {
  return std::make_shared<const TextError>(std::move(type_name), std::move(display));
}

std::string_view name(GeoCodeErrorKind kind) {
  switch (kind) {
    case GeoCodeErrorKind::EmptyResponse: return "EmptyResponse";
    case GeoCodeErrorKind::RequestFailed: return "RequestFailed";
    case GeoCodeErrorKind::FailToParseJson: return "FailToParseJson";
  }
  // Reached only by a value outside the enum; the caller still gets a name.
  return "RequestFailed";
}

// Any kind other than Config prints as Build. A Config error with the message "no host" gives
// "Config: no host" here and Config("no host") in debug().
std::string PoolCreateError::display() const {
  return fmt::format("{}: {}", kind == Kind::Config ? "Config" : "Build", message);
}

std::string PoolCreateError::debug() const {
  return fmt::format("{}({})", kind == Kind::Config ? "Config" : "Build", debug_quoted(message));
}

// index() counts the alternatives from 0, so index 1 reads the second entry, "NotFoundError".
std::string_view AppError::variant_name() const { return variant_names[value.index()]; }

// Source locations are left out of this form and appear only in debug().
// LanguagelayerNoLanguageDetected gives a fixed text here although it holds a message, which
// debug() prints.
std::string AppError::display() const {
  using E = AppError;
  return std::visit(
      overloaded{
          [](const E::GeoCodeError& e) { return fmt::format("GeoCode service error: {}", name(e.source)); },
          [](const E::NotFoundError&) { return std::string("Page not found"); },
          [](const E::ValidationError& e) { return fmt::format("Validation error: {}", e.source.display()); },
          [](const E::CustomValidationError& e) {
            return fmt::format("Validation error for field '{}': {}", e.field, e.message);
          },
          [](const E::FormExtractionError& e) { return fmt::format("Form error: {}", e.source.display()); },
          [](const E::RepositoryError& e) { return fmt::format("Repository error: {}", boxed_display(e.repo_error)); },
          [](const E::UnexpectedError&) { return std::string("Unexpected error"); },
          [](const E::NatsError& e) { return fmt::format("Nats error: {}", e.nats_error); },
          [](const E::EmptyLanguageEncountered&) { return std::string("Got empty language"); },
          [](const E::LanguagelayerApiError& e) { return fmt::format("Languagelayer API error: {}", e.message); },
          [](const E::LanguagelayerNoLanguageDetected&) { return std::string("Languagelayer: No language detected"); },
          [](const E::InstructionDetectionError& e) { return fmt::format("Instruction detection error: {}", e.message); },
          [](const E::ExternalApiError& e) {
            return fmt::format("External API '{}' error: {}", e.api_name, e.error_message);
          },
          [](const E::DatabaseError& e) { return fmt::format("Database error: {}", boxed_display(e.source)); },
          [](const E::DatabasePoolError& e) { return fmt::format("Database pool error: {}", boxed_display(e.source)); },
          [](const E::DatabaseTlsBuildError& e) {
            return fmt::format("Failed to build TLS connector: {}", boxed_display(e.source));
          },
          [](const E::DatabasePoolCreateError& e) {
            // PoolCreateError adds a prefix of its own, so a Config error with the message "no
            // host" reads "Failed to create database pool: Config: no host".
            return fmt::format("Failed to create database pool: {}", e.source.display());
          },
          [](const E::ConcurrentProcessing&) { return std::string("Concurrent processing error"); },
          [](const E::JsonError& e) { return fmt::format("JSON error: {}", boxed_display(e.source)); },
      },
      value);
}

std::string AppError::debug() const {
  using E = AppError;
  const std::string_view n = variant_name();
  // Doubled braces are literal ones in fmt, so the result is the variant's name followed by the
  // fields inside one pair of braces. The callables hold n and this helper by reference, which is
  // sound because visit runs them before debug() returns.
  const auto fields = [&](std::string inner) { return fmt::format("{} {{ {} }}", n, inner); };
  return std::visit(
      overloaded{
          [&](const E::GeoCodeError& e) {
            // The kind is printed as a bare name, while free texts in the other variants are
            // quoted through q().
            return fields(fmt::format("source: {}, location: {}", name(e.source), loc(e.location)));
          },
          [&](const E::NotFoundError&) { return std::string(n); },
          [&](const E::ValidationError& e) { return fields(fmt::format("source: {}", e.source.debug())); },
          [&](const E::CustomValidationError& e) {
            // No location is printed here: among the variants with fields, this one,
            // ValidationError and FormExtractionError show none.
            return fields(fmt::format("field: {}, message: {}", q(e.field), q(e.message)));
          },
          [&](const E::FormExtractionError& e) { return fields(fmt::format("source: {}", e.source.debug())); },
          [&](const E::RepositoryError& e) {
            // Without a cause this prints "repo_error: None", where display() ends after
            // "Repository error: ".
            return fields(fmt::format("repo_error: {}, location: {}", boxed_debug(e.repo_error), loc(e.location)));
          },
          [&](const E::UnexpectedError& e) { return fields(fmt::format("location: {}", loc(e.location))); },
          [&](const E::NatsError& e) {
            return fields(fmt::format("nats_error: {}, location: {}", q(e.nats_error), loc(e.location)));
          },
          [&](const E::EmptyLanguageEncountered& e) { return fields(fmt::format("location: {}", loc(e.location))); },
          [&](const E::LanguagelayerApiError& e) {
            return fields(fmt::format("message: {}, location: {}", q(e.message), loc(e.location)));
          },
          [&](const E::LanguagelayerNoLanguageDetected& e) {
            return fields(fmt::format("message: {}, location: {}", q(e.message), loc(e.location)));
          },
          [&](const E::InstructionDetectionError& e) {
            return fields(fmt::format("message: {}, location: {}", q(e.message), loc(e.location)));
          },
          [&](const E::ExternalApiError& e) {
            return fields(fmt::format("api_name: {}, error_message: {}, location: {}", q(e.api_name),
                                      q(e.error_message), loc(e.location)));
          },
          [&](const E::DatabaseError& e) {
            return fields(fmt::format("source: {}, location: {}", boxed_debug(e.source), loc(e.location)));
          },
          [&](const E::DatabasePoolError& e) {
            return fields(fmt::format("source: {}, location: {}", boxed_debug(e.source), loc(e.location)));
          },
          [&](const E::DatabaseTlsBuildError& e) {
            return fields(fmt::format("source: {}, location: {}", boxed_debug(e.source), loc(e.location)));
          },
          [&](const E::DatabasePoolCreateError& e) {
            // The source is a value and not a boxed pointer, so there is no null case to cover.
            return fields(fmt::format("source: {}, location: {}", e.source.debug(), loc(e.location)));
          },
          [&](const E::ConcurrentProcessing& e) { return fields(fmt::format("location: {}", loc(e.location))); },
          [&](const E::JsonError& e) {
            return fields(fmt::format("source: {}, location: {}", boxed_debug(e.source), loc(e.location)));
          },
      },
      value);
}

}  // namespace server
