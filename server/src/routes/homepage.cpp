#include "routes/homepage.hpp"

#include "middlewares/page_layers.hpp"
#include "routes/route_helpers.hpp"

namespace server {

boost::asio::awaitable<http::Response> homepage(const ServerAppState&, http::Request& request) {
  const auto* translator = request.extensions().get<TranslatorHandle>();
  const auto* view = request.extensions().get<std::shared_ptr<const ViewContext>>();
  if (!translator || !view || !*view)
    co_return http::text_response(http::Status::internal_server_error, "Missing request extension");
  const auto& t = **translator;
  // The title is written three times (header, heading, document title); the rest goes straight
  // into the page.
  const std::string title = t.translate("meetwisp");

  std::string header;
  header.reserve(2048);
  render_page_header(header, page_header_new(title, t.language_code(), language_menu_links((*view)->language_links, "index.html"),
                                             (*view)->auth_status_url));
  std::string main;
  main.reserve(256 + title.size());
  main += R"(<div class="text-center"><h1 class="text-4xl font-bold my-8">)";
  escape_html_into(main, title);
  main += R"(</h1><p class="text-xl">)";
  t.translate_into(main, "welcome-home", escape_html_into);
  main += "</p></div>";

  std::string page;
  page.reserve(1536 + header.size() + main.size());
  render_page_shell(page, t.language_code(), title, (*view)->publishable_key, (*view)->library_base, header, main);
  co_return html_response(std::move(page));
}

}  // namespace server
