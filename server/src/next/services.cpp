/*
 * Assembles the UI's AppState by checking four service pointers for null and then moving them,
 * with two configuration values, into the result.
 */
#include "next/services.hpp"

namespace server::next {

std::expected<common::contracts::app_state::AppState, std::string> build_app_state(const AppConfig& config,
                                                                                   ServiceImplementations given) {
  // The checks run in a fixed order before anything is moved, so with several services missing the
  // error names just the first.
  if (!given.auth) return std::unexpected("the auth service is missing");
  if (!given.geo) return std::unexpected("the geo service is missing");
  if (!given.hobby) return std::unexpected("the hobby service is missing");
  if (!given.add_offer_session) return std::unexpected("the add-offer session service is missing");
  // The initializers are positional, so their order must follow the members of Services.
  common::contracts::services::Services services{std::move(given.auth), std::move(given.geo), std::move(given.hobby),
                                                 std::move(given.add_offer_session)};
  return common::contracts::app_state::AppState{config.clerk_config.publishable_key, std::move(services),
                                                config.add_offer_session_config.ttl_minutes};
}

}  // namespace server::next
