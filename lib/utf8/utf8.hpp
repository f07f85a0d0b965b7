#pragma once
// UTF-8 checks shared by the readers of outside text (environment, files, form bodies).
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_scalars(std::string_view text);

}  // namespace utf8
