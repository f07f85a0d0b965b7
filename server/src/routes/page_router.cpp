/*
 * Builds the page listener's router from a table of optional handlers and layers, and parses a
 * listening address. Routes go through one mount step, which skips an unset handler and notes a
 * fault when a handler reads an extension that its group does not provide. A group gets its routes
 * first and then its layers, the innermost layer first. The groups are joined, and the fallback
 * set, only when no fault was noted.
 */
#include "routes/page_router.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "lib/http/layers.hpp"
#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "middlewares/page_layers.hpp"
#include "routes/homepage.hpp"

namespace server {
namespace {

using http::Verb;

// Doubled braces are fmt's escape for single ones: "index.html" gives "/{lang}/index.html", with
// {lang} left for the router to match.
std::string lang_page(std::string_view page) { return fmt::format("/{{lang}}/{}", page); }

// The closure holds its own copy of the state and passes it to the handler by reference, so the
// bound handler must outlive the coroutine it starts.
http::Handler bind(const ServerAppState& state, const PageHandler& handler) {
  return [state, run = handler.run](http::Request& request) { return run(state, request); };
}

http::Middleware bind(const ServerAppState& state, const PageLayer& layer) {
  return [state, layer](http::Request& request, const http::Handler& next) { return layer(state, request, next); };
}

constexpr Extensions common_layers = Extension::translator | Extension::client_location | Extension::view_context;

// The handler bound to the state, or none (with the fault noted) when the group's layers lack an
// extension that it reads.
std::optional<http::Handler> checked(const ServerAppState& state, const PageHandler& handler, Extensions provided,
                                     std::string_view route, std::vector<std::string>& faults) {
  // A bit test: the common layers are 1 | 2 | 4 = 7, and a handler reading the translator and the
  // optional user has 1 | 16 = 17. 17 & ~7 leaves 16, so the route is a fault.
  if (!provided.covers(handler.reads)) {
    faults.push_back(fmt::format("{} reads {}, which its layers do not provide", route, provided.missing(handler.reads)));
    return std::nullopt;
  }
  return bind(state, handler);
}

}  // namespace

std::string Extensions::missing(Extensions wanted) const {
  // Keep an entry for each Extension value: with one left out, covers would still fail the route,
  // but the fault text would not name what is missing.
  static constexpr std::pair<Extension, std::string_view> names[] = {
      {Extension::translator, "translator"},     {Extension::client_location, "client location"},
      {Extension::view_context, "view context"}, {Extension::htmx, "htmx request information"},
      {Extension::optional_user, "optional user"}, {Extension::user, "user"},
  };
  std::string out;
  for (const auto& [e, name] : names)
    if (wanted.covers(e) && !covers(e)) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// Only the home page is set here; the other handlers and the layers stay empty until functions
// such as add_auth_routes set them.
PageRoutes PageRoutes::standard() {
  PageRoutes routes;
  routes.homepage = {&server::homepage, Extension::translator | Extension::view_context};
  return routes;
}

// All three patterns have five segments, so "/en/de/city/berlin/add-offer.html" fits the first as
// well as the second; which route answers is up to the router's matching.
const std::array<std::string, 3>& add_offer_location_paths() {
  static const std::array<std::string, 3> paths = {
      fmt::format("/{{lang}}/{{country}}/{{region}}/{{city}}/{}", "add-offer.html"),
      fmt::format("/{{lang}}/{{country}}/city/{{city}}/{}", "add-offer.html"),
      fmt::format("/{{lang}}/{{country}}/region/{{region}}/{}", "add-offer.html"),
  };
  return paths;
}

boost::asio::awaitable<http::Response> page_not_found(http::Request&) {
  co_return http::text_response(http::Status::not_found, "Page doesn't exist", "text/plain; charset=utf-8");
}

// The faults of the groups are gathered and returned together, joined by "; ", so that one failed
// start shows more than the first. The configuration is read only while building, and the bound
// handlers carry their own copies of the state.
std::expected<http::Router, std::string> build_page_router(std::shared_ptr<const AppConfig> config,
                                                           const ServerAppState& state, const PageRoutes& routes) {
  std::vector<std::string> faults;
  // Adds the route when its handler is set and its reads are provided.
  const auto mount = [&](http::Router& group, Verb method, const std::string& path, const PageHandler& handler,
                         Extensions provided, const http::Middleware* wrap_with = nullptr) {
    if (!handler) return;
    auto bound = checked(state, handler, provided, path, faults);
    if (!bound) return;
    // wrap_with puts the middleware around this one handler, inside the group's layers, for routes
    // whose neighbours do not need it.
    group.add(method, path, wrap_with ? http::wrap(std::move(*bound), *wrap_with) : std::move(*bound));
  };
  const http::Middleware htmx_info = provide_htmx_request_info();

  // 1. Static files, relative to the working directory unless the path is absolute.
  http::Router static_group;
  {
    const std::filesystem::path dir = std::filesystem::path(".") / config->asset_config.asset_path;
    // The server runs without it, but its pages then have no style sheet and no scripts; a
    // checkout copied without a build has the folder but not the style sheet the build writes.
    const std::string shown = std::filesystem::absolute(dir).lexically_normal().string();
    // With an error_code these checks return false instead of throwing, so a folder that cannot be
    // examined is reported as missing and the build goes on.
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec))
      logging::logger("server")->warn(
          "The folder of static files {} (asset_config.asset_path) is missing: the pages are served without their "
          "style sheet and scripts",
          shown);
    else if (!std::filesystem::is_regular_file(dir / "style.css", ec))
      logging::logger("server")->warn(
          "The folder of static files {} (asset_config.asset_path) holds no style.css: the pages are served without "
          "their style sheet (the build writes it)",
          shown);
    // "path" is the name of the placeholder in the second route below, {*path}; the two must
    // agree.
    const http::Handler files = http::static_files(std::make_shared<const http::FileService>(dir), "path");
    static_group.add(Verb::get, "/static", files);
    static_group.add(Verb::get, "/static/{*path}", files);
  }

  // 2. Sign-in-aware: the common layers, then provide_optional_user, then the route's own layer.
  http::Router sign_in_aware;
  {
    // Provided follows the layers really present. Without provide_optional_user, the auth_status
    // handler of add_auth_routes becomes a fault, while its auth_clerk_page still mounts because
    // it reads only the translator.
    const Extensions provided =
        routes.provide_optional_user ? common_layers | Extension::optional_user : common_layers;
    mount(sign_in_aware, Verb::get, "/{lang}/auth-clerk.html", routes.auth_clerk_page, provided);
    mount(sign_in_aware, Verb::get, lang_page("auth-status.html"), routes.auth_status, provided);
    mount(sign_in_aware, Verb::post, lang_page("add-offer.html"), routes.add_offer_step_handler,
          provided | Extension::htmx, &htmx_info);
    // A router of their own lets one htmx layer cover the three location paths. It is merged
    // before the outer layers are added, so that these cover the paths too.
    http::Router located;
    for (const auto& path : add_offer_location_paths())
      mount(located, Verb::post, path, routes.add_offer_step_handler, provided | Extension::htmx);
    located.layer(htmx_info);
    sign_in_aware.merge(std::move(located));
    if (routes.provide_optional_user) sign_in_aware.layer(bind(state, routes.provide_optional_user));
    apply_common_page_layers(sign_in_aware, state);
  }

  // 3. Admin: require_admin_session.
  http::Router admin;
  if (routes.require_admin_session) {
    // The empty set means that this handler may declare no reads: no common layers run here, so
    // even the translator would be a fault.
    mount(admin, Verb::get, fmt::format("/admin/{}", "admin.html"), routes.admin_home_page, {});
    admin.layer(bind(state, routes.require_admin_session));
  }

  // 4. Admin sign-in: no layers.
  http::Router admin_sign_in;
  mount(admin_sign_in, Verb::get, fmt::format("/{}", "adm-auth.html"), routes.admin_auth_page, {});
  mount(admin_sign_in, Verb::post, fmt::format("/{}", "adm-auth.html"), routes.admin_login, {});

  // 5. Signed-in: the configured body limit (which replaces the default cap), the common layers,
  // require_user, the handler.
  http::Router signed_in;
  if (routes.require_user) {
    mount(signed_in, Verb::put, "/{lang}/logged_in.html", routes.logged_in, common_layers | Extension::user);
    // A layer added later runs earlier. The common layers must come after this line, because the
    // require_user layer of add_auth_routes looks for their translator and answers 500 without it.
    signed_in.layer(bind(state, routes.require_user));
    apply_common_page_layers(signed_in, state);
    // The setting counts units of 1048576 bytes: 2 gives 2097152. The cast comes first so that the
    // product is formed in 64 bits; in 32-bit unsigned arithmetic a setting of 4096 would wrap to
    // 0.
    signed_in.layer(http::body_limit(std::uint64_t(config->server_config.request_size_limit) * 1048576));
  }

  // 6. Pages: the common layers over everything; provide_htmx_request_info on the add-offer pages.
  http::Router pages;
  {
    mount(pages, Verb::get, lang_page("add-offer.html"), routes.add_offer_page_redirect, common_layers | Extension::htmx,
          &htmx_info);
    if (routes.add_offer_location_page) {
      http::Router located;
      for (const auto& path : add_offer_location_paths())
        mount(located, Verb::get, path, routes.add_offer_location_page, common_layers | Extension::htmx);
      located.layer(htmx_info);
      pages.merge(std::move(located));
    }
    mount(pages, Verb::post, lang_page("search-geo.html"), routes.search_geo_handler, common_layers);
    mount(pages, Verb::post, lang_page("search-hobby.html"), routes.search_hobby_handler, common_layers);
    mount(pages, Verb::post, lang_page("reverse-geo.html"), routes.reverse_geo_handler, common_layers);
    if (routes.homepage) {
      // The ways in: "/" has no language, so the language redirect sends it on to the home page;
      // a bare language prefix is its home page.
      std::vector<std::string> paths{lang_page("index.html"), "/"};
      // Each configured code adds two literal paths: "en" gives "/en" and "/en/".
      for (const auto& code : state.languages->codes) {
        paths.push_back(fmt::format("/{}", code));
        paths.push_back(fmt::format("/{}/", code));
      }
      for (const auto& path : paths) mount(pages, Verb::get, path, routes.homepage, common_layers);
    }
    apply_common_page_layers(pages, state);
  }

  if (!faults.empty()) {
    std::string text = faults.front();
    for (std::size_t i = 1; i < faults.size(); ++i) text += "; " + faults[i];
    return std::unexpected(std::move(text));
  }
  // The other groups join after the common layers were applied to pages, so that those layers are
  // not put on the static and admin routes.
  pages.merge(std::move(static_group))
      .merge(std::move(signed_in))
      .merge(std::move(sign_in_aware))
      .merge(std::move(admin))
      .merge(std::move(admin_sign_in));
  pages.fallback(&page_not_found);
  return pages;
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives the host "[::1]" and the port "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  // from_chars stops at the first character that is no digit, so "80x" yields 80 with end before
  // the x; comparing end with the end of the text refuses it. The wider unsigned type lets 65536
  // be seen as too large before the cast to 16 bits below.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::unexpected("invalid socket address syntax");
  boost::system::error_code aec;
  const auto address = boost::asio::ip::make_address(std::string(host), aec);
  if (aec || address.is_v6() != bracketed) return std::unexpected("invalid socket address syntax");
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace server
