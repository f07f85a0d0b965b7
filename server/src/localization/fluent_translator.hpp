#pragma once
// The server's translator: one per configured language, over the process-wide LOCALES.
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/langid.hpp"
#include "localization/resources.hpp"

namespace server::localization {

// The message store of the server pages: the five locales, each bundle holding the home,
// interface and page resources in this order; built once on first use.
class Locales {
 public:
  static const Locales& instance();  // the embedded resources
  // A store over other resources (tests); fails like the embedded one would.
  static std::expected<Locales, std::string> from(const std::vector<ParsedLocale>& parsed);

  struct Entry {
    fluent::LanguageIdentifier id;
    fluent::Bundle bundle;
  };

  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<fluent::LanguageIdentifier>& identifiers() const { return identifiers_; }
  const fluent::Bundle* bundle(const fluent::LanguageIdentifier& id) const;
  const fluent::LanguageIdentifier& fallback() const { return fallback_; }

 private:
  Locales() = default;
  std::vector<Entry> entries_;
  std::vector<fluent::LanguageIdentifier> identifiers_;
  fluent::LanguageIdentifier fallback_;
};

// How a translation is written into a page's buffer: as it stands, or escaped for HTML.
using TextWriter = void (*)(std::string& out, std::string_view text);
void append_text(std::string& out, std::string_view text);

// append_text inline: a copy into the room the buffer has, else a growing append.
inline void append_inline(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  if (out.capacity() - at < text.size()) {
    out.append(text);
    return;
  }
  out.resize_and_overwrite(at + text.size(), [&](char* p, std::size_t n) noexcept {
    std::memcpy(p + at, text.data(), text.size());
    return n;
  });
}

class FluentTranslator {
 public:
  // Fails when the code is no language identifier. The first translator builds the message
  // store, so a broken resource ends the process at start-up.
  static std::expected<FluentTranslator, std::string> create(std::string_view language_code);
  // Over another message store, which must outlive the translator (tests).
  static std::expected<FluentTranslator, std::string> create(std::string_view language_code, const Locales& locales);

  const std::string& language_code() const { return language_code_; }
  const fluent::LanguageIdentifier& language() const { return language_; }

  // The message in this language, else in English, else the key itself (logged).
  std::string translate(std::string_view key) const;

  // arguments: comma-separated "name:value" pairs, e.g. "count:3".
  std::string translate_with_args(std::string_view key, std::string_view arguments) const;

  // What pages call: the same texts as translate and translate_with_args, written through
  // `write` at the end of `out` with no string of their own. A literal key is hashed while
  // compiling.
  void translate_into(std::string& out, fluent::Id key, TextWriter write = append_text) const {
    // Most page texts are plain: they are written from the resolved table without a call more.
    if (const Found* found = resolved_->table.find(key); found && found->plain) [[likely]] {
      if (write == append_text)
        append_inline(out, found->text);
      else
        write(out, found->text);
      return;
    }
    write_into(out, key, nullptr, write);
  }
  void translate_into(std::string& out, fluent::Id key, const fluent::Args& args,
                      TextWriter write = append_text) const;

 private:
  FluentTranslator(std::string code, fluent::LanguageIdentifier id, std::vector<const fluent::Bundle*> chain);
  static std::expected<FluentTranslator, std::string> make(std::string_view language_code, const Locales& locales);
  struct Found {
    const fluent::Bundle* bundle = nullptr;
    const fluent::Pattern* pattern = nullptr;
    bool plain = false;     // the pattern is one text, `text`
    std::string_view text;
  };
  Found find(fluent::Id key) const;
  std::optional<std::string> lookup(std::string_view key, const fluent::Args* args) const;
  void write_into(std::string& out, fluent::Id key, const fluent::Args* args, TextWriter write) const;

  // Every key ("message" or "message.attribute") with the pattern the chain (the negotiated
  // bundles of the language, then English unless the language is English) gives it, so that a
  // lookup is one probe however long the chain. Shared by copies: the table points into it.
  struct Resolved {
    struct Entry {
      std::string key;
      Found found;
    };
    std::vector<Entry> entries;
    fluent::IdTable<Found> table;
  };

  std::string language_code_;
  fluent::LanguageIdentifier language_;
  std::shared_ptr<const Resolved> resolved_;
};

using TranslatorMap = std::unordered_map<std::string, std::shared_ptr<const FluentTranslator>>;

// One translator per configured code, in order; the first code that does not parse fails.
std::expected<TranslatorMap, std::string> build_translators(std::span<const std::string> language_codes);

// Parses the argument text of translate_with_args; no collected pair gives no value.
std::optional<fluent::Args> parse_translation_arguments(std::string_view arguments);

// The logger of target server::localization.
std::shared_ptr<spdlog::logger> localization_logger();

}  // namespace server::localization
