#pragma once
// Source position carried by the server's error values.
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "common/debug_text.hpp"

namespace server {

struct Location {
  std::string file;  // relative to the project root
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static Location here(std::source_location where = std::source_location::current());

  // Location { file: "server/src/x.cpp", line: 3, column: 5 }
  std::string debug() const;

  bool operator==(const Location&) const = default;
};

// Removes the project root (or a leading build-relative prefix) from a compiler file path.
std::string relative_source_path(std::string_view path);

using common::debug_quoted;

}  // namespace server
