#pragma once
// The wizard's step errors. The display text of a variant is its bare name; the UI's session
// service hands exactly that text to the browser.
#include "apperror/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::next::add_offer {

struct HobbyStepError {
  struct IncorrectData {};
  struct HobbyNameTooShort {
    std::uint32_t min;
  };
  struct HobbyNotFound {};
  struct Unexpected {
    AppError error;
  };
  // The draft the page shows was published since (from this window or another).
  struct AlreadySubmitted {};
  std::variant<IncorrectData, HobbyNameTooShort, HobbyNotFound, Unexpected, AlreadySubmitted> value;

  std::string_view display() const;
  std::string debug() const;
};

struct DescribeStepError {
  struct IncorrectData {};
  struct TitleTooShort {
    std::uint32_t min;
  };
  struct DescriptionTooShort {
    std::uint32_t min;
  };
  struct Unexpected {
    AppError error;
  };
  struct AlreadySubmitted {};
  std::variant<IncorrectData, TitleTooShort, DescriptionTooShort, Unexpected, AlreadySubmitted> value;

  std::string_view display() const;
  std::string debug() const;
};

struct LocationStepError {
  struct InvalidInput {};
  struct SessionExpiredOrInvalid {};
  struct Unexpected {
    AppError error;
  };
  // The geocoder gave no answer (refused by the bound, failed, cut): the visitor may try again.
  // A point it names no place for stays Unexpected.
  struct GeocoderUnavailable {
    GeoCodeErrorKind kind;
  };
  struct AlreadySubmitted {};
  std::variant<InvalidInput, SessionExpiredOrInvalid, Unexpected, GeocoderUnavailable, AlreadySubmitted> value;

  std::string_view display() const;
  std::string debug() const;
};

struct SubmitStepError {
  struct SessionMissing {};
  struct SessionIncomplete {
    bool step2_present = false;
    bool step3_present = false;
  };
  struct InvalidFormData {
    std::string message;
  };
  struct UnsupportedFormatOrAspectRatio {};
  struct Unexpected {};
  // The page showed another version of the draft than the one stored.
  struct DraftChanged {};
  // The page's draft was submitted already (its latest entry is the delete marker).
  struct AlreadySubmitted {};
  // The image work had no room for the photo, or could not start it within its bound: the same
  // photo may go in a moment.
  struct ImageWorkBusy {};
  // The same visitor sent the publish of this very draft again after it went (its first answer
  // was lost): the answer is the one the first publish got.
  struct Submitted {};
  std::variant<SessionMissing, SessionIncomplete, InvalidFormData, UnsupportedFormatOrAspectRatio, Unexpected,
               DraftChanged, AlreadySubmitted, ImageWorkBusy, Submitted>
      value;

  std::string_view display() const;
  std::string debug() const;
};

}  // namespace server::next::add_offer
