#pragma once
// The page listener's route table: six groups with their layers, joined into one router whose
// fallback answers 404 "Page doesn't exist".
//
// A page handler or sign-in layer that another part of the program provides is set in PageRoutes;
// a route whose handler is not set is not mounted (its requests reach the fallback). The common
// page layers provide the translator, the client's place and the view context; the add-offer
// routes add the htmx request information, provide_optional_user the optional user and
// require_user the user.
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "lib/http/router.hpp"
#include "state/app_state.hpp"

namespace server {

// The request extensions a page handler reads. Building the router fails on a route whose
// group's layers do not provide what its handler reads, so that no request finds one missing.
enum class Extension : unsigned {
  translator = 1u << 0,       // TranslatorHandle
  client_location = 1u << 1,  // std::shared_ptr<const ClientLocation>
  view_context = 1u << 2,     // std::shared_ptr<const ViewContext>
  htmx = 1u << 3,             // HtmxRequestInfo
  optional_user = 1u << 4,    // std::shared_ptr<const middlewares::OptionalUser>
  user = 1u << 5,             // std::shared_ptr<const common::User>
};

class Extensions {
 public:
  constexpr Extensions() = default;
  constexpr Extensions(Extension e) : bits_(static_cast<unsigned>(e)) {}
  constexpr Extensions operator|(Extensions other) const { return Extensions(bits_ | other.bits_); }
  constexpr bool covers(Extensions other) const { return (other.bits_ & ~bits_) == 0; }
  // The names of the extensions in `wanted` that this set lacks: "translator, user".
  std::string missing(Extensions wanted) const;

 private:
  constexpr explicit Extensions(unsigned bits) : bits_(bits) {}
  unsigned bits_ = 0;
};

constexpr Extensions operator|(Extension a, Extension b) { return Extensions(a) | b; }

using PageHandlerFn = std::function<boost::asio::awaitable<http::Response>(const ServerAppState&, http::Request&)>;

// A page handler and the extensions it reads.
struct PageHandler {
  PageHandlerFn run;
  Extensions reads;

  PageHandler() = default;
  template <class F>
    requires std::is_constructible_v<PageHandlerFn, F>
  PageHandler(F f, Extensions reads = {}) : run(std::move(f)), reads(reads) {}
  explicit operator bool() const { return static_cast<bool>(run); }
};

// An extension that the handler declared it reads; the router's check makes it present.
template <class T>
const T& read_extension(const http::Request& request) {
  const T* value = request.extensions().get<T>();
  if (!value) throw std::logic_error(std::string("page handler reads an undeclared request extension ") + typeid(T).name());
  return *value;
}
using PageLayer =
    std::function<boost::asio::awaitable<http::Response>(const ServerAppState&, http::Request&, const http::Handler&)>;

struct PageRoutes {
  // pages group
  PageHandler homepage;
  PageHandler add_offer_page_redirect;   // GET /{lang}/add-offer.html
  PageHandler add_offer_location_page;   // GET on the three location-scoped paths
  PageHandler search_geo_handler;        // POST /{lang}/search-geo.html
  PageHandler search_hobby_handler;      // POST /{lang}/search-hobby.html
  PageHandler reverse_geo_handler;       // POST /{lang}/reverse-geo.html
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

// Fails naming each route whose handler reads an extension that its group's layers do not provide.
std::expected<http::Router, std::string> build_page_router(std::shared_ptr<const AppConfig> config,
                                                           const ServerAppState& state, const PageRoutes& routes);

// host:port of server_config as a socket address (an IPv6 host in square brackets); no host names.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

}  // namespace server
