/*
 * Turns structured site links into URL text. Both public functions go through one appender, which
 * writes the path, then the language, then the query onto the caller's string. It takes an
 * optional page that stands in for the form's own: the single-link builder passes none, while the
 * menu builder passes one page for all its links and so needs no changed copies of them.
 */
#include "middlewares/page_url.hpp"

#include "lib/http/escape.hpp"

namespace server {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


// An estimate used only for reserving: each pair counts its separator, its '=' and a quarter extra
// for escapes in the value. Too low a figure costs a reallocation, not a wrong link.
std::size_t url_room(const PageUrl& url) {
  std::size_t room = 48;
  for (const auto& [name, value] : url.query) room += name.size() + 2 + value.size() + value.size() / 4;
  return room;
}

// The link text with the form's page replaced by `page` when one is given.
void append_page_url(std::string& out, const PageUrl& url, const std::string_view* page) {
  // A two-letter first segment of a plain path is a language and gets replaced. In the location
  // forms that segment is the country code, which must stay: the language goes in front.
  const bool plain = std::holds_alternative<PageUrl::Plain>(url.form);
  // A plain path with a language is built aside first, because its first segment has to be looked
  // at before anything reaches `out`; other forms write straight to `out`.
  std::string plain_path;
  std::string& path = url.language && plain ? plain_path : out;
  if (url.language && !plain) {
    path.push_back('/');
    path += *url.language;
  }
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        auto seg = [&](std::string_view v) {
          path.push_back('/');
          http::encode_path_segment_into(path, v);
        };
        // The pointer decides, not the text: an empty `page` still replaces the form's page.
        const std::string_view last = page ? *page : std::string_view(f.page);
        if constexpr (std::is_same_v<F, PageUrl::FullLocation>) {
          seg(f.country), seg(f.region), seg(f.city), seg(last);
        } else if constexpr (std::is_same_v<F, PageUrl::RegionLocation>) {
          seg(f.country), path += "/region", seg(f.region), seg(last);
        } else if constexpr (std::is_same_v<F, PageUrl::CityLocation>) {
          seg(f.country), path += "/city", seg(f.city), seg(last);
        } else {
          seg(last);
        }
      },
      url.form);
  // With language "en", page "add-offer.html" gives "/en/add-offer.html", page "de" gives just
  // "/en", and an empty page gives "/en/".
  if (url.language && plain) {
    std::string_view rest = plain_path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    out.push_back('/');
    out += *url.language;
    if (first.size() == 2 && ascii_alpha(first[0]) && ascii_alpha(first[1])) {
      if (slash != std::string_view::npos) {
        out.push_back('/');
        out += rest.substr(slash + 1);
      }
    } else {
      out.push_back('/');
      out += rest;
    }
  }
  if (url.query.empty()) return;
  out.push_back('?');
  bool first = true;
  for (const auto& [name, value] : url.query) {
    if (!first) out.push_back('&');
    first = false;
    // Names are written as given, so they must already be fit for a URL; only values are encoded.
    out += name;
    out.push_back('=');
    http::encode_query_value_into(out, value);
  }
}

}  // namespace

std::string build_page_url(const PageUrl& url) {
  std::string out;
  out.reserve(url_room(url));
  append_page_url(out, url, nullptr);
  return out;
}

std::vector<MenuItem> language_menu_links(const std::vector<LanguageLink>& links, std::string_view page) {
  std::vector<MenuItem> items;
  items.reserve(links.size());
  for (const auto& link : links) {
    MenuItem& item = items.emplace_back(MenuItem{link.code, {}});
    item.href.reserve(url_room(link.url) + page.size());
    append_page_url(item.href, link.url, &page);
  }
  return items;
}

}  // namespace server
