/*
 * Parses, prints and compares language identifiers, and picks from a list of available locales
 * those that suit a requested one. parse_language_identifier cuts the text into subtags and takes
 * them in a fixed order, normalising case so that later comparisons can be plain string equality.
 * negotiate_filtering builds on matches() and equality, running three passes from strict to loose
 * over the same list and appending to one result, so the pass order is the ranking.
 */
#include "lib/fluent/langid.hpp"

#include <algorithm>

namespace fluent {

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

std::string LanguageIdentifier::to_string() const {
  std::string out = language;
  if (!script.empty()) out += "-" + script;
  if (!region.empty()) out += "-" + region;
  for (const auto& v : variants) out += "-" + v;
  return out;
}

// Each flag turns the empty subtags of its own side into wildcards; with both false this is plain
// equality. For example "en" matches "en-US" when self_as_range is set, because the empty region
// is on this side, but not when only other_as_range is.
bool LanguageIdentifier::matches(const LanguageIdentifier& other, bool self_as_range, bool other_as_range) const {
  auto subtag = [&](const std::string& a, const std::string& b, bool wildcard_und) {
    if (a == b) return true;
    bool a_any = a.empty() || (wildcard_und && a == "und");
    bool b_any = b.empty() || (wildcard_und && b == "und");
    return (self_as_range && a_any) || (other_as_range && b_any);
  };
  if (!subtag(language, other.language, true)) return false;
  if (!subtag(script, other.script, false)) return false;
  if (!subtag(region, other.region, false)) return false;
  // Variants are compared as one list, so their order counts, and only a wholly empty list can act
  // as a wildcard.
  if (variants == other.variants) return true;
  return (self_as_range && variants.empty()) || (other_as_range && other.variants.empty());
}

std::optional<LanguageIdentifier> parse_language_identifier(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last subtag is pushed too. This leaves at
  // least one part even for empty text, which makes parts[0] valid below.
  for (std::size_t k = 0; k <= text.size(); ++k) {
    if (k == text.size() || text[k] == '-' || text[k] == '_') {
      parts.push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  LanguageIdentifier id;
  std::size_t k = 0;
  std::string_view language = parts[0];
  // The predicate holds for an empty string, so the length test is what rejects empty text.
  if (!all_of(language, is_alpha) || language.size() < 2 || language.size() == 4 || language.size() > 8) {
    return std::nullopt;
  }
  id.language = lowered(language);
  ++k;
  if (k < parts.size() && parts[k].size() == 4 && all_of(parts[k], is_alpha)) {
    id.script = lowered(parts[k]);
    id.script[0] = upper(id.script[0]);
    ++k;
  }
  // Script and region are optional, and a part that fits neither falls through to the variants. In
  // "en-US-Latn" the last part comes too late for a script and fails as a variant, since a variant
  // of four characters must start with a digit.
  if (k < parts.size() && ((parts[k].size() == 2 && all_of(parts[k], is_alpha)) ||
                           (parts[k].size() == 3 && all_of(parts[k], is_digit)))) {
    id.region = std::string(parts[k]);
    for (char& c : id.region) c = upper(c);
    ++k;
  }
  for (; k < parts.size(); ++k) {
    std::string_view v = parts[k];
    bool ok = all_of(v, is_alnum) &&
              ((v.size() >= 5 && v.size() <= 8) || (v.size() == 4 && is_digit(v[0])));
    if (!ok) return std::nullopt;
    id.variants.push_back(lowered(v));
  }
  return id;
}

std::vector<LanguageIdentifier> negotiate_filtering(const LanguageIdentifier& requested,
                                                    std::span<const LanguageIdentifier> available) {
  std::vector<LanguageIdentifier> out;
  // Later passes find the earlier matches again; this check keeps each at its first, best rank.
  // For "en-US" against en-GB, en, en-US the result is en-US, en, en-GB.
  auto add = [&](const LanguageIdentifier& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& a : available) {
    if (a == requested) add(a);
  }
  for (const auto& a : available) {
    if (a.matches(requested, true, false)) add(a);
  }
  LanguageIdentifier language_only;
  language_only.language = requested.language;
  for (const auto& a : available) {
    if (a.matches(language_only, false, true) || a.language == requested.language) add(a);
  }
  return out;
}

}  // namespace fluent
