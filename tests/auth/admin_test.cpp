/*
 * Tests the admin password check and the sign-in built on it, over real HTTP. The fixture serves
 * the admin routes from a page server and keeps sessions in a bucket on a nats-server shared by
 * the suite. A test posts the password form, takes the session id out of the Set-Cookie header and
 * sends it back as a cookie to open the home page. Refused passwords, malformed cookies and a
 * stopped session store are tried as well, since they must end in different answers: the form
 * again, a redirect to sign-in, or a 500.
 */
#include <gtest/gtest.h>

#include <argon2.h>
#include <fmt/format.h>

#include "admin/pages.hpp"
#include "config/admin_password.hpp"
#include "apperror/response.hpp"
#include "repositories/session_key.hpp"
#include "tests/auth/http_harness.hpp"
#include "tests/nats/support.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using auth_test::fetch;
using http::Verb;
using namespace std::chrono_literals;

// A real argon2id PHC string, cheap enough for a test.
std::string phc_of(std::string_view password, argon2_type type = Argon2_id) {
  // Argon2 demands a salt of at least 8 bytes; this one has 12. Being fixed, it makes the same
  // password and type give the same string each time.
  const std::string salt = "saltsaltsalt";
  char encoded[256];
  // One pass over 256 KiB in one lane with a 32-byte hash. The raw hash output is null because
  // only the encoded text is wanted, which arrives in the buffer zero-terminated.
  int rc = argon2_hash(1, 256, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, encoded,
                       sizeof encoded, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  return encoded;
}

const std::string password = "correct horse";

TEST(AdminPassword, HashesOfTheConfiguration) {
  // An empty hash is a valid configuration, yet the checks at the end of this test show that no
  // password matches it, not even an empty one.
  EXPECT_TRUE(server::check_admin_password_hash(""));
  for (auto type : {Argon2_id, Argon2_i, Argon2_d}) EXPECT_TRUE(server::check_admin_password_hash(phc_of("x", type)));
  EXPECT_TRUE(server::check_admin_password_hash("$argon2id$m=256,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g"));  // no version

  const std::string good = phc_of(password);
  // Mostly the accepted form with one thing changed: the type, the version, the parameter order,
  // zero passes, too little memory, an empty or badly encoded hash, a trailing separator or an
  // extra parameter. The last entry cuts a real hash off before its final part.
  const std::string bad[] = {
      "hunter2",
      "$argon2x$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g",
      "$argon2id$v=18$m=256,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g",
      "$argon2id$v=19$t=1,m=256,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g",
      "$argon2id$v=19$m=256,t=0,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g",
      "$argon2id$v=19$m=4,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g",
      "$argon2id$v=19$m=256,t=1,p=1$c2FsdA$aGFzaGhhc2g",  // salt under 8 bytes
      "$argon2id$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0$",
      "$argon2id$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0$aGFz*Ghhc2g",
      "$argon2id$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2g$",
      "$argon2id$v=19$m=256,t=1,p=1,x=2$c2FsdHNhbHRzYWx0$aGFzaGhhc2g",
      good.substr(0, good.rfind('$')),
  };
  for (const auto& text : bad) EXPECT_FALSE(server::check_admin_password_hash(text)) << text;

  EXPECT_TRUE(server::verify_admin_password(good, password));
  // Differs from the right password only in the case of its last letter.
  EXPECT_FALSE(server::verify_admin_password(good, "correct horsE"));
  EXPECT_FALSE(server::verify_admin_password("", ""));
  EXPECT_FALSE(server::verify_admin_password("", password));
}

// The admin routes on a page server, with the session bucket on a private nats-server (its name
// is fixed).
class AdminArea : public ::testing::Test {
 protected:
  // Runs once for the suite, so that the tests share one nats-server process and one connection.
  static void SetUpTestSuite() {
    nats_server = new nats_test::PrivateServer();
    conn = new std::shared_ptr<natsConnection>(nats_test::connect(nats_server->url()));
  }
  static void TearDownTestSuite() {
    // Drops the suite's reference to the connection while the server still runs; the fixtures,
    // which hold their own through js, are gone by then.
    delete conn;
    delete nats_server;
  }

  // Builds new objects for each test, so a test may change area freely. The nats-server is shared,
  // however, so create may meet the bucket left by an earlier test and has to accept it.
  void SetUp() override {
    blocking = std::make_shared<runtime::BlockingPool>(2);
    js = nats::JetStream::make(*conn, blocking, 2s).value();
    // Hashed anew with the cheap parameters of phc_of, which keeps both this step and each sign-in
    // fast.
    area.config.password_hash = phc_of(password);
    area.config.cookie_name = "adm";
    area.config.session_timeout_minutes = 30;
    area.blocking = blocking;
    area.cdn_base = "http://cdn.test/npm";
    area.sessions = nats_rt.run(server::AdminSessionRepository::create(js, 30, 1)).value();
    // The handler reads area when a request arrives, so settings a test changes before its first
    // request take effect.
    pages.serve([this](http::Request& r) { return route(r); });
  }

  awaitable<http::Response> route(http::Request& request) {
    // Errors go through the same into_response conversion that the AppError tests check, so the
    // statuses seen by the client are the real ones.
    auto fail = [](server::AppError e) {
      auto p = server::into_response(std::move(e));
      return http::text_response(static_cast<http::Status>(p.status), p.body, p.content_type);
    };
    const auto path = request.path();
    if (path == "/adm-auth.html" && request.method() == Verb::get) co_return server::admin::admin_auth_page();
    if (path == "/adm-auth.html" && request.method() == Verb::post) {
      auto r = co_await server::admin::admin_login(request, area);
      co_return r ? std::move(*r) : fail(std::move(r.error()));
    }
    if (path == "/admin/admin.html" && request.method() == Verb::get) {
      // The gate has three outcomes: an error becomes an error response, a response inside the
      // optional is sent in place of the page (the redirect to sign-in), and an empty optional
      // lets the request through.
      auto gate = co_await server::admin::require_admin_session(request.header(), area);
      if (!gate) co_return fail(std::move(gate.error()));
      if (*gate) co_return std::move(**gate);
      co_return server::admin::admin_home_page(area);
    }
    co_return http::text_response(http::Status::not_found, "Page doesn't exist");
  }

  // The body is sent as given, so callers encode it themselves: a plus sign for a blank, percent
  // codes for other bytes.
  auth_test::ClientResponse sign_in(std::string_view body,
                                    std::string content_type = "application/x-www-form-urlencoded") {
    return fetch(pages.port(), Verb::post, "/adm-auth.html", {{"Content-Type", content_type}}, std::string(body));
  }
  auth_test::ClientResponse home(std::optional<std::string> cookie) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Without a value no Cookie header is sent at all, which is a different case from a cookie
    // with an empty value.
    if (cookie) headers.emplace_back("Cookie", *cookie);
    return fetch(pages.port(), Verb::get, "/admin/admin.html", headers);
  }

  static inline nats_test::PrivateServer* nats_server = nullptr;
  static inline std::shared_ptr<natsConnection>* conn = nullptr;
  auth_test::PageServer pages{2};  // first, so that its io_context outlives the pool made on it
  nats_test::Runtime nats_rt;
  std::shared_ptr<runtime::BlockingPool> blocking;
  std::shared_ptr<nats::JetStream> js;
  server::admin::AdminArea area;
};

constexpr std::string_view too_short_block =
    "<div class=\"field-errors text-red-500 text-sm mt-2\"><div class=\"mb-2\"><strong>password:</strong>"
    "<div>Password too short</div></div></div>";
// Ends with the start of the form tag, so a match also proves that the message stands directly
// before a form that is shown again.
constexpr std::string_view incorrect_block =
    "<div class=\"error-message text-center mb-4 text-red-500\">Password is incorrect</div><form";

TEST_F(AdminArea, FormAnswersEveryRefusalWithTheFormAgain) {
  auto page = fetch(pages.port(), Verb::get, "/adm-auth.html");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::Field::content_type], "text/html; charset=utf-8");
  EXPECT_TRUE(page.body().starts_with("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">"));
  EXPECT_NE(page.body().find("<title>Enter password</title>"), std::string::npos);
  EXPECT_NE(page.body().find("<form action=\"adm-auth.html\" method=\"post\">"), std::string::npos);
  // A form opened for the first time carries neither kind of error, so the blocks found below come
  // from the refused posts.
  EXPECT_EQ(page.body().find("error-message"), std::string::npos);
  EXPECT_EQ(page.body().find("field-errors"), std::string::npos);

  struct Case {
    const char* name;
    std::string body;
    std::string_view shows;
  };
  // The minimum is five characters, counted as characters and not bytes: four two-byte letters
  // make 8 bytes and are still too short, five get as far as the comparison. Blanks are kept: "
  // abcd" counts as five and "correct horse " is not the password. The extra field in the
  // wrong-password entry is ignored.
  const Case cases[] = {
      {"four characters", "password=abcd", too_short_block},
      {"four two-byte characters", "password=%C3%A4%C3%A4%C3%A4%C3%A4", too_short_block},
      {"five two-byte characters", "password=%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4", incorrect_block},
      {"a leading blank counts", "password=+abcd", incorrect_block},
      {"wrong password", "password=incorrect+horse&other=1", incorrect_block},
      {"the right one with a trailing blank", "password=correct+horse+", incorrect_block},
  };
  for (const auto& c : cases) {
    auto r = sign_in(c.body);
    // A refusal is an ordinary page with status 200, so the missing cookie is what tells it from a
    // success.
    EXPECT_EQ(r.result_int(), 200) << c.name;
    EXPECT_NE(r.body().find(c.shows), std::string::npos) << c.name << ": " << r.body();
    EXPECT_EQ(r.count(http::Field::set_cookie), 0u) << c.name;
  }

  // The password is right in both requests; what is refused is the content type in the first and
  // the missing password field in the second.
  EXPECT_EQ(sign_in("password=correct+horse", "text/plain").result_int(), 415);
  EXPECT_EQ(sign_in("pass=correct+horse").result_int(), 422);
}

TEST_F(AdminArea, SignInOpensASessionThatLetsTheHomePageIn) {
  auto first = sign_in("password=correct+horse");
  ASSERT_EQ(first.result_int(), 303) << first.body();
  EXPECT_EQ(first[http::Field::location], "/admin/admin.html");
  ASSERT_EQ(first.count(http::Field::set_cookie), 1u);
  const std::string cookie(first[http::Field::set_cookie]);
  // Has to hold before the id is cut out: "adm=" takes 4 characters and the UUID the 36 after it.
  ASSERT_TRUE(cookie.starts_with("adm=")) << cookie;
  const std::string id = cookie.substr(4, 36);
  EXPECT_TRUE(server::is_canonical_uuid(id)) << cookie;
  // Compared as a whole, so an added attribute such as an expiry or Secure would fail here.
  EXPECT_EQ(cookie, "adm=" + id + "; HttpOnly; SameSite=Strict; Path=/");

  auto second = sign_in("password=correct+horse");
  const std::string other_id = std::string(second[http::Field::set_cookie]).substr(4, 36);
  EXPECT_NE(other_id, id);

  // Signing in again must not end the earlier session, so both ids are tried. The foreign cookie
  // in front shows that the session cookie is found by name and not by its place.
  for (const auto& session : {id, other_id}) {
    auto page = home("x=1; adm=" + session);
    EXPECT_EQ(page.result_int(), 200) << session;
    EXPECT_NE(page.body().find("<h1>Welcome home</h1>"), std::string::npos);
  }
}

TEST_F(AdminArea, CookieOnlyInProductionIsSecure) {
  area.environment = server::EnvironmentType::Prod;
  auto r = sign_in("password=correct+horse");
  ASSERT_EQ(r.result_int(), 303);
  EXPECT_TRUE(std::string(r[http::Field::set_cookie]).ends_with("; HttpOnly; SameSite=Strict; Path=/; Secure"));
}

// The configured hash is empty, so even the password that works elsewhere gets the usual refusal
// with status 200 and not a server error.
TEST_F(AdminArea, EmptyHashLetsNobodyIn) {
  area.config.password_hash = "";
  auto r = sign_in("password=correct+horse");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r.body().find(incorrect_block), std::string::npos);
}

TEST_F(AdminArea, HomePageWithoutALiveSessionGoesToSignIn) {
  // Besides a missing cookie and an unknown id, these include values that are no lower-case UUID:
  // upper-case letters, the dots and > that have a meaning in NATS subjects, 300 characters,
  // percent codes. They must lead to the sign-in redirect and not to a 500 from the store.
  const std::optional<std::string> cookies[] = {
      std::nullopt,
      "other=1",
      "adm=0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60",  // never opened (or expired)
      "adm=",
      "adm=not-a-uuid",
      "adm=0B5F3C1E-8A4D-4C2B-9F6E-1D2C3B4A5F60",
      "adm=a.b.>",
      "adm=" + std::string(300, 'a'),
      "adm=%00%20*",
  };
  for (const auto& c : cookies) {
    auto r = home(c);
    EXPECT_EQ(r.result_int(), 303) << c.value_or("(none)");
    EXPECT_EQ(r[http::Field::location], "/adm-auth.html") << c.value_or("(none)");
  }
}

TEST_F(AdminArea, HomePageLoadsPinnedLibraries) {
  auto in = sign_in("password=correct+horse");
  // The first 40 characters are "adm=" and the 36-character id, which drops the attributes that a
  // browser wouldn't send back.
  const std::string session = std::string(in[http::Field::set_cookie]).substr(0, 40);
  auto page = home(session);
  ASSERT_EQ(page.result_int(), 200);
  const std::string& b = page.body();
  for (const std::string_view expected : {
           std::string_view("<script src=\"http://cdn.test/npm/htmx.org@1.9.9/dist/htmx.min.js\" integrity=\"sha384-"),
           std::string_view("<script defer=\"true\" src=\"http://cdn.test/npm/alpinejs@3.17.6/dist/cdn.min.js\" "
                            "integrity=\"sha384-"),
           std::string_view("<link rel=\"stylesheet\" href=\"http://cdn.test/npm/flatpickr@4.6.13/dist/flatpickr.min.css\""),
           std::string_view("<script src=\"http://cdn.test/npm/flatpickr@4.6.13/dist/flatpickr.min.js\""),
           std::string_view("<a href=\"/admin/blocked-users\""),
           std::string_view("<a href=\"/admin/hobby-to-verify\""),
       })
    EXPECT_NE(b.find(expected), std::string::npos) << expected << "\n" << b;
  // The page is written as a single line without line breaks.
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 0);
  std::size_t crossorigin = 0;
  for (auto at = b.find("crossorigin=\"anonymous\""); at != std::string::npos; at = b.find("crossorigin=\"anonymous\"", at + 1))
    ++crossorigin;
  // One for each library tag looked for above: htmx, Alpine, and the flatpickr stylesheet and
  // script.
  EXPECT_EQ(crossorigin, 4u);
}

TEST_F(AdminArea, StoreFailureIsAnInternalError) {
  // The session is opened while the store still runs, so the later failure can't be put down to a
  // missing session.
  auto in = sign_in("password=correct+horse");
  const std::string session = std::string(in[http::Field::set_cookie]).substr(0, 40);
  nats_server->stop();
  auto page = home(session);
  auto again = sign_in("password=correct+horse");
  // Started again before the checks because the other tests of the suite use the same server.
  nats_server->start();
  // A store that can't be asked must not look like an expired session, which would give a 303 to
  // the sign-in page.
  EXPECT_EQ(page.result_int(), 500);
  EXPECT_EQ(page.body(), "Internal Server Error");
  // The password is right, but without a stored session there must be no cookie either.
  EXPECT_EQ(again.result_int(), 500);
  EXPECT_EQ(again.count(http::Field::set_cookie), 0u);
}

}  // namespace
