#pragma once
// The admin area: a sign-in form checked against the configured Argon2 hash, a session in the
// "admin_sessions" bucket carried by a cookie, and the admin home page behind it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/session_store.hpp"
#include "apperror/app_error.hpp"
#include "config/app_config.hpp"
#include "forms/validation.hpp"
#include "lib/http/server.hpp"
#include "lib/runtime/blocking.hpp"

namespace server::admin {

inline constexpr std::string_view sign_in_path = "/adm-auth.html";
inline constexpr std::string_view home_path = "/admin/admin.html";

// What the admin handlers share; built once at start-up.
struct AdminArea {
  AdminAreaConfig config;
  EnvironmentType environment = EnvironmentType::Dev;
  std::shared_ptr<const AdminSessionRepository> sessions;
  std::shared_ptr<runtime::BlockingPool> blocking;  // the Argon2 check runs there
  std::string cdn_base;                             // where the pinned browser libraries are served
};

// The form page, with a message above the form and field errors below the input; always 200.
http::Response render_admin_auth_form(std::optional<std::string_view> message,
                                      const forms::ValidationErrors* field_errors);

// GET /adm-auth.html
http::Response admin_auth_page();

// POST /adm-auth.html: the form again, or 303 to the home page with the session cookie. A body
// that is not a readable URL-encoded form with `password` is refused with its status
// (415, 400, 413, 422).
boost::asio::awaitable<std::expected<http::Response, AppError>> admin_login(http::Request& request,
                                                                           const AdminArea& area);

// Layer of the home page: none to go on, else the answer (303 to the sign-in page). A cookie that
// cannot be a session id is no session.
boost::asio::awaitable<std::expected<std::optional<http::Response>, AppError>> require_admin_session(
    const http::RequestHeader& request, const AdminArea& area);

// GET /admin/admin.html
http::Response admin_home_page(const AdminArea& area);

// The session cookie: HttpOnly, SameSite=Strict, Path=/, and Secure outside development.
std::string admin_session_cookie(const AdminArea& area, std::string_view session_id);

}  // namespace server::admin
