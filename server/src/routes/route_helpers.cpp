#include "routes/route_helpers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>
#include <ctime>

#include "lib/log/log.hpp"

namespace server {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(hex_digits[c >> 4]);
  out.push_back(hex_digits[c & 15]);
}

// Byte tables: which bytes pass unchanged. Pages write long query values (a located visitor's
// place) several times over, so the unchanged runs are appended whole.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet segment_bytes = [] {
  ByteSet keep{};
  for (int c = 0x20; c < 0x7F; ++c) keep[c] = true;
  for (unsigned char c : std::string_view(" \"#%/<>?`{}")) keep[c] = false;
  return keep;
}();

constexpr ByteSet query_value_bytes = [] {
  ByteSet keep{};
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (unsigned char c : std::string_view("-._~")) keep[c] = true;
  return keep;
}();

void append_encoded(std::string& out, std::string_view value, const ByteSet& keep) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (keep[c]) continue;
    out.append(value.data() + run, i - run);
    percent(out, c);
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
}

void encode_segment(std::string& out, std::string_view value) { append_encoded(out, value, segment_bytes); }

void encode_query_value(std::string& out, std::string_view value) { append_encoded(out, value, query_value_bytes); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void escape_html_into(std::string& out, std::string_view text) {
  // Runs without a special character are appended whole: most texts have none.
  static constexpr ByteSet special = [] {
    ByteSet s{};
    for (unsigned char c : std::string_view("\"&<>")) s[c] = true;
    return s;
  }();
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!special[static_cast<unsigned char>(text[i])]) continue;
    std::string_view entity;
    switch (text[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

http::Response html_response(std::string body) {
  return http::text_response(http::Status::ok, std::move(body), "text/html; charset=utf-8");
}

void PageUrl::set_page(std::string page) {
  std::visit([&](auto& f) { f.page = std::move(page); }, form);
}

std::string build_page_url(const PageUrl& url) {
  std::string path;
  std::size_t room = 48;
  for (const auto& [name, value] : url.query) room += name.size() + 2 + value.size() + value.size() / 4;
  path.reserve(room);
  // A two-letter first segment of a plain path is a language and gets replaced. In the location
  // forms that segment is the country code, which must stay: the language goes in front.
  const bool plain = std::holds_alternative<PageUrl::Plain>(url.form);
  if (url.language && !plain) {
    path.push_back('/');
    path += *url.language;
  }
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        auto seg = [&](std::string_view v) {
          path.push_back('/');
          encode_segment(path, v);
        };
        if constexpr (std::is_same_v<F, PageUrl::FullLocation>) {
          seg(f.country), seg(f.region), seg(f.city), seg(f.page);
        } else if constexpr (std::is_same_v<F, PageUrl::RegionLocation>) {
          seg(f.country), path += "/region", seg(f.region), seg(f.page);
        } else if constexpr (std::is_same_v<F, PageUrl::CityLocation>) {
          seg(f.country), path += "/city", seg(f.city), seg(f.page);
        } else {
          seg(f.page);
        }
      },
      url.form);
  if (url.language && plain) {
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    if (first.size() == 2 && ascii_alpha(first[0]) && ascii_alpha(first[1]))
      path = slash == std::string_view::npos ? fmt::format("/{}", *url.language)
                                             : fmt::format("/{}/{}", *url.language, rest.substr(slash + 1));
    else
      path = fmt::format("/{}/{}", *url.language, rest);
  }
  if (url.query.empty()) return path;
  path.push_back('?');
  bool first = true;
  for (const auto& [name, value] : url.query) {
    if (!first) path.push_back('&');
    first = false;
    path += name;
    path.push_back('=');
    encode_query_value(path, value);
  }
  return path;
}

std::vector<MenuItem> language_menu_links(const std::vector<LanguageLink>& links, std::string_view page) {
  std::vector<MenuItem> items;
  items.reserve(links.size());
  for (const auto& link : links) {
    PageUrl url = link.url;
    url.set_page(std::string(page));
    items.push_back({link.code, build_page_url(url)});
  }
  return items;
}

PageHeader page_header_new(std::string title, std::string language_code, std::vector<MenuItem> menu,
                           std::string auth_status_url) {
  return {std::move(title), std::move(language_code), std::move(menu), std::move(auth_status_url)};
}

void render_page_header(std::string& out, const PageHeader& h) {
  out += R"html(<header class="flex flex-row bg-red-100 w-screen"><div class="min-w-[200px] items-start justify-start flex flex-col bg-sky-600"><div class="w-100px"><img src=")html";
  escape_html_into(out, shell_assets().logo);
  out += R"html(" alt="Logo"></div><div class="px-2 w-full"><h2 class="first-letter:uppercase">)html";
  escape_html_into(out, h.title);
  out += R"html(</h2></div></div><div class="flex flex-col min-w-fit ml-auto" x-data="{ isOpen: false }"><div class="language-selector ml-auto flex flex-col relative space-y-2 p-2"><div class="language-label cursor-pointer px-2 py-1 bg-white border border-gray-300 shadow-lg flex items-center justify-between" @click="isOpen = !isOpen">)html";
  escape_html_into(out, h.language_code);
  out += R"html(<svg class="w-4 h-4 ml-2 transition-transform duration-200 transform" :class="{ 'rotate-180': isOpen }" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" fill="currentColor"><path fill-rule="evenodd" d="M5.293 7.293a1 1 0 011.414 0L10 10.586l3.293-3.293a1 1 0 111.414 1.414l-4 4a1 1 0 01-1.414 0l-4-4a1 1 0 010-1.414z" clip-rule="evenodd"></path></svg></div><div class="language-options bg-white shadow-lg absolute top-full mt-1 left-0 right-0" x-show="isOpen" @click.away="isOpen = false">)html";
  for (const auto& item : h.menu) {
    out += R"html(<a href=")html";
    escape_html_into(out, item.href);
    out += R"html(" class="block px-4 py-2 text-black no-underline hover:bg-gray-100">)html";
    escape_html_into(out, item.label);
    out += "</a>";
  }
  out += R"html(</div><div x-data="{loading: true}"><div id="login-logout-button" x-on:htmx:after-settle="loading = false" x-show="!loading" x-data="auth()" @sign-in.window="signIn($root)" @update-auth="$store.auth.isSignedIn = $event.detail.isSignedIn" hx-get=")html";
  escape_html_into(out, h.auth_status_url);
  out += R"html(" hx-trigger="update-auth" hx-swap="innerHTML"></div><img x-show="loading" src="/static/loading.svg" class="loading-indicator h-6"></div></div></div></header>)html";
}

namespace {
ShellAssets& configured_assets() {
  static ShellAssets assets;
  return assets;
}
}  // namespace

const ShellAssets& shell_assets() { return configured_assets(); }

void configure_shell_assets(const AppConfig& config) {
  configured_assets().sign_in_widget = config.clerk_config.browser_script_url;
}

void pinned_script(std::string& out, std::string_view base, const PinnedLibrary& library, bool defer) {
  out += defer ? R"html(<script defer="true" src=")html" : R"html(<script src=")html";
  escape_html_into(out, base);
  escape_html_into(out, library.path);
  out += R"html(" integrity=")html";
  out += library.integrity;
  out += R"html(" crossorigin="anonymous"></script>)html";
}

void pinned_stylesheet(std::string& out, std::string_view base, const PinnedLibrary& library) {
  out += R"html(<link rel="stylesheet" href=")html";
  escape_html_into(out, base);
  escape_html_into(out, library.path);
  out += R"html(" integrity=")html";
  out += library.integrity;
  out += R"html(" crossorigin="anonymous">)html";
}

void render_page_shell(std::string& out, std::string_view language_code, std::string_view title,
                       std::string_view publishable_key, std::string_view library_base, std::string_view header,
                       std::string_view main, std::string_view end_of_body) {
  const ShellAssets& a = shell_assets();
  out += R"html(<!DOCTYPE html><html lang=")html";
  escape_html_into(out, language_code);
  out += R"html("><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0">)html";
  for (const PinnedLibrary* library : {&page_libraries::htmx, &page_libraries::htmx_response_targets,
                                       &page_libraries::alpine_collapse, &page_libraries::alpine})
    pinned_script(out, library_base, *library, true);
  out += "<title>";
  escape_html_into(out, title);
  out += R"html(</title><link rel="stylesheet" href="/static/style.css">)html";
  if (language_code != "en") {
    out += R"html(<script src="/static/clerk_l10n_)html";
    escape_html_into(out, language_code);
    out += R"html(.js"></script>)html";
  }
  out += R"html(<script async="true" crossorigin="anonymous" data-clerk-publishable-key=")html";
  escape_html_into(out, publishable_key);
  out += R"html(" src=")html";
  escape_html_into(out, a.sign_in_widget);
  out += R"html(" type="text/javascript"></script><script src="/static/auth.js"></script></head><body hx-ext="response-targets">)html";
  out += header;
  out += "<main>";
  out += main;
  out += "</main>";
  static const int year = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
  }();
  fmt::format_to(std::back_inserter(out), R"html(<footer class="text-center text-sm p-4">&copy; {} Meetwisp</footer>)html", year);
  out += end_of_body;
  out += "</body></html>";
}

std::string location_display(const add_offer::Location& location) {
  std::string out = location.country;
  if (location.city) out += ", " + *location.city;
  if (location.region) out += ", " + *location.region;
  return out;
}

void set_add_offer_session_cookie(http::Response& response, std::string_view value,
                                  std::optional<long long> max_age_seconds) {
  std::string cookie = fmt::format("aos={}; HttpOnly; SameSite=Strict; Path=/", value);
  if (max_age_seconds) cookie += fmt::format("; Max-Age={}", *max_age_seconds);
  response.insert(http::Field::set_cookie, cookie);
}

}  // namespace server
