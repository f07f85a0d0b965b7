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

#include "add_offer/location.hpp"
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

// A browser library pinned to the exact file its digest was taken from, served under a base address.
struct PinnedLibrary {
  std::string_view path;  // "/{package}@{version}/{file}"
  std::string_view integrity;
};

// The libraries of the htmx pages; scripts/setup installs the same files from npm.
namespace page_libraries {
inline constexpr PinnedLibrary htmx{"/htmx.org@2.0.4/dist/htmx.min.js",
                                    "sha384-HGfztofotfshcF7+8n44JQL2oJmowVChPTg48S+jvZoztPfvwD79OC/LTtG6dMp+"};
inline constexpr PinnedLibrary htmx_response_targets{
    "/htmx-ext-response-targets@2.0.2/response-targets.js",
    "sha384-NtTh9TBZ2X/pFpfsVvQOjSsYWmjmqG6h5ioQWVAe2/j3AuTHRmfqvoqp+iOed+I0"};
inline constexpr PinnedLibrary alpine_collapse{"/@alpinejs/collapse@3.17.5/dist/cdn.min.js",
                                               "sha384-NArNwzWsUSF+kY2lgW4YriEkjLqi+J+za6HrENUn/3nZqkBnWbxV22kCJEK5Uu6n"};
inline constexpr PinnedLibrary alpine{"/alpinejs@3.17.6/dist/cdn.min.js",
                                      "sha384-xIMl+lkjsDN8G/RIDBscY4bn6EwDgUiYfxXAt02gtaARqjJCvekwd9j1fMnY6n5x"};
inline constexpr PinnedLibrary leaflet_css{"/leaflet@1.7.1/dist/leaflet.css",
                                           "sha384-VzLXTJGPSyTLX6d96AxgkKvE/LRb7ECGyTxuwtpjHnVWVZs2gp5RDjeM/tgBnVdM"};
inline constexpr PinnedLibrary leaflet_js{"/leaflet@1.7.1/dist/leaflet.js",
                                          "sha384-RFZC58YeKApoNsIbBxf4z6JJXmh+geBSgkCQXFyh+4tiFSJmJBt+2FbjxW7Ar16M"};
inline constexpr PinnedLibrary cropper_css{"/cropperjs@1.6.2/dist/cropper.min.css",
                                           "sha384-6LFfkTKLRlzFtgx8xsWyBdKGpcMMQTkv+dB7rAbugeJAu1Ym2q1Aji1cjHBG12Xh"};
inline constexpr PinnedLibrary cropper_js{"/cropperjs@1.6.2/dist/cropper.min.js",
                                          "sha384-jrOgQzBlDeUNdmQn3rUt/PZD+pdcRBdWd/HWRqRo+n2OR2QtGyjSaJC0GiCeH+ir"};
}  // namespace page_libraries

// <script [defer="true" ]src=".." integrity=".." crossorigin="anonymous"></script>
void pinned_script(std::string& out, std::string_view base, const PinnedLibrary& library, bool defer);
// <link rel="stylesheet" href=".." integrity=".." crossorigin="anonymous">
void pinned_stylesheet(std::string& out, std::string_view base, const PinnedLibrary& library);

// Addresses of the hosted pieces the pages load.
struct ShellAssets {
  std::string sign_in_widget = std::string(default_browser_script_url);  // clerk_config.browser_script_url
  std::string logo = "https://placehold.co/100x50/19330a/fff.png";
};
const ShellAssets& shell_assets();
// Takes the configured addresses into the pages' assets; once at start, before any page is served.
void configure_shell_assets(const AppConfig& config);

// Appends the whole document: head with its scripts (the libraries under `library_base`), body
// with the header, the main content, the footer and the end-of-body content. `header`, `main` and
// `end_of_body` are markup, written unchanged.
void render_page_shell(std::string& out, std::string_view language_code, std::string_view title,
                       std::string_view publishable_key, std::string_view library_base, std::string_view header,
                       std::string_view main, std::string_view end_of_body = {});

// The client's place as the IP-location record gives it.
struct Place {
  std::string country_code;
  std::string country_name;
  std::optional<std::string> region;
  std::optional<std::string> city;
  float longitude = 0;
  float latitude = 0;
};

// "country[, city][, region]"
std::string location_display(const add_offer::Location& location);

// Adds "aos=<value>; HttpOnly; SameSite=Strict; Path=/[; Max-Age=<seconds>]"; other cookies stay.
void set_add_offer_session_cookie(http::Response& response, std::string_view value,
                                  std::optional<long long> max_age_seconds);

}  // namespace server
