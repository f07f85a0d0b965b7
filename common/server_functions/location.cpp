/*
 * Answers location searches and coordinate lookups through the geo service in the context, and
 * exposes both over HTTP. The handlers follow one order: headers, body, fields, service call,
 * response. The search takes two text fields and uses the shared text reader, while the reverse
 * lookup mixes text with numbers and so builds its own field readers.
 */
#include "common/server_functions/location.hpp"

#include "common/contracts/services.hpp"
#include "common/number_format.hpp"
#include "common/server_functions/call.hpp"
#include "common/server_functions/handlers.hpp"
#include "lib/log/log.hpp"

namespace common::server_functions {

using boost::asio::awaitable;
namespace location {
namespace {
auto logger() { return logging::logger("common::server_functions::location"); }
}  // namespace

awaitable<ServerFnResult<std::vector<ResolvedLocation>>> search_geo(const contracts::Context& context,
                                                                    std::string lang, std::string query) {
  logger()->info("search_geo ({}) \"{}\"", lang, query);
  // Returning here skips both the context lookup and the service, yet the query has already been
  // logged.
  if (query.empty()) co_return std::vector<ResolvedLocation>{};
  auto services = context.expect<contracts::services::Services>();
  // The geo service also receives the context, by contrast with the hobby service, so the context
  // must stay alive until this await ends.
  auto found = co_await services.geo->search(context, lang, query);
  if (!found) co_return std::unexpected(ServerFunctionError::server_error(found.error()->display()));
  co_return std::move(*found);
}

awaitable<ServerFnResult<ResolvedLocation>> reverse_geo(const contracts::Context& context, std::string lang,
                                                        double lat, double lng) {
  logger()->info("reverse_geo ({}): {}, {}", lang, display_number(lat), display_number(lng));
  auto services = context.expect<contracts::services::Services>();
  auto found = co_await services.geo->reverse(context, lang, lat, lng);
  if (!found) co_return std::unexpected(ServerFunctionError::server_error(found.error()->display()));
  co_return std::move(*found);
}

}  // namespace location

awaitable<http::Response> handlers::search_geo(http::Request& request, contracts::Context& context) {
  // The path is a view of a compile-time constant, so it remains valid in call across the
  // suspensions that follow.
  auto call = detail::begin_call(request, location::search_geo_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  std::string lang, query;
  if (auto args = detail::read_text_fields(*root, {{"lang", &lang}, {"query", &query}}); !args)
    co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await location::search_geo(context, std::move(lang), std::move(query));
  co_return detail::respond(call, result);
}

awaitable<http::Response> handlers::reverse_geo(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, location::reverse_geo_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  std::string lang;
  double lat = 0, lng = 0;
  // Makes a field reader for one number. The outer call binds lat or lng, and the returned lambda
  // writes to that same variable, not to a copy, so both variables must outlive read_record. The
  // target is assigned only after the number has been read successfully.
  auto number = [](double& target) {
    return [&target](const form::Node& node) -> form::Result<void> {
      auto value = form::read_number(node);
      if (!value) return std::unexpected(value.error());
      target = *value;
      return {};
    };
  };
  // read_text_fields can fill only strings, so the three fields are given here as name and reader
  // pairs, each storing its value in a local variable.
  auto args = form::read_record(*root, "struct Args",
                                {{"lang",
                                  [&](const form::Node& node) -> form::Result<void> {
                                    auto text = form::read_text(node);
                                    if (!text) return std::unexpected(text.error());
                                    lang = std::move(*text);
                                    return {};
                                  }},
                                 {"lat", number(lat)},
                                 {"lng", number(lng)}});
  // The starting zeros of lat and lng never reach the service in place of a field that failed to
  // read, because an error leaves here.
  if (!args) co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await location::reverse_geo(context, std::move(lang), lat, lng);
  co_return detail::respond(call, result);
}

}  // namespace common::server_functions
