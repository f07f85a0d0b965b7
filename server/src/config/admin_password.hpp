#pragma once
// The admin password hash of the configuration: an Argon2 hash in the PHC string format, or the
// empty text, with which nobody can sign in.
#include <expected>
#include <string>
#include <string_view>

namespace server {

// A clear reason when the text is neither empty nor a usable Argon2 PHC string
// ($argon2{d,i,id}$[v=16|19$]m=…,t=…,p=…$salt$hash, unpadded base64).
std::expected<void, std::string> check_admin_password_hash(std::string_view phc);

// Whether the password matches the hash; false for the empty hash. One full Argon2 computation
// with the hash's own parameters: call it off the I/O threads.
bool verify_admin_password(const std::string& phc, std::string_view password);

}  // namespace server
