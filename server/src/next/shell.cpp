/*
 * Serves the UI as complete HTML pages joined from fragments rendered ahead of time. UiShell::load
 * reads the fragments, preload links, bundle names and digests once into strings and returns an
 * error when a required piece is missing. For a request, render_ui_page resolves the target to a
 * state, picks the language, has UiShell::document join the stored strings with the key and the
 * resources, and sets the status or redirect; ui_page_response then turns the page into a
 * response. document reads no files, so it depends on load having succeeded.
 */
#include "next/shell.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include <boost/beast/http/field.hpp>

#include "common/json.hpp"
#include "lib/form/form.hpp"
#include "lib/http/escape.hpp"
#include "lib/log/log.hpp"

namespace server::next {

namespace {

// These paths are appended to a base URL and, for a local base, also looked up under the site
// root, so each must start with a slash and match the layout on disk.
constexpr std::string_view kLeafletCss = "/leaflet@1.9.4/dist/leaflet.css";
constexpr std::string_view kLeafletJs = "/leaflet@1.9.4/dist/leaflet.js";
// The digests of exactly these public files.
constexpr std::string_view kLeafletCssIntegrity = "sha256-p4NxAoJBhIIN+hmNHrzRCf9tD/miZyoHS5obTRR9BMY=";
constexpr std::string_view kLeafletJsIntegrity = "sha256-20nQCchB9co0qIjJZRGuk2/Z9VM+kNiyxNV1lvTlZBo=";
// An exact version: a digest can only hold for one file.
constexpr std::string_view kClerkJs = "/npm/@clerk/clerk-js@5.128.0/dist/clerk.browser.js";
constexpr std::string_view kClerkJsIntegrity = "sha256-fOz/KXd6uJIyjW33xWOAgSmXLUObVynFhDYDUA+niHk=";
constexpr std::string_view kPublicCdn = "https://unpkg.com";
constexpr std::string_view kPublicTiles = "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png";

// An empty base or a path means this host serves the file, which makes integrity hash the copy on
// disk instead of using the pinned digest.
bool is_local(std::string_view base) { return base.empty() || base.starts_with('/'); }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged, which the digests computed from them depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on text only, so it still comes back as an
  // empty string.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(text).str();
}

std::string sha256_integrity(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 writes 4 characters for every 3 bytes begun: the 32 bytes of SHA-256 need 4 * (34 / 3)
  // = 44, plus one for the NUL that EVP_EncodeBlock appends. The resize below drops that NUL
  // again.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return "sha256-" + out;
}

// The digest of a file this server serves itself, else the pinned one of the public file.
std::expected<std::string, std::string> integrity(const ShellOptions& options, std::string_view base,
                                                  std::string_view path, std::string_view pinned) {
  if (!is_local(base)) return std::string(pinned);
  std::string relative = std::string(base) + std::string(path);
  auto data = read_file(options.site_root / std::filesystem::path(relative).relative_path());
  if (!data) return std::unexpected(data.error());
  return sha256_integrity(*data);
}

// The hash file: one "NAME HASHED-NAME" line per file.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> read_hash_file(
    const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // Reading stops at the first incomplete pair, and emplace keeps the first entry when a name
  // occurs twice.
  std::map<std::string, std::string, std::less<>> names;
  std::istringstream lines(*text);
  std::string name, hashed;
  while (lines >> name >> hashed) names.emplace(name, hashed);
  return names;
}

// The preload file: one "SCRIPT LANG STATE FILE..." line per script, language and state; the
// links of one script's lines by "lang/state".
std::expected<std::map<std::string, std::string, std::less<>>, std::string> read_preload_file(
    const std::filesystem::path& path, std::string_view script, std::string_view pkg_url) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string, std::less<>> links;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, lang, state, file;
    // Lines with fewer than three words are skipped, blank ones included.
    if (!(words >> name >> lang >> state)) continue;
    if (name != script) continue;
    // The entry is created before any file is read, so a line without files leaves an empty
    // string. That lets load tell a state with no chunks from one that is not listed. Several
    // lines for one key add up.
    std::string& out = links[lang + "/" + state];
    while (words >> file) {
      out += "<link rel=\"modulepreload\" href=\"";
      http::escape_html_into(out, std::string(pkg_url) + file);
      out += "\">";
    }
  }
  return links;
}

// Differs from the function of the same name in i18n.cpp: it does not take an absolute form apart,
// and its result may be empty.
std::string_view path_of(std::string_view target) { return target.substr(0, std::min(target.find('?'), target.find('#'))); }

}  // namespace

// Reads the last "step" of the query as a whole number held to 1 through 4. A missing, empty or
// non-numeric value gives 1: "?step=2&step=9" ends as 4, "?step=-3" as 1 and "?step=2x" as 1.
int current_step_from_query(std::string_view target) {
  auto start = target.find('?');
  if (start == std::string_view::npos) return 1;
  std::string_view query = target.substr(start + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::string> last;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Removes the pair and the '&' behind it; min covers the last pair, which has none.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (form::decode_component(pair.substr(0, eq)) != "step") continue;
    // A bare "step" without '=' counts as empty and so overrides an earlier value.
    last = eq == std::string_view::npos ? std::string() : form::decode_component(pair.substr(eq + 1));
  }
  if (!last) return 1;
  std::string_view text = *last;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the next multiplication by ten cannot overflow however long the
    // text is. A magnitude of exactly 2^31 passes here because it fits a negative 32-bit number;
    // the positive case is turned away below.
    if (value > std::int64_t{1} << 31) return 1;
  }
  if (negative) value = -value;
  if (value > 2147483647) return 1;
  return static_cast<int>(std::clamp<std::int64_t>(value, 1, 4));
}

// Accepts a language and at most one further segment: "/en" and "/en/" are both home, while
// "/en/a/b" is not found. The segment must equal a supported code exactly, so "/pt-BR/" is not
// found here even though match_supported_language would pick Portuguese for the text of that page.
UiView resolve_ui_view(std::string_view target) {
  using K = UiView::Kind;
  std::string_view path = path_of(target);
  if (path.empty() || path == "/") return {K::redirect, "root"};
  if (!path.starts_with('/')) return {K::not_found, "not-found"};
  path.remove_prefix(1);
  auto slash = path.find('/');
  std::string_view lang = path.substr(0, slash);
  std::string_view child = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  if (lang.empty() || child.find('/') != std::string_view::npos) return {K::not_found, "not-found"};
  std::string_view state;
  // The file names are compared exactly. For post.html, steps 1 to 4 select entries 3 to 6 of
  // UI_STATES, so the order of that array is part of this mapping.
  if (child.empty())
    state = "home";
  else if (child == "language.html")
    state = "language";
  else if (child == "post.html")
    state = UI_STATES[2 + current_step_from_query(target)];
  else if (child == "auth-clerk.html")
    state = "auth-clerk";
  else
    return {K::not_found, "not-found"};
  bool supported = false;
  for (const auto& row : SUPPORTED_LANGUAGES) supported = supported || row.code == lang;
  if (!supported) return {K::not_found, "not-found"};
  return {K::page, state};
}

// Goes the other way from resolve_ui_view, from a state back to a path: "post-3" in "es" gives
// "/es/post.html?step=3", where substr(5) cuts off "post-". A state added there needs a path here
// that resolves to it again.
std::string starting_path(std::string_view state, std::string_view lang) {
  std::string prefix = "/" + std::string(lang) + "/";
  if (state == "root") return "/";
  if (state == "home") return prefix;
  if (state == "not-found") return prefix + "not-found";
  if (state.starts_with("post-")) return prefix + "post.html?step=" + std::string(state.substr(5));
  return prefix + std::string(state) + ".html";
}

std::string escape_json_for_script(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t k = 0; k < json.size(); ++k) {
    char c = json[k];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && k + 2 < json.size() && json[k + 1] == '\x80' && (json[k + 2] == '\xA8' || json[k + 2] == '\xA9')) {
      // The three bytes E2 80 A8 or E2 80 A9 are U+2028 and U+2029 in UTF-8, which older
      // JavaScript treats as line ends. Advancing k by 2 skips the rest of the sequence.
      out += json[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      k += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<ShellOptions, std::string> shell_options_from_env(const GetEnv& env, bool development,
                                                                std::filesystem::path site_root, std::string package_dir) {
  ShellOptions options;
  options.site_root = std::move(site_root);
  options.package_dir = std::move(package_dir);
  options.development = development;
  auto cdn = env("MEETWISP_CDN_BASE");
  // A value returned by env wins over both defaults. Without one, development gets an empty base,
  // which is_local takes as this host, and production gets the public one.
  options.cdn_base = cdn ? *cdn : development ? std::string() : std::string(kPublicCdn);
  auto tiles = env("MEETWISP_MAP_TILE_URL");
  options.map_tile_url = tiles ? *tiles : development ? std::string() : std::string(kPublicTiles);
  auto clerk = env("MEETWISP_CLERK_FRONTEND");
  if (clerk) {
    options.clerk_frontend = *clerk;
  } else if (!development) {
    return std::unexpected("MEETWISP_CLERK_FRONTEND must name the sign-in provider's frontend host in production");
  }
  // The paths appended to these bases start with a slash, so trailing ones are cut to avoid
  // doubling them. A base of "/" becomes empty and still counts as local.
  for (auto* base : {&options.cdn_base, &options.clerk_frontend}) {
    while (base->ends_with('/')) base->pop_back();
  }
  return options;
}

std::expected<UiShell, std::string> UiShell::load(const ShellOptions& options) {
  UiShell shell;
  std::filesystem::path pkg = options.site_root / options.package_dir;
  std::string pkg_url = "/" + options.package_dir + "/";
  std::string script = options.development ? "vorlan.dev.js" : "vorlan.js";
  // preload.txt is searched by the plain name, which must be kept because script may be replaced
  // by its hashed name below.
  const std::string plain_script = script;
  std::string style = "vorlan.css";
  const std::filesystem::path hash_file = pkg / options.hash_file_name;
  std::error_code exists_ec;
  // A missing hash file is only logged and the plain names stay in use, but one that exists and
  // lacks either name is an error. Passing an error code keeps exists from throwing.
  if (options.hashed_names && !std::filesystem::exists(hash_file, exists_ec)) {
    logging::logger("server::next::shell")
        ->error("Hash file {} is missing; the pages link the plain file names", hash_file.string());
  } else if (options.hashed_names) {
    auto names = read_hash_file(hash_file);
    if (!names) return std::unexpected(names.error());
    for (std::string* name : {&script, &style}) {
      auto it = names->find(*name);
      if (it == names->end())
        return std::unexpected(hash_file.string() + " names no hashed " + *name);
      *name = it->second;
    }
  }
  // Runs after the names are final, so it is the file the pages will link that has to exist.
  for (const std::string& name : {script, style})
    if (!std::filesystem::is_regular_file(pkg / name))
      return std::unexpected("missing UI bundle " + (pkg / name).string());
  const std::string bundle = pkg_url + script;
  auto hydration = read_file(pkg / "hydration-script.html");
  if (!hydration) return std::unexpected(hydration.error());

  shell.head_start_ = "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  shell.head_start_ += "<link rel=\"modulepreload\" href=\"" + bundle + "\">";
  shell.head_start_ += "<link rel=\"stylesheet\" href=\"" + pkg_url + style + "\" id=\"vorlan-css\">";
  shell.head_start_ += *hydration;
  shell.bundle_ = "<script type=\"module\" src=\"" + bundle + "\"></script>";
  // Stored already encoded as JSON, since document inserts it into its data without adding quotes.
  common::write_json(shell.tiles_json_, options.map_tile_url);

  auto css = integrity(options, options.cdn_base, kLeafletCss, kLeafletCssIntegrity);
  if (!css) return std::unexpected(css.error());
  auto js = integrity(options, options.cdn_base, kLeafletJs, kLeafletJsIntegrity);
  if (!js) return std::unexpected(js.error());
  auto clerk = integrity(options, options.clerk_frontend, kClerkJs, kClerkJsIntegrity);
  if (!clerk) return std::unexpected(clerk.error());
  // The sign-in script's tag is split around the publishable key, which arrives only with each
  // document call. This part ends inside the open attribute and the next begins with its closing
  // quote, so nothing but the escaped key may be written between them.
  auto& end = shell.head_end_before_key_;
  end = "<link crossorigin=\"\" integrity=\"" + *css + "\" rel=\"stylesheet\" href=\"";
  http::escape_html_into(end, options.cdn_base + std::string(kLeafletCss));
  end += "\"><script crossorigin=\"\" integrity=\"" + *js + "\" src=\"";
  http::escape_html_into(end, options.cdn_base + std::string(kLeafletJs));
  end += "\"></script><script async crossorigin=\"anonymous\" data-clerk-publishable-key=\"";
  auto& after = shell.head_end_after_key_;
  after = "\" integrity=\"" + *clerk + "\" src=\"";
  http::escape_html_into(after, options.clerk_frontend + std::string(kClerkJs));
  after += "\" type=\"text/javascript\"></script>";

  auto preload = read_preload_file(pkg / "preload.txt", plain_script, pkg_url);
  if (!preload) return std::unexpected(preload.error());
  // Each language and state pair needs a head, a body and a preload entry. Checking all of them
  // now turns a gap into a load error instead of a broken page later.
  for (const auto& language : SUPPORTED_LANGUAGES) {
    for (std::string_view state : UI_STATES) {
      std::string key = std::string(language.code) + "/" + std::string(state);
      auto base = pkg / "fragments" / language.code;
      auto head = read_file(base / (std::string(state) + ".head.html"));
      if (!head) return std::unexpected(head.error());
      auto body = read_file(base / (std::string(state) + ".body.html"));
      if (!body) return std::unexpected(body.error());
      auto links = preload->find(key);
      // Without its chunks the bundle could not take the page over.
      if (links == preload->end())
        return std::unexpected((pkg / "preload.txt").string() + " names no chunks of " + plain_script + " for " + key);
      // The key is moved only here, after its last use in the lookup and the error message.
      shell.fragments_.emplace(std::move(key), Fragment{std::move(*head), std::move(*body), links->second});
    }
  }
  // The reverse too: a fragment the bundle renders for a state or language this side does not
  // know would never be served.
  std::error_code ec;
  // With an error code a directory that cannot be opened yields an empty loop instead of an
  // exception, and the failure is reported after it.
  for (const auto& dir : std::filesystem::directory_iterator(pkg / "fragments", ec)) {
    const std::string code = dir.path().filename().string();
    const bool known_language =
        std::any_of(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), [&](const auto& l) { return l.code == code; });
    // A plain file directly under fragments is refused as well, even if it is named like a
    // language.
    if (!known_language || !dir.is_directory()) return std::unexpected("unknown UI fragment " + dir.path().string());
    for (const auto& file : std::filesystem::directory_iterator(dir.path(), ec)) {
      const std::string name = file.path().filename().string();
      // Splits at the first dot: "home.head.html.gz" gives the state "home" and the kind
      // ".head.html.gz", which the prefix test below accepts.
      const auto dot = name.find('.');
      const std::string_view kind = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
      // Compressed variants (".gz", ".br") sit beside each fragment.
      if (!shell.fragments_.contains(code + "/" + name.substr(0, dot)) ||
          !(kind.starts_with(".head.html") || kind.starts_with(".body.html")))
        return std::unexpected("unknown UI fragment " + file.path().string());
    }
    // The inner loop shares ec, so its failure is caught before opening the next directory could
    // overwrite it.
    if (ec) break;
  }
  if (ec) return std::unexpected("cannot list UI fragments under " + (pkg / "fragments").string() + ": " + ec.message());
  return shell;
}

std::string UiShell::document(const UiLanguage& language, std::string_view state, std::string_view publishable_key,
                              std::string_view resources_json) const {
  std::string key = std::string(language.code) + "/" + std::string(state);
  auto it = fragments_.find(key);
  // Loading checked every state of every language; an unknown state is a caller's fault.
  if (it == fragments_.end()) it = fragments_.find(std::string(language.code) + "/not-found");
  // Dereferenced without a further check, so the language must come from SUPPORTED_LANGUAGES and
  // UI_STATES must contain "not-found".
  const Fragment& fragment = it->second;

  // Joined by hand without JSON escaping, so the code and the state must hold no quotes or
  // backslashes, and resources_json must already be one complete JSON value.
  std::string data = "{\"lang\":\"" + std::string(language.code) + "\",\"path\":\"" +
                     starting_path(state, language.code) + "\",\"tiles\":" + tiles_json_ + ",\"resources\":" + std::string(resources_json) + "}";
  std::string out;
  out.reserve(fragment.body.size() + fragment.head.size() + fragment.preload.size() + head_start_.size() + 1024);
  out += "<!DOCTYPE html><html lang=\"";
  http::escape_html_into(out, language.code);
  out += "\" dir=\"";
  out += to_string(language.dir);
  out += "\"><head>";
  out += head_start_;
  out += fragment.preload;
  out += "<script id=\"meetwisp-data\" type=\"application/json\">";
  // Escaping the finished text in one go also covers the resources and the tile URL.
  out += escape_json_for_script(data);
  out += "</script>";
  out += bundle_;
  out += fragment.head;
  out += head_end_before_key_;
  http::escape_html_into(out, publishable_key);
  out += head_end_after_key_;
  out += "</head><body><div id=\"app\">";
  out += fragment.body;
  out += "</div></body></html>";
  return out;
}

// The body is built for every kind of view, redirects and not-found pages included. The language
// is chosen separately from the state, so an unknown path still gets a page in the visitor's
// language.
UiPage render_ui_page(const UiShell& shell, const boost::beast::http::request_header<>& head,
                      std::string_view publishable_key, std::string_view resources_json) {
  namespace http = boost::beast::http;
  std::string_view target(head.target().data(), head.target().size());
  UiView view = resolve_ui_view(target);
  const UiLanguage& language = initial_language(&head);
  UiPage page;
  page.body = shell.document(language, view.state, publishable_key, resources_json);
  switch (view.kind) {
    case UiView::Kind::redirect: {
      // The target carries the language just chosen: "/" with the cookie lang=uk leads to "/uk/".
      page.location = "/" + std::string(language.code) + "/";
      auto accept = head.find(http::field::accept);
      // A client whose Accept header mentions text/html gets a 302. Others, including those
      // without the header, keep the status UiPage starts with and are told by the
      // serverfnredirect header; both get the location.
      bool html = accept != head.end() && std::string_view(accept->value()).find("text/html") != std::string_view::npos;
      if (html)
        page.status = http::status::found;
      else
        page.serverfn_redirect = true;
      break;
    }
    case UiView::Kind::not_found:
      page.status = http::status::not_found;
      break;
    case UiView::Kind::page:
      break;
  }
  return page;
}

// Takes the page by value so that the body can be moved into the response; the members read
// afterwards are not touched by that move.
http::Response ui_page_response(UiPage page) {
  auto response = http::text_response(page.status, std::move(page.body), "text/html; charset=utf-8");
  if (page.location) response.set(http::Field::location, *page.location);
  if (page.serverfn_redirect) response.set("serverfnredirect", "");
  return response;
}

}  // namespace server::next
