#pragma once
// Session tokens made in the tests: RSA and EC keys generated per run, tokens signed with them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace auth_test {

class KeyPair {
 public:
  static KeyPair rsa(int bits = 2048);
  static KeyPair ec();

  std::string public_pem() const;       // "PUBLIC KEY" (SubjectPublicKeyInfo)
  std::string rsa_public_pem() const;   // "RSA PUBLIC KEY" (PKCS#1)
  std::string certificate_pem() const;  // a self-signed "CERTIFICATE" over the key
  std::string private_pem() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

std::string base64url(std::string_view bytes);

// Seconds since the Unix epoch now.
std::int64_t unix_now();

// header.payload.signature with an RS256 signature by `key` over the first two segments.
std::string sign_rs256(const KeyPair& key, std::string_view header_json, std::string_view payload_json);
// The same with an HMAC-SHA256 signature keyed by `secret`.
std::string sign_hs256(std::string_view secret, std::string_view header_json, std::string_view payload_json);

inline constexpr std::string_view rs256_header = R"({"alg":"RS256","typ":"JWT"})";

}  // namespace auth_test
