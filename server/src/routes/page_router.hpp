#pragma once
// The page listener's route table: six groups with their layers, joined into one router whose
// fallback answers 404 "Page doesn't exist".
//
// A page handler or sign-in layer that another part of the program provides is set in PageRoutes;
// a route whose handler is not set is not mounted (its requests reach the fallback).
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/router.hpp"
#include "state/app_state.hpp"

namespace server {

using PageHandler = std::function<boost::asio::awaitable<http::Response>(const ServerAppState&, http::Request&)>;
using PageLayer =
    std::function<boost::asio::awaitable<http::Response>(const ServerAppState&, http::Request&, const http::Handler&)>;

struct PageRoutes {
  // pages group
  PageHandler homepage;
  PageHandler add_offer_page_redirect;   // GET /{lang}/add-offer.html
  PageHandler add_offer_location_page;   // GET on the three location-scoped paths
  PageHandler search_geo_handler;        // POST /{lang}/search-geo.html
  PageHandler search_hobby_handler;      // POST /{lang}/search-hobby.html
  // sign-in-aware group (under provide_optional_user)
  PageHandler auth_clerk_page;           // GET /{lang}/auth-clerk.html
  PageHandler auth_status;               // GET /{lang}/auth-status.html
  PageHandler add_offer_step_handler;    // POST /{lang}/add-offer.html and the three location-scoped paths
  // signed-in group (under require_user)
  PageHandler logged_in;                 // PUT /{lang}/logged_in.html
  // admin groups
  PageHandler admin_home_page;           // GET /admin/admin.html, under require_admin_session
  PageHandler admin_auth_page;           // GET /adm-auth.html
  PageHandler admin_login;               // POST /adm-auth.html

  PageLayer provide_optional_user;
  PageLayer require_user;           // logged_in is mounted only with it
  PageLayer require_admin_session;  // admin_home_page is mounted only with it

  // The routes whose handlers this program has today.
  static PageRoutes standard();
};

// "/{lang}/{country}/{region}/{city}/add-offer.html", "/{lang}/{country}/city/{city}/add-offer.html",
// "/{lang}/{country}/region/{region}/add-offer.html"; built once.
const std::array<std::string, 3>& add_offer_location_paths();

boost::asio::awaitable<http::Response> page_not_found(http::Request& request);

http::Router build_page_router(std::shared_ptr<const AppConfig> config, const ServerAppState& state,
                               const PageRoutes& routes);

// host:port of server_config as a socket address (an IPv6 host in square brackets); no host names.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

}  // namespace server
