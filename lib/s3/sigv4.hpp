#pragma once
// Signature Version 4 of the S3-compatible (and other) HTTP APIs: canonical request, string to
// sign, signing key and the Authorization header value.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/httpclient/client.hpp"

namespace s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigningScope {
  std::string region;
  std::string service;  // "s3"
};

// What is signed. Path and query are raw (not percent-encoded); the signer encodes them the way
// they must be sent (see uri_encode). Every header given is signed; host and x-amz-date must be
// among them.
struct SignedRequest {
  std::string method;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<httpclient::Header> headers;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// Every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash) as %XX, upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);
std::string sha256_hex(std::string_view data);
// "20150830T123600Z" of a moment.
std::string amz_date(std::chrono::system_clock::time_point at);

std::string canonical_query(const SignedRequest& request);
std::string canonical_request(const SignedRequest& request);
// "host;x-amz-date"
std::string signed_headers(const SignedRequest& request);
std::string string_to_sign(const SignedRequest& request, const SigningScope& scope, std::string_view amz_date);
// The value of the Authorization header. amz_date must be the request's x-amz-date.
std::string authorization(const SignedRequest& request, const SigningScope& scope, const Credentials& credentials,
                          std::string_view amz_date);

}  // namespace s3
