/*
 * Recognises the form content type and splits a form body into decoded pairs. The body is cut at
 * the separators first and each part is decoded afterwards, so an encoded %26 or %3D stays inside
 * its key or value.
 */
#include "forms/urlencoded.hpp"

#include "lib/utf8/utf8.hpp"

namespace server::forms {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" gives 4 * 16 + 1 = 65, "A". The UTF-8 repair waits for the whole text, because one
// character may span several escapes: "%C3%A9" is a single "é".
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);  // a stray '%' stays as it is
    }
  }
  return utf8::lossy(out);
}

}  // namespace

bool is_urlencoded_content_type(std::string_view content_type) {
  // Without a ";" find gives npos, and substr then takes the whole value.
  const auto semi = content_type.find(';');
  std::string_view essence = content_type.substr(0, semi);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  constexpr std::string_view want = "application/x-www-form-urlencoded";
  if (essence.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = essence[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // start may equal the size, as after the last "&" of "a=1&"; that gives an empty pair, which is
  // skipped.
  while (start <= body.size()) {
    const auto amp = body.find('&', start);
    const std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // "a=b=c" gives ("a", "b=c"), and "a" alone gives ("a", "").
      out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace server::forms
