#pragma once
// What every server-rendered page is made of: escaped values written into one buffer, the HTML
// response, the document shell, the page header with its language menu, site links as data and
// their text form, the text of a place and the add-offer session cookie.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/app_config.hpp"
#include "lib/http/server.hpp"

namespace server {

// Appends the text with '"', '&', '<' and '>' escaped; everything else (the apostrophe too) as is.
void escape_html_into(std::string& out, std::string_view text);

// 200, "text/html; charset=utf-8", the body.
http::Response html_response(std::string body);

// A site link before it is written out.
struct PageUrl {
  struct FullLocation {
    std::string country, region, city, page;
  };
  struct RegionLocation {
    std::string country, region, page;
  };
  struct CityLocation {
    std::string country, city, page;
  };
  struct Plain {
    std::string page;
  };
  using Form = std::variant<FullLocation, RegionLocation, CityLocation, Plain>;

  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> language;
  Form form = Plain{};

  void set_language(std::string code) { language = std::move(code); }
  void push_query(std::string name, std::string value) { query.emplace_back(std::move(name), std::move(value)); }
  // Replaces the page, the last value of every form.
  void set_page(std::string page);
};

// The link text: the path of the form with each value percent-encoded as a path segment, the
// language put in front (or in place of a two-letter first segment), then the query.
std::string build_page_url(const PageUrl& url);

struct LanguageLink {
  std::string code;
  PageUrl url;
};

struct MenuItem {
  std::string label;
  std::string href;
};

// One item per link, in order: the code and the link with its page replaced by `page`.
std::vector<MenuItem> language_menu_links(const std::vector<LanguageLink>& links, std::string_view page);

struct PageHeader {
  std::string title;
  std::string language_code;
  std::vector<MenuItem> menu;
  std::string auth_status_url;
};

PageHeader page_header_new(std::string title, std::string language_code, std::vector<MenuItem> menu,
                           std::string auth_status_url);
void render_page_header(std::string& out, const PageHeader& header);

// Addresses of the browser libraries and of the hosted pieces the pages load.
struct ShellAssets {
  std::string htmx = "https://unpkg.com/htmx.org@2.0.4";
  std::string htmx_response_targets = "https://unpkg.com/htmx-ext-response-targets@2.0.2";
  std::string alpine_collapse = "https://cdn.jsdelivr.net/npm/@alpinejs/collapse@3.x.x/dist/cdn.min.js";
  std::string alpine = "//unpkg.com/alpinejs@3.x.x/dist/cdn.min.js";
  std::string sign_in_widget = std::string(default_browser_script_url);  // clerk_config.browser_script_url
  std::string logo = "https://placehold.co/100x50/19330a/fff.png";
};
const ShellAssets& shell_assets();
// Takes the configured addresses into the pages' assets; once at start, before any page is served.
void configure_shell_assets(const AppConfig& config);

// Appends the whole document: head with its scripts, body with the header, the main content and
// the footer. `header` and `main` are markup, written unchanged.
void render_page_shell(std::string& out, std::string_view language_code, std::string_view title,
                       std::string_view publishable_key, std::string_view header, std::string_view main);

// A place as the "location" query value and the location-scoped pages carry it.
struct Place {
  std::string country_code;
  std::string country_name;
  std::optional<std::string> region;
  std::optional<std::string> city;
  float longitude = 0;
  float latitude = 0;
};

// "country[, city][, region]"
std::string location_display(const Place& place);

// Compact JSON {"country":..,"city":..|null,"region":..|null,"coordinates":{"longitude":..,"latitude":..}}
std::string location_json(const Place& place);
// That JSON in the URL-safe base64 alphabet without padding.
std::string location_query_value(const Place& place);

// Adds "aos=<value>; HttpOnly; SameSite=Strict; Path=/[; Max-Age=<seconds>]"; other cookies stay.
void set_add_offer_session_cookie(http::Response& response, std::string_view value,
                                  std::optional<long long> max_age_seconds);

}  // namespace server
