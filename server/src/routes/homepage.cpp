#include "routes/homepage.hpp"

#include <unordered_map>

#include "middlewares/page_layers.hpp"
#include "routes/page_router.hpp"
#include "routes/page_shell.hpp"

namespace server {

namespace {

std::string render_homepage(const localization::FluentTranslator& t, const ViewContext& view) {
  // The title is written three times (header, heading, document title); the rest goes straight
  // into the page.
  const std::string title = t.translate("meetwisp");

  std::string header;
  header.reserve(2048);
  render_page_header(header, page_header_new(title, t.language_code(), language_menu_links(view.language_links, "index.html"),
                                             view.auth_status_url), *view.assets);
  std::string main;
  main.reserve(256 + title.size());
  main += R"(<div class="text-center"><h1 class="text-4xl font-bold my-8">)";
  escape_html_into(main, title);
  main += R"(</h1><p class="text-xl">)";
  t.translate_into(main, "welcome-home", escape_html_into);
  main += "</p></div>";

  std::string page;
  page.reserve(1536 + header.size() + main.size());
  render_page_shell(page, *view.assets, t.language_code(), title, view.publishable_key, view.library_base, header, main);
  return page;
}

// The page is a function of the translator and the view context alone, and the page layers hand
// out the same view context for the same language, target and place. So each thread keeps the
// pages it rendered for the view contexts it saw last; an entry holds its view context, so a
// context's address cannot be taken by another while its page is kept.
class RenderedHomepages {
 public:
  static RenderedHomepages& of_this_thread() {
    thread_local RenderedHomepages pages;
    return pages;
  }

  const std::string& get(const TranslatorHandle& t, const std::shared_ptr<const ViewContext>& view) {
    if (auto it = pages_.find(view.get()); it != pages_.end() && it->second.translator == t) return it->second.body;
    if (pages_.size() >= limit) pages_.clear();
    Entry& entry = pages_[view.get()];
    entry = Entry{view, t, render_homepage(*t, *view)};
    return entry.body;
  }

 private:
  static constexpr std::size_t limit = 256;
  struct Entry {
    std::shared_ptr<const ViewContext> view;
    TranslatorHandle translator;
    std::string body;
  };
  std::unordered_map<const ViewContext*, Entry> pages_;
};

}  // namespace

boost::asio::awaitable<http::Response> homepage(const ServerAppState&, http::Request& request) {
  co_return html_response(RenderedHomepages::of_this_thread().get(
      read_extension<TranslatorHandle>(request), read_extension<std::shared_ptr<const ViewContext>>(request)));
}

}  // namespace server
