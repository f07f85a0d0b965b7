/*
 * Chooses the UI language of a request from a fixed table, trying the first path segment, then the
 * cookie, then Accept-Language, and falling back to the first row. Each source has a small parser
 * that cuts out its text, hands it to match_supported_language and returns a row pointer or null,
 * where null moves the choice on to the next source. The views cut from the request are used only
 * during the call. Results refer to the constexpr table, so they outlive the request.
 */
#include "next/i18n.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "lib/fluent/value.hpp"

namespace server::next {

std::string_view to_string(TextDirection dir) {
  switch (dir) {
    case TextDirection::ltr:
      return "ltr";
    case TextDirection::rtl:
      return "rtl";
    case TextDirection::auto_:
      return "auto";
  }
  // Reached only for a value outside the enumerators, since the switch has no default.
  return "auto";
}

// Two passes, so that an exact match on a later row wins over a language-only match on an earlier
// one. "pt-BR" equals no row, so the second pass compares plain "pt" and returns that row. Text
// that does not parse gives null.
const UiLanguage* match_supported_language(std::string_view text) {
  auto id = fluent::parse_language_identifier(text);
  if (!id) return nullptr;
  for (const auto& row : SUPPORTED_LANGUAGES) {
    auto code = fluent::parse_language_identifier(row.code);
    if (code && *code == *id) return &row;
  }
  fluent::LanguageIdentifier language;
  language.language = id->language;
  for (const auto& row : SUPPORTED_LANGUAGES) {
    auto code = fluent::parse_language_identifier(row.code);
    if (code && code->matches(language, true, true)) return &row;
  }
  return nullptr;
}

namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces and returns at least one, so callers may read element 0 unchecked: "/en/"
// gives "", "en", "". The pieces are views into the input.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, k - start));
    start = k + 1;
  }
}

// Header values made of visible ASCII (and tabs) only count as text.
bool is_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

std::string_view path_of(std::string_view target) {
  // Absolute form: drop scheme and authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  // npos is the largest value, so min picks whichever mark comes first, and with neither present
  // the whole target is kept.
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  return target.empty() ? std::string_view("/") : target;
}

// Piece 0 is the empty text before the leading slash, so the first segment is piece 1:
// "/ru/post.html" splits into "", "ru", "post.html".
const UiLanguage* from_path(std::string_view target) {
  auto pieces = split(path_of(target), '/');
  return match_supported_language(pieces.size() > 1 ? pieces[1] : std::string_view{});
}

const UiLanguage* from_cookie(std::string_view cookie) {
  // The first piece that passes the name test decides alone: if its value is absent or
  // unsupported, no later piece is tried.
  for (std::string_view piece : split(cookie, ';')) {
    if (!trim(piece).starts_with("lang")) continue;
    auto fields = split(piece, '=');
    if (fields.size() < 2) return nullptr;
    return match_supported_language(trim(fields[1]));
  }
  return nullptr;
}

// Weights are ordered by the IEEE 754 total order (NaN with the sign bit below everything,
// positive NaN above everything).
std::int64_t total_order_key(double d) {
  std::int64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Non-negative doubles already sort like their bits read as a signed integer. Negative ones run
  // backwards, so all bits but the sign are flipped: -1.0 lands above -2.0, and -0.0 becomes -1,
  // just below the 0 of +0.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Handles the words for infinity and NaN in any letter case itself and leaves other forms to
// fluent::parse_number, which gets the original text and not the lowered copy.
std::optional<double> parse_weight(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::string lowered(digits);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  std::string_view body = lowered;
  if (!body.empty() && body.front() == '-') {
    sign = -1;
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return sign * INFINITY;
  if (body == "nan") return std::copysign(NAN, sign);  // -nan keeps its sign bit
  if (auto number = fluent::parse_number(text)) return number->value;
  return std::nullopt;
}

const UiLanguage* from_accept_language(std::string_view header) {
  struct Candidate {
    std::string_view tag;
    double weight;
  };
  std::vector<Candidate> candidates;
  for (std::string_view piece : split(header, ',')) {
    auto fields = split(trim(piece), ';');
    std::string_view tag = trim(fields[0]);
    if (tag.empty()) continue;
    // A missing or unreadable weight counts as 1.0; with several q fields the last one stands.
    double weight = 1.0;
    for (std::size_t k = 1; k < fields.size(); ++k) {
      std::string_view field = trim(fields[k]);
      if (!field.starts_with("q=")) continue;
      weight = parse_weight(field.substr(2)).value_or(1.0);
    }
    candidates.push_back({tag, weight});
  }
  // Stable, so equal weights keep the header's order: "fr, uk;q=0.5, en;q=0.8" is tried as fr, en,
  // uk and yields English. Comparing integer keys keeps the ordering strict even with NaN, which a
  // plain comparison of doubles would not.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.weight) > total_order_key(b.weight);
  });
  for (const auto& candidate : candidates) {
    if (const UiLanguage* language = match_supported_language(candidate.tag)) return language;
  }
  return nullptr;
}

}  // namespace

const UiLanguage& initial_language(std::string_view target, std::optional<std::string_view> cookie,
                                   std::optional<std::string_view> accept_language) {
  if (const UiLanguage* language = from_path(target)) return *language;
  if (cookie && is_text(*cookie)) {
    if (const UiLanguage* language = from_cookie(*cookie)) return *language;
  }
  if (accept_language && is_text(*accept_language)) {
    if (const UiLanguage* language = from_accept_language(*accept_language)) return *language;
  }
  return SUPPORTED_LANGUAGES[0];
}

const UiLanguage& initial_language(const boost::beast::http::request_header<>* head) {
  if (!head) return SUPPORTED_LANGUAGES[0];
  namespace http = boost::beast::http;
  // find gives the first field of that name, so a repeated header contributes its first value
  // only.
  auto header = [&](http::field name) -> std::optional<std::string_view> {
    auto it = head->find(name);
    if (it == head->end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  return initial_language(std::string_view(head->target().data(), head->target().size()),
                          header(http::field::cookie), header(http::field::accept_language));
}

}  // namespace server::next
