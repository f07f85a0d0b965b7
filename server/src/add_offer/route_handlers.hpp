#pragma once
// The htmx wizard's page (entry, location scoping, rendering) and its step endpoint.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "middlewares/location.hpp"
#include "apperror/app_error.hpp"
#include "add_offer/wizard_steps.hpp"
#include "lib/http/multipart.hpp"
#include "lib/http/server.hpp"
#include "middlewares/page_layers.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "state/app_state.hpp"

namespace server::localization {
class FluentTranslator;
}

namespace server::add_offer {

inline constexpr std::uint8_t popular_hobby_count = 5;

struct AddOfferPageRequest {
  std::optional<Location> location;
  TranslatorHandle translator;
  std::shared_ptr<const HobbyTranslationRepository> hobby_translations;
  std::shared_ptr<const AddOfferSessionRepository> session_store;
  std::optional<std::string> session_id;  // the cookie "aos"
  std::string page_url;
  std::shared_ptr<const ViewContext> view_context;
  bool htmx = false;
  AddOfferStep step = AddOfferStep::Step1;
  std::string map_tile_url;
};

boost::asio::awaitable<std::expected<http::Response, AppError>> render_add_offer_page(AddOfferPageRequest request);

// GET /{lang}/add-offer.html: a located visitor is sent to the location-scoped page.
boost::asio::awaitable<http::Response> add_offer_page_redirect(const ServerAppState& state, http::Request& request);
// GET on the three location-scoped paths: the path must be the one the "location" value gives.
boost::asio::awaitable<http::Response> add_offer_location_page(const ServerAppState& state, http::Request& request);

// The "step" of the query; a missing or unknown value is step 1.
AddOfferStep add_offer_step_from_query(const std::vector<std::pair<std::string, std::string>>& query);

// What the step-4 form sent: the image (none when no image was sent), and the draft revision and
// the publish attempt of the page when it sent them.
struct Step4Form {
  std::optional<next::add_offer::OfferImageUpload> upload;
  std::optional<std::string> draft_revision;
  std::optional<std::string> attempt;
};

// Why the step-4 form was refused, by kind: its stream could not be read to its end (a body past
// the limit, part headers past their bound, a body cut short), a text field is not UTF-8, or a
// field's value was refused. `error` is a CustomValidationError with the reader's text, for the
// log (and, for a refused value, for the visitor).
struct Step4FormError {
  enum class Kind { unreadable, not_text, refused };
  Kind kind;
  AppError error;
};

boost::asio::awaitable<std::expected<Step4Form, Step4FormError>> read_step4_form(http::MultipartReader& form);

// POST on the add-offer paths: one wizard step.
boost::asio::awaitable<http::Response> add_offer_step_handler(const ServerAppState& state,
                                                              const next::add_offer::WizardState& wizard,
                                                              http::Request& request);

// An AppError as its response.
http::Response error_response(AppError error);

// The answer of the session-expired case (it deletes the draft, when there is an id, and sets
// a new cookie).
using SessionExpiredResponse =
    std::function<boost::asio::awaitable<http::Response>(std::optional<std::string> session_id)>;

// The answer to a failed step 4.
boost::asio::awaitable<http::Response> validate_add_offer_step4(next::add_offer::SubmitStepError error,
                                                                std::optional<std::string> session_id,
                                                                const localization::FluentTranslator& translator,
                                                                const SessionExpiredResponse& session_expired);

}  // namespace server::add_offer
