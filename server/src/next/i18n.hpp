#pragma once
// UI localisation on the UI listener: the supported languages, the language of a request and
// the message lookup of the rendering context.
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/langid.hpp"
#include "lib/fluent/value.hpp"
#include "localization/resources.hpp"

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

using TranslationArgs = fluent::Args;

// The process-wide message loader of the UI: per locale the page, interface and home
// resources in this order, with its fallback chain; built once on first use.
class UiLocales {
 public:
  static const UiLocales& instance();  // the embedded resources
  // A loader over other resources (tests).
  static std::expected<UiLocales, std::string> from(const std::vector<localization::ParsedLocale>& parsed);
  // The formatted message from the chain of the language, then English; none if no bundle has it.
  std::optional<std::string> lookup(std::string_view language_code, std::string_view key,
                                    const TranslationArgs* args) const;

 private:
  UiLocales() = default;
  struct Entry {
    fluent::LanguageIdentifier id;
    fluent::Bundle bundle;
    std::vector<std::size_t> chain;  // indexes into entries_
  };
  const Entry* find(const fluent::LanguageIdentifier& id) const;
  std::vector<Entry> entries_;
  std::size_t fallback_ = 0;
};

const UiLocales& UI_LOCALES();

class LocaleContext {
 public:
  explicit LocaleContext(const UiLanguage& language) : current_(&language), translations_{&UI_LOCALES()} {}
  LocaleContext(const UiLanguage& language, const UiLocales& loader) : current_(&language), translations_{&loader} {}

  const UiLanguage& current_language() const { return *current_; }
  void set_current_language(const UiLanguage& language) { current_ = &language; }
  std::span<const UiLanguage> supported_languages() const { return SUPPORTED_LANGUAGES; }
  std::span<const UiLocales* const> translations() const { return translations_; }

  // "Unknown localization {key}" when no resource defines the key.
  std::string translate(std::string_view key) const;
  std::string translate_with_args(std::string_view key, const TranslationArgs& args) const;

 private:
  std::string lookup(std::string_view key, const TranslationArgs* args) const;
  const UiLanguage* current_;
  std::array<const UiLocales*, 1> translations_;
};

// The context of one rendered request.
LocaleContext provide_i18n(const boost::beast::http::request_header<>* head);

}  // namespace server::next
