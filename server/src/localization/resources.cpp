/*
 * Turns the compiled-in locale texts into parsed resources, and those into bundles. Parse errors
 * travel back as text, and embedded_parsed_locales is where one becomes the end of the process.
 * Bundles take shared pointers to the parsed resources, so nothing is parsed again for them.
 */
#include "localization/resources.hpp"

#include <cstdio>
#include <cstdlib>

namespace server::localization {

std::expected<std::vector<ParsedLocale>, std::string> parse_locales(std::span<const LocaleTexts> texts) {
  std::vector<ParsedLocale> out;
  for (const auto& locale : texts) {
    ParsedLocale parsed;
    parsed.locale = std::string(locale.locale);
    // The pairs hold pointers so that one loop can fill three different members; a failure at any
    // of them drops the locales already parsed.
    for (auto [text, slot] : {std::pair{&locale.home, &parsed.home}, std::pair{&locale.interface, &parsed.interface},
                              std::pair{&locale.pages, &parsed.pages}}) {
      auto resource = fluent::parse_resource(text->text, text->file);
      if (!resource) return std::unexpected(resource.error().describe());
      *slot = std::make_shared<const fluent::Resource>(std::move(*resource));
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

std::expected<fluent::Bundle, std::string> build_bundle(
    const std::string& locale, std::initializer_list<std::shared_ptr<const fluent::Resource>> resources) {
  auto bundle = fluent::Bundle::create(locale);
  if (!bundle) return std::unexpected(bundle.error());
  for (const auto& resource : resources) {
    if (auto added = bundle->add_resource(resource); !added) {
      return std::unexpected("locale " + locale + ": " + added.error());
    }
  }
  return std::move(*bundle);
}

void fatal_resource_error(const std::string& message) {
  std::fprintf(stderr, "message resources: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::vector<ParsedLocale>& embedded_parsed_locales() {
  // The static is initialised once even when several threads arrive together, and the returned
  // reference stays good until the process exits.
  static const std::vector<ParsedLocale> parsed = [] {
    auto result = parse_locales(embedded_locales());
    if (!result) fatal_resource_error(result.error());
    return std::move(*result);
  }();
  return parsed;
}

}  // namespace server::localization
