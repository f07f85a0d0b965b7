#pragma once
// What the UI's rendering context carries: the identity provider's publishable key, the services
// and the add-offer session lifetime. Built once at start-up and copied into every context.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/contracts/services.hpp"

namespace common::contracts::app_state {

struct AppState {
  static constexpr std::string_view context_type_name = "common::contracts::app_state::AppState";

  std::string publishable_key;
  services::Services services;
  std::uint32_t add_offer_session_ttl_minutes = 0;  // the session cookie lives this many minutes
};

}  // namespace common::contracts::app_state
