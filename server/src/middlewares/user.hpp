#pragma once
// The signed-in user of a page request, from the identity provider's session token in the cookie
// named by clerk_config.token_cookie.
#include <expected>
#include <optional>
#include <string_view>

#include "common/records.hpp"
#include "config/app_config.hpp"
#include "lib/http/server.hpp"

namespace server::middlewares {

// Request extension: the user, or none when there is no token or it does not verify.
struct OptionalUser {
  std::optional<common::User> user;
};

// Never refuses: a missing or unverifiable token is no user, and nothing is logged.
OptionalUser provide_optional_user(const http::RequestHeader& request, const ClerkConfig& clerk);

// The user, or the answer that turns the request away: 401 with an empty body for htmx requests
// (any "hx-request" header), else 303 to the sign-in page "/{lang}/auth-clerk.html" with the token
// cookie cleared on Path=/ (where the provider sets it).
std::expected<common::User, http::Response> require_user(const http::RequestHeader& request, const ClerkConfig& clerk,
                                                         std::string_view language_code);

}  // namespace server::middlewares
