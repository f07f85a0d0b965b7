/*
 * Resolves the user of a request from a session cookie. The optional lookup reads the token,
 * verifies it against the configured key and maps its claims to a user; the strict variant builds
 * on it and turns an empty result into a ready response.
 */
#include "middlewares/user.hpp"

#include <fmt/format.h>

#include "lib/http/cookie.hpp"
#include "next/auth.hpp"

namespace server::middlewares {

OptionalUser provide_optional_user(const http::RequestHeader& request, const ClerkConfig& clerk) {
  auto token = http::find_cookie(request, clerk.token_cookie);
  if (!token) return {};
  auto claims = next::verify_session_token(*token, clerk.public_key);
  if (!claims) return {};
  return OptionalUser{next::user_from_claims(std::move(*claims))};
}

std::expected<common::User, http::Response> require_user(const http::RequestHeader& request, const ClerkConfig& clerk,
                                                         std::string_view language_code) {
  if (auto found = provide_optional_user(request, clerk); found.user) return std::move(*found.user);
  // A browser follows a redirect inside an htmx request by itself, which would hand htmx the
  // sign-in page as a fragment, so this case is answered first.
  if (request.find("hx-request") != request.end()) {
    auto refused = http::text_response(http::Status::unauthorized, "");
    refused.erase(http::Field::content_type);
    return std::unexpected(std::move(refused));
  }
  auto answer = http::text_response(http::Status::see_other, "");
  answer.erase(http::Field::content_type);
  answer.set(http::Field::location, fmt::format("/{}/{}", language_code, "auth-clerk.html"));
  // Max-Age=0 makes the browser drop the cookie at once, so the token is not sent again.
  answer.set(http::Field::set_cookie, fmt::format("{}=; Path=/; Max-Age=0", clerk.token_cookie));
  return std::unexpected(std::move(answer));
}

}  // namespace server::middlewares
