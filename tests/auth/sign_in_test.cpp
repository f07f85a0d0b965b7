/*
 * Drives the sign-in pages over real HTTP connections and checks both the answers and the user
 * records they leave in a scratch database. The fixture's small route function picks the language
 * and page out of the path and calls the user checks and page functions directly, without the full
 * page router. Tests send requests with fetch and then read the database through a pool of their
 * own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "apperror/response.hpp"
#include "middlewares/user.hpp"
#include "routes/sign_in.hpp"
#include "tests/auth/http_harness.hpp"
#include "tests/auth/tokens.hpp"
#include "tests/pg/scratch_database.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using auth_test::fetch;
using auth_test::KeyPair;
using auth_test::unix_now;
using http::Verb;

// One pair serves the whole run: the fixture configures its public half and token signs with its
// private half.
const KeyPair& key() {
  static const KeyPair k = KeyPair::rsa();
  return k;
}

// extra is pasted straight after the user id and has to bring its own leading comma, as in
// ,"username":"al". An empty extra leaves just the required claims.
std::string token(std::string_view user_id, std::string_view extra = "", std::int64_t exp_delta = 600) {
  return auth_test::sign_rs256(key(), auth_test::rs256_header,
                               fmt::format(R"({{"sub":"s","exp":{},"user_id":"{}"{}}})", unix_now() + exp_delta,
                                           user_id, extra));
}

http::Response to_http(server::PlainResponse p) {
  return http::text_response(static_cast<http::Status>(p.status), std::move(p.body), p.content_type);
}

// The sign-in routes under /{lang}/, each behind its user layer, the way the page listener mounts them.
class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new pgtest::ScratchDatabase("sign_in"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  void SetUp() override {
    // The database outlives each test, so records from an earlier one are cleared here. The quotes
    // are needed because user is a reserved word in PostgreSQL.
    db->exec("TRUNCATE \"user\"");
    clerk.public_key = key().public_pem();
    clerk.token_cookie = "__session";
    // The quotes in the key are there to show that the popup page escapes it inside an attribute.
    clerk.publishable_key = "pk_test_\"quoted\"";
    pool = pg::Pool::create(server.io().get_executor(), db->options(), pg::PoolOptions{4, std::nullopt});
    users = std::make_shared<server::UserRepository>(pool);
    server.serve([this](http::Request& request) { return route(request); });
  }

  // For "/en/logged_in.html" the search starts after the leading slash and finds the one at index
  // 3, giving "en" and "logged_in.html". A path with no second slash is answered with 404.
  awaitable<http::Response> route(http::Request& request) {
    const std::string path(request.path());
    const auto slash = path.find('/', 1);
    if (slash == std::string::npos) co_return http::text_response(http::Status::not_found, "Page doesn't exist");
    const std::string lang = path.substr(1, slash - 1);
    const std::string page = path.substr(slash + 1);
    auto translator = server::localization::FluentTranslator::create(lang).value();
    if (request.method() == Verb::get && page == "auth-status.html")
      co_return server::routes::auth_status(server::middlewares::provide_optional_user(request.header(), clerk),
                                            translator);
    if (request.method() == Verb::get && page == "auth-clerk.html")
      co_return server::routes::auth_clerk_page(lang, clerk.publishable_key, "https://sign-in.test/npm/@clerk/clerk-js@latest/dist/clerk.browser.js");
    if (request.method() == Verb::put && page == "logged_in.html") {
      // On failure the error is already a complete response, a redirect or a 401, and is passed on
      // untouched.
      auto user = server::middlewares::require_user(request.header(), clerk, translator.language_code());
      if (!user) co_return std::move(user.error());
      auto answer = co_await server::routes::logged_in(*user, *users);
      if (answer) co_return std::move(*answer);
      // An error from recording the user has to be turned into an HTTP response first.
      co_return to_http(server::into_response(std::move(answer.error())));
    }
    co_return http::text_response(http::Status::not_found, "Page doesn't exist");
  }

  // Uses its own io_context and a pool of one connection, so the test thread can run the query to
  // its end without the server's threads. The result is empty if there is no such user.
  std::optional<queries::UserRow> row(std::string_view id) {
    asio::io_context io;
    auto local = pg::Pool::create(io.get_executor(), db->options(), pg::PoolOptions{1, std::nullopt});
    server::UserRepository repo(local);
    return pgtest::run(io, repo.user_find_by_id(id)).value();
  }

  static inline pgtest::ScratchDatabase* db = nullptr;
  server::ClerkConfig clerk;
  // Declared before the pool so that it is destroyed after it; the pool runs on this server's
  // io_context.
  auth_test::PageServer server{3};
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<server::UserRepository> users;
};

TEST_F(SignIn, StatusFragmentFollowsTheToken) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // An expired token gives the login button just like a missing one. The cookie name must match in
  // full: "session" is not "__session".
  const Case cases[] = {
      {"no cookie", {}, R"x(<span id="login"><button @click.prevent="onClickSignIn($root)">login</button></span>)x"},
      {"valid token", {{"Cookie", "a=b; __session=" + token("user_1")}},
       R"x(<span id="logout"><button @click.prevent="onClickSignOut($root)">logout</button></span>)x"},
      {"valid token in a second Cookie header", {{"Cookie", "a=b"}, {"Cookie", "__session=" + token("user_1")}},
       R"x(<span id="logout"><button @click.prevent="onClickSignOut($root)">logout</button></span>)x"},
      {"expired token", {{"Cookie", "__session=" + token("user_1", "", -3600)}},
       R"x(<span id="login"><button @click.prevent="onClickSignIn($root)">login</button></span>)x"},
      {"token under another name", {{"Cookie", "session=" + token("user_1")}},
       R"x(<span id="login"><button @click.prevent="onClickSignIn($root)">login</button></span>)x"},
  };
  // Every case answers 200, so a bad token never turns this fragment into an error page.
  for (const auto& c : cases) {
    auto r = fetch(server.port(), Verb::get, "/en/auth-status.html", c.headers);
    EXPECT_EQ(r.result_int(), 200) << c.name;
    EXPECT_EQ(r[http::Field::content_type], "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(r.body(), c.body) << c.name;
  }
  auto es = fetch(server.port(), Verb::get, "/es/auth-status.html");
  EXPECT_NE(es.body().find("iniciar sesión"), std::string::npos) << es.body();
}

TEST_F(SignIn, RequiredUserTurnsAwayRequestsWithoutOne) {
  // Besides redirecting, the answer clears the session cookie with Max-Age=0.
  auto page = fetch(server.port(), Verb::put, "/es/logged_in.html");
  EXPECT_EQ(page.result_int(), 303);
  EXPECT_EQ(page[http::Field::location], "/es/auth-clerk.html");
  EXPECT_EQ(page[http::Field::set_cookie], "__session=; Path=/; Max-Age=0");

  // The expiry is far in the future, which leaves the foreign signature as the only reason to
  // refuse.
  auto forged = fetch(server.port(), Verb::put, "/en/logged_in.html",
                      {{"Cookie", "__session=" + auth_test::sign_rs256(KeyPair::rsa(), auth_test::rs256_header,
                                                                       R"({"sub":"s","exp":99999999999,"user_id":"u"})")}});
  EXPECT_EQ(forged.result_int(), 303);

  // The header's presence is what counts, since even the value "false" gets the 401. That answer
  // has no body and leaves the cookie alone.
  auto htmx = fetch(server.port(), Verb::put, "/es/logged_in.html", {{"hx-request", "false"}});
  EXPECT_EQ(htmx.result_int(), 401);
  EXPECT_EQ(htmx.body(), "");
  EXPECT_EQ(htmx.count(http::Field::set_cookie), 0u);
  // "u" is the id in the forged token, so this shows that a refused request records nobody.
  EXPECT_FALSE(row("u"));
}

TEST_F(SignIn, LoggedInRecordsTheUserOnceAndThenOnlyTheTime) {
  auto first = fetch(server.port(), Verb::put, "/en/logged_in.html",
                     {{"Cookie", "__session=" + token("user_1", R"(,"first_name":"Ann","email":"ann@example.org")")}});
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "Ok");
  auto stored = row("user_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first_name, "Ann");
  EXPECT_FALSE(stored->last_name);
  EXPECT_EQ(stored->display_name, "Ann");
  EXPECT_FALSE(stored->notify_by_email);
  EXPECT_FALSE(stored->email);  // never the token's address
  // The 30 seconds allow for the time the request takes and a small difference between clocks.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - stored->last_log_in), std::chrono::seconds(30));

  // The login time is set far back so that an update is sure to show, and the flag is changed so
  // that a sign-in resetting it would be noticed.
  db->exec("UPDATE \"user\" SET last_log_in = '2001-01-01T00:00:00Z', notify_by_email = true WHERE id = 'user_1'");
  auto again = fetch(server.port(), Verb::put, "/en/logged_in.html",
                     {{"Cookie", "__session=" + token("user_1", R"(,"first_name":"Anna","last_name":"Lee")")}});
  EXPECT_EQ(again.result_int(), 200);
  auto later = row("user_1");
  ASSERT_TRUE(later);
  EXPECT_GT(later->last_log_in, stored->last_log_in);
  // The expected row is the first one with just the new login time and the flag set above. The
  // names in the second token, Anna and Lee, must therefore not replace the stored ones.
  auto expected = *stored;
  expected.last_log_in = later->last_log_in;
  expected.notify_by_email = true;
  EXPECT_EQ(*later, expected);
}

TEST_F(SignIn, DisplayNameOfTheFirstRecord) {
  // First and last name are joined by a space, and a missing one is left out. The username counts
  // only when neither name is given: an empty first name is still given, so it yields "" and not
  // "al".
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"first_name":"Ann","last_name":"Lee","username":"al")", "Ann Lee"},
      {R"(,"last_name":"Lee","username":"al")", "Lee"},
      {R"(,"first_name":"","username":"al")", ""},
      {R"(,"username":"al")", "al"},
      {"", ""},
  };
  int n = 0;
  for (const auto& [claims, display] : cases) {
    // Each case needs a new id, because the display name is set only by a user's first sign-in.
    const std::string id = "user_dn_" + std::to_string(n++);
    auto r = fetch(server.port(), Verb::put, "/en/logged_in.html", {{"Cookie", "__session=" + token(id, claims)}});
    ASSERT_EQ(r.result_int(), 200) << claims;
    EXPECT_EQ(row(id).value().display_name, display) << claims;
  }
}

TEST_F(SignIn, SimultaneousFirstSignInsAllSucceed) {
  // Each round sends several first sign-ins of one new user at once; they race between the
  // lookup and the insert.
  for (int round = 0; round < 5; ++round) {
    const std::string id = "user_race_" + std::to_string(round);
    const std::string cookie = "__session=" + token(id, R"(,"first_name":"R")");
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    // They are read only after all threads have been joined.
    std::vector<int> statuses(6, 0);
    for (std::size_t i = 0; i < statuses.size(); ++i)
      clients.emplace_back([&, i] {
        statuses[i] = fetch(server.port(), Verb::put, "/en/logged_in.html", {{"Cookie", cookie}}).result_int();
      });
    for (auto& t : clients) t.join();
    // A client that loses the race to insert the record must still get 200 and not a duplicate key
    // error.
    for (int s : statuses) EXPECT_EQ(s, 200) << id;
    EXPECT_TRUE(row(id));
  }
}

TEST_F(SignIn, PopupPageByLanguage) {
  auto en = fetch(server.port(), Verb::get, "/en/auth-clerk.html");
  EXPECT_EQ(en.result_int(), 200);
  EXPECT_EQ(en[http::Field::content_type], "text/html; charset=utf-8");
  const std::string& e = en.body();
  EXPECT_TRUE(e.starts_with("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">")) << e;
  // English needs no translation script, so none is linked.
  EXPECT_EQ(e.find("clerk_l10n"), std::string::npos);
  // The quotes in the publishable key must arrive as &quot;, or they would end the attribute
  // early.
  EXPECT_NE(e.find("<script async=\"true\" crossorigin=\"anonymous\" data-clerk-publishable-key=\"pk_test_&quot;quoted&quot;\" "
                   "src=\"https://sign-in.test/npm/@clerk/clerk-js@latest/dist/clerk.browser.js\" type=\"text/javascript\">"
                   "</script><script src=\"/static/auth.js\"></script></head>"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("<body style=\"display: flex; justify-content: center; padding-top: 4rem;\"><script>"), std::string::npos);
  EXPECT_TRUE(e.ends_with("</script><div id=\"app\"></div></body></html>")) << e;

  auto uk = fetch(server.port(), Verb::get, "/uk/auth-clerk.html");
  const std::string& u = uk.body();
  const auto l10n = u.find("<script src=\"/static/clerk_l10n_uk.js\"></script>");
  ASSERT_NE(l10n, std::string::npos) << u;
  // The translation script has to come before the sign-in script in the page.
  EXPECT_LT(l10n, u.find("clerk.browser.js"));
  EXPECT_NE(u.find("<html lang=\"uk\">"), std::string::npos);
}

}  // namespace
