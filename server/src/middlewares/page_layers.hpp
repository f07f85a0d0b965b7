#pragma once
// The layers in front of every language-prefixed page: the translator of the path's language, the
// client's place from its address, the redirect of paths without a configured language, the view
// context of the page shell, and on the add-offer pages whether htmx sent the request.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"
#include "lib/http/router.hpp"
#include "localization/fluent_translator.hpp"
#include "middlewares/page_url.hpp"
#include "middlewares/place.hpp"
#include "state/app_state.hpp"

namespace server {

// Request extensions (shared, read-only handles except HtmxRequestInfo).
using TranslatorHandle = std::shared_ptr<const localization::FluentTranslator>;

struct ClientLocation {
  std::optional<Place> place;
};

struct ViewContext {
  std::string auth_status_url;  // "/{lang}/auth-status.html"
  std::string publishable_key;
  std::vector<LanguageLink> language_links;  // one per available language, in order
  std::string library_base;                  // asset_config.library_base
  std::shared_ptr<const ShellAssets> assets;
};

struct HtmxRequestInfo {
  bool is_htmx = false;
};

http::Middleware provide_translator(ServerAppState state);
http::Middleware provide_client_location(ServerAppState state);
// The client's point by the same rule as provide_client_location, for a listener without the page
// layers; none when its place is not known.
std::function<boost::asio::awaitable<std::optional<common::GeoPoint>>(const http::Request&)> client_point_locator(
    ServerAppState state);
// A request without a translator is sent on to the same page in the preferred language.
http::Middleware redirect_to_preferred_language(ServerAppState state);
http::Middleware provide_view_context(ServerAppState state);
http::Middleware provide_htmx_request_info();

// The four layers of every language-prefixed page group, applied so that provide_translator runs
// first and provide_view_context last.
void apply_common_page_layers(http::Router& group, const ServerAppState& state);

// The preferred language of an Accept-Language value: the first entry (trimmed, up to any ';',
// lower-cased) that is available; else the default.
std::string preferred_language(std::optional<std::string_view> accept_language, const LanguageSet& languages);

// The target of a request in another language: its first path segment replaced by the language
// ("/xx/add-offer.html?step=step2" -> "/en/add-offer.html?step=step2"); a target without a page
// after that segment ("/", "/xx", "/xx/") names the home page, "/en/index.html".
std::string same_page_in(std::string_view language, std::string_view target);

// The place of an IP-location record; none without a country or coordinates.
std::optional<Place> place_of(const ip2location::Record& record);

// Plain-form links of the current page, one per language.
std::vector<LanguageLink> build_language_links(std::string_view path,
                                               const std::vector<std::pair<std::string, std::string>>& query,
                                               const std::vector<std::string>& languages);

}  // namespace server
