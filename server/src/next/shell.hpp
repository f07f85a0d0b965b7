#pragma once
// The document of a UI page: the shell around the fragment the bundle's components rendered at
// build time for the page's starting state, with the values of the request as JSON.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "lib/http/server.hpp"
#include "next/i18n.hpp"

namespace server::next {

// The starting states of the UI routes; every language has a fragment of each. The post-creation
// page has one per wizard step.
inline constexpr std::array<std::string_view, 9> UI_STATES{"root",   "home",   "language",   "post-1",   "post-2",
                                                           "post-3", "post-4", "auth-clerk", "not-found"};

// The wizard step a request target names: the later value of its "step" query parameter as a
// signed 32-bit decimal number, clamped to 1..4; 1 when it is missing or invalid.
int current_step_from_query(std::string_view target);

// The UI routes in the order they are matched; ":lang" is the language segment.
inline constexpr std::array<std::string_view, 6> UI_ROUTES{"/",           "/:lang",           "/:lang/auth-clerk.html",
                                                           "/:lang/",     "/:lang/language.html", "/:lang/post.html"};

struct UiView {
  enum class Kind { redirect, page, not_found };
  Kind kind;
  std::string_view state;  // one of UI_STATES
};

// Which view answers a request target: the root redirects, a supported language segment
// (exactly one of the codes) with a known child is a page, anything else is not found.
UiView resolve_ui_view(std::string_view target);

// The path a state is prerendered at; the bundle hydrates it with the same path.
std::string starting_path(std::string_view state, std::string_view lang);

// JSON text made safe inside a script element: <, >, &, U+2028 and U+2029 as \u escapes.
std::string escape_json_for_script(std::string_view json);

struct ShellOptions {
  std::filesystem::path site_root = "target/site";
  std::string package_dir = "pkg";
  bool development = true;  // the development form of the bundle
  // Base addresses of the libraries the pages load from outside; empty or a path ("/stub") means
  // a local copy under the site root, whose integrity digest is then computed at start-up.
  std::string cdn_base;
  std::string clerk_frontend = "/stub";
  // The location step's map tiles, a template with {z}, {x}, {y} and optionally {s}; empty: the
  // map has no tile layer.
  std::string map_tile_url;
  // Link the bundle's script and style sheet under the content-hashed names that the hash file
  // (in the package directory) gives them.
  bool hashed_names = false;
  std::string hash_file_name = "hash.txt";
};

using GetEnv = std::function<std::optional<std::string>(std::string_view)>;
// MEETWISP_CDN_BASE, MEETWISP_CLERK_FRONTEND and MEETWISP_MAP_TILE_URL; in production the
// provider's host must be given, and the libraries and the tiles default to their public hosts.
std::expected<ShellOptions, std::string> shell_options_from_env(const GetEnv& env, bool development,
                                                                std::filesystem::path site_root, std::string package_dir);

class UiShell {
 public:
  // Reads every fragment and the hydration script; a missing or unreadable file is an error naming it.
  static std::expected<UiShell, std::string> load(const ShellOptions& options);

  // The whole document of a state in a language. `resources_json` is a JSON object of the values
  // the page's server functions gave for this request.
  std::string document(const UiLanguage& language, std::string_view state, std::string_view publishable_key,
                       std::string_view resources_json = "{}") const;

 private:
  struct Fragment {
    std::string head;
    std::string body;
    std::string preload;  // module-preload links of the chunks the state's page needs
  };
  std::string head_start_;  // charset, viewport, module preload, hydration script
  std::string bundle_;      // the module script of the bundle
  std::string tiles_json_;  // the tile template as a JSON string
  std::string head_end_before_key_;
  std::string head_end_after_key_;
  std::map<std::string, Fragment, std::less<>> fragments_;  // "lang/state"
};

struct UiPage {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string body;
  std::optional<std::string> location;
  bool serverfn_redirect = false;  // the header "serverfnredirect" with an empty value
};

// A UI request: the route decides the state and status, the request's language the texts.
UiPage render_ui_page(const UiShell& shell, const boost::beast::http::request_header<>& head,
                      std::string_view publishable_key, std::string_view resources_json = "{}");

// The HTTP answer of a UI page: its status, Location and "serverfnredirect" headers, HTML body.
http::Response ui_page_response(UiPage page);

}  // namespace server::next
