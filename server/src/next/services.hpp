#pragma once
// The UI's Services and AppState.
#include <expected>
#include <memory>
#include <string>

#include "common/contracts/app_state.hpp"
#include "config/app_config.hpp"

namespace server::next {

struct ServiceImplementations {
  std::shared_ptr<const common::contracts::services::AuthService> auth;
  std::shared_ptr<const common::contracts::services::GeoService> geo;
  std::shared_ptr<const common::contracts::services::HobbyService> hobby;
  std::shared_ptr<const common::contracts::services::AddOfferSessionService> add_offer_session;
};

// Services in the order auth, geo, hobby, add_offer_session, and AppState with the publishable key
// and the add-offer session lifetime. Every service must be given: a missing one stops the start.
std::expected<common::contracts::app_state::AppState, std::string> build_app_state(const AppConfig& config,
                                                                                   ServiceImplementations given);

}  // namespace server::next
