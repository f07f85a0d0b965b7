// The post-creation page's loader over fake services: which calls it makes, what a failure
// turns into, and the JSON the page carries, with the client's place from the IP-location layer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/contracts/app_state.hpp"
#include "lib/ip2location/writer.hpp"
#include "middlewares/page_layers.hpp"
#include "next/shell.hpp"
#include "next/ui_pages.hpp"
#include "tests/next/fake_site.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace common;
using namespace common::contracts::services;
using common::contracts::Context;

// Builds the error result for whichever value type a fake's method returns, so both fakes can fail
// with a plain text.
template <class T>
ServiceResult<T> failing(std::string text) {
  return std::unexpected(error_text(std::move(text)));
}

// One list shared by both fakes, so a test can check the order of calls across services as well as
// their number.
struct Calls {
  std::vector<std::string> list;
};

// Answers get() from what the test has set: an error wins over a hobby, and with neither set the
// answer is a successful "no such hobby". The methods are const, yet they can record calls because
// the list is held by reference.
struct FakeHobby final : HobbyService {
  Calls& calls;
  std::optional<std::string> error;
  std::optional<Hobby> hobby;
  explicit FakeHobby(Calls& c) : calls(c) {}
  ServiceFuture<std::vector<Hobby>> search(std::string_view, std::string_view) const override { co_return std::vector<Hobby>{}; }
  ServiceFuture<bool> exists(std::string_view) const override { co_return true; }
  ServiceFuture<std::optional<Hobby>> get(std::string_view lang, std::string_view id) const override {
    calls.list.push_back(fmt::format("hobby.get({}|{})", lang, id));
    if (error) co_return failing<std::optional<Hobby>>(*error);
    co_return hobby;
  }
};

struct FakeSession final : AddOfferSessionService {
  Calls& calls;
  std::optional<std::string> error;
  std::optional<StepSession> draft;
  std::optional<std::string> revision;  // named on the answer, as the real service does
  explicit FakeSession(Calls& c) : calls(c) {}
  ServiceFuture<void> submit(Context&, std::optional<Image>) const override { co_return ServiceResult<void>{}; }
  ServiceFuture<void> update(Context&, StepCommand) const override { co_return ServiceResult<void>{}; }
  ServiceFuture<std::optional<StepSession>> get(Context& context) const override {
    calls.list.push_back("session.get");
    // Added before the error check, so the cookie is on the response of a failed call too. Loader
    // counts on that.
    context.response.headers.emplace_back("Set-Cookie", "aos=s1");
    if (error) co_return failing<std::optional<StepSession>>(*error);
    // A revision without a draft adds no header.
    if (revision && draft) context.response.headers.emplace_back("Draft-Revision", *revision);
    co_return draft;
  }
};

// Runs the page's loader once per resources() call against the two fakes. The list of calls is
// declared first because both fakes are built with a reference to it.
struct Loader {
  Calls calls;
  std::shared_ptr<FakeHobby> hobby = std::make_shared<FakeHobby>(calls);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(calls);

  std::string resources(std::string lang = "es") {
    Context context;
    // Just the hobby and session services are filled in; the other two slots are null.
    context.provide(Services{nullptr, nullptr, hobby, session});
    asio::io_context io;
    auto done = asio::co_spawn(io, server::next::post_creation_resources(context, std::move(lang)), asio::use_future);
    // Runs the spawned coroutine to its end on this thread, so get() below has its result, or its
    // exception, without waiting.
    io.run();
    // The cookie makes one header, and a draft with a revision makes two. This shows that what the
    // session service puts on the context stays there once, whether the call succeeded or failed.
    EXPECT_EQ(context.response.headers.size(), session->revision && session->draft ? 2u : 1u);
    return done.get();
  }
};

constexpr std::string_view kId = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004";

// All three arguments are pasted in as JSON text, so a string value has to bring its own quotes
// while null stays bare. The doubled braces are fmt's escape for single ones.
std::string page(std::string_view data, std::string_view place = "null", std::string_view revision = "null") {
  return fmt::format("{{\"post_creation_data\":{},\"location_resolver\":null,\"client_place\":{},\"draft_revision\":{}}}",
                     data, place, revision);
}

}  // namespace

TEST(PostPage, NoDraft) {
  Loader l;
  EXPECT_EQ(l.resources(), page("null"));
  // Without a draft there is no hobby id to look up, so the session call stands alone.
  EXPECT_EQ(l.calls.list, std::vector<std::string>{"session.get"});
}

TEST(PostPage, StoredHobbyIdIsNamedInThePageLanguage) {
  Loader l;
  l.session->draft = StepSession{HobbyId{std::string(kId)}, DescribeStep{"Chess nights", "Long games"},
                                 LocationStep{{{52.52}, {13.405}}, "de", std::nullopt, "Berlin"}};
  l.hobby->hobby = Hobby{std::string(kId), "Tenis"};
  // Well above 2^53 and odd, so a JavaScript number could not hold it exactly. The page is
  // expected to carry it as a quoted string.
  l.session->revision = "1469598103934665603";
  // The data is an array of three: the draft as stored, the hobby found for its id, and the map
  // point made from its location. The draft spells the coordinates latitude and longitude, the
  // point lat and lng. The hobby's name comes from the service's answer, since the draft has just
  // the id.
  EXPECT_EQ(l.resources(),
            page(fmt::format("[{{\"hobby\":{{\"HobbyId\":\"{0}\"}},\"describe\":{{\"title\":\"Chess nights\",\"offer\":\"Long "
                             "games\"}},\"location\":{{\"coordinates\":{{\"latitude\":52.52,\"longitude\":13.405}},"
                             "\"country_code\":\"de\",\"region\":null,\"city\":\"Berlin\"}}}},{{\"id\":\"{0}\",\"name\":"
                             "\"Tenis\"}},{{\"point\":{{\"lat\":52.52,\"lng\":13.405}},\"address\":\"\"}}]",
                             kId),
                 "null", "\"1469598103934665603\""));
  // "es" is the default language of resources(), handed on to the lookup.
  EXPECT_EQ(l.calls.list, (std::vector<std::string>{"session.get", fmt::format("hobby.get(es|{})", kId)}));
}

TEST(PostPage, NoHobbyLookupWithoutAnId) {
  struct Case {
    const char* name;
    HobbyStep hobby;
  } cases[] = {
      {"own hobby", OwnHobby{"Kite surfing", "en"}},
      {"empty placeholder id", HobbyId{}},
  };
  // A hobby in the user's own words has no id, and a default HobbyId holds an empty one. Neither
  // may cost a call to the hobby service.
  for (const auto& c : cases) {
    Loader l;
    l.session->draft = StepSession{c.hobby, std::nullopt, std::nullopt};
    std::string json = l.resources();
    // The brace closes the draft, so the two nulls after it are the hobby and the map point, not
    // fields of the draft.
    EXPECT_NE(json.find("},null,null]"), std::string::npos) << c.name << ": " << json;
    EXPECT_EQ(l.calls.list, std::vector<std::string>{"session.get"}) << c.name;
  }
}

TEST(PostPage, FailuresRenderAsNoDraftOrNoHobby) {
  Loader failing_session;
  failing_session.session->error = "nats down";
  // The page is the same as with no draft at all: the error text does not reach it.
  EXPECT_EQ(failing_session.resources(), page("null"));

  // In both rounds the draft keeps its hobby id and just the hobby beside it turns null, so a
  // failed lookup does not lose what the user entered.
  for (bool error : {true, false}) {  // a failing lookup, and an id that names no hobby any more
    Loader l;
    l.session->draft = StepSession{HobbyId{std::string(kId)}, std::nullopt, std::nullopt};
    if (error) l.hobby->error = "pool exhausted";
    EXPECT_EQ(l.resources(), page(fmt::format("[{{\"hobby\":{{\"HobbyId\":\"{}\"}},\"describe\":null,\"location\":null}},null,null]", kId))) << error;
  }
}

TEST(PostPage, DraftTextsStayInertInThePage) {
  Loader l;
  l.session->draft = StepSession{OwnHobby{"</script><img src=x onerror=alert(1)>", "en"}, std::nullopt, std::nullopt};
  std::string escaped = server::next::escape_json_for_script(l.resources());
  EXPECT_EQ(escaped.find('<'), std::string::npos);
  EXPECT_NE(escaped.find("\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos);
}

// The UI listener over a site of fake fragments and the IP-location layer of the page listener,
// over a database of its own: the post-creation page's JSON names the client's place, the
// markup stays the prerendered one, and other pages carry no place.
TEST(PostPage, UiListenerLocatesTheClientForThePostPage) {
  test_support::TestServer server;  // outlives the strand of the IP-location reader
  ui_test::Site site;
  // Each line gives the first and last address, country code and name, region, city, latitude and
  // longitude, with "-" for a name that is not known.
  auto ranges = ip2location::parse_ranges(
      "203.0.113.0,203.0.113.255,DE,Germany,Bavaria,Munich,48.1374,11.5755\n"
      "192.0.2.0,192.0.2.255,PT,Portugal,-,-,38.75,-9.25\n");
  ASSERT_TRUE(ranges) << ranges.error();
  // A damaged database may hold any float: a latitude past the pole is no place to open a map.
  ranges->push_back({asio::ip::make_address("198.51.100.0"), asio::ip::make_address("198.51.100.255"), "ES", "Spain", "-",
                     "Madrid", 91.5f, -3.75f});
  // The database lies inside the site root, so it is deleted together with the Site.
  ui_test::write(site.root / "ip.bin", *ip2location::write_database(*ranges));

  server::ServerAppState state;
  auto config = std::make_shared<server::AppConfig>();
  config->client_ip_header_config = "x-forwarded-for";
  state.config = config;
  state.ip_location = std::make_shared<const server::IpLocationReader>(
      std::move(*ip2location::Database::open((site.root / "ip.bin").string())));
  auto shell = server::next::UiShell::load(site.options());
  ASSERT_TRUE(shell) << shell.error();

  // Used here for its two fakes alone. No draft is set, so the page's other data stays null and
  // the place is what varies.
  Loader l;
  contracts::app_state::AppState app;
  app.services = Services{nullptr, nullptr, l.hobby, l.session};
  const http::Router router = server::next::build_ui_router(
      {app, std::make_shared<const server::next::UiOptions>(), "x-forwarded-for"}, nullptr,
      server::next::ui_pages(std::make_shared<const server::next::UiShell>(std::move(*shell)),
                             server::client_point_locator(state)));
  server.start([&router](http::Request& r) { return router(r); });

  // Step 3 of the query selects the post-3 fragment. It must come out unchanged whatever the place
  // is.
  const std::string kBody = R"(<div id="app"><p>en post-3</p></div>)";
  struct Case {
    const char* what;
    // nullopt sends no header at all, which is a different case from a header whose text is not an
    // address.
    std::optional<std::string> address;
    // Coordinates are stored as floats, and 48.1374 has no exact float. The expected text asks for
    // the short decimal form, not the longer digits of the value widened to a double.
    std::string place;
  } cases[] = {
      {"a located address", "203.0.113.9", R"({"lat":48.1374,"lng":11.5755})"},
      {"the same address again", "203.0.113.9", R"({"lat":48.1374,"lng":11.5755})"},
      {"a country's point without a city", "192.0.2.1", R"({"lat":38.75,"lng":-9.25})"},
      {"no header", std::nullopt, "null"},
      {"an address the database does not know", "10.1.2.3", "null"},
      {"no address at all", "not an address", "null"},
      {"a byte past ASCII", "203.0.113.9\xC3\xA9", "null"},
      {"a point off the globe", "198.51.100.7", "null"},
  };
  for (const auto& c : cases) {
    test_support::HeaderList headers;
    if (c.address) headers.emplace_back("X-Forwarded-For", *c.address);
    auto reply = test_support::http_request(server.port(), "GET", "/en/post.html?step=3", headers);
    // An address that cannot be located still gets a normal page; the place is then null.
    ASSERT_EQ(reply.status, 200) << c.what;
    // The searched text runs up to the closing script tag, so it also fixes the order of these
    // fields and that nothing follows them.
    EXPECT_NE(reply.body.find(R"("location_resolver":null,"client_place":)" + c.place + R"(,"draft_revision":null}}</script>)"), std::string::npos)
        << c.what << "\n" << reply.body;
    EXPECT_NE(reply.body.find(kBody), std::string::npos) << c.what;
  }
  // The address is one the database knows, so the empty resources show that the home page leaves
  // the place out, not that the lookup failed.
  auto home = test_support::http_request(server.port(), "GET", "/en/", {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_NE(home.body.find(R"("resources":{}})"), std::string::npos) << home.body;
}
