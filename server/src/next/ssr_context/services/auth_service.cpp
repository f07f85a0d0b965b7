/*
 * Finds the session token in the request's cookies, verifies it with the service's public key and
 * turns its claims into a user.
 */
#include "next/ssr_context/services/auth_service.hpp"

#include <strings.h>

#include "lib/http/cookie.hpp"
#include "next/auth.hpp"

namespace server::next {

namespace services = common::contracts::services;

services::ServiceResult<std::optional<common::User>> ServerAuthService::current_user(
    const common::contracts::Context& context) const {
  std::optional<std::string_view> token;
  for (const auto& [name, value] : context.request.headers) {
    // The length test keeps longer names such as "cookie2" out, since strncasecmp compares six
    // characters only.
    if (name.size() != 6 || strncasecmp(name.data(), "cookie", 6) != 0) continue;
    if ((token = http::find_cookie(value, ui_session_cookie))) break;
  }
  if (!token) return std::optional<common::User>{};
  auto claims = verify_session_token(*token, public_key_);
  if (!claims) return std::unexpected(services::error_text(std::move(claims.error())));
  return std::optional<common::User>{user_from_claims(std::move(*claims))};
}

}  // namespace server::next
