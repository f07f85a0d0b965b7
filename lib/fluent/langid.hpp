#pragma once
// Unicode language identifiers (BCP 47 language, script, region and variant subtags).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fluent {

struct LanguageIdentifier {
  std::string language;  // lower case; "und" when unknown
  std::string script;    // title case, empty when absent
  std::string region;    // upper case, empty when absent
  std::vector<std::string> variants;  // lower case

  bool operator==(const LanguageIdentifier&) const = default;
  std::string to_string() const;  // subtags joined by '-'

  // Subtags missing on either side match anything ("und" as a language too).
  bool matches(const LanguageIdentifier& other, bool self_as_range, bool other_as_range) const;
};

// Subtags separated by '-' or '_'; case is normalised. The empty text does not parse.
std::optional<LanguageIdentifier> parse_language_identifier(std::string_view text);

// Filtering negotiation: for the requested locale, the available ones that match it, best
// first: the exact match, then those whose missing subtags match anything, then the same
// language with any script or region. Each available locale appears at most once.
std::vector<LanguageIdentifier> negotiate_filtering(const LanguageIdentifier& requested,
                                                    std::span<const LanguageIdentifier> available);

}  // namespace fluent
