#pragma once
// Values handed to the resolver as message arguments.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fluent {

// Formatting options of a number (the subset of the Intl options the resolver honours).
// Numbers are always written without grouping.
struct NumberOptions {
  int minimum_fraction_digits = -1;  // -1: not set
  int maximum_fraction_digits = -1;  // -1: not set
};

struct Number {
  double value = 0;
  NumberOptions options;
};

// Parses a decimal number text ("2", "-3.50", "1e3"); the minimum fraction digits become the
// count of characters after the '.', when there is one. Anything else is no number.
std::optional<Number> parse_number(std::string_view text);

using Value = std::variant<std::string, Number>;

// Named arguments of one formatting call; a later set() of the same name replaces the value.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<std::pair<std::string, Value>> items) {
    for (auto& [name, value] : items) set(name, value);
  }
  void set(std::string name, Value value) {
    for (auto& item : items_) {
      if (item.first == name) {
        item.second = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(name), std::move(value));
  }
  const Value* get(std::string_view name) const {
    for (const auto& item : items_) {
      if (item.first == name) return &item.second;
    }
    return nullptr;
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, Value>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Value>> items_;
};

}  // namespace fluent
