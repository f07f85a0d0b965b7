/*
 * Builds the message store from parsed resources and resolves translation keys against it. A
 * translator is made by negotiating a chain of bundles for its language, then flattening that
 * chain into one table, so that later calls do a single probe. The string-returning methods go
 * through lookup, while the page-writing ones go through write_into. Both fall back to the key
 * itself and log an error. Bundles stay owned by the store, and translators hold only pointers and
 * views into them, so the store has to live longer.
 */
#include "localization/fluent_translator.hpp"

#include <spdlog/spdlog.h>

#include "lib/log/log.hpp"

#include "localization/resources.hpp"

namespace server::localization {

std::shared_ptr<spdlog::logger> localization_logger() {
  static const std::shared_ptr<spdlog::logger> logger = logging::logger("server::localization");
  return logger;
}

// The first locale with a bad identifier or a failing bundle abandons the whole store, so a caller
// never gets a partial one.
std::expected<Locales, std::string> Locales::from(const std::vector<ParsedLocale>& parsed_locales) {
  Locales locales;
  auto fallback = fluent::parse_language_identifier("en");
  if (!fallback) return std::unexpected("invalid fallback language");
  locales.fallback_ = *fallback;
  for (const auto& parsed : parsed_locales) {
    auto id = fluent::parse_language_identifier(parsed.locale);
    if (!id) return std::unexpected("invalid locale " + parsed.locale);
    auto bundle = build_bundle(parsed.locale, {parsed.home, parsed.interface, parsed.pages});
    if (!bundle) return std::unexpected(bundle.error());
    // This copy has to come first, because the next line moves the identifier away. Both vectors
    // thus keep the same order.
    locales.identifiers_.push_back(*id);
    locales.entries_.push_back(Entry{std::move(*id), std::move(*bundle)});
  }
  return locales;
}

const Locales& Locales::instance() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static const Locales locales = [] {
    auto built = from(embedded_parsed_locales());
    if (!built) fatal_resource_error(built.error());
    return std::move(*built);
  }();
  return locales;
}

// An exact match on the whole identifier, with null when there is none. The pointer leads into
// entries_, so it is good only as long as this store.
const fluent::Bundle* Locales::bundle(const fluent::LanguageIdentifier& id) const {
  for (const auto& entry : entries_) {
    if (entry.id == id) return &entry.bundle;
  }
  return nullptr;
}

std::expected<FluentTranslator, std::string> FluentTranslator::create(std::string_view language_code) {
  return make(language_code, Locales::instance());
}

std::expected<FluentTranslator, std::string> FluentTranslator::create(std::string_view language_code,
                                                                      const Locales& locales) {
  return make(language_code, locales);
}

std::expected<FluentTranslator, std::string> FluentTranslator::make(std::string_view language_code,
                                                                    const Locales& locales) {
  auto id = fluent::parse_language_identifier(language_code);
  if (!id) return std::unexpected("invalid language code \"" + std::string(language_code) + "\"");
  // Only the language subtag identifies the translator's language.
  fluent::LanguageIdentifier language;
  // For example, "de-AT" negotiates as "de", while language_code_ keeps the full "de-AT".
  language.language = id->language;
  // Lookup chain: the negotiated locales, then the fallback language.
  std::vector<const fluent::Bundle*> chain;
  for (const auto& negotiated : fluent::negotiate_filtering(language, locales.identifiers())) {
    if (const fluent::Bundle* bundle = locales.bundle(negotiated)) chain.push_back(bundle);
  }
  // If negotiation has already put the fallback bundle in the chain, adding it again changes
  // nothing, since the constructor keeps the first pattern found for a key.
  if (!(language == locales.fallback())) {
    if (const fluent::Bundle* bundle = locales.bundle(locales.fallback())) chain.push_back(bundle);
  }
  return FluentTranslator(std::string(language_code), std::move(language), std::move(chain));
}

FluentTranslator::FluentTranslator(std::string code, fluent::LanguageIdentifier id,
                                   std::vector<const fluent::Bundle*> chain)
    : language_code_(std::move(code)), language_(std::move(id)) {
  auto resolved = std::make_shared<Resolved>();
  // The first bundle of the chain that has a key's pattern gives it.
  auto add = [&](std::string key, const fluent::Bundle* bundle, const fluent::Pattern* pattern) {
    Found found;
    found.bundle = bundle;
    found.pattern = pattern;
    // The text is a view into the bundle's pattern, not a copy.
    if (pattern->is_text()) found.plain = true, found.text = pattern->elements[0].text;
    resolved->entries.push_back({std::move(key), found});
  };
  for (const fluent::Bundle* bundle : chain) {
    bundle->for_each_message([&](const fluent::Message& message) {
      // A message without a value of its own gets no entry under its bare id; only its attributes
      // can then be looked up, as "message.attribute".
      if (message.has_value) add(message.id, bundle, &message.value);
      for (const auto& attribute : message.attributes) add(message.id + "." + attribute.id, bundle, &attribute.value);
    });
  }
  // The entries stay where they are from here on, so the table may point into their keys.
  for (const auto& entry : resolved->entries)
    if (!resolved->table.contains(entry.key)) resolved->table.insert(entry.key, entry.found);
  resolved_ = std::move(resolved);
}

void append_text(std::string& out, std::string_view text) { out.append(text); }

// A missing key gives a Found whose pattern is null, which callers must test before they use the
// bundle.
FluentTranslator::Found FluentTranslator::find(fluent::Id key) const {
  const Found* found = resolved_->table.find(key);
  return found ? *found : Found{};
}

std::optional<std::string> FluentTranslator::lookup(std::string_view key, const fluent::Args* args) const {
  const Found found = find(key);
  if (!found.pattern) return std::nullopt;
  // The pattern is formatted by the bundle it came from, so a text that fell back to English is
  // formatted by the English bundle.
  return found.bundle->format_pattern(*found.pattern, args);
}

void FluentTranslator::write_into(std::string& out, fluent::Id key, const fluent::Args* args,
                                  TextWriter write) const {
  const Found found = find(key);
  if (!found.pattern) {
    localization_logger()->error("Missing translation for {}", key.text());
    // The key goes through the writer as well, so on an escaping writer it is escaped like any
    // other text.
    write(out, key.text());
  } else if (found.pattern->is_text()) {
    if (write == append_text)
      out.append(found.pattern->elements[0].text);
    else
      write(out, found.pattern->elements[0].text);
  } else if (write == append_text) {
    // With plain appending, the formatter can write straight into the page's buffer and needs no
    // intermediate copy.
    found.bundle->format_pattern(*found.pattern, args, out);
  } else {
    // Formatted text goes through the writer, so it is made in a buffer kept by the thread.
    thread_local std::string scratch;
    // The buffer still holds the previous text of this thread, and formatting appends to it.
    scratch.clear();
    found.bundle->format_pattern(*found.pattern, args, scratch);
    write(out, scratch);
  }
}

void FluentTranslator::translate_into(std::string& out, fluent::Id key, const fluent::Args& args,
                                      TextWriter write) const {
  write_into(out, key, &args, write);
}

std::string FluentTranslator::translate(std::string_view key) const {
  if (auto text = lookup(key, nullptr)) return std::move(*text);
  localization_logger()->error("Missing translation for {}", key);
  return std::string(key);
}

// "count:3,name:Ann" gives the number 3 for count and the text "Ann" for name. A piece without a
// colon is skipped. Only the first colon splits, so "time:10:30" has the value "10:30", but a
// value cannot contain a comma. Spaces are not trimmed here.
std::optional<fluent::Args> parse_translation_arguments(std::string_view arguments) {
  fluent::Args args;
  std::size_t start = 0;
  // After a trailing comma, start equals the size; substr still accepts that and gives an empty
  // piece, which is skipped before the loop ends.
  while (start <= arguments.size()) {
    std::size_t comma = arguments.find(',', start);
    std::string_view piece = arguments.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view name = piece.substr(0, colon);
      std::string_view value = piece.substr(colon + 1);
      if (auto number = fluent::parse_number(value)) {
        args.set(std::string(name), *number);
      } else {
        args.set(std::string(name), std::string(value));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (args.empty()) return std::nullopt;
  return args;
}

std::string FluentTranslator::translate_with_args(std::string_view key, std::string_view arguments) const {
  auto args = parse_translation_arguments(arguments);
  // Arguments without a single pair, such as "" or "count", return the key even when the message
  // exists.
  if (!args) {
    localization_logger()->error("Incorrect arguments {} for {}", arguments, key);
    return std::string(key);
  }
  if (auto text = lookup(key, &*args)) return std::move(*text);
  localization_logger()->error("Missing translation for {}", key);
  return std::string(key);
}

// The map is keyed by the code as configured, not by the reduced language. A repeated code
// replaces its earlier translator, and one failing code discards those already built.
std::expected<TranslatorMap, std::string> build_translators(std::span<const std::string> language_codes) {
  TranslatorMap map;
  for (const auto& code : language_codes) {
    auto translator = FluentTranslator::create(code);
    if (!translator) return std::unexpected(translator.error());
    map[code] = std::make_shared<const FluentTranslator>(std::move(*translator));
  }
  return map;
}

}  // namespace server::localization
