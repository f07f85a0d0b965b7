/*
 * Turns wizard steps into their query names and back through one table, builds the page and step
 * URLs, and lets a session cookie through only after unquoting and checking it. The two 422
 * builders are layered: the text one escapes its message and hands it to the HTML one, which sends
 * its argument as it is.
 */
#include "add_offer/wizard_steps.hpp"

#include "lib/http/cookie.hpp"
#include "routes/page_shell.hpp"

#include "next/add_offer/handlers/steps.hpp"
#include "next/ssr_context/helpers/add_offer_session.hpp"

#include <array>

namespace server::add_offer {

namespace {
// Indexed by the enum's value, so the order must follow AddOfferStep: Step3 has the value 2 and
// reads "step3".
constexpr std::array<std::string_view, 4> names{"step1", "step2", "step3", "step4"};
}  // namespace

std::string_view name(AddOfferStep step) { return names[static_cast<std::size_t>(step)]; }

std::optional<AddOfferStep> parse_add_offer_step(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<AddOfferStep>(i);
  return std::nullopt;
}

std::string add_offer_page_url(std::string_view lang) { return "/" + std::string(lang) + "/add-offer.html"; }

// With the page URL for "en" and Step2 this gives "/en/add-offer.html?step=step2"; nothing is
// URL-encoded here.
std::string add_offer_step_url(std::string_view page_url, AddOfferStep step) {
  return std::string(page_url) + "?step=" + std::string(name(step));
}

std::optional<std::string> read_add_offer_session_cookie(const http::RequestHeader& request) {
  const auto found = http::find_cookie(request, next::ssr_context::add_offer_session_cookie);
  if (!found) return std::nullopt;
  const std::string_view value = http::unquote_cookie(*found);
  if (!next::add_offer::is_session_id(value)) return std::nullopt;
  return std::string(value);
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
