#pragma once
// The debug form of a text, as error values and logs write it.
#include <string>
#include <string_view>

namespace common {

// Quoted, with escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text);

}  // namespace common
