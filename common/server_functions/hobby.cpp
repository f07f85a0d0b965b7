/*
 * Looks up one hobby or searches for hobbies through the hobby service held in the context, and
 * wraps both lookups as HTTP handlers. A handler notes the request's headers, reads the body into
 * a form, copies the text fields out, awaits the lookup and turns its result into a response. A
 * failure at any of these steps ends the call early with a failure response.
 */
#include "common/server_functions/hobby.hpp"

#include "common/contracts/services.hpp"
#include "common/server_functions/call.hpp"
#include "common/server_functions/handlers.hpp"
#include "lib/log/log.hpp"

namespace common::server_functions {

using boost::asio::awaitable;
namespace hobby {
namespace {
auto logger() { return logging::logger("common::server_functions::hobby"); }
}  // namespace

awaitable<ServerFnResult<std::optional<Hobby>>> get_hobby(const contracts::Context& context, std::string lang,
                                                          std::string id) {
  logger()->info("get_hobby ({}) {}", lang, id);
  // Held by value in the coroutine frame, so the services object stays in place while the call
  // below is suspended.
  auto services = context.expect<contracts::services::Services>();
  auto found = co_await services.hobby->get(lang, id);
  // Only a service error becomes a failure, with its display text as the message. An optional
  // without a value still counts as success.
  if (!found) co_return std::unexpected(ServerFunctionError::server_error(found.error()->display()));
  co_return std::move(*found);
}

awaitable<ServerFnResult<std::vector<Hobby>>> search_hobbies(const contracts::Context& context, std::string lang,
                                                             std::string query) {
  logger()->info("search_hobbies ({}) \"{}\"", lang, query);
  // Tested before the context lookup, so an empty query needs no Services. Only zero length
  // counts: a query of one space goes on to the service.
  if (query.empty()) co_return std::vector<Hobby>{};
  auto services = context.expect<contracts::services::Services>();
  auto found = co_await services.hobby->search(lang, query);
  if (!found) co_return std::unexpected(ServerFunctionError::server_error(found.error()->display()));
  co_return std::move(*found);
}

}  // namespace hobby

awaitable<http::Response> handlers::get_hobby(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, hobby::get_hobby_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  std::string lang, id;
  // The fields are written through the pointers, so lang and id may be moved from only after this
  // check has passed.
  if (auto args = detail::read_text_fields(*root, {{"lang", &lang}, {"id", &id}}); !args)
    co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await hobby::get_hobby(context, std::move(lang), std::move(id));
  co_return detail::respond(call, result);
}

awaitable<http::Response> handlers::search_hobbies(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, hobby::search_hobbies_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  std::string lang, query;
  if (auto args = detail::read_text_fields(*root, {{"lang", &lang}, {"query", &query}}); !args)
    co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await hobby::search_hobbies(context, std::move(lang), std::move(query));
  co_return detail::respond(call, result);
}

}  // namespace common::server_functions
