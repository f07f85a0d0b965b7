// The sign-in and admin routes as the page listener mounts them, behind the page layers.
#include <gtest/gtest.h>

#include <argon2.h>
#include <fmt/format.h>

#include "admin/routes.hpp"
#include "routes/auth_routes.hpp"
#include "routes/page_shell.hpp"
#include "tests/auth/http_harness.hpp"
#include "tests/auth/tokens.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/scratch_database.hpp"

namespace {

using auth_test::fetch;
using http::Verb;
using namespace std::chrono_literals;

// Builds the whole page router from a hand-made configuration and serves it on a loopback port.
// The database and the NATS server are shared by the suite, while configuration, keys, pool and
// router are new for each test.
class MountedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db = new pgtest::ScratchDatabase("mounted_auth");
    nats_server = new nats_test::PrivateServer();
    conn = new std::shared_ptr<natsConnection>(nats_test::connect(nats_server->url()));
  }
  // The connection goes before the server it is connected to.
  static void TearDownTestSuite() {
    delete conn;
    delete nats_server;
    delete db;
  }

  void SetUp() override {
    char phc[256];
    const std::string salt = "saltsaltsalt";
    // The cost settings are very low, one pass over 256 KiB in one lane, to keep the setup quick.
    // 11 is the length of "secret pass" and must change with it.
    ASSERT_EQ(argon2id_hash_encoded(1, 256, 1, "secret pass", 11, salt.data(), salt.size(), 32, phc, sizeof phc),
              ARGON2_OK);
    auto config = std::make_shared<server::AppConfig>();
    config->available_languages_config = {"en", "es", "uk"};
    config->client_ip_header_config = "x-forwarded-for";
    // These two blocks are filled by position, so a reordered field in the config types would
    // shift the values here.
    config->clerk_config = {key.public_pem(), "", "__session", "pk_test_x"};
    config->admin_area_config = {phc, "a@b", 30, "adm"};
    config->admin_area_config.library_base_url = "http://libs.test";
    config->clerk_config.browser_script_url = "http://sign-in.test/clerk.browser.js";
    config->server_config.request_size_limit = 1;
    config->asset_config.asset_path = "static";
    state.config = config;
    state.shell_assets = std::make_shared<const server::ShellAssets>(server::shell_assets_from(*config));
    state.languages = std::make_shared<const server::LanguageSet>(*server::build_language_set(config->available_languages_config));
    state.translators = std::make_shared<const server::localization::TranslatorMap>(
        *server::localization::build_translators(config->available_languages_config));
    // The pool runs on the page server's own io_context, whose threads have been running since the
    // fixture was constructed.
    pool = pg::Pool::create(pages.io().get_executor(), db->options(), pg::PoolOptions{2, std::nullopt});
    state.user_repository = std::make_shared<const server::UserRepository>(pool);
    blocking = std::make_shared<runtime::BlockingPool>(2);
    auto js = nats::JetStream::make(*conn, blocking, 2s).value();
    state.admin_sessions = nats_rt.run(server::AdminSessionRepository::create(js, 30, 1)).value();

    // The sign-in and admin routes are added to the standard set before the router is built from
    // it. Serving starts last, so no request can meet a router that is still empty.
    server::PageRoutes routes = server::PageRoutes::standard();
    server::add_auth_routes(routes);
    server::admin::add_admin_routes(routes, blocking);
    router = server::build_page_router(config, state, routes).value();
    pages.serve([this](http::Request& r) { return router(r); });
  }

  // The user id is pasted into the JSON without escaping, so it must hold no quotes or
  // backslashes.
  std::string token(std::string_view user_id) {
    return auth_test::sign_rs256(key, auth_test::rs256_header,
                                 fmt::format(R"({{"sub":"s","exp":{},"user_id":"{}","first_name":"Ann"}})",
                                             auth_test::unix_now() + 600, user_id));
  }

  static inline pgtest::ScratchDatabase* db = nullptr;
  static inline nats_test::PrivateServer* nats_server = nullptr;
  static inline std::shared_ptr<natsConnection>* conn = nullptr;
  auth_test::PageServer pages{2};  // first, so that its io_context outlives the pool made on it
  auth_test::KeyPair key = auth_test::KeyPair::rsa();
  nats_test::Runtime nats_rt;
  server::ServerAppState state;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<runtime::BlockingPool> blocking;
  http::Router router;
};

TEST_F(MountedRoutes, SignInPagesAndTheUserRecord) {
  // The Spanish label shows that the language in the path reaches the fragment, and the logout
  // span that the cookie was accepted.
  auto status = fetch(pages.port(), Verb::get, "/es/auth-status.html", {{"Cookie", "__session=" + token("u1")}});
  EXPECT_EQ(status.result_int(), 200);
  EXPECT_NE(status.body().find("<span id=\"logout\">"), std::string::npos) << status.body();
  EXPECT_NE(status.body().find("cerrar sesión"), std::string::npos) << status.body();

  auto popup = fetch(pages.port(), Verb::get, "/uk/auth-clerk.html");
  EXPECT_EQ(popup.result_int(), 200);
  EXPECT_NE(popup.body().find("/static/clerk_l10n_uk.js"), std::string::npos);
  EXPECT_NE(popup.body().find("src=\"http://sign-in.test/clerk.browser.js\""), std::string::npos) << popup.body();

  // The page shell loads the same configured script.
  auto home = fetch(pages.port(), Verb::get, "/en/index.html");
  EXPECT_NE(home.body().find("src=\"http://sign-in.test/clerk.browser.js\""), std::string::npos) << home.body();

  // Without a cookie the request is sent to the sign-in page of the same language, here /es/. The
  // next request differs in having a token, and gets the plain answer.
  auto away = fetch(pages.port(), Verb::put, "/es/logged_in.html");
  EXPECT_EQ(away.result_int(), 303);
  EXPECT_EQ(away[http::Field::location], "/es/auth-clerk.html");

  auto recorded = fetch(pages.port(), Verb::put, "/en/logged_in.html", {{"Cookie", "__session=" + token("u1")}});
  EXPECT_EQ(recorded.result_int(), 200);
  EXPECT_EQ(recorded.body(), "Ok");
}

TEST_F(MountedRoutes, AdminArea) {
  // With no session the admin page redirects, while the sign-in form itself stays open to
  // everyone.
  EXPECT_EQ(fetch(pages.port(), Verb::get, "/admin/admin.html").result_int(), 303);
  EXPECT_EQ(fetch(pages.port(), Verb::get, "/adm-auth.html").result_int(), 200);
  // In a form body a plus sign stands for a space, so this posts "secret pass", the password
  // hashed in SetUp.
  auto in = fetch(pages.port(), Verb::post, "/adm-auth.html", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  "password=secret+pass");
  ASSERT_EQ(in.result_int(), 303) << in.body();
  // The first 40 characters of Set-Cookie are sent back as the Cookie header. This depends on the
  // length of the cookie's name and value: a pair longer than that would be cut short and the next
  // request turned away.
  const std::string cookie = std::string(in[http::Field::set_cookie]).substr(0, 40);
  auto home = fetch(pages.port(), Verb::get, "/admin/admin.html", {{"Cookie", cookie}});
  EXPECT_EQ(home.result_int(), 200);
  // The configured library base URL is put in front of the script's path.
  EXPECT_NE(home.body().find("http://libs.test/htmx.org@1.9.9/dist/htmx.min.js"), std::string::npos);
}

}  // namespace
