#pragma once
// The two search fragments of the wizard: addresses (step 3) and hobbies by name prefix (step 1).
#include <boost/asio/awaitable.hpp>

#include "lib/http/server.hpp"
#include "next/add_offer/handlers/collaborators.hpp"
#include "state/app_state.hpp"

namespace server::localization {
class FluentTranslator;
}

namespace server::add_offer {

// A geocoder that gives no answer (refused by the bound, down) is answered 503 with the
// translated sentence that says to try again. `ip_header` names the client-IP header.

// POST /{lang}/search-geo.html, field "geosearch": one clickable row per geocoder hit.
boost::asio::awaitable<http::Response> search_geo_handler(const next::add_offer::Geocoder& geocoder,
                                                          std::string_view ip_header, http::Request& request);

// POST /{lang}/reverse-geo.html, field "selected_location" (latitude and longitude joined by ","):
// the address of the point in the page language, as plain text.
boost::asio::awaitable<http::Response> reverse_geo_handler(const next::add_offer::Geocoder& geocoder,
                                                           std::string_view ip_header, http::Request& request);

// 503 with the text of "address-lookup-failed", the failure written once.
http::Response geocoder_unavailable_response(const localization::FluentTranslator& t, std::string_view op,
                                             GeoCodeErrorKind kind);

// POST /{lang}/search-hobby.html, field "search": a heading and one row per hobby whose name in
// the page language begins with the text.
boost::asio::awaitable<http::Response> search_hobby_handler(const ServerAppState& state, http::Request& request);

}  // namespace server::add_offer
