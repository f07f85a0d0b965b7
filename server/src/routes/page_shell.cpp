#include "routes/page_shell.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "routes/page_libraries.hpp"

namespace server {

http::Response html_response(std::string body) {
  return http::text_response(http::Status::ok, std::move(body), "text/html; charset=utf-8");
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

}  // namespace server
