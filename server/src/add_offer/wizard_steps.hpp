#pragma once
// What the htmx wizard's page, step endpoint and fragments share: the step names of the query
// parameter "step", the step URLs, the session cookie and the 422 answer.
#include "lib/http/server.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::add_offer {

enum class AddOfferStep { Step1, Step2, Step3, Step4 };

std::string_view name(AddOfferStep step);  // "step1" ... "step4"
// Exact, case-sensitive; anything else is none.
std::optional<AddOfferStep> parse_add_offer_step(std::string_view text);

// "/{lang}/add-offer.html"
std::string add_offer_page_url(std::string_view lang);
// "{page_url}?step={name}"
std::string add_offer_step_url(std::string_view page_url, AddOfferStep step);

// The cookie "aos" of the request when it holds a canonical session id; any other value counts
// as no cookie, so it never reaches the draft store.
std::optional<std::string> read_add_offer_session_cookie(const http::RequestHeader& request);

// Status 422, "text/html; charset=utf-8", the text as body, swapped into the error span
// ("HX-Reswap: innerHTML").
http::Response unprocessable_html_response(std::string html);
// The same for a message: the text is HTML-escaped, since htmx puts the body into the page as markup.
http::Response unprocessable_text_response(std::string_view text);

}  // namespace server::add_offer
