#pragma once
// application/x-www-form-urlencoded bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::forms {

// True for "application/x-www-form-urlencoded", in any case and with or without parameters.
bool is_urlencoded_content_type(std::string_view content_type);

// Pairs split at "&" and at the first "=", "+" as a blank and %XX decoded; bytes that are not
// UTF-8 after decoding become U+FFFD. Empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view body);

}  // namespace server::forms
