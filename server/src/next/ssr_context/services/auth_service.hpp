#pragma once
// The signed-in user of a UI rendering or server-function call: the session token in the cookie
// "__session", verified against the identity provider's public key.
#include <string>

#include "common/contracts/services.hpp"

namespace server::next {

inline constexpr std::string_view ui_session_cookie = "__session";

class ServerAuthService final : public common::contracts::services::AuthService {
 public:
  explicit ServerAuthService(std::string public_key_pem) : public_key_(std::move(public_key_pem)) {}

  // No cookie: no user. A token that does not verify is an error with the verifier's text.
  common::contracts::services::ServiceResult<std::optional<common::User>> current_user(
      const common::contracts::Context& context) const override;

 private:
  std::string public_key_;
};

}  // namespace server::next
