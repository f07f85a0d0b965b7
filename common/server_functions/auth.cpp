/*
 * Answers who is signed in: the handler checks that the arguments are well formed, get_user asks
 * the auth service for the current user, and user_display_name reduces that user to one line of
 * text. Nothing beyond this name is passed on to the client.
 */
#include "common/server_functions/auth.hpp"

#include "common/contracts/services.hpp"
#include "common/server_functions/call.hpp"
#include "common/server_functions/handlers.hpp"
#include "lib/log/log.hpp"

namespace common::server_functions {

using boost::asio::awaitable;
namespace auth {

// Tests whether a name is present, not whether it is empty: a first name "" with the last name Lee
// gives " Lee".
std::string user_display_name(const User& user) {
  if (user.first_name && user.last_name) return *user.first_name + " " + *user.last_name;
  if (user.first_name) return *user.first_name;
  if (user.last_name) return *user.last_name;
  if (user.username) return *user.username;
  return {};
}

ServerFnResult<std::optional<std::string>> get_user(const contracts::Context& context) {
  logging::logger("common::server_functions::auth")->info("get_user");
  auto services = context.expect<contracts::services::Services>();
  auto user = services.auth->current_user(context);
  if (!user) return std::unexpected(ServerFunctionError::server_error(user.error()->display()));
  // Nobody signed in is a success without a value. It differs from "", which stands for a user
  // with none of the names set.
  if (!*user) return std::optional<std::string>{};
  return user_display_name(**user);
}

}  // namespace auth

awaitable<http::Response> handlers::get_user(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, auth::get_user_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  if (auto args = detail::read_text_fields(*root, {}); !args)
    co_return detail::failure_response(call, detail::args_error(args.error()));
  // The lookup does not suspend, so there is no co_await here.
  co_return detail::respond(call, auth::get_user(context));
}

}  // namespace common::server_functions
