/*
 * Looks up request headers without regard to ASCII letter case, and ends the process when a
 * required context value is absent.
 */
#include "common/contracts/context.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace common::contracts {

// The returned view points into headers and lasts only as long as that entry is unchanged.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& [key, value] : headers)
    if (same(key, name)) return std::string_view(value);
  return std::nullopt;
}

void missing_context(std::string_view type_name, std::source_location where) {
  // By default where is the call of Context::expect, so the message names the place that asked.
  std::string message = fmt::format("{}:{}:{} expected context of type {} to be present", where.file_name(),
                                    where.line(), where.column(), type_name);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace common::contracts
