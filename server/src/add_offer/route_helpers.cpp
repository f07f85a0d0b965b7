/*
 * Builds output the wizard's steps share: the answer for a lost draft, the navigation bar, a
 * hobby's link, JavaScript literals and the draft cookie. Two functions append to a buffer the
 * caller owns, and each encodes text for the place it lands in: HTML escaping in the bar,
 * JavaScript escaping in write_js_string. The session-expired answer goes through
 * set_add_offer_session_cookie, so clearing the cookie uses the same name and path as setting it.
 * Nothing is kept between calls except a logger and a parsed template, both built on first use.
 */
#include "add_offer/route_helpers.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "middlewares/location.hpp"
#include "add_offer/wizard_steps.hpp"
#include "common/server_functions/call.hpp"
#include "lib/log/log.hpp"
#include "repositories/session_key.hpp"
#include "lib/log/repeats.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "lib/template/template.hpp"
#include "next/ssr_context/helpers/add_offer_session.hpp"
#include "routes/page_shell.hpp"
#include "server/page_templates.hpp"

namespace server::add_offer {

boost::asio::awaitable<http::Response> session_expired_response(std::optional<std::string> session_id,
                                                                const localization::FluentTranslator& translator,
                                                                const AddOfferSessionRepository& sessions) {
  http::Response response = unprocessable_text_response(translator.translate("error-session-expired-or-invalid"));
  // Without an id, or with an empty one, there is no draft to delete, but the visitor still gets
  // the 422 and the cleared cookie.
  if (session_id && !session_id->empty()) {
    std::string id = *session_id;  // named: g++ 12 mishandles temporaries inside co_await
    if (auto deleted = co_await add_offer_session_delete(sessions, std::move(id)); !deleted) {
      static const auto log = logging::logger("server::add_offer::route_helpers");
      // A failed delete changes nothing in the answer. The log carries a fingerprint of the id,
      // not the id itself, which is why session_id is copied above and stays readable here.
      logging::repeated(log, spdlog::level::err,
                        {"SESSION_DELETE_FAILED", "session_expired", deleted.error().display()},
                        "Failed to delete session {}: {}", session_fingerprint(*session_id), deleted.error().display());
    }
  }
  // Max-Age=0 makes the browser drop the cookie at once, so the next request does not bring the
  // dead id back.
  set_add_offer_session_cookie(response, "", 0);
  co_return response;
}

StepNavigation step_navigation_new(const localization::FluentTranslator& translator, std::string previous_url) {
  return {std::move(previous_url), translator.translate("previous"), translator.translate("next")};
}

void render_step_navigation(std::string& out, const StepNavigation& navigation) {
  // The enumerators are slot indexes and must stay in the same order as the names given to the
  // template below.
  enum { previous_url, previous, next };
  static const tmpl::Template bar(page_templates::add_offer_step_navigation_html, {"previous_url", "previous", "next"});
  bar.render(out, [&](std::string& out, std::size_t slot) {
    escape_html_into(out, slot == previous_url ? navigation.previous_url
                          : slot == previous   ? navigation.previous
                                               : navigation.next);
  });
}

std::optional<std::string> hobby_page_link(const queries::HobbyTranslationRow& row) {
  // An empty name would leave the slug part of the path empty, so such a row gets no link.
  if (row.name.empty()) return std::nullopt;
  // Formatted: g++ 12 reports a false out-of-bounds copy for '"' + text + '"'.
  std::string id =
      common::server_functions::detail::base64url(fmt::format("\"{}\"", boost::uuids::to_string(row.hobby_id)));
  while (!id.empty() && id.back() == '=') id.pop_back();
  // The slug is made from the name as typed: "Rock &amp; roll" is rock-roll, not rock-amp-roll.
  return fmt::format("/{}/hobbies/{}/{}.html", row.language_code, to_path_slug(sanitize::shown_text(row.name)), id);
}

void write_js_string(std::string& out, std::string_view text) {
  out.push_back('\'');
  // Works byte by byte. The unsigned cast matters: with a signed char, UTF-8 bytes from 0x80 up
  // would be negative and fall under the control-character test. As an example, a<b becomes
  // 'a\x3Cb'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\x3C"; break;
      case '>': out += "\\x3E"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Control characters without a case of their own become two hex digits, so a tab is
          // written as \x09.
          out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, so the third byte decides
          // which one it is.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two remaining bytes of the sequence; the loop's own step passes the first.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('\'');
}

void set_add_offer_session_cookie(http::Response& response, std::string_view value,
                                  std::optional<long long> max_age_seconds) {
  std::string cookie =
      fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", next::ssr_context::add_offer_session_cookie, value);
  // Without Max-Age the browser keeps the cookie only for its session.
  if (max_age_seconds) cookie += fmt::format("; Max-Age={}", *max_age_seconds);
  response.insert(http::Field::set_cookie, cookie);
}


}  // namespace server::add_offer
