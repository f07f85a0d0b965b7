#pragma once
// The pages around signing in with the hosted identity provider: the popup sign-in page, the
// log-in/log-out status fragment, and the call that records a signed-in user.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "apperror/app_error.hpp"
#include "common/records.hpp"
#include "lib/http/server.hpp"
#include "localization/fluent_translator.hpp"
#include "middlewares/user.hpp"
#include "repositories/sql_repositories.hpp"

namespace server::routes {

// GET /{lang}/auth-clerk.html. `sign_in_script`: the address of the provider's browser library on
// the deployment's own sign-in instance (per deployment and "latest", so it has no digest to pin).
http::Response auth_clerk_page(std::string_view language_code, std::string_view publishable_key,
                               std::string_view sign_in_script);

// GET /{lang}/auth-status.html
http::Response auth_status(const middlewares::OptionalUser& user, const localization::FluentTranslator& translator);

// PUT /{lang}/logged_in.html: a first sign-in inserts the "user" row, later ones only move its
// last_log_in. 200 "Ok".
boost::asio::awaitable<std::expected<http::Response, AppError>> logged_in(const common::User& user,
                                                                          const UserRepository& users);

}  // namespace server::routes
