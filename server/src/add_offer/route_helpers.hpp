#pragma once
// The wizard's page helpers: the answer to a missing or expired draft, the previous/next bar of
// the step forms, and the link of a hobby's page.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "repositories/add_offer_session_repository.hpp"
#include "lib/http/server.hpp"
#include "localization/fluent_translator.hpp"
#include "queries/rows.hpp"

namespace server::add_offer {

// Adds "aos=<value>; HttpOnly; SameSite=Strict; Path=/[; Max-Age=<seconds>]"; other cookies stay.
void set_add_offer_session_cookie(http::Response& response, std::string_view value,
                                  std::optional<long long> max_age_seconds);

// Deletes the draft (when an id is given; a failure is logged), answers 422 with the translated
// "error-session-expired-or-invalid" and clears the cookie "aos".
boost::asio::awaitable<http::Response> session_expired_response(std::optional<std::string> session_id,
                                                                const localization::FluentTranslator& translator,
                                                                const AddOfferSessionRepository& sessions);

struct StepNavigation {
  std::string previous_url;
  std::string previous;  // translated labels
  std::string next;
};

StepNavigation step_navigation_new(const localization::FluentTranslator& translator, std::string previous_url);
void render_step_navigation(std::string& out, const StepNavigation& navigation);

// "/{lang}/hobbies/{slug of the name as shown}/{base64url of the id's JSON string}.html"; none without
// a name.
std::optional<std::string> hobby_page_link(const queries::HobbyTranslationRow& row);

// A text as a single-quoted JavaScript string literal that is also safe inside a script element:
// quotes, backslashes, line breaks, "<", ">", U+2028 and U+2029 are escaped. Not HTML-escaped:
// browsers do not decode character references inside scripts.
void write_js_string(std::string& out, std::string_view text);

}  // namespace server::add_offer
