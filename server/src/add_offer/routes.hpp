#pragma once
// Mounts the htmx wizard's page, step endpoint and searches in the page route table.
#include <memory>

#include "next/add_offer/handlers/collaborators.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "routes/page_router.hpp"

namespace server::add_offer {

// The wizard's collaborators over the server's state: its stores, repositories, the geocoding
// and object-store clients, the job publisher and the image settings.
std::shared_ptr<next::add_offer::WizardState> make_wizard_state(
    const ServerAppState& state,
    std::chrono::seconds image_start_within = next::add_offer::ImageWork::default_start_within);

void add_add_offer_routes(PageRoutes& routes, std::shared_ptr<const next::add_offer::WizardState> wizard);

}  // namespace server::add_offer
