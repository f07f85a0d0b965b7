#pragma once
// How many messages a resource's text defines: lines that open with an identifier and "=".
// The tests check the parser against it, so that a new message needs no second edit.
#include <cctype>
#include <cstddef>
#include <string_view>

namespace localization_test {

inline std::size_t messages_defined(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    std::size_t i = 0;
    if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) {
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-' || line[i] == '_')) ++i;
      while (i < line.size() && line[i] == ' ') ++i;
      if (i < line.size() && line[i] == '=') ++n;
    }
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return n;
}

}  // namespace localization_test
