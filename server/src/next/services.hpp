#pragma once
// The UI's Services and AppState. Until an implementation of a service is plugged in, its slot
// holds a stand-in: nobody is signed in, and every other operation fails with "Service not
// available".
#include "common/contracts/app_state.hpp"
#include "config/app_config.hpp"

namespace server::next {

struct ServiceImplementations {
  std::shared_ptr<const common::contracts::services::AuthService> auth;
  std::shared_ptr<const common::contracts::services::GeoService> geo;
  std::shared_ptr<const common::contracts::services::HobbyService> hobby;
  std::shared_ptr<const common::contracts::services::AddOfferSessionService> add_offer_session;
};

// Services in the order auth, geo, hobby, add_offer_session (a stand-in for each missing one), and
// AppState with the publishable key and the add-offer session lifetime.
common::contracts::app_state::AppState build_app_state(const AppConfig& config, ServiceImplementations given);

}  // namespace server::next
