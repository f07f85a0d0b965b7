/*
 * Renders the page header and the whole document by appending to the caller's string. A page first
 * renders its header and main content into strings of their own, then passes both to
 * render_page_shell, which inserts them as finished markup, while plain values are escaped as they
 * are written. The templates are static locals, built on first use and shared by later calls.
 * Rendering calls back with a slot number, and a switch writes that slot's value.
 */
#include "routes/page_shell.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "lib/template/template.hpp"
#include "routes/page_libraries.hpp"
#include "server/page_templates.hpp"

namespace server {

namespace files = page_templates;

http::Response html_response(std::string body) {
  return http::text_response(http::Status::ok, std::move(body), "text/html; charset=utf-8");
}

PageHeader page_header_new(std::string title, std::string language_code, std::vector<MenuItem> menu,
                           std::string auth_status_url) {
  return {std::move(title), std::move(language_code), std::move(menu), std::move(auth_status_url)};
}

void render_page_header(std::string& out, const PageHeader& h, const ShellAssets& assets) {
  // The values are positions in the name list of the template below: slot 2 is "lang" in both.
  // Change the two together, since a name added to only one of them shifts the later slots onto
  // the wrong values.
  enum { logo, title, lang, menu, auth_status_url };
  static const tmpl::Template header(files::routes_page_header_html, {"logo", "title", "lang", "menu", "auth_status_url"});
  enum { href, label };
  static const tmpl::Template menu_item(files::routes_page_menu_item_html, {"href", "label"});
  header.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case logo: escape_html_into(out, assets.logo); break;
      case title: escape_html_into(out, h.title); break;
      case lang: escape_html_into(out, h.language_code); break;
      case menu:
        for (const auto& item : h.menu)
          menu_item.render(out, [&](std::string& out, std::size_t part) {
            // The item template has just two slots, so whatever is not href is the label.
            escape_html_into(out, part == href ? item.href : item.label);
          });
        break;
      case auth_status_url: escape_html_into(out, h.auth_status_url); break;
    }
  });
}

void render_page_shell(std::string& out, const ShellAssets& assets, std::string_view language_code, std::string_view title,
                       std::string_view publishable_key, std::string_view library_base, std::string_view header,
                       std::string_view main, std::string_view end_of_body) {
  // Same order as the name list below. The _slot endings keep these names apart from the
  // parameters and from the local year.
  enum { lang, libraries, title_slot, sign_in_messages, key, sign_in_widget, header_slot, main_slot, year_slot, end };
  static const tmpl::Template shell(files::routes_page_shell_html,
                                    {"lang", "libraries", "title", "sign_in_messages", "publishable_key",
                                     "sign_in_widget", "header", "main", "year", "end_of_body"});
  static const tmpl::Template messages(files::routes_sign_in_messages_html, {"lang"});
  // Computed in UTC on the first render and kept for the life of the process. tm_year counts from
  // 1900, so 126 stands for 2026.
  static const int year = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
  }();
  shell.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case lang: escape_html_into(out, language_code); break;
      case libraries:
        // The order matters, because deferred scripts run in document order: the htmx extension
        // registers itself with an htmx that is already loaded, and the collapse plugin must be
        // listening before Alpine starts.
        for (const PinnedLibrary* library : {&page_libraries::htmx, &page_libraries::htmx_response_targets,
                                             &page_libraries::alpine_collapse, &page_libraries::alpine})
          pinned_script(out, library_base, *library, true);
        break;
      case title_slot: escape_html_into(out, title); break;
      case sign_in_messages:
        // English is the sign-in widget's own language.
        if (language_code != "en")
          messages.render(out, [&](std::string& out, std::size_t) { escape_html_into(out, language_code); });
        break;
      case key: escape_html_into(out, publishable_key); break;
      case sign_in_widget: escape_html_into(out, assets.sign_in_widget); break;
      // Escaping here would turn the tags into visible text, so whoever builds the header, main or
      // end_of_body markup must escape the values inside it.
      case header_slot: out += header; break;
      case main_slot: out += main; break;
      case year_slot: fmt::format_to(std::back_inserter(out), "{}", year); break;
      case end: out += end_of_body; break;
    }
  });
}

}  // namespace server
