/*
 * Turns compiler source positions into Locations whose file path does not depend on where the
 * project was built, and formats them for debug texts.
 */
#include "apperror/location.hpp"

#include <fmt/format.h>

namespace server {

std::string relative_source_path(std::string_view path) {
  constexpr std::string_view root = MEETWISP_SOURCE_ROOT;
  // Only the root's own characters are cut, so it must end in a slash for the rest to be relative.
  if (path.starts_with(root)) {
    path.remove_prefix(root.size());
  } else {
    // The compiler cache compiles with paths relative to the build folder ("../../server/...").
    while (path.starts_with("../") || path.starts_with("./")) path.remove_prefix(path.find('/') + 1);
  }
  return std::string(path);
}

Location Location::here(std::source_location where) {
  return Location{relative_source_path(where.file_name()), where.line(), where.column()};
}

std::string Location::debug() const {
  return fmt::format("Location {{ file: {}, line: {}, column: {} }}", debug_quoted(file), line, column);
}

}  // namespace server
