#pragma once
// Field validation of form records: rules with a code, a message and parameters, and a report
// of the failed rules per field.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::forms {

struct FieldError {
  std::string code;                                          // "length"
  std::optional<std::string> message;                        // shown to the user
  std::vector<std::pair<std::string, std::int64_t>> params;  // ("min", 2)

  // The message, or "Validation error: {code} [{params}]" when there is none.
  std::string display() const;
  std::string debug() const;
};

class ValidationErrors {
 public:
  void add(std::string field, FieldError error) { fields_[std::move(field)].push_back(std::move(error)); }
  bool empty() const { return fields_.empty(); }
  const std::map<std::string, std::vector<FieldError>>& fields() const { return fields_; }

  // One line per field: "{field}: {messages joined by ", "}".
  std::string display() const;
  std::string debug() const;

 private:
  std::map<std::string, std::vector<FieldError>> fields_;
};

// At least `min` characters (Unicode scalar values, nothing trimmed).
struct LengthRule {
  std::size_t min = 0;
  std::string_view message;
};

std::optional<FieldError> check_length(std::string_view value, const LengthRule& rule);

}  // namespace server::forms
