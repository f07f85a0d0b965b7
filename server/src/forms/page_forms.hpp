/*
 * Turns a URL-encoded body into a typed record and checks its text fields, driven by one table per
 * record. parse_form fills the record through the FormSchema table, and validate walks the same
 * table for the length rules, so another form needs only a struct and a specialisation. parse_form
 * does not look at the content type; check_form_content_type is a separate step to run before it.
 * A body that cannot be read gives a FormRejection, a readable one with short fields gives
 * ValidationErrors.
 */
#pragma once
// The URL-encoded form records of the page handlers, how a body becomes one, and their rules.
#include "forms/rejection.hpp"
#include "forms/urlencoded.hpp"
#include "forms/validation.hpp"
#include "server/request_limits.hpp"

#include <array>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace server::forms {

struct AdminLoginForm {
  std::string password;
};

struct GeoSearchForm {
  std::string geosearch;
};

struct HobbySearchForm {
  std::string search;
};

struct ReverseGeoForm {
  std::string selected_location;
};

// The member pointer lets one generic loop reach the right string of a record. The name is
// compared exactly, case included, with the decoded key.
template <class R>
struct FormField {
  std::string_view name;
  std::string R::*member;
  LengthRule rule;
};

// Specialised per record: `fields`, the text fields in declared order with their rules.
template <class R>
struct FormSchema;

template <>
struct FormSchema<AdminLoginForm> {
  static constexpr std::array<FormField<AdminLoginForm>, 1> fields{{
      {"password", &AdminLoginForm::password, {5, "Password too short"}},
  }};
};

template <>
struct FormSchema<GeoSearchForm> {
  static constexpr std::array<FormField<GeoSearchForm>, 1> fields{{
      {"geosearch",
       &GeoSearchForm::geosearch,
       {request_limits::search_min_chars, "Should be at least 2 characters long"}},
  }};
};

template <>
struct FormSchema<HobbySearchForm> {
  static constexpr std::array<FormField<HobbySearchForm>, 1> fields{{
      {"search", &HobbySearchForm::search, {request_limits::search_min_chars, "Should be at least 2 characters long"}},
  }};
};

template <>
struct FormSchema<ReverseGeoForm> {
  // A minimum of 0 cannot fail, so the message stays unused; the key must still be in the body.
  static constexpr std::array<FormField<ReverseGeoForm>, 1> fields{{
      {"selected_location", &ReverseGeoForm::selected_location, {0, ""}},
  }};
};

inline std::expected<void, FormRejection> check_form_content_type(std::string_view content_type) {
  if (!is_urlencoded_content_type(content_type)) return std::unexpected(FormRejection::unsupported_content_type());
  return {};
}

// Each field must occur exactly once; other keys are ignored.
template <class R>
std::expected<R, FormRejection> parse_form(std::string_view body) {
  constexpr auto& fields = FormSchema<R>::fields;
  R out{};
  std::array<bool, fields.size()> seen{};
  for (auto& [key, value] : parse_urlencoded(body)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].name) continue;
      // A repeat is refused even with an equal value: `search=ab&search=ab` fails.
      if (seen[i]) return std::unexpected(FormRejection::deserialize_failed(fmt::format("duplicate field `{}`", key)));
      seen[i] = true;
      out.*(fields[i].member) = std::move(value);
    }
  }
  // Runs after the whole body, so a duplicate is reported before a missing field. `search=` counts
  // as present and is left to the length rule.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i])
      return std::unexpected(FormRejection::deserialize_failed(fmt::format("missing field `{}`", fields[i].name)));
  return out;
}

template <class R>
std::expected<void, ValidationErrors> validate(const R& record) {
  ValidationErrors report;
  for (const auto& f : FormSchema<R>::fields)
    if (auto failed = check_length(record.*(f.member), f.rule)) report.add(std::string(f.name), std::move(*failed));
  if (report.empty()) return {};
  return std::unexpected(std::move(report));
}

}  // namespace server::forms
