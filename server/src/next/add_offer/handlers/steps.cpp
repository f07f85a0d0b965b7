/*
 * Takes the input of a wizard step through its checks to a written part of the draft. Each handler
 * reads the stored draft once, refuses when the draft the page showed has gone, and hands that
 * same read to add_offer_session_update_step, whose text it returns. Step 1 checks its input
 * before the read and can do without a stored session; steps 2 and 3 read first, because they need
 * one. A failed check returns at once, so the draft is written by the last call or not at all.
 */
#include "next/add_offer/handlers/steps.hpp"

#include "lib/log/log.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "lib/utf8/utf8.hpp"
#include "repositories/session_key.hpp"
#include "repositories/uuid_text.hpp"
#include "server/request_limits.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace server::next::add_offer {

using boost::asio::awaitable;

// The generator is kept per thread, since one generator must not be used by two threads at once;
// this way it needs no lock and is not seeded again for each id.
std::string new_add_offer_session_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string new_publish_attempt() { return new_add_offer_session_id(); }

// Looks at the form alone: a true answer does not mean that a draft is stored under the id.
bool is_session_id(std::string_view text) { return is_canonical_uuid(text); }

// Trims first, then cleans. The result can be longer than the input, as an "&" may come back as
// "&amp;", so its size is no measure for the minimums; text_chars is.
std::string clean_user_text(std::string_view text) {
  return sanitize::clean_html(sanitize::trim_unicode_space(text));
}

// "R&amp;B" has seven characters as stored but counts as three, because the escapes are undone
// before counting. Pass text that went through clean_user_text.
std::size_t text_chars(std::string_view cleaned) { return utf8::count_scalars(sanitize::shown_text(cleaned)); }

// The id is taken by value, so the coroutine owns it while suspended; the store is a reference and
// must outlive the await. A missing draft is a success holding no session, not an error.
awaitable<std::expected<std::optional<common::StepSession>, AppError>> load_add_offer_session(
    std::string session_id, const AddOfferSessionRepository& store) {
  auto draft = co_await add_offer_session_get(store, std::move(session_id));
  if (!draft) co_return std::unexpected(AppError::repository(std::move(draft.error())));
  co_return std::move(*draft);
}

namespace {

AppError store_error(AddOfferSessionStoreError e) { return AppError::repository(std::move(e)); }

// Whether the draft the page shows went since: it names one, and the key holds a delete marker
// (a publish, or the session a publish renewed) instead of a draft.
bool shown_draft_went(const StoredDraft& stored, const std::optional<std::string>& shown_revision) {
  // False when the page named no revision or the one that stands for no draft. A stored session
  // also gives false, even under another revision: that difference is not judged here, but both
  // values go on to the update call.
  return shown_revision && *shown_revision != no_draft_revision() && !stored.session && stored.erased;
}

// The one read of a step: its checks and its write start from it.
awaitable<std::expected<StoredDraft, AppError>> read_draft(const WizardState& state, const std::string& session_id) {
  // Copied, because the handlers still need their session_id for the write that follows.
  std::string id = session_id;
  auto stored = co_await add_offer_session_read(*state.sessions, std::move(id));
  if (!stored) co_return std::unexpected(AppError::repository(std::move(stored.error())));
  co_return std::move(*stored);
}

AppError repository_error(LocatedErrorPtr e) {
  // Read before e is moved away. Inside the braces below, the fields are evaluated left to right,
  // so asking e for its location there would come after the move.
  Location where = e->location();
  return AppError::RepositoryError{BoxedErrorPtr(std::move(e)), where};
}

// One number of a location text: optional sign, digits with an optional fraction and exponent,
// or a spelling of infinity or NaN.
std::optional<double> read_number(std::string_view text) {
  // White space around a number is allowed, so "52.5, 13.4" is accepted although its second part
  // starts with a space.
  text = sanitize::trim_unicode_space(text);
  // from_chars takes no leading plus, so it is removed here. Without the second test "+-5" would
  // be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  // Blank text and a lone "+" both end here.
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The end test makes sure the whole text was a number. "1e999" becomes infinity, which
  // checked_point refuses later; "1e-999" becomes zero, an ordinary coordinate. The copy is needed
  // because strtod wants a terminated string.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // Too large or too small for a double: read as an infinity or as zero, like strtod does.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  // from_chars stops at the first character that does not fit, so "12abc" yields 12 with the end
  // before "a"; comparing the end refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<common::Coordinates> parse_selected_location(std::string_view text) {
  // Exactly one comma is allowed. "52,5,13,4", written with decimal commas, is refused and not
  // read as some other point.
  auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  auto latitude = read_number(text.substr(0, comma));
  auto longitude = read_number(text.substr(comma + 1));
  if (!latitude || !longitude) return std::nullopt;
  // Infinity and NaN count as numbers up to here; the range check turns them away.
  return checked_point(*latitude, *longitude);
}

// The tests ask for "inside" and negate it. Turned round into "below the minimum or above the
// maximum", they would let NaN through.
std::optional<common::Coordinates> checked_point(double latitude, double longitude) {
  // NaN fails both comparisons, so it is outside.
  if (!(latitude >= -90.0 && latitude <= 90.0)) return std::nullopt;
  if (!(longitude >= -180.0 && longitude <= 180.0)) return std::nullopt;
  return common::Coordinates{common::Latitude{latitude}, common::Longitude{longitude}};
}

// Handles a hobby picked by id or one typed in. Input errors are answered before the draft is
// read, so they win over AlreadySubmitted. An absent session is no error here, since this step may
// start a draft.
awaitable<std::expected<std::string, HobbyStepError>> handle_add_offer_step1(common::HobbyStep hobby, std::string session_id,
                                                                      const WizardState& state,
                                                                      std::optional<std::string> shown_revision) {
  using E = HobbyStepError;
  if (auto* id = std::get_if<common::HobbyId>(&hobby)) {
    if (id->value.empty()) co_return std::unexpected(E{E::IncorrectData{}});
    auto uuid = parse_uuid(id->value);
    if (!uuid) co_return std::unexpected(E{E::IncorrectData{}});
    // The answer has two layers: the outer one tells whether the lookup worked, the inner one
    // whether the hobby exists. The record itself is not used further; the id is written as it was
    // sent.
    auto found = co_await state.hobbies->hobby_find_by_id(*uuid);
    if (!found) co_return std::unexpected(E{E::Unexpected{repository_error(std::move(found.error()))}});
    if (!*found) co_return std::unexpected(E{E::HobbyNotFound{}});
  } else {
    // A reference, so that the cleaned text replaces the typed one inside the variant that is
    // written below.
    auto& own = std::get<common::OwnHobby>(hobby);
    if (own.hobby.empty()) co_return std::unexpected(E{E::IncorrectData{}});
    // A hobby named in another language would be stored where no page ever finds it.
    if (std::find(state.languages.begin(), state.languages.end(), own.language_code) == state.languages.end())
      co_return std::unexpected(E{E::IncorrectData{}});
    // Cleaned before counting, so markup and outer white space do not help to reach the minimum.
    own.hobby = clean_user_text(own.hobby);
    if (text_chars(own.hobby) < request_limits::own_hobby_min_chars)
      co_return std::unexpected(E{E::HobbyNameTooShort{request_limits::own_hobby_min_chars}});
  }
  auto draft = co_await read_draft(state, session_id);
  if (!draft) co_return std::unexpected(E{E::Unexpected{std::move(draft.error())}});
  // The hobby step would start a new draft over the one the page shows.
  if (shown_draft_went(*draft, shown_revision)) co_return std::unexpected(E{E::AlreadySubmitted{}});
  // The pointer leads into this coroutine's frame, where draft stays alive until the write has
  // finished. session_id may be moved because this is its last use.
  auto written = co_await add_offer_session_update_step(*state.sessions, std::move(session_id), std::move(hobby),
                                                        std::move(shown_revision), &*draft);
  if (!written) co_return std::unexpected(E{E::Unexpected{store_error(std::move(written.error()))}});
  co_return std::move(*written);
}

// The state of the draft is checked before the texts, so a visitor without a session hears of that
// and not of a short title.
awaitable<std::expected<std::string, DescribeStepError>> handle_add_offer_step2(common::DescribeStep describe,
                                                                         std::string session_id,
                                                                         const WizardState& state,
                                                                         std::optional<std::string> shown_revision) {
  using E = DescribeStepError;
  auto draft = co_await read_draft(state, session_id);
  if (!draft) co_return std::unexpected(E{E::Unexpected{std::move(draft.error())}});
  if (shown_draft_went(*draft, shown_revision)) co_return std::unexpected(E{E::AlreadySubmitted{}});
  // Has to follow the check above: a draft that went has no session either, and would be reported
  // as IncorrectData instead of AlreadySubmitted.
  if (!draft->session) co_return std::unexpected(E{E::IncorrectData{}});
  common::DescribeStep cleaned{clean_user_text(describe.title), clean_user_text(describe.offer)};
  // The title is checked first; when both texts are too short, just the title is reported.
  if (text_chars(cleaned.title) < request_limits::title_min_chars)
    co_return std::unexpected(E{E::TitleTooShort{request_limits::title_min_chars}});
  if (text_chars(cleaned.offer) < request_limits::description_min_chars)
    co_return std::unexpected(E{E::DescriptionTooShort{request_limits::description_min_chars}});
  auto written = co_await add_offer_session_update_step(*state.sessions, std::move(session_id), std::move(cleaned),
                                                        std::move(shown_revision), &*draft);
  if (!written) co_return std::unexpected(E{E::Unexpected{store_error(std::move(written.error()))}});
  co_return std::move(*written);
}

// Turns the chosen point into country, county and city by way of the geocoder. The order keeps
// costs down: draft and text are checked before the geocoder is asked, and the country table is
// touched once a place is known.
awaitable<std::expected<std::string, LocationStepError>> handle_add_offer_step3(std::string session_id,
                                                                         std::string selected_location,
                                                                         std::string language,
                                                                         const WizardState& state,
                                                                         std::optional<std::string> shown_revision,
                                                                         Caller caller) {
  using E = LocationStepError;
  static const auto log = logging::logger("server::next::add_offer::handlers::step3");
  auto draft = co_await read_draft(state, session_id);
  if (!draft) co_return std::unexpected(E{E::Unexpected{std::move(draft.error())}});
  if (shown_draft_went(*draft, shown_revision)) co_return std::unexpected(E{E::AlreadySubmitted{}});
  if (!draft->session) co_return std::unexpected(E{E::SessionExpiredOrInvalid{}});

  auto point = parse_selected_location(selected_location);
  if (!point) co_return std::unexpected(E{E::InvalidInput{}});

  // The map's lookup of the same point in the same language left its answer in the cache.
  auto place = co_await state.geocoder->reverse(std::move(language), point->latitude.value, point->longitude.value,
                                                std::move(caller));
  // The kinds are split here: FailToParseJson falls through to the next line as Unexpected, and
  // the others become GeocoderUnavailable, which keeps the kind.
  if (!place && place.error() != GeoCodeErrorKind::FailToParseJson)
    co_return std::unexpected(E{E::GeocoderUnavailable{place.error()}});
  if (!place) co_return std::unexpected(E{E::Unexpected{AppError::GeoCodeError{place.error(), Location::here()}}});

  auto known = co_await state.countries->country_find_by_code(place->country_code);
  if (!known) co_return std::unexpected(E{E::Unexpected{repository_error(std::move(known.error()))}});
  // An unknown code is added before the draft is written. If that write then fails, the country
  // stays in the repository, and a repeated step finds it there.
  if (!*known) {
    log->info("Country code '{}' not found in repository. Attempting to insert it. Full country name from geocoding: '{}'.",
              place->country_code, place->country);
    // A concurrent step that inserted the same code first counts as success.
    auto inserted = co_await state.countries->country_insert(place->country_code);
    if (!inserted) co_return std::unexpected(E{E::Unexpected{repository_error(std::move(inserted.error()))}});
    log->info("Successfully inserted new country code: '{}' into repository.", place->country_code);
  }

  // The coordinates are those the visitor chose, not ones from the geocoder. The country's full
  // name goes to the log but not into the draft.
  common::LocationStep location{*point, place->country_code, place->county, place->city};
  auto written = co_await add_offer_session_update_step(*state.sessions, std::move(session_id), std::move(location),
                                                        std::move(shown_revision), &*draft);
  if (!written) co_return std::unexpected(E{E::Unexpected{store_error(std::move(written.error()))}});
  co_return std::move(*written);
}

}  // namespace server::next::add_offer
