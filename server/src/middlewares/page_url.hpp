#pragma once
// Site links as data and their text form, and the language menu's links.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server {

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

}  // namespace server
