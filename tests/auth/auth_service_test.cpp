#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "next/ssr_context/services/auth_service.hpp"
#include "tests/auth/tokens.hpp"

namespace {

using auth_test::KeyPair;
using auth_test::unix_now;

std::string token(const KeyPair& key, std::int64_t exp_delta) {
  return auth_test::sign_rs256(
      key, auth_test::rs256_header,
      fmt::format(R"({{"sub":"s","exp":{},"user_id":"user_1","first_name":"Ann"}})", unix_now() + exp_delta));
}

common::contracts::Context with_cookies(std::vector<std::string> cookie_headers) {
  common::contracts::Context c;
  c.request.headers.emplace_back("Accept", "*/*");
  for (auto& h : cookie_headers) c.request.headers.emplace_back("Cookie", std::move(h));
  return c;
}

TEST(AuthService, CurrentUserFromTheSessionCookie) {
  const auto key = KeyPair::rsa();
  const server::next::ServerAuthService service(key.public_pem());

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

  auto forged = service.current_user(with_cookies({"__session=" + token(KeyPair::rsa(), 600)}));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error()->display().starts_with("Invalid token: "));
}

}  // namespace
