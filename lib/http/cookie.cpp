/*
 * Looks up a cookie by cutting each Cookie header into pairs at semicolons and comparing names
 * exactly, letter case included. Results are views into the header text, so they are valid only
 * while it lives. The lookup leaves double quotes in place; removing them is a separate step for
 * the caller.
 */
#include "lib/http/cookie.hpp"

namespace http {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    const auto end = cookie_header.find(';');
    std::string_view pair = trim_blanks(cookie_header.substr(0, end));
    cookie_header = end == std::string_view::npos ? std::string_view{} : cookie_header.substr(end + 1);
    const auto eq = pair.find('=');
    // Empty pieces, as in "a=1;;b=2", end here too.
    if (eq == std::string_view::npos) continue;
    // Only the first '=' splits, so "t=x=y" yields "x=y" for t.
    if (trim_blanks(pair.substr(0, eq)) == name) return trim_blanks(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string_view> find_cookie(const RequestHeader& header, std::string_view name) {
  for (const auto& field : header) {
    if (field.name() != Field::cookie) continue;
    const auto value = field.value();
    if (auto found = find_cookie(std::string_view(value.data(), value.size()), name)) return found;
  }
  return std::nullopt;
}

std::string_view unquote_cookie(std::string_view value) {
  // The size test keeps a lone quote from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace http
