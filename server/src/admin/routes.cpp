/*
 * Fills four slots of the page route table. Three of the callables build an AdminArea from the
 * application state on each request and pass it by value to a coroutine; the sign-in page needs
 * none. The gate wraps a handler and calls it only when the session check has no answer of its
 * own. AppErrors from sign-in or the session check become responses here, so the route table sees
 * only finished responses.
 */
#include "admin/routes.hpp"

#include "admin/pages.hpp"
#include "apperror/response.hpp"

namespace server::admin {
namespace {

using boost::asio::awaitable;

http::Response answer(AppError error) {
  auto plain = into_response(std::move(error));
  return http::text_response(static_cast<http::Status>(plain.status), std::move(plain.body), plain.content_type);
}

AdminArea admin_area(const ServerAppState& state, const std::shared_ptr<runtime::BlockingPool>& blocking) {
  return AdminArea{state.config->admin_area_config, state.config->environment_config, state.admin_sessions, blocking,
                   state.config->admin_area_config.library_base_url};
}

// request and next are references and must outlive the coroutine; area is taken by value and lives
// in the coroutine's frame.
awaitable<http::Response> admin_session_gate(AdminArea area, http::Request& request, const http::Handler& next) {
  auto gate = co_await require_admin_session(request.header(), area);
  if (!gate) co_return answer(std::move(gate.error()));
  // The outer layer is the error, the inner one the redirect; a filled inner value ends the
  // request without running next.
  if (*gate) co_return std::move(**gate);
  co_return co_await next(request);
}

awaitable<http::Response> admin_home(AdminArea area) { co_return admin_home_page(area); }

awaitable<http::Response> admin_sign_in(AdminArea area, http::Request& request) {
  auto done = co_await admin_login(request, area);
  if (!done) co_return answer(std::move(done.error()));
  co_return std::move(*done);
}

}  // namespace

void add_admin_routes(PageRoutes& routes, std::shared_ptr<runtime::BlockingPool> blocking) {
  // The capturing callables only build the area; the coroutines own their copy of it.
  routes.require_admin_session = [blocking](const ServerAppState& state, http::Request& request,
                                            const http::Handler& next) {
    return admin_session_gate(admin_area(state, blocking), request, next);
  };
  routes.admin_home_page = [blocking](const ServerAppState& state, http::Request&) {
    return admin_home(admin_area(state, blocking));
  };
  // This lambda can be a coroutine itself, as it has no captures that could be gone when the body
  // runs.
  routes.admin_auth_page = [](const ServerAppState&, http::Request&) -> awaitable<http::Response> {
    co_return admin_auth_page();
  };
  routes.admin_login = [blocking](const ServerAppState& state, http::Request& request) {
    return admin_sign_in(admin_area(state, blocking), request);
  };
}

}  // namespace server::admin
