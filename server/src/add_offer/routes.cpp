/*
 * Wires the wizard to the server: one function gathers its collaborators from the server state,
 * the other fills the route table with handlers and the request extensions they need. The wizard
 * state must be made first, because three of the routes hold on to it. Those three share one
 * geocoder, and with it one cache, while the page routes and the hobby search work from the server
 * state alone.
 */
#include "add_offer/routes.hpp"

#include "add_offer/route_handlers.hpp"
#include "add_offer/search.hpp"
#include "next/add_offer/handlers/clients.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "streams/job_publisher.hpp"

namespace server::add_offer {

std::shared_ptr<next::add_offer::WizardState> make_wizard_state(const ServerAppState& state,
                                                               std::chrono::seconds image_start_within) {
  namespace wizard = next::add_offer;
  // The state is filled through a non-const pointer and handed to the routes as const.
  // state.config is dereferenced below, so it must be set before this call.
  auto made = std::make_shared<wizard::WizardState>();
  made->sessions = state.add_offer_sessions;
  made->hobbies = state.hobby_repository;
  made->countries = state.country_repository;
  // One cache of reverse answers for the wizard's step 3 and the UI's reverse_geo.
  made->geocoder = std::make_shared<const wizard::CachingGeocoder>(
      std::make_shared<const wizard::NominatimGeocoder>(state.geocoder), std::make_shared<geocode::ReverseGeocodeCache>());
  made->object_store = std::make_shared<const wizard::S3ObjectStore>(state.s3_client);
  made->job_publisher = state.job_publisher;
  made->images_bucket = state.config->s3_config.unverified_offer_images_bucket;
  made->aspect_ratio = state.config->asset_config.aspect_ratio;
  made->languages = state.config->available_languages_config;
  made->image_work = std::make_shared<wizard::ImageWork>();
  // Overrides the start limit on the shared ImageWork, so it holds for every handler that uses
  // this wizard state.
  made->image_work->start_within = image_start_within;
  return made;
}

void add_add_offer_routes(PageRoutes& routes, std::shared_ptr<const next::add_offer::WizardState> wizard) {
  const Extensions page = Extension::translator | Extension::view_context | Extension::htmx;
  // Only the redirect asks for the client's location, since it has to choose a location-scoped
  // page; the scoped pages take the location from their path.
  routes.add_offer_page_redirect = {&add_offer_page_redirect, page | Extension::client_location};
  routes.add_offer_location_page = {&add_offer_location_page, page};
  routes.search_hobby_handler = {&search_hobby_handler, Extension::translator};
  // The lambda keeps its own shared_ptr, so the geocoder passed by reference lives as long as the
  // route does, including while a request is suspended.
  routes.search_geo_handler = {[wizard](const ServerAppState& state, http::Request& request) {
                                 return search_geo_handler(*wizard->geocoder, state.config->client_ip_header_config,
                                                           request);
                               },
                               Extension::translator};
  routes.reverse_geo_handler = {[wizard](const ServerAppState& state, http::Request& request) {
                                  return reverse_geo_handler(*wizard->geocoder, state.config->client_ip_header_config,
                                                             request);
                                },
                                Extension::translator};
  // Unlike the searches, a step also gets the htmx details and the user when there is one, so it
  // can be posted without signing in.
  routes.add_offer_step_handler = {[wizard](const ServerAppState& state, http::Request& request) {
                                     return add_offer_step_handler(state, *wizard, request);
                                   },
                                   Extension::translator | Extension::htmx | Extension::optional_user};
}

}  // namespace server::add_offer
