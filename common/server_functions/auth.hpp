#pragma once
#include <optional>
#include <string>

#include "common/contracts/context.hpp"
#include "common/records.hpp"
#include "common/server_functions/error.hpp"

namespace common::server_functions::auth {

inline constexpr std::string_view get_user_path = "/api/get_user6526288490712066336";

// The signed-in user's display name, or none when nobody is signed in. Synchronous.
ServerFnResult<std::optional<std::string>> get_user(const contracts::Context& context);

// "first last", else the first name, the last name, the user name or "".
std::string user_display_name(const User& user);

}  // namespace common::server_functions::auth
