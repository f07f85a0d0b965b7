#pragma once
// Wizard steps 1 to 3, shared by the htmx wizard and the UI's session service: each checks one
// step's input, cleans it, enriches it where needed and writes that one part of the draft.
#include "common/records.hpp"
#include "next/add_offer/handlers/collaborators.hpp"
#include "next/add_offer/handlers/step_errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server::next::add_offer {

// A new random (version 4) UUID, hyphenated lower case.
std::string new_add_offer_session_id();

// A page's publish attempt: a random text the step-4 form sends with its publish, so that the
// same publish sent again is told from another page's. Written like a session id, never one.
std::string new_publish_attempt();

// True for the canonical session-id form only: 36 characters, lower-case hexadecimal digits
// with hyphens at 8, 13, 18 and 23.
bool is_session_id(std::string_view text);

// Trimmed of Unicode white space, then passed through the HTML cleaner.
std::string clean_user_text(std::string_view text);

// The characters of a cleaned text as the visitor reads them, which the steps' minimums count:
// code points, an escape the cleaner wrote ("&amp;") counting as the one character it stands for.
std::size_t text_chars(std::string_view cleaned);

// The stored draft, none, or the store failure as RepositoryError.
boost::asio::awaitable<std::expected<std::optional<common::StepSession>, AppError>> load_add_offer_session(
    std::string session_id, const AddOfferSessionRepository& store);

// Each step gives the revision of the draft the page shows afterwards; shown_revision: the one it
// showed before (add_offer_session_update_step).
boost::asio::awaitable<std::expected<std::string, HobbyStepError>> handle_add_offer_step1(
    common::HobbyStep hobby, std::string session_id, const WizardState& state,
    std::optional<std::string> shown_revision = std::nullopt);

boost::asio::awaitable<std::expected<std::string, DescribeStepError>> handle_add_offer_step2(
    common::DescribeStep describe, std::string session_id, const WizardState& state,
    std::optional<std::string> shown_revision = std::nullopt);

// selected_location: latitude and longitude joined by ",". language: the geocoder's language.
// The caller takes its client's share of the geocoder.
boost::asio::awaitable<std::expected<std::string, LocationStepError>> handle_add_offer_step3(
    std::string session_id, std::string selected_location, std::string language, const WizardState& state,
    std::optional<std::string> shown_revision, Caller caller);
// Without a caller: the share of no one in particular. Not a coroutine: g++ 12 copies a default
// argument of a coroutine into its frame byte by byte.
inline boost::asio::awaitable<std::expected<std::string, LocationStepError>> handle_add_offer_step3(
    std::string session_id, std::string selected_location, std::string language, const WizardState& state,
    std::optional<std::string> shown_revision = std::nullopt) {
  return handle_add_offer_step3(std::move(session_id), std::move(selected_location), std::move(language), state,
                                std::move(shown_revision), Caller{});
}

// The point of a location text, or none when it is not two finite numbers within range.
std::optional<common::Coordinates> parse_selected_location(std::string_view text);
// The point when the latitude lies in -90..90 and the longitude in -180..180, bounds included;
// NaN is outside. Every road to the geocoder checks its point with this.
std::optional<common::Coordinates> checked_point(double latitude, double longitude);

}  // namespace server::next::add_offer
