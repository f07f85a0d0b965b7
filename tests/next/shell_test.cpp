/*
 * Checks the UI shell from loading a site folder to the finished page. Most tests create a Site,
 * change a file or an option, call UiShell::load, and then look for exact pieces of text in a
 * document or for a file's name in the load error. Others feed request heads through view
 * resolution and page rendering, or read the options from a made-up environment. The shell reads
 * the folder when it loads, so a changed file or option needs another load to take effect.
 */
#include <algorithm>
#include <cstdlib>
#include <map>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "next/shell.hpp"
#include "tests/next/fake_site.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/shared_table.hpp"

namespace fs = std::filesystem;
using namespace server::next;
namespace bhttp = boost::beast::http;

namespace {

using ui_test::Site;

// A GET request head without a body, which is enough for render_ui_page. Fields are set, not
// added, so each name has one value.
bhttp::request_header<> request(std::string target, std::map<bhttp::field, std::string> headers = {}) {
  bhttp::request_header<> head;
  head.method(bhttp::verb::get);
  head.target(target);
  for (auto& [k, v] : headers) head.set(k, v);
  return head;
}

}  // namespace

TEST(UiShell, DocumentHeadInOrder) {
  Site site;
  auto shell = UiShell::load(site.options());
  ASSERT_TRUE(shell) << shell.error();
  std::string doc = shell->document(SUPPORTED_LANGUAGES[1], "home", "pk_\"a&b<c>", R"({"x":"</script>"})");
  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html><html lang=\"es\" dir=\"ltr\"><head>")) << doc;
  // The integrity parts stop at "sha256-", which leaves the digests to the next test. This one is
  // about order and escaping.
  std::vector<std::string_view> order{
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<link rel=\"modulepreload\" href=\"/pkg/vorlan.dev.js\">",
      "<link rel=\"stylesheet\" href=\"/pkg/vorlan.css\" id=\"vorlan-css\">",
      "<script>HY</script>",
      // The chunks the state's page needs, of the script the page loads.
      "<link rel=\"modulepreload\" href=\"/pkg/lang-es.dev.js\">",
      R"(<script id="meetwisp-data" type="application/json">{"lang":"es","path":"/es/","tiles":"","resources":{"x":"\u003c/script\u003e"}}</script>)",
      "<script type=\"module\" src=\"/pkg/vorlan.dev.js\"></script>",
      "<title>home</title>",
      "<link crossorigin=\"\" integrity=\"sha256-",
      "rel=\"stylesheet\" href=\"/leaflet@1.9.4/dist/leaflet.css\">",
      "<script crossorigin=\"\" integrity=\"sha256-",
      "src=\"/leaflet@1.9.4/dist/leaflet.js\"></script>",
      "<script async crossorigin=\"anonymous\" data-clerk-publishable-key=\"pk_&quot;a&amp;b&lt;c&gt;\" "
      "integrity=\"sha256-",
      "src=\"/stub/npm/@clerk/clerk-js@5.128.0/dist/clerk.browser.js\" type=\"text/javascript\"></script>",
      "</head><body><div id=\"app\"><p>es home</p></div></body></html>",
  };
  std::size_t at = 0;
  for (auto part : order) {
    auto found = doc.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << doc;
    // Going on from the end of the last match makes this a check of order: a part that stands too
    // early in the page is not found and fails like a missing one. Other text may stand between
    // two parts.
    at = found + part.size();
  }
  EXPECT_EQ(doc.find("ws://"), std::string::npos) << "no live-reload script";
}

TEST(UiShell, IntegrityOfLocalCopiesAndPinnedPublicFiles) {
  Site site;
  auto local = UiShell::load(site.options());
  ASSERT_TRUE(local) << local.error();
  // SHA-256 of "css" and of "js".
  std::string doc = local->document(SUPPORTED_LANGUAGES[0], "home", "");
  // The digests belong to the texts that Site wrote, so they show that integrity is worked out
  // from the local files.
  EXPECT_NE(doc.find("integrity=\"sha256-NuZPGfV6BcjNW2v37/cnA7S7qxne94MutOaG5/pILu8=\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("integrity=\"sha256-Fs7fgK3gHGK90a6THQSSMwwLYr8pTAjAlc4vqyGpKY0=\""), std::string::npos) << doc;

  // With a CDN base the link points at the public file, and the local copy, still just "css",
  // would give the wrong digest. The expected value differs from the local one above for that
  // reason. A browser refuses a file whose digest does not match.
  auto options = site.options();
  options.cdn_base = "https://cdn.test";
  options.clerk_frontend = "https://clerk.test";
  options.development = false;
  auto remote = UiShell::load(options);
  ASSERT_TRUE(remote) << remote.error();
  doc = remote->document(SUPPORTED_LANGUAGES[0], "home", "");
  EXPECT_NE(doc.find("integrity=\"sha256-p4NxAoJBhIIN+hmNHrzRCf9tD/miZyoHS5obTRR9BMY=\" rel=\"stylesheet\" "
                     "href=\"https://cdn.test/leaflet@1.9.4/dist/leaflet.css\""),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("src=\"https://clerk.test/npm/@clerk/clerk-js@5.128.0/dist/clerk.browser.js\""), std::string::npos);
  // Outside development the page loads vorlan.js in place of vorlan.dev.js.
  EXPECT_NE(doc.find("src=\"/pkg/vorlan.js\""), std::string::npos);
}

TEST(UiShell, EachStateLinksItsOwnChunks) {
  Site site;
  auto options = site.options();
  options.development = false;
  auto shell = UiShell::load(options);
  ASSERT_TRUE(shell) << shell.error();
  // Index 3 is Russian. The three links are searched as one string, so they must follow each other
  // directly, in the order of the line in preload.txt.
  const std::string post = shell->document(SUPPORTED_LANGUAGES[3], "post-2", "");
  EXPECT_NE(post.find("<link rel=\"modulepreload\" href=\"/pkg/lang-ru.js\"><link rel=\"modulepreload\" "
                      "href=\"/pkg/post.js\"><link rel=\"modulepreload\" href=\"/pkg/step-2.js\">"),
            std::string::npos)
      << post;
  const std::string home = shell->document(SUPPORTED_LANGUAGES[3], "home", "");
  // Home has no step chunks, and a page in Russian must not fetch another language's chunk.
  EXPECT_EQ(home.find("post.js"), std::string::npos) << home;
  EXPECT_EQ(home.find("lang-en"), std::string::npos) << home;

  // A state the file names no chunks for could not be taken over: loading stops, naming it.
  ui_test::write(site.root / "pkg/preload.txt", "vorlan.js en home lang-en.js\n");
  auto partial = UiShell::load(options);
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().find("vorlan.js for en/root"), std::string::npos) << partial.error();
}

TEST(UiShell, HashedNamesComeFromTheHashFile) {
  Site site;
  // Each line maps a plain name to the hashed one. The files under the hashed names are written
  // next, since those are what the page will link.
  ui_test::write(site.root / "pkg/hash.txt", "vorlan.js vorlan.00aa.js\nvorlan.css vorlan.11bb.css\n");
  ui_test::write(site.root / "pkg/vorlan.00aa.js", "");
  ui_test::write(site.root / "pkg/vorlan.11bb.css", "");
  auto options = site.options();
  options.development = false;
  options.hashed_names = true;
  auto shell = UiShell::load(options);
  ASSERT_TRUE(shell) << shell.error();
  const std::string doc = shell->document(SUPPORTED_LANGUAGES[0], "home", "");
  // The preload link and the script tag must agree on the hashed name, or the browser would load
  // the script twice. Site's preload.txt still lists its chunks under plain vorlan.js, so hashing
  // does not change how they are looked up.
  for (const char* link : {"<link rel=\"modulepreload\" href=\"/pkg/vorlan.00aa.js\">",
                           "<link rel=\"stylesheet\" href=\"/pkg/vorlan.11bb.css\" id=\"vorlan-css\">",
                           "<script type=\"module\" src=\"/pkg/vorlan.00aa.js\"></script>"})
    EXPECT_NE(doc.find(link), std::string::npos) << link << "\n" << doc;
  EXPECT_EQ(doc.find("/pkg/vorlan.js"), std::string::npos);
  EXPECT_EQ(doc.find("/pkg/vorlan.css"), std::string::npos);

  // A missing hash file: one error line naming it, then the plain names.
  options.hash_file_name = "other.txt";
  {
    // Declared before the load, so that the line written during it is caught.
    test_support::CapturedLog log;
    auto missing = UiShell::load(options);
    ASSERT_TRUE(missing) << missing.error();
    const std::string plain = missing->document(SUPPORTED_LANGUAGES[0], "home", "");
    EXPECT_NE(plain.find("<script type=\"module\" src=\"/pkg/vorlan.js\"></script>"), std::string::npos) << plain;
    EXPECT_NE(plain.find("href=\"/pkg/vorlan.css\""), std::string::npos) << plain;
    const std::string lines = log.text();
    // Counting line ends proves that the fallback is reported once, not once per file or page.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("[error]"), std::string::npos) << lines;
    EXPECT_NE(lines.find((site.root / "pkg/other.txt").string()), std::string::npos) << lines;
  }
  // The hash file is there again but has no entry for vorlan.dev.js. Unlike a missing file, a
  // missing entry stops the load, and the error names the script.
  options.development = true;  // no hashed name for the development script
  options.hash_file_name = "hash.txt";
  auto unnamed = UiShell::load(options);
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().find("vorlan.dev.js"), std::string::npos) << unnamed.error();
}

TEST(UiShell, MissingFilesStopLoadingNamingTheFile) {
  for (std::string missing :
       {"pkg/fragments/uk/language.body.html", "pkg/fragments/pt/not-found.head.html", "pkg/hydration-script.html",
        "leaflet@1.9.4/dist/leaflet.js", "pkg/vorlan.dev.js", "pkg/vorlan.css", "pkg/preload.txt"}) {
    // A new Site for each round brings back the file removed in the round before, so one file is
    // missing at a time.
    Site site;
    // Removing a path that does not exist is no error here, but the load would then succeed and
    // the next check would fail, so a mistyped name shows up.
    fs::remove(site.root / missing);
    auto shell = UiShell::load(site.options());
    ASSERT_FALSE(shell) << missing;
    EXPECT_NE(shell.error().find(missing), std::string::npos) << shell.error();
  }
}

// A fragment of a state or language that this side does not know stops loading too.
TEST(UiShell, UnknownFragmentsStopLoadingNamingTheFile) {
  // In turn: a step that is not known, a name without .head or .body, a language that is not
  // supported, and a file one folder too deep.
  for (std::string extra : {"pkg/fragments/uk/post-5.body.html", "pkg/fragments/es/home.html",
                            "pkg/fragments/de/home.body.html", "pkg/fragments/en/post/1.body.html"}) {
    Site site;
    ui_test::write(site.root / extra, "<p>extra</p>");
    auto shell = UiShell::load(site.options());
    ASSERT_FALSE(shell) << extra;
    // Cutting at the last slash leaves the folder, for example "pkg/fragments/de", so the error
    // may name either the folder or the file in it.
    EXPECT_NE(shell.error().find(extra.substr(0, extra.rfind('/'))), std::string::npos) << shell.error();
  }
  // The compressed variants of a known fragment are no strangers.
  Site site;
  // This Site has the same path as those in the loop, which works because the last of them has
  // been destroyed by now.
  ui_test::write(site.root / "pkg/fragments/en/home.body.html.gz", "gz");
  ui_test::write(site.root / "pkg/fragments/en/home.head.html.br", "br");
  auto shell = UiShell::load(site.options());
  EXPECT_TRUE(shell) << shell.error();
}

TEST(UiShell, JsonEscapedForAScriptElement) {
  // U+2028 and U+2029 are escaped because older JavaScript treats them as line ends inside a
  // string. U+2027 shares their first two bytes and must pass unchanged, which shows that the
  // third byte is compared too. The slash stays as it is.
  EXPECT_EQ(escape_json_for_script("{\"a\":\"<!--</script>&\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7\"}"),
            "{\"a\":\"\\u003c!--\\u003c/script\\u003e\\u0026\\u2028\\u2029\xE2\x80\xA7\"}");
}

// The route table that the bundle's tests run as well.
TEST(UiShell, ViewsOfRequestTargets) {
  const auto table = test_support::read_shared_table("ui-route-cases.json");
  // An empty table would let the loop pass without checking a single route.
  ASSERT_FALSE(table.at("route").as_array().empty());
  for (const auto& c : table.at("route").as_array()) {
    const std::string_view target = c.as_array()[0].as_string(), state = c.as_array()[1].as_string();
    const auto view = resolve_ui_view(target);
    EXPECT_EQ(view.state, state) << target;
    // The table gives just the state, and the kind follows from it: root redirects, not-found is
    // an error page, and any other state is a normal page.
    EXPECT_EQ(view.kind, state == "root"        ? UiView::Kind::redirect
                         : state == "not-found" ? UiView::Kind::not_found
                                                : UiView::Kind::page)
        << target;
  }
}

TEST(UiShell, PagesOfRequests) {
  Site site;
  auto shell = UiShell::load(site.options());
  ASSERT_TRUE(shell) << shell.error();
  // The root answers in two ways. A client that accepts text/html gets a 302 to its language,
  // while one without that header gets 200 with the location and the serverfn flag. For an unknown
  // page the path's language comes first, as with /es/missing.html. When the path names none that
  // is supported, the cookie or Accept-Language decides, and English is the last resort, as for
  // /EN/, since the path is case-sensitive.
  struct C {
    bhttp::request_header<> head;
    bhttp::status status;
    // nullopt means that no location may be set at all, which is not the same as an empty one.
    std::optional<std::string> location;
    bool serverfn;
    std::string body;
  } cases[] = {
      {request("/", {{bhttp::field::cookie, "lang=ru"}, {bhttp::field::accept, "text/html,*/*"}}), bhttp::status::found,
       "/ru/", false, "<p>ru root</p>"},
      {request("/"), bhttp::status::ok, "/en/", true, "<p>en root</p>"},
      {request("/es/language.html"), bhttp::status::ok, std::nullopt, false, "<p>es language</p>"},
      {request("/uk/post.html?step=2"), bhttp::status::ok, std::nullopt, false, "<p>uk post-2</p>"},
      {request("/de/", {{bhttp::field::accept_language, "uk"}}), bhttp::status::not_found, std::nullopt, false,
       "<p>uk not-found</p>"},
      {request("/EN/"), bhttp::status::not_found, std::nullopt, false, "<p>en not-found</p>"},
      {request("/es/missing.html"), bhttp::status::not_found, std::nullopt, false, "<p>es not-found</p>"},
      {request("/favicon.ico", {{bhttp::field::cookie, "lang=pt"}}), bhttp::status::not_found, std::nullopt, false,
       "<p>pt not-found</p>"},
  };
  for (const auto& c : cases) {
    auto page = render_ui_page(*shell, c.head, "pk");
    std::string target(c.head.target());
    EXPECT_EQ(page.status, c.status) << target;
    EXPECT_EQ(page.location, c.location) << target;
    EXPECT_EQ(page.serverfn_redirect, c.serverfn) << target;
    EXPECT_NE(page.body.find(c.body), std::string::npos) << target << "\n" << page.body;
  }
}

TEST(UiShell, OptionsFromTheEnvironment) {
  std::map<std::string, std::string, std::less<>> env;
  // Holds the map by reference, so entries added further down are seen by later calls. std::less<>
  // lets find() take the string_view without making a string.
  GetEnv get = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // Development needs no variables: Clerk comes from the /stub folder of the site, and the empty
  // CDN base means local copies.
  auto dev = shell_options_from_env(get, true, "site", "pkg");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->cdn_base, "");
  EXPECT_EQ(dev->clerk_frontend, "/stub");
  EXPECT_EQ(dev->map_tile_url, "");

  // Production has no default for the Clerk address, so loading the options fails and names the
  // variable to set.
  auto prod = shell_options_from_env(get, false, "site", "pkg");
  ASSERT_FALSE(prod);
  EXPECT_NE(prod.error().find("MEETWISP_CLERK_FRONTEND"), std::string::npos);

  env["MEETWISP_CLERK_FRONTEND"] = "https://clerk.example.test/";
  prod = shell_options_from_env(get, false, "site", "pkg");
  ASSERT_TRUE(prod) << prod.error();
  // The trailing slash is dropped because the script's path, added later, starts with one of its
  // own.
  EXPECT_EQ(prod->clerk_frontend, "https://clerk.example.test");
  EXPECT_EQ(prod->cdn_base, "https://unpkg.com");
  EXPECT_EQ(prod->map_tile_url, "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png");
  // A tile address from the environment replaces the public default, with its {z}/{x}/{y}
  // placeholders left as they are.
  env["MEETWISP_MAP_TILE_URL"] = "http://127.0.0.1:9/tiles/{z}/{x}/{y}.png";
  prod = shell_options_from_env(get, false, "site", "pkg");
  EXPECT_EQ(prod->map_tile_url, "http://127.0.0.1:9/tiles/{z}/{x}/{y}.png");
}
