/*
 * Checks that the auth service turns a request's session cookie into one of three answers: a user,
 * no user, or an error. The helpers sign a token and wrap cookie strings in a request context,
 * which each call then passes to current_user. The last test takes its tokens from a running local
 * service instead and verifies them with the public key file in the source tree, so it depends on
 * that service and file being there.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "next/ssr_context/services/auth_service.hpp"
#include "tests/auth/tokens.hpp"
#include "tests/support/http_client.hpp"

namespace {

using auth_test::KeyPair;
using auth_test::unix_now;

// The expiry is the real clock plus exp_delta, so 600 gives a token good for ten more minutes and
// -3600 one that ran out an hour ago.
std::string token(const KeyPair& key, std::int64_t exp_delta) {
  return auth_test::sign_rs256(
      key, auth_test::rs256_header,
      fmt::format(R"({{"sub":"s","exp":{},"user_id":"user_1","first_name":"Ann"}})", unix_now() + exp_delta));
}

// Each string becomes a Cookie header of its own, in the given order. The Accept header comes
// first, so even an empty list gives a request that has headers, just no cookies.
common::contracts::Context with_cookies(std::vector<std::string> cookie_headers) {
  common::contracts::Context c;
  c.request.headers.emplace_back("Accept", "*/*");
  for (auto& h : cookie_headers) c.request.headers.emplace_back("Cookie", std::move(h));
  return c;
}

TEST(AuthService, CurrentUserFromTheSessionCookie) {
  const auto key = KeyPair::rsa();
  const server::next::ServerAuthService service(key.public_pem());

  // The result has two layers: the outer one tells whether the check failed, the inner one whether
  // there is a user. No cookie is a success holding no user.
  auto none = service.current_user(with_cookies({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The cookie may come in a later Cookie header, among others.
  auto found = service.current_user(with_cookies({"lang=en", "aos=1; __session=" + token(key, 600) + "; x=y"}));
  ASSERT_TRUE(found) << found.error()->display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->user_id, "user_1");
  EXPECT_EQ((*found)->first_name, "Ann");

  // Another name is not the session cookie, whatever it holds.
  auto elsewhere = service.current_user(with_cookies({"session=" + token(key, 600)}));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
}

TEST(AuthService, FailedVerificationIsAnErrorNotAnAbsentUser) {
  const auto key = KeyPair::rsa();
  const server::next::ServerAuthService service(key.public_pem());
  auto expired = service.current_user(with_cookies({"__session=" + token(key, -3600)}));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error()->display(), "Token has expired");

  // This token is well formed and unexpired but signed by a freshly made pair, so only the
  // signature can fail. Only the start of the message is compared, which leaves the detail after
  // it free to change.
  auto forged = service.current_user(with_cookies({"__session=" + token(KeyPair::rsa(), 600)}));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error()->display().starts_with("Invalid token: "));
}

// The dev run's stand-in provider: the token it issues for a name is accepted by the sign-in check
// over the dev public key that config/app.yml names, so get_user answers that user.
TEST(AuthService, DevStandInIssuesTokensTheServerAccepts) {
  const char* port = std::getenv("MEETWISP_STANDIN_PORT");
  // An unset or empty port fails the test rather than skipping it. The pointer is tested first
  // because getenv returns null for an unset variable.
  ASSERT_TRUE(port && *port) << "start the services (scripts/services start)";
  std::ifstream key_file(std::string(MEETWISP_SOURCE_ROOT) + "config/dev-clerk-public.pem");
  ASSERT_TRUE(key_file) << "run scripts/setup";
  std::stringstream key;
  key << key_file.rdbuf();
  const server::next::ServerAuthService service(key.str());

  const auto issue = [&](const std::string& name, const std::string& origin) {
    return test_support::http_request(std::atoi(port), "POST", "/clerk/session",
                                      {{"Content-Type", "text/plain"}, {"Origin", origin}}, name);
  };
  std::string first_id;
  // The same name is sent twice. Round 0 stores the id, so the last check in the loop compares it
  // with itself there and only means something in round 1, when a changed id would show.
  for (int round = 0; round < 2; ++round) {
    const auto reply = issue("Zoë Example", "http://127.0.0.1:3000");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "http://127.0.0.1:3000");
    const auto answer = boost::json::parse(reply.body).as_object();
    auto user = service.current_user(with_cookies({"__session=" + std::string(answer.at("jwt").as_string())}));
    ASSERT_TRUE(user) << user.error()->display();
    ASSERT_TRUE(*user);
    EXPECT_EQ((*user)->first_name, "Zoë Example");
    EXPECT_EQ((*user)->user_id, std::string(answer.at("user_id").as_string()));
    if (round == 0) first_id = (*user)->user_id;
    EXPECT_EQ((*user)->user_id, first_id) << "one name is one user";
  }
  EXPECT_NE(std::string(boost::json::parse(issue("Ann", "http://127.0.0.1:3000").body).at("user_id").as_string()), first_id);

  // Pages elsewhere get no token back; names that are no display name are refused.
  EXPECT_EQ(issue("Ann", "https://elsewhere.example").header("access-control-allow-origin"), "");
  // The refused names are empty, blank, holding a line break, or 201 characters long.
  for (const std::string& bad : std::vector<std::string>{"", "   ", "line\nbreak", std::string(201, 'a')})
    EXPECT_EQ(issue(bad, "").status, 400) << bad;
}

}  // namespace
