/*
 * Reads the UI listener's options and builds the router that answers its requests. build_ui_router
 * puts the state into one shared, immutable object that the handlers capture, then adds the health
 * check, the server functions, the page routes and the fallback. A server function call or a page
 * render gets a fresh Context from make_context, while files under the site root are answered
 * without one. The health check uses neither the state nor a context, only the connections it is
 * given.
 */
#include "next/ui_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <tuple>
#include <cstdlib>
#include <filesystem>

#include "common/server_functions/mechanism.hpp"
#include "geocode/caller.hpp"
#include "lib/http/router.hpp"
#include "lib/http/static_files.hpp"
#include "lib/nats/connection.hpp"
#include "lib/pg/probe.hpp"
#include "routes/page_router.hpp"

namespace server::next {
namespace asio = boost::asio;
using common::contracts::Context;

namespace {

// Only A to Z change, so the result does not depend on the locale and bytes outside ASCII pass
// through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The whole text must be the number: "8080" gives 8080, while "80a" stops before the end, "-1" and
// "+80" have a sign that from_chars does not take here, and "4294967296" is one past the 32-bit
// range; those four give nullopt.
std::optional<std::uint32_t> unsigned_of(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Sets the context of one call: the request, the router state, AppState and its Services. The
// context lives inside the request's handler, so the caller's source may refer to both.
Context make_context(http::Request& request, const UiRouterState& state) {
  Context context;
  context.request = common::server_functions::request_head(request);
  context.provide(common::contracts::CallerSource{
      [&request, &state] { return geocode::caller_of(request, state.client_ip_header); }});
  context.provide(state);
  // Provided on its own besides the state that holds it, because the context is asked by type and
  // the page renderer expects an AppState.
  context.provide(state.app_state);
  context.provide(state.app_state.services);
  return context;
}

// The file under the site root at the request path, when there is one that can be read.
std::optional<std::string> site_file(const http::Request& request, const http::FileService& files) {
  // Only reads are served as files: a POST to a file's path makes the fallback go on to the page
  // or the plain 404.
  if (request.method() != http::Verb::get && request.method() != http::Verb::head) return std::nullopt;
  std::string_view rel = request.path();
  while (rel.starts_with('/')) rel.remove_prefix(1);
  auto decoded = http::percent_decode(rel);
  // The check is made on the decoded name, the same string that is later given to respond, so the
  // name checked and the name opened cannot differ.
  if (!decoded || !files.serves(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::expected<UiOptions, std::string> read_ui_options(
    const std::function<std::optional<std::string>(std::string_view)>& given) {
  // A given lookup replaces the environment wholly: a name it does not know counts as unset and is
  // not looked for in the process.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (given) return given(name);
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
  auto bad = [](std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", name, why));
  };
  UiOptions o;
  // An unset variable keeps the default from UiOptions; one set to the empty string counts as
  // given, and here is refused.
  if (auto v = lookup("MEETWISP_UI_OUTPUT_NAME")) {
    if (v->empty()) return bad("MEETWISP_UI_OUTPUT_NAME", "must not be empty");
    o.output_name = *v;
  }
  if (auto v = lookup("MEETWISP_UI_SITE_ROOT")) o.site_root = *v;
  if (auto v = lookup("MEETWISP_UI_SITE_PKG_DIR")) o.site_pkg_dir = *v;
  if (auto v = lookup("MEETWISP_UI_ENV")) {
    // Compared in lower case, so "Production" is taken too; the error message quotes the value as
    // it was given.
    const std::string e = lower(*v);
    if (e == "dev" || e == "development")
      o.env = UiOptions::Environment::development;
    else if (e == "prod" || e == "production")
      o.env = UiOptions::Environment::production;
    else
      return bad("MEETWISP_UI_ENV", fmt::format("\"{}\" is none of dev, development, prod, production", *v));
  }
  if (auto v = lookup("MEETWISP_UI_SITE_ADDR")) {
    auto addr = parse_socket_address(*v);
    if (!addr) return bad("MEETWISP_UI_SITE_ADDR", fmt::format("\"{}\" is no IP address with a port", *v));
    o.site_addr = *addr;
  }
  if (auto v = lookup("MEETWISP_UI_RELOAD_PORT")) {
    auto p = unsigned_of(*v);
    if (!p) return bad("MEETWISP_UI_RELOAD_PORT", fmt::format("\"{}\" is no unsigned integer", *v));
    o.reload_port = *p;
  }
  if (auto v = lookup("MEETWISP_UI_RELOAD_EXTERNAL_PORT")) {
    auto p = unsigned_of(*v);
    if (!p) return bad("MEETWISP_UI_RELOAD_EXTERNAL_PORT", fmt::format("\"{}\" is no unsigned integer", *v));
    o.reload_external_port = *p;
  }
  if (auto v = lookup("MEETWISP_UI_RELOAD_WS_PROTOCOL")) {
    // Unlike the environment name, this value is compared as written: "WSS" is refused.
    if (*v != "ws" && *v != "wss") return bad("MEETWISP_UI_RELOAD_WS_PROTOCOL", fmt::format("\"{}\" is neither ws nor wss", *v));
    o.reload_ws_protocol = *v;
  }
  if (auto v = lookup("MEETWISP_UI_NOT_FOUND_PATH")) o.not_found_path = *v;
  if (auto v = lookup("MEETWISP_UI_HASH_FILE_NAME")) o.hash_file_name = *v;
  if (auto v = lookup("MEETWISP_UI_HASH_FILES")) {
    if (*v != "true" && *v != "false") return bad("MEETWISP_UI_HASH_FILES", fmt::format("\"{}\" is no boolean", *v));
    o.hash_files = *v == "true";
  }
  return o;
}

asio::awaitable<http::Response> health_check(const std::shared_ptr<pg::Pool>& pool,
                                             const std::shared_ptr<natsConnection>& nats,
                                             const std::shared_ptr<ObjectStoreCheck>& store) {
  using namespace asio::experimental::awaitable_operators;
  // A connection that was not given counts as up, and so does a missing store, so a part left out
  // cannot turn the answer into a 503.
  const bool nats_up = !nats || !nats::known_down(nats);
  // The && below comes from awaitable_operators: it runs both checks and gives a tuple of their
  // results. A false from Postgres does not cut the store's check short, so the answer can name
  // both.
  bool postgres_up = true, store_up = true;
  // Side by side: the one second bounds both.
  if (store)
    std::tie(postgres_up, store_up) = co_await (pg::reachable(pool, std::chrono::seconds(1)) && store->up());
  else
    postgres_up = co_await pg::reachable(pool, std::chrono::seconds(1));
  if (nats_up && postgres_up && store_up) co_return http::Response{http::Status::ok, 11};
  std::vector<std::string_view> down;
  if (!nats_up) down.push_back("nats");
  if (!postgres_up) down.push_back("postgres");
  if (!store_up) down.push_back("object store");
  co_return http::text_response(http::Status::service_unavailable, fmt::format("down: {}\n", fmt::join(down, ", ")));
}

http::Router build_ui_router(UiRouterState state, std::shared_ptr<pg::Pool> pool, UiPages pages,
                             std::shared_ptr<natsConnection> nats, std::shared_ptr<ObjectStoreCheck> store) {
  auto shared = std::make_shared<const UiRouterState>(std::move(state));
  // The options are dereferenced here, so the state must come with them set.
  auto files = std::make_shared<const http::FileService>(shared->options->site_root);
  http::Router router;
  router.add(http::Verb::get, "/health",
             [pool, nats, store](http::Request&) { return health_check(pool, nats, store); });

  for (const auto& entry : common::server_functions::registry()) {
    // The lambda is itself the coroutine and reads its captures from the closure given to the
    // router, which must therefore outlive the running call. It also keeps a reference to the
    // registry's entry, so the entries must live as long as the router.
    router.add(entry.method, std::string(entry.path),
               [shared, &entry](http::Request& request) -> asio::awaitable<http::Response> {
                 Context context = make_context(request, *shared);
                 // context.response is read only after this has finished, because the call's
                 // services fill it while the handler runs.
                 http::Response response = co_await entry.handler(request, context);
                 // What the call's services asked for goes on last: its status, then its headers.
                 if (context.response.status) response.result(*context.response.status);
                 for (const auto& [name, value] : context.response.headers) response.insert(name, value);
                 co_return response;
               });
  }

  // Without a renderer the paths are not added, and requests for them end in the fallback.
  if (pages.render)
    for (const auto& path : pages.paths) {
      // A route that ends in a parameter ("/{lang}") also takes the names of the files at the
      // site root ("/auth.js"): a file there answers before the page.
      const bool file_first = path.ends_with('}');
      router.add(http::Verb::get, path, [shared, files, render = pages.render, file_first](http::Request& request) {
        // The inner lambda captures nothing: its arguments are copied into the coroutine's frame,
        // so the shared pointers and the renderer stay valid across suspensions without help from
        // the outer closure.
        return [](std::shared_ptr<const UiRouterState> s, std::shared_ptr<const http::FileService> f, UiPages::Render r,
                  bool file_first, http::Request& req) -> asio::awaitable<http::Response> {
          if (file_first)
            if (auto file = site_file(req, *f)) co_return co_await f->respond(req.header(), *file);
          Context context = make_context(req, *s);
          // The context's headers are not copied here as they are for server functions: the
          // renderer made by ui_pages adds them to its response itself.
          co_return co_await r(req, context);
        }(shared, files, render, file_first, request);
      });
    }

  router.fallback([shared, files, render = pages.render](http::Request& request) -> asio::awaitable<http::Response> {
    if (auto file = site_file(request, *files)) co_return co_await files->respond(request.header(), *file);
    if (render) {
      Context context = make_context(request, *shared);
      http::Response page = co_await render(request, context);
      // A page drawn for an unmatched path must not answer 200. Only that status is replaced, so
      // an error status set by the renderer stays.
      if (page.result() == http::Status::ok) page.result(http::Status::not_found);
      co_return page;
    }
    co_return http::text_response(http::Status::not_found, "Not Found");
  });
  return router;
}

}  // namespace server::next
