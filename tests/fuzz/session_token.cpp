// The session-token reader: segments, base64url, the header's algorithm, the claims. The first
// byte picks the road. Even: the rest is the token as it arrives in a cookie; nobody signed it,
// so it must be refused. Odd: the rest is a header, NUL, a claim set; the driver signs them, so
// the reader gets as far as the claims; the token must then be refused once any byte of it changes.
#include <boost/json/parse.hpp>

#include <string>

#include "next/auth.hpp"
#include "tests/auth/tokens.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

constexpr std::int64_t now = 1'700'000'000;

// A small key keeps each run short; the reader accepts any RSA key.
const auth_test::KeyPair& key() {
  static const auth_test::KeyPair k = auth_test::KeyPair::rsa(1024);
  return k;
}

const std::string& public_pem() {
  static const std::string pem = key().public_pem();
  return pem;
}

bool clean_error(const std::string& e) {
  return e == server::next::expired_text || e.starts_with(server::next::invalid_token_prefix);
}

bool names_rs256(std::string_view header) {
  boost::system::error_code ec;
  auto v = boost::json::parse(header, ec);
  if (ec || !v.is_object()) return false;
  const auto* alg = v.as_object().if_contains("alg");
  return alg && alg->is_string() && alg->as_string() == "RS256";
}

}  // namespace

// The key once, before the fuzzer's runs.
void fuzz_prepare() { public_pem(); }

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const auto mode = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const std::string& pem = public_pem();

  if (mode % 2 == 0) {
    auto r = server::next::verify_session_token(input, pem, now);
    fuzz::require(!r, "a token nobody signed was accepted");
    fuzz::require(clean_error(r.error()), "a refused token without its error text");
    return;
  }

  const auto [header, claims] = fuzz::split_at_nul(input);
  const std::string token = auth_test::sign_rs256(key(), header, claims);
  auto r = server::next::verify_session_token(token, pem, now);
  if (r) {
    fuzz::require(names_rs256(header), "a token was accepted without naming RS256");
  } else {
    fuzz::require(clean_error(r.error()), "a refused token without its error text");
  }

  fuzz::Rng rng(mode);
  std::string changed = token;
  const std::size_t at = rng.between(0, changed.size() - 1);
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  auto c = server::next::verify_session_token(changed, pem, now);
  fuzz::require(!c, "a token changed after signing was accepted");
  fuzz::require(clean_error(c.error()), "a refused token without its error text");
}
