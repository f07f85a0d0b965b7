/*
 * Draws the UI's pages and gathers the values the post-creation page starts from. The render
 * function made by ui_pages resolves the request's target to a view; for a page whose state starts
 * with "post-" it calls post_creation_resources, which gets the draft and its hobby from
 * load_post_creation_data. One Context is passed all the way down, and the draft's revision and
 * the response headers are taken from it once the loading is done, so that order matters.
 */
#include "next/ui_pages.hpp"

#include <cstdlib>

#include "common/contracts/app_state.hpp"
#include "common/json.hpp"
#include "common/server_functions/add_offer.hpp"
#include "common/server_functions/hobby.hpp"
#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"
#include "next/ssr_context/helpers/add_offer_session.hpp"

namespace server::next {

namespace {

using boost::asio::awaitable;
using common::contracts::Context;

auto logger() { return logging::logger("server::next::ui_pages"); }

}  // namespace

awaitable<common::PostPageData> load_post_creation_data(Context& context, std::string lang) {
  // A failing call counts as no draft (or no hobby): the page still renders, without it.
  auto session = co_await common::server_functions::add_offer::get_add_offer_session(context);
  if (!session) {
    logging::repeated(logger(), spdlog::level::err, {"POST_PAGE_FAILED", "get_add_offer_session", session.error().message},
                      "post page: {}", session.error().message);
    co_return std::nullopt;
  }
  // Having no draft is an ordinary answer, so unlike the failure above it is not logged.
  if (!*session) co_return std::nullopt;
  // A reference into session, not a copy: the hobby id and the location have to be read from it
  // before the final co_return moves it out.
  common::StepSession& draft = **session;
  std::optional<common::Hobby> hobby;
  // The empty draft holds an empty hobby id: there is nothing to look up.
  if (auto* id = std::get_if<common::HobbyId>(&draft.hobby); id && !id->value.empty()) {
    auto found = co_await common::server_functions::hobby::get_hobby(context, std::move(lang), id->value);
    if (found)
      hobby = std::move(*found);
    else
      logging::repeated(logger(), spdlog::level::err, {"POST_PAGE_FAILED", "get_hobby", found.error().message},
                        "post page: {}", found.error().message);
  }
  std::optional<common::ResolvedLocation> location;
  if (draft.location)
    location = common::ResolvedLocation{{draft.location->coordinates.latitude.value, draft.location->coordinates.longitude.value}, ""};
  co_return std::tuple{std::move(draft), std::move(hobby), std::move(location)};
}

awaitable<std::string> post_creation_resources(Context& context, std::string lang,
                                               std::optional<common::GeoPoint> client_place) {
  common::PostPageData data = co_await load_post_creation_data(context, std::move(lang));
  auto json = common::to_json(data);
  // The parts are pasted into one JSON text at the end, so a part that cannot be written becomes
  // the literal null, which keeps the whole well formed.
  if (!json) {
    logger()->error("post page: {}", json.error().message);
    json = "null";
  }
  auto place = common::to_json(client_place);
  if (!place) place = "null";
  // The version of the draft this page shows, sent back with its submit.
  std::string revision = "null";
  // Asked only after the load above, which ran with the same context; when there is no revision
  // the JSON says null.
  if (auto set = ssr_context::draft_revision_set(context)) {
    // Drops the default first, or "null" could be left standing in front of the revision.
    revision.clear();
    common::write_json(revision, *set);
  }
  // The location resolver has nothing to say before the browser asks it.
  co_return "{\"post_creation_data\":" + *json + ",\"location_resolver\":null,\"client_place\":" + *place +
      ",\"draft_revision\":" + revision + "}";
}

UiPages ui_pages(std::shared_ptr<const UiShell> shell, LocateClient locate) {
  UiPages pages;
  for (std::string_view route : UI_ROUTES) {
    std::string path(route);
    // Turns the route tree's form into the router's: "/:lang" becomes "/{lang}", 5 being the
    // length of ":lang". The closing brace also matters to build_ui_router, which looks for a file
    // first on paths that end in one.
    if (auto at = path.find(":lang"); at != std::string::npos) path.replace(at, 5, "{lang}");
    pages.paths.push_back(std::move(path));
  }
  pages.render = [shell, locate](http::Request& request, Context& context) -> awaitable<http::Response> {
    const auto& app = context.expect<common::contracts::app_state::AppState>();
    const auto& head = request.header();
    std::string_view target(head.target().data(), head.target().size());
    UiView view = resolve_ui_view(target);
    std::string resources = "{}";
    // Other views keep the empty object and cost no session or location lookup.
    if (view.kind == UiView::Kind::page && view.state.starts_with("post-")) {
      std::optional<common::GeoPoint> place;
      // The locator is optional, and calling an empty std::function would throw; without it the
      // place stays unknown.
      if (locate) place = co_await locate(request);
      resources = co_await post_creation_resources(context, std::string(initial_language(&head).code), place);
    }
    http::Response response = ui_page_response(render_ui_page(*shell, head, app.publishable_key, resources));
    // The add-offer session cookie the loader's services set.
    for (const auto& [name, value] : context.response.headers) response.insert(name, value);
    co_return response;
  };
  return pages;
}

std::expected<ShellOptions, std::string> shell_options(const UiOptions& options, const GetEnv& env) {
  GetEnv lookup = env ? env : GetEnv([](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  });
  auto shell = shell_options_from_env(lookup, options.env == UiOptions::Environment::development, options.site_root,
                                      options.site_pkg_dir);
  // The two hash settings come from the options already read, not from the lookup, and are added
  // only on success; an error goes back to the caller unchanged.
  if (shell) {
    shell->hashed_names = options.hash_files;
    shell->hash_file_name = options.hash_file_name;
  }
  return shell;
}

}  // namespace server::next
