// The page listener's route table, its layers and the home page, over real connections.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <cctype>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "middlewares/location.hpp"
#include "add_offer/route_helpers.hpp"
#include "lib/ip2location/writer.hpp"
#include "middlewares/page_layers.hpp"
#include "routes/page_libraries.hpp"
#include "routes/page_router.hpp"
#include "routes/page_shell.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::http_request;

// Letters come out in this fixed order, whatever order the layers ran in. The U stands for a plain
// std::string extension, which is what fake_layer inserts, so it shows that a sign-in layer ran
// before the handler.
std::string extensions_of(const http::Request& r) {
  std::string out;
  if (r.extensions().get<server::TranslatorHandle>()) out += "T";
  if (r.extensions().get<std::shared_ptr<const server::ClientLocation>>()) out += "L";
  if (r.extensions().get<std::shared_ptr<const server::ViewContext>>()) out += "V";
  if (r.extensions().get<server::HtmxRequestInfo>()) out += "H";
  if (r.extensions().get<std::string>()) out += "U";
  return out;
}

// A handler that names itself and the extensions it was given.
server::PageHandler fake(std::string name) {
  // The name is captured by value because the handler runs long after fake() has returned. A reply
  // body such as "step:TLVHU" therefore tells both which route matched and which layers ran.
  return [name](const server::ServerAppState&, http::Request& r) -> asio::awaitable<http::Response> {
    co_return http::text_response(http::Status::ok, name + ":" + extensions_of(r));
  };
}

// A sign-in layer that records the extensions present when it runs.
server::PageLayer fake_layer(std::string name, bool refuse = false) {
  return [name, refuse](const server::ServerAppState&, http::Request& r,
                        const http::Handler& next) -> asio::awaitable<http::Response> {
    // A refusing layer answers without calling next, so the handler never runs. Its text lists the
    // extensions at that moment: nothing after the colon means that no translator, location, view
    // or htmx layer came before it.
    if (refuse) co_return http::text_response(http::Status::see_other, name + " refused:" + extensions_of(r));
    // Inserted before next is called, since the handler reads its extensions only once the request
    // reaches it.
    r.extensions().insert(name);
    co_return co_await next(r);
  };
}

// The files on disk are made once for the suite and only read by the tests, while configuration,
// router and server are new for each test. A test picks its routes by calling start(), which must
// come before get(), because port_ is 0 until then.
class PageListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so it needs a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-pages-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The depth matters: static/x/y/z/add-offer.html has five segments, as many as
    // /en/de/bavaria/munich/add-offer.html, so a page route taking "static" for a language would
    // match it too.
    fs::create_directories(dir_ / "static/x/y/z");
    std::ofstream(dir_ / "static/app.js") << "x";
    // Files named like pages: the static mount takes them before any page route.
    std::ofstream(dir_ / "static/index.html") << "static index";
    std::ofstream(dir_ / "static/add-offer.html") << "static add-offer";
    std::ofstream(dir_ / "static/x/y/z/add-offer.html") << "static deep add-offer";
    // One range for each shape of place: region and city, city alone, and country alone. A dash
    // marks a missing part, so Madrid has no region and Portugal has neither.
    auto ranges = ip2location::parse_ranges(
        "203.0.113.0,203.0.113.255,DE,Germany,Bavaria,Munich,48.5,11.25\n"
        "198.51.100.0,198.51.100.255,ES,Spain,-,Madrid,40.5,-3.75\n"
        "192.0.2.0,192.0.2.255,PT,Portugal,-,-,38.75,-9.25\n");
    // The database lies beside static, not inside it, which lets a test ask for /static/../ip.bin
    // and know that the file exists.
    std::ofstream(dir_ / "ip.bin", std::ios::binary) << *ip2location::write_database(*ranges);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // The server's callback uses router_ through this, so serving has to end before the members are
  // destroyed.
  void TearDown() override { server_.shutdown(); }

  void SetUp() override {
    auto config = std::make_shared<server::AppConfig>();
    // English is the language the redirect tests expect when a request names none of these five.
    config->available_languages_config = {"en", "es", "pt", "ru", "uk"};
    config->client_ip_header_config = "x-forwarded-for";
    // The quotes in the key make it visible whether the page escapes it inside an attribute.
    config->clerk_config.publishable_key = "pk_test_\"key\"";
    config->asset_config.asset_path = (dir_ / "static").string();
    // The limit counts in units of 1024 * 1024 bytes: the body limit test sends 1048577 bytes, one
    // more than that, and expects a refusal.
    config->server_config.request_size_limit = 1;
    state_.config = config;
    state_.languages = std::make_shared<const server::LanguageSet>(*server::build_language_set(config->available_languages_config));
    state_.translators = std::make_shared<const server::localization::TranslatorMap>(
        *server::localization::build_translators(config->available_languages_config));
    state_.ip_location = std::make_shared<const server::IpLocationReader>(
        std::move(*ip2location::Database::open((dir_ / "ip.bin").string())));
  }

  // The router must be in place before the server starts, because the callback looks up router_ on
  // each request. A route table that build_page_router refuses makes value() throw, so the test
  // fails here and not at its first request.
  void start(server::PageRoutes routes) {
    router_ = server::build_page_router(state_.config, state_, routes).value();
    server_.start([this](http::Request& r) { return router_(r); });
    port_ = server_.port();
  }

  static server::PageRoutes all_fakes() {
    // Starts from the standard table, so whatever is not replaced below stays real. The home page
    // is one of these, and the redirect and language prefix tests rely on getting the true page.
    server::PageRoutes r = server::PageRoutes::standard();
    r.add_offer_page_redirect = fake("redirect");
    r.add_offer_location_page = fake("location-page");
    r.search_geo_handler = fake("search-geo");
    r.search_hobby_handler = fake("search-hobby");
    r.auth_clerk_page = fake("auth-clerk");
    r.auth_status = fake("auth-status");
    r.add_offer_step_handler = fake("step");
    r.logged_in = fake("logged-in");
    r.admin_home_page = fake("admin-home");
    r.admin_auth_page = fake("admin-auth");
    r.admin_login = fake("admin-login");
    r.provide_optional_user = fake_layer("optional-user");
    r.require_user = fake_layer("user");
    // The only fake layer that refuses, so the admin home handler is not reached and the reply
    // shows what ran before the layer.
    r.require_admin_session = fake_layer("admin-session", true);
    return r;
  }

  test_support::HttpReply get(const std::string& target, const test_support::HeaderList& headers = {}) {
    return http_request(port_, "GET", target, headers);
  }

  static inline fs::path dir_;
  test_support::TestServer server_;  // outlives the strand of the IP-location reader
  server::ServerAppState state_;
  http::Router router_;
  int port_ = 0;
};

TEST_F(PageListener, EveryRouteGetsTheLayersOfItsGroup) {
  start(all_fakes());
  // Each row gives method, target, status and body. GET and POST of the same add-offer path differ
  // by the U, since only the step handler sits behind a sign-in layer. Misses differ too: an
  // unknown page gets the fallback text, but a miss under /static has an empty body, which proves
  // that the static mount answered and no page route took "static" as the language.
  const test_support::Exchange cases[] = {
      {"GET", "/en/add-offer.html", 200, "redirect:TLVH"},
      {"POST", "/en/add-offer.html", 200, "step:TLVHU"},
      {"GET", "/en/de/bavaria/munich/add-offer.html", 200, "location-page:TLVH"},
      {"POST", "/en/de/bavaria/munich/add-offer.html", 200, "step:TLVHU"},
      {"GET", "/es/de/city/munich/add-offer.html", 200, "location-page:TLVH"},
      {"POST", "/uk/de/region/bavaria/add-offer.html", 200, "step:TLVHU"},
      {"POST", "/en/search-geo.html", 200, "search-geo:TLV"},
      {"POST", "/en/search-hobby.html", 200, "search-hobby:TLV"},
      {"GET", "/en/auth-clerk.html", 200, "auth-clerk:TLVU"},
      {"GET", "/ru/auth-status.html", 200, "auth-status:TLVU"},
      {"PUT", "/en/logged_in.html", 200, "logged-in:TLVU"},
      {"GET", "/adm-auth.html", 200, "admin-auth:"},
      {"POST", "/adm-auth.html", 200, "admin-login:"},
      {"GET", "/admin/admin.html", 303, "admin-session refused:"},
      {"GET", "/en/auth.html", 404, "Page doesn't exist"},
      {"GET", "/admin/blocked-users", 404, "Page doesn't exist"},
      {"POST", "/nothing-here", 404, "Page doesn't exist"},
      {"GET", "/en/nothing.html", 404, "Page doesn't exist"},
      {"GET", "/health", 404, "Page doesn't exist"},
      {"GET", "/en/hobbies/chess/abc.html", 404, "Page doesn't exist"},
      {"GET", "/xx", 404, "Page doesn't exist"},
      {"GET", "/static/index.html", 200, "static index"},
      {"GET", "/static/add-offer.html", 200, "static add-offer"},
      {"GET", "/static/x/y/z/add-offer.html", 200, "static deep add-offer"},
      {"POST", "/static/add-offer.html", 405, ""},
      {"GET", "/static/de/city/munich/add-offer.html", 404, ""},
      {"GET", "/static/de/bavaria/munich/add-offer.html", 404, ""},
      {"GET", "/static/adm-auth.html", 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = http_request(port_, c);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    // Only the fallback's own text is checked for its type; the static 404 replies have no body to
    // describe.
    if (reply.body == "Page doesn't exist") {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.target;
    }
  }
}

// A handler that reads an extension its group's layers do not provide stops the router from
// being built, naming the route, instead of failing each request.
TEST_F(PageListener, HandlersThatReadWhatTheirLayersLackAreRefused) {
  using server::Extension;
  // Each change breaks one route of an otherwise valid table. A route is written as a pair: the
  // bare function, taken from a fake through .run, and the set of extensions it declares to read.
  // The check compares declarations only, so no request is sent.
  struct Case {
    std::function<void(server::PageRoutes&)> change;
    const char* fault;
  } cases[] = {
      {[](auto& r) { r.auth_status = {fake("auth-status").run, Extension::user}; },
       "/{lang}/auth-status.html reads user"},
      {[](auto& r) {
         // Without this layer the step route no longer gets an optional user. It still gets a
         // translator, so the error must name only the part that is lacking.
         r.provide_optional_user = nullptr;
         r.add_offer_step_handler = {fake("step").run, Extension::translator | Extension::optional_user};
       },
       "/{lang}/add-offer.html reads optional user"},
      {[](auto& r) { r.homepage = {fake("home").run, Extension::htmx}; }, "/{lang}/index.html reads htmx request information"},
      {[](auto& r) { r.search_geo_handler = {fake("geo").run, Extension::optional_user | Extension::view_context}; },
       "/{lang}/search-geo.html reads optional user, which"},
      {[](auto& r) { r.admin_home_page = {fake("admin").run, Extension::translator}; }, "/admin/admin.html reads translator"},
  };
  for (const auto& c : cases) {
    // A fresh table each time, so that one case's fault cannot be reported for the next.
    server::PageRoutes routes = all_fakes();
    c.change(routes);
    auto built = server::build_page_router(state_.config, state_, routes);
    // Must be an ASSERT, because error() below may only be read when the build failed.
    ASSERT_FALSE(built) << c.fault;
    EXPECT_NE(built.error().find(c.fault), std::string::npos) << built.error();
  }
  // What each group provides is enough for what its handlers read.
  server::PageRoutes routes = all_fakes();
  // Declares as much as these two groups are expected to give. The signed-in route may read user,
  // while the step route may read only optional user, the same distinction that the first case
  // above relies on.
  routes.logged_in.reads = Extension::translator | Extension::client_location | Extension::view_context | Extension::user;
  routes.add_offer_step_handler.reads = Extension::translator | Extension::htmx | Extension::optional_user;
  EXPECT_TRUE(server::build_page_router(state_.config, state_, routes));
}

TEST_F(PageListener, PathsWithoutAConfiguredLanguageAreRedirected) {
  start(all_fakes());
  // The first path segment must equal a configured language exactly, so EN and eng are replaced,
  // not accepted. The header is read more loosely in case, since RU gives ru, but its weights are
  // ignored: "uk;q=0.1, es;q=0.9" gives uk, the first one listed. A space before the semicolon, as
  // in "es ;q=0.9", spoils the match and leaves en.
  struct Case {
    const char* target;
    const char* accept_language;  // nullptr: no header
    const char* location;
  } cases[] = {
      {"/xx/index.html", nullptr, "/en/index.html"},
      {"/EN/index.html", "es", "/es/index.html"},
      {"/eng/index.html?a=1&b=%20", "pt", "/pt/index.html?a=1&b=%20"},
      {"/de/add-offer.html", "es-MX, es;q=0.9, en;q=0.8", "/es/add-offer.html"},
      {"/xx/index.html", "RU", "/ru/index.html"},
      {"/xx/index.html", "es ;q=0.9", "/en/index.html"},
      {"/xx/index.html", "uk;q=0.1, es;q=0.9", "/uk/index.html"},
      {"/xx/index.html", "fr, de", "/en/index.html"},
      {"/xx/add-offer.html?step=step2", "es", "/es/add-offer.html?step=step2"},
      {"/xx/de/bavaria/munich/add-offer.html?location=abc", nullptr, "/en/de/bavaria/munich/add-offer.html?location=abc"},
      {"/", nullptr, "/en/index.html"},
      {"/", "uk", "/uk/index.html"},
      {"/?from=mail", "es", "/es/index.html?from=mail"},
      {"http://example.org/EN/index.html", "es", "/es/index.html"},
  };
  // The query must survive byte for byte, so %20 stays as sent, and an absolute-form target loses
  // its scheme and host in the Location header.
  for (const auto& c : cases) {
    test_support::HeaderList headers;
    if (c.accept_language) headers.emplace_back("Accept-Language", c.accept_language);
    auto reply = get(c.target, headers);
    EXPECT_EQ(reply.status, 303) << c.target;
    EXPECT_EQ(reply.header("location"), c.location) << c.target << " " << (c.accept_language ? c.accept_language : "");
  }
  // The home page redirects lead to a page that is served.
  for (const char* target : {"/", "/xx/index.html", "/EN/index.html"}) {
    auto redirect = get(target, {{"Accept-Language", "pt"}});
    // This second request sends no Accept-Language, so the Portuguese page can only come from the
    // path in the redirect.
    auto page = get(redirect.header("location"));
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_NE(page.body.find("<html lang=\"pt\">"), std::string::npos) << target;
  }
}

// A bare language prefix is the home page of that language, and so is an absolute-form target.
TEST_F(PageListener, LanguagePrefixesAnswerAsTheirHomePage) {
  start(all_fakes());
  for (const std::string lang : {"en", "es", "pt", "ru", "uk"}) {
    const auto home = get("/" + lang + "/index.html");
    // Stops here on failure, as otherwise two equal error pages could pass for a match below.
    ASSERT_EQ(home.status, 200) << lang;
    // Without the file name, with a trailing slash, and in absolute form: each must give the same
    // bytes as the baseline directly, not through a redirect.
    for (const std::string& target : {"/" + lang, "/" + lang + "/", "http://example.org/" + lang + "/index.html"}) {
      const auto reply = get(target);
      EXPECT_EQ(reply.status, 200) << target;
      EXPECT_EQ(reply.body, home.body) << target;
    }
  }
}

TEST_F(PageListener, HomePageInEveryLanguage) {
  start(server::PageRoutes::standard());
  for (const std::string lang : {"en", "es", "pt", "ru", "uk"}) {
    auto reply = get("/" + lang + "/index.html");
    ASSERT_EQ(reply.status, 200) << lang;
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    // The expected texts come from the translators the server itself uses, and are escaped as the
    // page escapes them. This checks that the page picks the right language, not the wording of a
    // translation.
    const auto& t = *state_.translators->at(lang);
    std::string title, para;
    server::escape_html_into(title, t.translate("meetwisp"));
    server::escape_html_into(para, t.translate("welcome-home"));
    EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE html><html lang=\"" + lang + "\"><head>")) << lang;
    EXPECT_NE(reply.body.find("<title>" + title + "</title>"), std::string::npos) << lang;
    EXPECT_NE(reply.body.find("<h1 class=\"text-4xl font-bold my-8\">" + title + "</h1><p class=\"text-xl\">" + para + "</p>"),
              std::string::npos)
        << lang;
    // The English text is pinned literally, and the other languages must differ from it, which
    // catches a translation that falls back to English.
    if (lang == "en") {
      EXPECT_EQ(para, "Welcome Home!");
    } else {
      EXPECT_NE(para, "Welcome Home!") << lang;
      EXPECT_NE(reply.body.find("/static/clerk_l10n_" + lang + ".js"), std::string::npos);
    }
    // Compares two booleans: the localisation script is present exactly when the language is not
    // English.
    EXPECT_EQ(reply.body.find("/static/clerk_l10n_") != std::string::npos, lang != "en") << lang;
    EXPECT_NE(reply.body.find("data-clerk-publishable-key=\"pk_test_&quot;key&quot;\""), std::string::npos);
    EXPECT_NE(reply.body.find("hx-get=\"/" + lang + "/auth-status.html\""), std::string::npos);
    // The button of the language menu shows the current language just before its icon.
    EXPECT_NE(reply.body.find("@keydown.space.prevent=\"isOpen = !isOpen\">" + lang + "<svg aria-hidden=\"true\""), std::string::npos);
    // The menu links to all five languages, the current one included.
    for (const char* other : {"en", "es", "pt", "ru", "uk"})
      EXPECT_NE(reply.body.find(std::string("<a href=\"/") + other + "/index.html\""), std::string::npos) << lang;
  }
}

TEST_F(PageListener, ClientPlaceScopesTheLanguageLinks) {
  start(server::PageRoutes::standard());
  // A known place turns the link into a path of lower-case names, using the country's name and not
  // its code. Madrid has no region, so its link takes the /city/ form. The header must be one
  // address as a whole: a list of two gives plain links even though each address is known.
  struct Case {
    const char* address;
    const char* link_prefix;  // of the Spanish link; nullptr: plain links
  } cases[] = {
      {"203.0.113.9", "/es/germany/bavaria/munich/index.html?location="},
      {"198.51.100.1", "/es/spain/city/madrid/index.html?location="},
      {"192.0.2.1", nullptr},  // a country without region or city
      {"203.0.113.9, 198.51.100.1", nullptr},
      {"10.0.0.1", nullptr},
      {"not an address", nullptr},
  };
  // Twice over: the second pass gets the view contexts the first one made.
  for (int pass = 0; pass < 2; ++pass)
  for (const auto& c : cases) {
    // The old location value shows whether the parameter is replaced, and b shows that other
    // parameters are kept with their encoding.
    auto reply = get("/en/index.html?location=old&b=x%20y", {{"X-Forwarded-For", c.address}});
    ASSERT_EQ(reply.status, 200) << c.address;
    const auto at = reply.body.find("<a href=\"/es/");
    ASSERT_NE(at, std::string::npos);
    // The opening text <a href=" is nine characters long, so at + 9 is the first character of the
    // link, which runs up to the next quote. The value is still HTML, hence the &amp; in the
    // checks below.
    const std::string href = reply.body.substr(at + 9, reply.body.find('"', at + 9) - at - 9);
    // With no usable place the link keeps the whole query, the old location included.
    if (!c.link_prefix) {
      EXPECT_EQ(href, "/es/index.html?location=old&amp;b=x%20y") << c.address;
      continue;
    }
    EXPECT_TRUE(href.starts_with(c.link_prefix)) << c.address << " " << href;
    EXPECT_TRUE(href.ends_with("&amp;b=x%20y")) << href;
    // The old value belonged to another place, so it must not remain anywhere in the scoped link.
    EXPECT_EQ(href.find("old"), std::string::npos) << href;
  }
  // Without the header there is no place.
  EXPECT_NE(get("/en/index.html").body.find("<a href=\"/es/index.html\""), std::string::npos);
}

TEST_F(PageListener, SignedInGroupLimitsTheBodyBeforeAnyLayer) {
  start(all_fakes());
  // One byte over the limit. The body is the limit's own message, not a handler's or a layer's.
  auto over = http_request(port_, "PUT", "/en/logged_in.html", {}, std::string(1048577, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "length limit exceeded");
  // Even for a path without a language: the limit runs before the redirect.
  EXPECT_EQ(http_request(port_, "PUT", "/xx/logged_in.html", {}, std::string(1048577, 'x')).status, 413);
  // A body within the limit still reaches the handler, so the refusals above are due to size
  // alone.
  EXPECT_EQ(http_request(port_, "PUT", "/en/logged_in.html", {}, std::string(1000, 'x')).status, 200);
}

TEST_F(PageListener, StaticFilesAndTheirMisses) {
  start(server::PageRoutes::standard());
  EXPECT_EQ(get("/static/app.js").body, "x");
  auto missing = get("/static/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // The file does exist one directory above static, so this 404 does not come from a missing file.
  EXPECT_EQ(get("/static/../ip.bin").status, 404);
  auto post = http_request(port_, "POST", "/static/app.js", {}, "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

TEST(PageUrl, WritesPathsQueriesAndLanguages) {
  using server::PageUrl;
  // A PageUrl is built from its query pairs, an optional language and one kind of path. A plain
  // page named exactly "en" adds no segment, giving /pt, but "en/index.html" is one segment whose
  // slash becomes %2F. A space is written %20 and a plus %2B, and ü becomes its two UTF-8 bytes,
  // %C3%BC.
  struct Case {
    PageUrl url;
    const char* text;
  } cases[] = {
      {{{}, "es", PageUrl::Plain{"index.html"}}, "/es/index.html"},
      {{{}, "pt", PageUrl::Plain{"en"}}, "/pt"},
      {{{}, "pt", PageUrl::Plain{"en/index.html"}}, "/pt/en%2Findex.html"},
      {{{}, std::nullopt, PageUrl::Plain{"index.html"}}, "/index.html"},
      {{{{"q", "a b+c"}, {"n", "ü~"}}, "en", PageUrl::Plain{"p.html"}}, "/en/p.html?q=a%20b%2Bc&n=%C3%BC~"},
      {{{}, "ru", PageUrl::FullLocation{"DE", "Bavaria", "a/b c", "add-offer.html"}},
       "/ru/DE/Bavaria/a%2Fb%20c/add-offer.html"},
      {{{}, "uk", PageUrl::RegionLocation{"ES", "Madrid", "x"}}, "/uk/ES/region/Madrid/x"},
      {{{}, "en", PageUrl::CityLocation{"ES", "Köln", "x"}}, "/en/ES/city/K%C3%B6ln/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::build_page_url(c.url), c.text);

  std::string escaped;
  // The apostrophe is left as it is, so escaped text fits inside double-quoted attributes but not
  // single-quoted ones.
  server::escape_html_into(escaped, "\"a&b<c>'d");
  EXPECT_EQ(escaped, "&quot;a&amp;b&lt;c&gt;'d");

  // The region comes last, after the city, and is left out when absent. Coordinates are never part
  // of the text.
  EXPECT_EQ(server::add_offer::location_display({"Germany", "Munich", std::nullopt, {11.0f, 48.1374f}}), "Germany, Munich");
  EXPECT_EQ(server::add_offer::location_display({"Germany", "Munich", "Bavaria", {}}), "Germany, Munich, Bavaria");

  http::Response res = server::html_response("x");
  server::add_offer::set_add_offer_session_cookie(res, "id-1", 1800);
  // The second call on the same response adds a field and does not replace the first, so both are
  // expected in order. An empty value with Max-Age=0 makes a browser drop the cookie.
  server::add_offer::set_add_offer_session_cookie(res, "", 0);
  std::vector<std::string> cookies;
  for (const auto& f : res) if (f.name() == http::Field::set_cookie) cookies.emplace_back(f.value());
  EXPECT_EQ(cookies, (std::vector<std::string>{"aos=id-1; HttpOnly; SameSite=Strict; Path=/; Max-Age=1800",
                                               "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"}));
}

// Long texts go through the sixteen-byte scan: every byte at every place of a run longer than
// one block must come out as the byte-by-byte rules say.
TEST(PageUrl, LongTextsAreEncodedAndEscapedByteForByte) {
  auto percent = [](unsigned char c) { return fmt::format("%{:02X}", c); };
  // The reference rules are written one byte at a time, so they share nothing with the block scan
  // they check. In a query value only letters, digits and - . _ ~ stay as they are.
  auto query_value = [&](const std::string& v) {
    std::string out;
    for (unsigned char c : v) out += std::isalnum(c) || std::strchr("-._~", c) ? std::string(1, char(c)) : percent(c);
    return out;
  };
  // A path segment keeps more than a query value does: any printable ASCII outside this list. A
  // plus stays + here but becomes %2B in the query.
  auto segment = [&](const std::string& v) {
    std::string out;
    for (unsigned char c : v)
      out += c >= 0x20 && c < 0x7F && !std::strchr(" \"#%/<>?`{}", c) ? std::string(1, char(c)) : percent(c);
    return out;
  };
  auto escaped = [](const std::string& v) {
    std::string out;
    for (char c : v) out += c == '"' ? "&quot;" : c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
  };
  // Sizes around the block edges: exactly one block, one byte more, one short of two blocks, one
  // more than two, and one short of three.
  for (std::size_t size : {16u, 17u, 31u, 33u, 47u}) {
    // Tries each place up to 18, past the first block's edge, then steps by 7. At size 47 this
    // goes 18, 25, 32, 39, 46, ending on the last byte.
    for (std::size_t at = 0; at < size; at += (at < 18 ? 1 : 7)) {
      // Zero is left out, because strchr in query_value would find the list's own terminator and
      // count the byte as plain.
      for (int b = 1; b < 256; ++b) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(b);
        // At size 17 and place 0 this is byte 16, in the tail after the first block. It is a
        // different character from the one under test, so that mixing up the two stops would show.
        text[size - 1 - at / 2] = b == '%' ? '<' : '%';  // a second stop further on
        // The same text serves as a path segment and as a query value, so one URL checks both rule
        // sets.
        server::PageUrl url{{{"q", text}}, "en", server::PageUrl::FullLocation{"de", text, "c", "p.html"}};
        ASSERT_EQ(server::build_page_url(url), "/en/de/" + segment(text) + "/c/p.html?q=" + query_value(text))
            << size << " " << at << " " << b;
        std::string html;
        server::escape_html_into(html, text);
        ASSERT_EQ(html, escaped(text)) << size << " " << at << " " << b;
      }
    }
  }
}

TEST(SocketAddress, IpLiteralsOnly) {
  EXPECT_TRUE(server::parse_socket_address("127.0.0.1:8080"));
  EXPECT_TRUE(server::parse_socket_address("[::1]:8080"));
  // A host name is refused, not resolved. An IPv6 address needs brackets, since in ::1:8080 the
  // port cannot be told from the address. The port must be present and fit sixteen bits, which
  // 70000 exceeds.
  for (const char* bad : {"localhost:8080", "::1:8080", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1"})
    EXPECT_FALSE(server::parse_socket_address(bad)) << bad;
}

}  // namespace
