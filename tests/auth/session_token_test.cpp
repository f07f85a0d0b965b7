/*
 * Pins down which session tokens verify_session_token accepts and which error text it gives for
 * the others. Most checks sign a token with a key pair made for the run and verify it against a
 * fixed time, so the limits can be tested to the second. Further tests cover the step from claims
 * to user, the accepted encodings of the public key, what is logged for an unusable key, and the
 * use of the real clock when no time is passed. The last one runs the command-line signing tool
 * and verifies its output.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fmt/format.h>

#include <cstdio>
#include <sstream>
#include <unistd.h>

#include "lib/log/log.hpp"
#include "next/auth.hpp"
#include "tests/auth/tokens.hpp"

namespace {

using auth_test::KeyPair;
using auth_test::rs256_header;
using auth_test::sign_hs256;
using auth_test::sign_rs256;
using server::next::verify_session_token;

// Passed to the verifier as the current time, so results at the edge don't depend on how fast the
// test runs.
constexpr std::int64_t now = 1'700'000'000;

// The pair is made on first use and then kept, so a token signed in one place verifies against the
// key fetched in another.
const KeyPair& key() {
  static const KeyPair k = KeyPair::rsa();
  return k;
}
const KeyPair& other_key() {
  static const KeyPair k = KeyPair::rsa();
  return k;
}

// A claim set with the required claims, `extra` appended as further members.
std::string claims(std::string_view exp, std::string_view extra = "") {
  // exp goes in as raw text, which lets a case write a negative number, an exponent or a quoted
  // string there. With exp 5 and extra "aud":null the result is
  // {"sub":"user_2abc","exp":5,"user_id":"user_2abc","aud":null}. An extra that repeats user_id
  // yields the duplicate claim.
  return fmt::format(R"({{"sub":"user_2abc","exp":{},"user_id":"user_2abc"{}{}}})", exp, extra.empty() ? "" : ",", extra);
}
// Gives the time as text, ready to paste into claims; it serves for nbf as well as exp.
std::string exp_in(std::int64_t delta) { return std::to_string(now + delta); }

enum class Outcome { Accepted, Expired, Invalid };

struct Case {
  std::string name;
  std::string token;
  Outcome outcome;
};

// The leeway is 60 seconds on both sides. An exp of now - 60, 1699999940, still passes and
// 1699999939 is expired; an nbf of now + 60 passes and now + 61 is invalid. A token that is not
// valid yet has no outcome of its own.
std::vector<Case> cases() {
  const std::string valid = claims(exp_in(3600));
  // The aud entries show that the shape decides: a text or an array of texts is refused, even an
  // empty array, while null, a number or an array holding a number is ignored. For exp only a
  // whole number from 0 to 18446744073709551615 will parse, so a fraction of .0 is already too
  // much.
  return {
      {"valid", sign_rs256(key(), rs256_header, valid), Outcome::Accepted},
      {"expired exactly at the leeway", sign_rs256(key(), rs256_header, claims(exp_in(-60))), Outcome::Accepted},
      {"expired past the leeway", sign_rs256(key(), rs256_header, claims(exp_in(-61))), Outcome::Expired},
      {"not yet valid past the leeway", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("nbf":)" + exp_in(61))),
       Outcome::Invalid},
      {"not yet valid within the leeway", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("nbf":)" + exp_in(60))),
       Outcome::Accepted},
      {"nbf that is no number", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("nbf":"soon")")), Outcome::Invalid},
      {"alg none", auth_test::base64url(R"({"alg":"none"})") + "." + auth_test::base64url(valid) + ".", Outcome::Invalid},
      {"alg none with an RS256 signature",
       [&] {
         // The signature is genuine RS256 by the right key over this very header, so the token can
         // only fail on its alg.
         auto t = sign_rs256(key(), R"({"alg":"none"})", valid);
         return t;
       }(),
       Outcome::Invalid},
      {"HS256 keyed with the public key", sign_hs256(key().public_pem(), R"({"alg":"HS256","typ":"JWT"})", valid),
       Outcome::Invalid},
      {"header without alg", sign_rs256(key(), R"({"typ":"JWT"})", valid), Outcome::Invalid},
      {"signed with another key", sign_rs256(other_key(), rs256_header, valid), Outcome::Invalid},
      {"payload changed after signing",
       [&] {
         // Header and signature come from one token and the payload from another, both signed by
         // the right key. The middle piece starts at its own first dot and the last piece at the
         // second dot, so the joined text again has exactly two dots.
         auto t = sign_rs256(key(), rs256_header, valid);
         auto other = sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("first_name":"Eve")"));
         auto a = t.find('.'), b = t.rfind('.');
         auto oa = other.find('.'), ob = other.rfind('.');
         return t.substr(0, a) + other.substr(oa, ob - oa) + t.substr(b);
       }(),
       Outcome::Invalid},
      {"aud text", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("aud":"app")")), Outcome::Invalid},
      {"aud one text", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("aud":["app"])")), Outcome::Invalid},
      {"aud empty array", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("aud":[])")), Outcome::Invalid},
      {"aud null", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("aud":null)")), Outcome::Accepted},
      {"aud number", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("aud":5)")), Outcome::Accepted},
      {"aud array holding a number", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("aud":["a",1])")),
       Outcome::Accepted},
      {"no user_id", sign_rs256(key(), rs256_header, fmt::format(R"({{"sub":"s","exp":{}}})", exp_in(3600))),
       Outcome::Invalid},
      {"no sub", sign_rs256(key(), rs256_header, fmt::format(R"({{"user_id":"u","exp":{}}})", exp_in(3600))),
       Outcome::Invalid},
      {"no exp", sign_rs256(key(), rs256_header, R"({"sub":"s","user_id":"u"})"), Outcome::Invalid},
      {"exp with a fraction", sign_rs256(key(), rs256_header, claims(exp_in(3600) + ".0")), Outcome::Invalid},
      {"exp with an exponent", sign_rs256(key(), rs256_header, claims("1.8e9")), Outcome::Invalid},
      {"exp negative", sign_rs256(key(), rs256_header, claims("-1")), Outcome::Invalid},
      {"exp as text", sign_rs256(key(), rs256_header, claims("\"" + exp_in(3600) + "\"")), Outcome::Invalid},
      {"exp at the top of 64 bits", sign_rs256(key(), rs256_header, claims("18446744073709551615")), Outcome::Accepted},
      {"exp past 64 bits", sign_rs256(key(), rs256_header, claims("18446744073709551616")), Outcome::Invalid},
      {"user_id null", sign_rs256(key(), rs256_header, fmt::format(R"({{"sub":"s","exp":{},"user_id":null}})", exp_in(3600))),
       Outcome::Invalid},
      {"first_name a number", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("first_name":3)")), Outcome::Invalid},
      {"a claim given twice", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("user_id":"other")")),
       Outcome::Invalid},
      {"extra claims", sign_rs256(key(), rs256_header, claims(exp_in(3600), R"("sid":"x","org":{"a":[1,{"b":2}]},"n":1.5)")),
       Outcome::Accepted},
      {"payload not an object", sign_rs256(key(), rs256_header, "[1,2]"), Outcome::Invalid},
      {"payload not JSON", sign_rs256(key(), rs256_header, "{\"sub\":"), Outcome::Invalid},
      {"payload with trailing characters", sign_rs256(key(), rs256_header, valid + " x"), Outcome::Invalid},
      {"payload with trailing blanks", sign_rs256(key(), rs256_header, valid + " \n"), Outcome::Accepted},
      {"one dot only", auth_test::base64url(rs256_header) + "." + auth_test::base64url(valid), Outcome::Invalid},
      {"empty", "", Outcome::Invalid},
      {"padding in a segment", sign_rs256(key(), rs256_header, valid) + "=", Outcome::Invalid},
  };
}

TEST(SessionToken, OutcomesOfEveryTokenShape) {
  for (const auto& c : cases()) {
    // The verifying key is the same for the whole table; cases about wrong keys vary the signer
    // instead.
    auto r = verify_session_token(c.token, key().public_pem(), now);
    switch (c.outcome) {
      case Outcome::Accepted:
        EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
        break;
      case Outcome::Expired:
        // The assertion has to come before error() is read, because a result that holds a value
        // has no error to read.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), "Token has expired") << c.name;
        break;
      // Only the prefix is fixed here, as the rest of the message varies with the cause.
      case Outcome::Invalid:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().starts_with("Invalid token: ")) << c.name << ": " << r.error();
        break;
    }
  }
}

TEST(SessionToken, ClaimsBecomeTheUserUnchanged) {
  // The optional claims cover null, surrounding blanks and an empty string. Null becomes an absent
  // value, while " Doe " and "" must come through as they are, neither trimmed nor dropped.
  auto token = sign_rs256(key(), rs256_header,
                          claims(exp_in(10), R"("first_name":null,"last_name":" Doe ","username":"","email":"a@b.c")"));
  auto r = verify_session_token(token, key().public_pem(), now);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sub, "user_2abc");
  EXPECT_EQ(r->exp, static_cast<std::uint64_t>(now + 10));
  auto user = server::next::user_from_claims(*r);
  EXPECT_EQ(user, (common::User{"user_2abc", std::nullopt, " Doe ", "", "a@b.c"}));

  // Claims left out altogether give the same absent values as null.
  auto bare = verify_session_token(sign_rs256(key(), rs256_header, claims(exp_in(10))), key().public_pem(), now);
  ASSERT_TRUE(bare);
  EXPECT_EQ(server::next::user_from_claims(*bare), (common::User{"user_2abc", {}, {}, {}, {}}));
}

TEST(SessionToken, KeyForms) {
  auto token = sign_rs256(key(), rs256_header, claims(exp_in(10)));
  // One token is checked against three encodings of the same public key, so a failure points at
  // the reading of the key and not at the token.
  for (const auto& [form, pem] : {std::pair{"spki", key().public_pem()}, std::pair{"pkcs1", key().rsa_public_pem()},
                                  std::pair{"certificate", key().certificate_pem()}}) {
    auto r = verify_session_token(token, pem, now);
    EXPECT_TRUE(r) << form << ": " << r.error();
  }
}

TEST(SessionToken, UnusableKeyIsLoggedWithoutItsText) {
  std::ostringstream log;
  // Log output goes to a local stream for the length of this test.
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)});
  // An EC key is readable PEM of the wrong kind; the other two inputs are no PEM at all. The
  // caller gets the same message for all three.
  const auto ec = KeyPair::ec();
  const auto token = sign_rs256(key(), rs256_header, claims(exp_in(10)));
  for (const std::string& pem : {ec.public_pem(), std::string("not a key"), std::string()}) {
    // Emptied for each key, so that the count below covers a single attempt.
    log.str("");
    auto r = verify_session_token(token, pem, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid public key format");
    const std::string lines = log.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("Invalid public key format: "), std::string::npos) << lines;
    EXPECT_NE(lines.find("server::next::auth"), std::string::npos) << lines;
    // The line "-----BEGIN PUBLIC KEY-----" and its newline take 27 characters, so this looks for
    // the first 40 characters of the key data itself. The length check keeps substr from throwing
    // on the two short inputs, for which 27 is past the end.
    if (pem.size() > 40) {
      EXPECT_EQ(lines.find(pem.substr(27, 40)), std::string::npos) << lines;
    }
  }
  // The sink writes to the local stream, so it must be taken out before that stream is destroyed.
  logging::set_sinks({});
}

TEST(SessionToken, CurrentClockIsUsed) {
  const auto fresh = sign_rs256(key(), rs256_header, claims("4102444800"));  // 2100
  // Without a third argument the verifier takes the time from the system clock. The two expiries
  // lie far to either side of it.
  EXPECT_TRUE(verify_session_token(fresh, key().public_pem()));
  const auto old = sign_rs256(key(), rs256_header, claims("1000000000"));  // 2001
  EXPECT_EQ(verify_session_token(old, key().public_pem()).error(), "Token has expired");
}

}  // namespace

namespace {

// The dev command signs tokens that the server accepts.
TEST(SessionToken, DevCommandSignsAcceptedTokens) {
  const auto pair = KeyPair::rsa();
  // The process id keeps test runs at the same time from overwriting each other's key file.
  const std::string key_file = ::testing::TempDir() + "dev-key-" + std::to_string(::getpid()) + ".pem";
  {
    std::FILE* f = std::fopen(key_file.c_str(), "w");
    ASSERT_TRUE(f);
    const std::string pem = pair.private_pem();
    std::fwrite(pem.data(), 1, pem.size(), f);
    // Closing flushes the key to disk before the command opens it.
    std::fclose(f);
  }
  // The tool's path is relative, so the test has to run from the directory that holds tools. The
  // name carries double quotes, kept from the shell by the single quotes, to show that the tool
  // escapes them in its JSON.
  const std::string command =
      "MEETWISP_DEV_CLERK_KEY='" + key_file + "' tools/sign-session-token user_7 'Zoë \"Z\"' 5";
  std::FILE* out = ::popen(command.c_str(), "r");
  ASSERT_TRUE(out);
  std::string token;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) token.append(buf, n);
  // pclose waits for the command to finish, so the key file is removed only once it is no longer
  // needed.
  EXPECT_EQ(::pclose(out), 0);
  std::remove(key_file.c_str());
  ASSERT_TRUE(token.ends_with("\n"));
  // The newline is not part of the token; left on, it would end up in the signature segment.
  token.pop_back();
  auto claims = verify_session_token(token, pair.public_pem());
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->user_id, "user_7");
  EXPECT_EQ(claims->first_name, "Zoë \"Z\"");
}

}  // namespace
