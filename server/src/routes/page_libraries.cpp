/*
 * Appends script and stylesheet elements to the caller's string; the path starts with a slash, so
 * a base ending in one would give two.
 */
#include "routes/page_libraries.hpp"

#include "lib/http/escape.hpp"

namespace server {

void pinned_script(std::string& out, std::string_view base, const PinnedLibrary& library, bool defer) {
  out += defer ? R"html(<script defer="true" src=")html" : R"html(<script src=")html";
  http::escape_html_into(out, base);
  http::escape_html_into(out, library.path);
  out += R"html(" integrity=")html";
  out += library.integrity;
  // Browsers check the integrity of a file from another origin only when it is fetched with CORS,
  // which crossorigin requests.
  out += R"html(" crossorigin="anonymous"></script>)html";
}

void pinned_stylesheet(std::string& out, std::string_view base, const PinnedLibrary& library) {
  out += R"html(<link rel="stylesheet" href=")html";
  http::escape_html_into(out, base);
  http::escape_html_into(out, library.path);
  out += R"html(" integrity=")html";
  out += library.integrity;
  out += R"html(" crossorigin="anonymous">)html";
}

}  // namespace server
