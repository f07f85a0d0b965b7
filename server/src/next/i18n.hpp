#pragma once
// UI localisation on the UI listener: the supported languages and the language of a request (the
// bundle translates).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "lib/fluent/langid.hpp"

namespace server::next {

enum class TextDirection { ltr, rtl, auto_ };
std::string_view to_string(TextDirection dir);  // "ltr", "rtl", "auto"

struct UiLanguage {
  std::string_view code;
  std::string_view name;
  TextDirection dir;
};

// Order matters: language lists and matching follow it; the first row is the default.
inline constexpr std::array<UiLanguage, 5> SUPPORTED_LANGUAGES{{
    {"en", "English", TextDirection::ltr},
    {"es", "Español", TextDirection::ltr},
    {"pt", "Português", TextDirection::ltr},
    {"ru", "Русский", TextDirection::ltr},
    {"uk", "Українська", TextDirection::ltr},
}};

// The row whose code matches the text as a language identifier: exactly, else by language.
const UiLanguage* match_supported_language(std::string_view text);

// The language of a request: path segment, cookie "lang", Accept-Language, else English.
// Absent headers are given as nullopt; a header value that is not text counts as absent.
const UiLanguage& initial_language(std::string_view target, std::optional<std::string_view> cookie,
                                   std::optional<std::string_view> accept_language);
// The same from a request head; without one (no request being rendered) English.
const UiLanguage& initial_language(const boost::beast::http::request_header<>* head);

}  // namespace server::next
