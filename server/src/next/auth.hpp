#pragma once
// Local verification of the identity provider's session tokens (RS256 JSON Web Tokens) against
// its PEM public key, and the user those tokens name. Stateless: the key is parsed on every call.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace server::next {

// The claim set as read from a verified token.
struct UserClaims {
  std::string sub;
  std::uint64_t exp = 0;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string user_id;
  bool operator==(const UserClaims&) const = default;
};

// Seconds a token stays usable after its expiry, and before its not-before time.
inline constexpr std::int64_t token_leeway_secs = 60;

inline constexpr std::string_view invalid_key_text = "Invalid public key format";
inline constexpr std::string_view expired_text = "Token has expired";
inline constexpr std::string_view invalid_token_prefix = "Invalid token: ";

// Errors: "Invalid public key format" (also logged, without the key), "Token has expired", or
// "Invalid token: " and what failed. Only RS256 tokens are accepted: the header's algorithm is
// checked before the key is used on the token.
std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view key_pem);
// The same at a given time (seconds since the Unix epoch).
std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view key_pem,
                                                            std::int64_t now);

common::User user_from_claims(UserClaims claims);

}  // namespace server::next
