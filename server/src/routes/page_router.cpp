#include "routes/page_router.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "lib/http/layers.hpp"
#include "lib/http/static_files.hpp"
#include "middlewares/page_layers.hpp"
#include "routes/homepage.hpp"

namespace server {
namespace {

using http::Verb;

std::string lang_page(std::string_view page) { return fmt::format("/{{lang}}/{}", page); }

http::Handler bind(const ServerAppState& state, const PageHandler& handler) {
  return [state, handler](http::Request& request) { return handler(state, request); };
}

http::Middleware bind(const ServerAppState& state, const PageLayer& layer) {
  return [state, layer](http::Request& request, const http::Handler& next) { return layer(state, request, next); };
}

}  // namespace

PageRoutes PageRoutes::standard() {
  PageRoutes routes;
  routes.homepage = &server::homepage;
  return routes;
}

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

http::Router build_page_router(std::shared_ptr<const AppConfig> config, const ServerAppState& state,
                               const PageRoutes& routes) {
  // 1. Static files, relative to the working directory unless the path is absolute.
  http::Router static_group;
  {
    const std::filesystem::path dir = std::filesystem::path(".") / config->asset_config.asset_path;
    const http::Handler files = http::static_files(std::make_shared<const http::FileService>(dir), "path");
    for (Verb method : {Verb::get, Verb::head}) {
      static_group.add(method, "/static", files);
      static_group.add(method, "/static/{*path}", files);
    }
  }

  // 2. Sign-in-aware: the common layers, then provide_optional_user, then the route's own layer.
  http::Router sign_in_aware;
  {
    if (routes.auth_clerk_page) sign_in_aware.add(Verb::get, "/{lang}/auth-clerk.html", bind(state, routes.auth_clerk_page));
    if (routes.auth_status) sign_in_aware.add(Verb::get, lang_page("auth-status.html"), bind(state, routes.auth_status));
    if (routes.add_offer_step_handler) {
      const http::Handler step = bind(state, routes.add_offer_step_handler);
      sign_in_aware.add(Verb::post, lang_page("add-offer.html"), http::wrap(step, provide_htmx_request_info()));
      http::Router located;
      for (const auto& path : add_offer_location_paths()) located.add(Verb::post, path, step);
      located.layer(provide_htmx_request_info());
      sign_in_aware.merge(std::move(located));
    }
    if (routes.provide_optional_user) sign_in_aware.layer(bind(state, routes.provide_optional_user));
    apply_common_page_layers(sign_in_aware, state);
  }

  // 3. Admin: require_admin_session.
  http::Router admin;
  if (routes.admin_home_page && routes.require_admin_session) {
    admin.add(Verb::get, fmt::format("/admin/{}", "admin.html"), bind(state, routes.admin_home_page));
    admin.layer(bind(state, routes.require_admin_session));
  }

  // 4. Admin sign-in: no layers.
  http::Router admin_sign_in;
  if (routes.admin_auth_page) admin_sign_in.add(Verb::get, fmt::format("/{}", "adm-auth.html"), bind(state, routes.admin_auth_page));
  if (routes.admin_login) admin_sign_in.add(Verb::post, fmt::format("/{}", "adm-auth.html"), bind(state, routes.admin_login));

  // 5. Signed-in: the configured body limit (which replaces the default cap), the common layers,
  // require_user, the handler.
  http::Router signed_in;
  if (routes.logged_in && routes.require_user) {
    signed_in.add(Verb::put, "/{lang}/logged_in.html", bind(state, routes.logged_in));
    signed_in.layer(bind(state, routes.require_user));
    apply_common_page_layers(signed_in, state);
    signed_in.layer(http::body_limit(std::uint64_t(config->server_config.request_size_limit) * 1048576));
  }

  // 6. Pages: the common layers over everything; provide_htmx_request_info on the add-offer pages.
  http::Router pages;
  {
    if (routes.add_offer_location_page) {
      http::Router located;
      for (const auto& path : add_offer_location_paths())
        located.add(Verb::get, path, bind(state, routes.add_offer_location_page));
      located.layer(provide_htmx_request_info());
      if (routes.add_offer_page_redirect)
        pages.add(Verb::get, lang_page("add-offer.html"),
                  http::wrap(bind(state, routes.add_offer_page_redirect), provide_htmx_request_info()));
      pages.merge(std::move(located));
    } else if (routes.add_offer_page_redirect) {
      pages.add(Verb::get, lang_page("add-offer.html"),
                http::wrap(bind(state, routes.add_offer_page_redirect), provide_htmx_request_info()));
    }
    if (routes.search_geo_handler) pages.add(Verb::post, lang_page("search-geo.html"), bind(state, routes.search_geo_handler));
    if (routes.search_hobby_handler)
      pages.add(Verb::post, lang_page("search-hobby.html"), bind(state, routes.search_hobby_handler));
    if (routes.homepage) {
      const http::Handler home = bind(state, routes.homepage);
      pages.add(Verb::get, lang_page("index.html"), home);
      // The ways in: "/" has no language, so the language redirect sends it on to the home page;
      // a bare language prefix is its home page.
      pages.add(Verb::get, "/", home);
      for (const auto& code : state.languages->codes) {
        pages.add(Verb::get, fmt::format("/{}", code), home);
        pages.add(Verb::get, fmt::format("/{}/", code), home);
      }
    }
    apply_common_page_layers(pages, state);
  }

  pages.merge(std::move(static_group))
      .merge(std::move(signed_in))
      .merge(std::move(sign_in_aware))
      .merge(std::move(admin))
      .merge(std::move(admin_sign_in));
  pages.fallback(&page_not_found);
  return pages;
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::unexpected("invalid socket address syntax");
  boost::system::error_code aec;
  const auto address = boost::asio::ip::make_address(std::string(host), aec);
  if (aec || address.is_v6() != bracketed) return std::unexpected("invalid socket address syntax");
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace server
