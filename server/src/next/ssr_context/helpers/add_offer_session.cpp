/*
 * Reads and writes the HTTP headers that tie a browser to its wizard draft: the session cookie,
 * the draft revision and the publish attempt. Input comes from context.request, and output goes
 * into context.response.headers, which the helpers called for one request share. Taking the
 * session id from the cookie also queues a Set-Cookie header, so a later renewal in the same call
 * first removes that entry and then adds its own.
 */
#include "next/ssr_context/helpers/add_offer_session.hpp"

#include "common/contracts/app_state.hpp"
#include "lib/http/cookie.hpp"
#include "lib/log/log.hpp"
#include "repositories/session_key.hpp"
#include "next/add_offer/handlers/steps.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace server::next::ssr_context {
namespace {

const auto& log() {
  static const auto logger = logging::logger("server::next::ssr_context::helpers::add_offer_session");
  return logger;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter too: std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Max-Age is in seconds, so a lifetime of 30 minutes is sent as 1800; the minutes are widened to
// 64 bits before the multiplication so that a large setting can't overflow.
std::string cookie_header(const common::contracts::Context& context, std::string_view id) {
  const auto& state = context.expect<common::contracts::app_state::AppState>();
  // Lax: the cookie also goes with top-level navigations from other sites, as the UI needs.
  return fmt::format("{}={}; HttpOnly; Path=/; Max-Age={}; SameSite=Lax", add_offer_session_cookie, id,
                     std::uint64_t{state.add_offer_session_ttl_minutes} * 60);
}

// The '=' must follow the name directly: "aos=1" matches, "aosx=1" does not.
bool is_session_cookie(std::string_view value) {
  return value.starts_with(add_offer_session_cookie) && value.substr(add_offer_session_cookie.size()).starts_with('=');
}

}  // namespace

std::optional<std::string> request_cookie(const common::contracts::RequestHead& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    // A request can carry several Cookie headers, so one without the name doesn't end the search.
    if (!same_name(header, "cookie")) continue;
    if (auto found = http::find_cookie(value, name)) return std::string(http::unquote_cookie(*found));
  }
  return std::nullopt;
}

// `made` is written only when an id is created, so the caller must set it to false beforehand.
std::string add_offer_session_id_from_cookie(common::contracts::Context& context, bool* made) {
  auto cookie = request_cookie(context.request, add_offer_session_cookie);
  std::string id;
  // Only a canonical id is a session id: anything else is treated as no cookie and never reaches
  // the store.
  if (cookie && add_offer::is_session_id(*cookie)) {
    id = std::move(*cookie);
  } else {
    log()->info("new session");
    id = add_offer::new_add_offer_session_id();
    if (made) *made = true;
  }
  log()->info("session id: {}", server::session_fingerprint(id));
  context.response.headers.emplace_back("Set-Cookie", cookie_header(context, id));
  return id;
}

void renew_add_offer_session_id(common::contracts::Context& context, std::string_view id) {
  auto& headers = context.response.headers;
  // Other cookies of the response stay; without this step the browser would get two values for the
  // same session cookie.
  std::erase_if(headers, [](const auto& h) { return same_name(h.first, "set-cookie") && is_session_cookie(h.second); });
  headers.emplace_back("Set-Cookie", cookie_header(context, id));
}

void set_draft_revision(common::contracts::Context& context, std::string_view revision) {
  auto& headers = context.response.headers;
  std::erase_if(headers, [](const auto& h) { return same_name(h.first, draft_revision_header); });
  headers.emplace_back(std::string(draft_revision_header), std::string(revision));
}

std::optional<std::string> draft_revision_set(const common::contracts::Context& context) {
  // An empty value still counts as set here, whereas shown_draft_revision skips empty request
  // headers and looks further.
  for (const auto& [header, value] : context.response.headers)
    if (same_name(header, draft_revision_header)) return value;
  return std::nullopt;
}

std::optional<std::string> shown_draft_revision(const common::contracts::Context& context) {
  for (const auto& [header, value] : context.request.headers)
    if (same_name(header, draft_revision_header) && !value.empty()) return value;
  return std::nullopt;
}

std::string publish_attempt(const common::contracts::Context& context) {
  for (const auto& [header, value] : context.request.headers)
    if (same_name(header, publish_attempt_header)) return value;
  return {};
}

}  // namespace server::next::ssr_context
