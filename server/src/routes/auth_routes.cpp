/*
 * Fills the sign-in slots of the page route table with two layers and three handlers. A layer
 * stores its result in the request's extensions and then awaits the next handler; the handlers
 * read that result back under exactly the stored type, a shared_ptr to a const value. The flags
 * given with a handler state what it reads, and build_page_router compares them with what the
 * group's layers provide. The lambdas take the state as an argument and capture nothing, so they
 * are tied to a server's state only when the router binds them.
 */
#include "routes/auth_routes.hpp"

#include "apperror/response.hpp"
#include "middlewares/page_layers.hpp"
#include "middlewares/user.hpp"
#include "routes/page_shell.hpp"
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

}  // namespace

void add_auth_routes(PageRoutes& routes) {
  // This layer has no answer of its own: whatever the lookup yields is stored, and the request
  // goes on.
  routes.provide_optional_user = [](const ServerAppState& state, http::Request& request,
                                    const http::Handler& next) -> awaitable<http::Response> {
    request.extensions().insert(std::make_shared<const OptionalUser>(
        middlewares::provide_optional_user(request.header(), state.config->clerk_config)));
    co_return co_await next(request);
  };
  routes.require_user = [](const ServerAppState& state, http::Request& request,
                           const http::Handler& next) -> awaitable<http::Response> {
    // The language code goes into require_user, so the translator must be stored before this layer
    // runs; the common page layers therefore have to lie outside it.
    const auto* translator = request.extensions().get<TranslatorHandle>();
    if (!translator) co_return missing_extension();
    auto user = middlewares::require_user(request.header(), state.config->clerk_config, (*translator)->language_code());
    // The error is already a complete response, so it is returned as it is and the handler does
    // not run.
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
        // The user belongs to the shared_ptr in the request's extensions, which keeps this
        // reference valid across the co_await below.
        const common::User& user = *read_extension<std::shared_ptr<const common::User>>(request);
        auto done = co_await routes::logged_in(user, *state.user_repository);
        if (!done) co_return answer(std::move(done.error()));
        co_return std::move(*done);
      },
      Extension::user};
}

}  // namespace server
