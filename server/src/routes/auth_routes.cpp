#include "routes/auth_routes.hpp"

#include "admin/pages.hpp"
#include "apperror/response.hpp"
#include "middlewares/page_layers.hpp"
#include "middlewares/user.hpp"
#include "routes/route_helpers.hpp"
#include "routes/sign_in.hpp"

namespace server {
namespace {

using boost::asio::awaitable;
using middlewares::OptionalUser;

http::Response missing_extension() {
  return http::text_response(http::Status::internal_server_error, "Missing request extension");
}

http::Response answer(AppError error) {
  auto plain = into_response(std::move(error));
  return http::text_response(static_cast<http::Status>(plain.status), std::move(plain.body), plain.content_type);
}

admin::AdminArea admin_area(const ServerAppState& state, const std::shared_ptr<runtime::BlockingPool>& blocking) {
  return admin::AdminArea{state.config->admin_area_config, state.config->environment_config, state.admin_sessions,
                          blocking, state.config->admin_area_config.library_base_url};
}

awaitable<http::Response> admin_session_gate(admin::AdminArea area, http::Request& request, const http::Handler& next) {
  auto gate = co_await admin::require_admin_session(request.header(), area);
  if (!gate) co_return answer(std::move(gate.error()));
  if (*gate) co_return std::move(**gate);
  co_return co_await next(request);
}

awaitable<http::Response> admin_home(admin::AdminArea area) { co_return admin::admin_home_page(area); }

awaitable<http::Response> admin_sign_in(admin::AdminArea area, http::Request& request) {
  auto done = co_await admin::admin_login(request, area);
  if (!done) co_return answer(std::move(done.error()));
  co_return std::move(*done);
}

}  // namespace

void add_auth_routes(PageRoutes& routes, std::shared_ptr<runtime::BlockingPool> blocking) {
  routes.provide_optional_user = [](const ServerAppState& state, http::Request& request,
                                    const http::Handler& next) -> awaitable<http::Response> {
    request.extensions().insert(std::make_shared<const OptionalUser>(
        middlewares::provide_optional_user(request.header(), state.config->clerk_config)));
    co_return co_await next(request);
  };
  routes.require_user = [](const ServerAppState& state, http::Request& request,
                           const http::Handler& next) -> awaitable<http::Response> {
    const auto* translator = request.extensions().get<TranslatorHandle>();
    if (!translator) co_return missing_extension();
    auto user = middlewares::require_user(request.header(), state.config->clerk_config, (*translator)->language_code());
    if (!user) co_return std::move(user.error());
    request.extensions().insert(std::make_shared<const common::User>(std::move(*user)));
    co_return co_await next(request);
  };
  routes.auth_clerk_page = {
      [](const ServerAppState& state, http::Request& request) -> awaitable<http::Response> {
        co_return routes::auth_clerk_page(read_extension<TranslatorHandle>(request)->language_code(),
                                          state.config->clerk_config.publishable_key,
                                          state.config->clerk_config.browser_script_url);
      },
      Extension::translator};
  routes.auth_status = {
      [](const ServerAppState&, http::Request& request) -> awaitable<http::Response> {
        co_return routes::auth_status(*read_extension<std::shared_ptr<const OptionalUser>>(request),
                                      *read_extension<TranslatorHandle>(request));
      },
      Extension::translator | Extension::optional_user};
  routes.logged_in = {
      [](const ServerAppState& state, http::Request& request) -> awaitable<http::Response> {
        const common::User& user = *read_extension<std::shared_ptr<const common::User>>(request);
        auto done = co_await routes::logged_in(user, *state.user_repository);
        if (!done) co_return answer(std::move(done.error()));
        co_return std::move(*done);
      },
      Extension::user};

  // The capturing callables only build the area; the coroutines own their copy of it.
  routes.require_admin_session = [blocking](const ServerAppState& state, http::Request& request,
                                                          const http::Handler& next) {
    return admin_session_gate(admin_area(state, blocking), request, next);
  };
  routes.admin_home_page = [blocking](const ServerAppState& state, http::Request&) {
    return admin_home(admin_area(state, blocking));
  };
  routes.admin_auth_page = [](const ServerAppState&, http::Request&) -> awaitable<http::Response> {
    co_return admin::admin_auth_page();
  };
  routes.admin_login = [blocking](const ServerAppState& state, http::Request& request) {
    return admin_sign_in(admin_area(state, blocking), request);
  };
}

}  // namespace server
