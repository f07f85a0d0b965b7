#pragma once
// The fifteen message resources compiled into the program, parsed once and shared by the
// server's translator and the UI localisation.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/syntax.hpp"

namespace server::localization {

struct ResourceText {
  std::string_view file;  // path below the repository root, for error messages
  std::string_view text;
};

struct LocaleTexts {
  std::string_view locale;
  ResourceText home;
  ResourceText interface;
  ResourceText pages;
};

// en, es, pt, ru, uk in this order (generated from locales/).
std::span<const LocaleTexts> embedded_locales();

struct ParsedLocale {
  std::string locale;
  std::shared_ptr<const fluent::Resource> home;
  std::shared_ptr<const fluent::Resource> interface;
  std::shared_ptr<const fluent::Resource> pages;
};

// Parses every resource; the first that does not parse fails with its file and line.
std::expected<std::vector<ParsedLocale>, std::string> parse_locales(std::span<const LocaleTexts> texts);

// Builds the bundle of one locale from the given resources, in order; a message id defined
// twice fails.
std::expected<fluent::Bundle, std::string> build_bundle(
    const std::string& locale, std::initializer_list<std::shared_ptr<const fluent::Resource>> resources);

// The embedded resources, parsed on first use. A resource that does not parse ends the
// process with its file and line on standard error.
const std::vector<ParsedLocale>& embedded_parsed_locales();

// Ends the process with the message on standard error (a broken built-in resource).
[[noreturn]] void fatal_resource_error(const std::string& message);

}  // namespace server::localization
