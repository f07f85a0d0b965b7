#pragma once
// The document of every htmx page: the HTML response, the page header with its language menu,
// the addresses of the hosted pieces the pages load, and the document shell.
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "lib/http/escape.hpp"
#include "lib/http/server.hpp"
#include "middlewares/page_url.hpp"
#include "state/shell_assets.hpp"

namespace server {

using http::escape_html_into;

// 200, "text/html; charset=utf-8", the body.
http::Response html_response(std::string body);

struct PageHeader {
  std::string title;
  std::string language_code;
  std::vector<MenuItem> menu;
  std::string auth_status_url;
};

PageHeader page_header_new(std::string title, std::string language_code, std::vector<MenuItem> menu,
                           std::string auth_status_url);
void render_page_header(std::string& out, const PageHeader& header, const ShellAssets& assets);

// Appends the whole document: head with its scripts (the libraries under `library_base`), body
// with the header, the main content, the footer and the end-of-body content. `header`, `main` and
// `end_of_body` are markup, written unchanged.
void render_page_shell(std::string& out, const ShellAssets& assets, std::string_view language_code, std::string_view title,
                       std::string_view publishable_key, std::string_view library_base, std::string_view header,
                       std::string_view main, std::string_view end_of_body = {});

}  // namespace server
