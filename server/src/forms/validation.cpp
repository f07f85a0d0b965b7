/*
 * Checks text lengths and renders the failures, for the user through display and for diagnosis
 * through debug. check_length makes one FieldError, ValidationErrors groups them by field, and its
 * texts are assembled from those of the single errors.
 */
#include "forms/validation.hpp"

#include "common/debug_text.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>

namespace server::forms {
namespace {

std::string params_text(const FieldError& e) {
  std::string out = "{";
  for (std::size_t i = 0; i < e.params.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}: {}", common::debug_quoted(e.params[i].first), e.params[i].second);
  }
  return out + "}";
}

}  // namespace

std::string FieldError::display() const {
  if (message) return *message;
  return fmt::format("Validation error: {} [{}]", code, params_text(*this));
}

std::string FieldError::debug() const {
  return fmt::format("FieldError {{ code: {}, message: {}, params: {} }}", common::debug_quoted(code),
                     message ? fmt::format("Some({})", common::debug_quoted(*message)) : std::string("None"), params_text(*this));
}

std::string ValidationErrors::display() const {
  std::string out;
  // The map orders the fields by name, not as the form declares them. Each field writes at least
  // its name and ": ", so an empty out means the first one.
  for (const auto& [field, errors] : fields_) {
    if (!out.empty()) out += "\n";
    out += field + ": ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) out += ", ";
      out += errors[i].display();
    }
  }
  return out;
}

std::string ValidationErrors::debug() const {
  std::string out = "ValidationErrors({";
  // The text already starts with a prefix here, so a flag has to mark the first field.
  bool first_field = true;
  for (const auto& [field, errors] : fields_) {
    if (!first_field) out += ", ";
    first_field = false;
    out += common::debug_quoted(field) + ": [";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) out += ", ";
      out += errors[i].debug();
    }
    out += "]";
  }
  return out + "})";
}

std::optional<FieldError> check_length(std::string_view value, const LengthRule& rule) {
  // Counts characters, not bytes: "é" takes two bytes but counts as one, so it fails a minimum of
  // 2.
  if (utf8::count_scalars(value) >= rule.min) return std::nullopt;
  return FieldError{"length", std::string(rule.message), {{"min", static_cast<std::int64_t>(rule.min)}}};
}

}  // namespace server::forms
