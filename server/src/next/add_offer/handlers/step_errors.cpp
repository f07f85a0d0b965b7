/*
 * Turns the errors of the wizard's steps into two kinds of text. display() visits the variant and
 * answers with a string literal, while debug() first picks out the alternatives whose payload is
 * worth printing and falls back on display() for the rest. The visitors have no catch-all, so a
 * new alternative stops the build until display() names it; debug() gives no such warning and
 * would print the bare name without its payload.
 */
#include "next/add_offer/handlers/step_errors.hpp"

#include <fmt/format.h>

#include "apperror/overloaded.hpp"

namespace server::next::add_offer {

// The view points at a string literal, so it stays valid after the error itself is gone.
std::string_view HobbyStepError::display() const {
  return std::visit(
      overloaded{[](const IncorrectData&) { return "IncorrectData"; },
                 [](const HobbyNameTooShort&) { return "HobbyNameTooShort"; },
                 [](const HobbyNotFound&) { return "HobbyNotFound"; }, [](const Unexpected&) { return "Unexpected"; },
                 [](const AlreadySubmitted&) { return "AlreadySubmitted"; }},
      value);
}

std::string HobbyStepError::debug() const {
  // The limit that was missed goes into the text: a min of 3 gives "HobbyNameTooShort(3)".
  if (auto* e = std::get_if<HobbyNameTooShort>(&value)) return fmt::format("HobbyNameTooShort({})", e->min);
  if (auto* e = std::get_if<Unexpected>(&value)) return fmt::format("Unexpected({})", e->error.debug());
  return std::string(display());
}

std::string_view DescribeStepError::display() const {
  return std::visit(overloaded{[](const IncorrectData&) { return "IncorrectData"; },
                               [](const TitleTooShort&) { return "TitleTooShort"; },
                               [](const DescriptionTooShort&) { return "DescriptionTooShort"; },
                               [](const Unexpected&) { return "Unexpected"; },
                               [](const AlreadySubmitted&) { return "AlreadySubmitted"; }},
                    value);
}

std::string DescribeStepError::debug() const {
  if (auto* e = std::get_if<TitleTooShort>(&value)) return fmt::format("TitleTooShort({})", e->min);
  if (auto* e = std::get_if<DescriptionTooShort>(&value)) return fmt::format("DescriptionTooShort({})", e->min);
  // The wrapped AppError writes its own debug text, which ends up nested inside the parentheses.
  if (auto* e = std::get_if<Unexpected>(&value)) return fmt::format("Unexpected({})", e->error.debug());
  return std::string(display());
}

std::string_view LocationStepError::display() const {
  return std::visit(overloaded{[](const InvalidInput&) { return "InvalidInput"; },
                               [](const SessionExpiredOrInvalid&) { return "SessionExpiredOrInvalid"; },
                               [](const Unexpected&) { return "Unexpected"; },
                               [](const GeocoderUnavailable&) { return "GeocoderUnavailable"; },
                               [](const AlreadySubmitted&) { return "AlreadySubmitted"; }},
                    value);
}

std::string LocationStepError::debug() const {
  if (auto* e = std::get_if<Unexpected>(&value)) return fmt::format("Unexpected({})", e->error.debug());
  // The kind is an enum value, so it is turned into text by name() before formatting.
  if (auto* e = std::get_if<GeocoderUnavailable>(&value)) return fmt::format("GeocoderUnavailable({})", name(e->kind));
  return std::string(display());
}

std::string_view SubmitStepError::display() const {
  // Unexpected carries no AppError in this struct, unlike in the other three, so debug() has
  // nothing to add to its name.
  return std::visit(
      overloaded{[](const SessionMissing&) { return "SessionMissing"; },
                 [](const SessionIncomplete&) { return "SessionIncomplete"; },
                 [](const InvalidFormData&) { return "InvalidFormData"; },
                 [](const UnsupportedFormatOrAspectRatio&) { return "UnsupportedFormatOrAspectRatio"; },
                 [](const Unexpected&) { return "Unexpected"; }, [](const DraftChanged&) { return "DraftChanged"; },
                 [](const AlreadySubmitted&) { return "AlreadySubmitted"; },
                 [](const ImageWorkBusy&) { return "ImageWorkBusy"; }, [](const Submitted&) { return "Submitted"; }},
      value);
}

std::string SubmitStepError::debug() const {
  // Doubled braces are fmt's escape for a single one. With step 2 stored and step 3 not, the text
  // is "SessionIncomplete { step2_present: true, step3_present: false }".
  if (auto* e = std::get_if<SessionIncomplete>(&value))
    return fmt::format("SessionIncomplete {{ step2_present: {}, step3_present: {} }}", e->step2_present,
                       e->step3_present);
  if (auto* e = std::get_if<InvalidFormData>(&value)) return fmt::format("InvalidFormData({})", debug_quoted(e->message));
  return std::string(display());
}

}  // namespace server::next::add_offer
