#include "add_offer/wizard_steps.hpp"

#include "routes/page_shell.hpp"

#include "next/add_offer/handlers/steps.hpp"

#include <array>

namespace server::add_offer {

namespace {
constexpr std::array<std::string_view, 4> names{"step1", "step2", "step3", "step4"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view name(AddOfferStep step) { return names[static_cast<std::size_t>(step)]; }

std::optional<AddOfferStep> parse_add_offer_step(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<AddOfferStep>(i);
  return std::nullopt;
}

std::string add_offer_page_url(std::string_view lang) { return "/" + std::string(lang) + "/add-offer.html"; }

std::string add_offer_step_url(std::string_view page_url, AddOfferStep step) {
  return std::string(page_url) + "?step=" + std::string(name(step));
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_add_offer_session_cookie(const http::RequestHeader& request) {
  for (auto it = request.find(http::Field::cookie); it != request.end() && it->name() == http::Field::cookie; ++it) {
    auto value = cookie_value(std::string_view(it->value().data(), it->value().size()), "aos");
    if (!value) continue;
    if (!next::add_offer::is_session_id(*value)) return std::nullopt;
    return std::string(*value);
  }
  return std::nullopt;
}

http::Response unprocessable_html_response(std::string html) {
  auto response = http::text_response(http::Status::unprocessable_entity, std::move(html), "text/html; charset=utf-8");
  // The forms swap their own answers outerHTML; a message goes inside the error span instead, so
  // that the span stays for the next one.
  response.set("HX-Reswap", "innerHTML");
  return response;
}

http::Response unprocessable_text_response(std::string_view text) {
  std::string html;
  html.reserve(text.size() + 16);
  escape_html_into(html, text);
  return unprocessable_html_response(std::move(html));
}

}  // namespace server::add_offer
