/*
 * Computes the Authorization header value of AWS Signature Version 4. authorization derives a
 * signing key through a chain of HMACs and signs the result of string_to_sign, which holds a hash
 * of the result of canonical_request, which in turn joins method, encoded path, sorted query,
 * normalized headers and payload hash. Nothing is kept between calls, so the same request, scope
 * and date must be passed wherever results have to agree. A failing hash or HMAC call throws
 * std::runtime_error.
 */
#include "lib/s3/sigv4.hpp"

#include "lib/httpclient/url.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace s3 {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The bytes must be unsigned, or the shift of a negative char would give a negative index. 0xAF
// splits into 10 and 15 and comes out as "af".
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

// Returns the raw 32-byte digest, which may contain zero bytes, rather than hex, because
// authorization uses it as the key of the next round.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &size))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), size);
}

// Header value as signed: outer white space trimmed, inner runs of spaces as one.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A run of blanks is written only when a later character follows, which drops trailing blanks,
    // and only after some output, which drops leading ones: "  a   b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Lower-cased names in byte order; values of a repeated name joined by ",".
std::vector<std::pair<std::string, std::string>> canonical_headers(const SignedRequest& r) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& h : r.headers) {
    std::string name = h.name;
    std::ranges::transform(name, name.begin(), lower);
    list.emplace_back(std::move(name), canonical_value(h.value));
  }
  // Sorting puts equal names side by side, as the merge below needs, and being stable keeps their
  // values in the order given: X-A with 1 and x-a with 2 become x-a with "1,2".
  std::ranges::stable_sort(list, {}, &std::pair<std::string, std::string>::first);
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& [name, value] : list) {
    if (!merged.empty() && merged.back().first == name) {
      merged.back().second += "," + value;
    } else {
      merged.emplace_back(std::move(name), std::move(value));
    }
  }
  return merged;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) { return httpclient::percent_encode(text, keep_slash); }

std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return hex(out, size);
}

std::string amz_date(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // The "Z" in the format is a literal, so the broken-down time must be UTC and not local time.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_query(const SignedRequest& r) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(r.query.size());
  for (const auto& [k, v] : r.query) pairs.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // The order is that of the encoded text, so encoding comes first: raw "{" sorts after "a", but
  // its encoded form "%7B" sorts before it.
  std::ranges::sort(pairs);
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string signed_headers(const SignedRequest& r) {
  std::string out;
  for (const auto& [name, value] : canonical_headers(r)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string canonical_request(const SignedRequest& r) {
  std::string headers;
  // Each header ends in a newline and the format below adds another, which gives the empty line
  // required between the headers and the list of their names.
  for (const auto& [name, value] : canonical_headers(r)) headers += name + ":" + value + "\n";
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, uri_encode(r.path, true), canonical_query(r), headers,
                     signed_headers(r), r.payload_hash);
}

std::string string_to_sign(const SignedRequest& r, const SigningScope& scope, std::string_view date) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", date, date.substr(0, 8), scope.region,
                     scope.service, sha256_hex(canonical_request(r)));
}

std::string authorization(const SignedRequest& r, const SigningScope& scope, const Credentials& credentials,
                          std::string_view date) {
  const std::string_view day = date.substr(0, 8);
  // Each digest keys the next HMAC, so the order day, region, service, terminator is fixed. The
  // day must be the one in the scope of string_to_sign; both take the first eight characters of
  // date, "20150830" from "20150830T123600Z".
  std::string key = hmac("AWS4" + credentials.secret_access_key, day);
  key = hmac(key, scope.region);
  key = hmac(key, scope.service);
  key = hmac(key, "aws4_request");
  const std::string signature = hmac(key, string_to_sign(r, scope, date));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
                     credentials.access_key_id, day, scope.region, scope.service, signed_headers(r),
                     hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
}

}  // namespace s3
