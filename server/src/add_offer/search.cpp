/*
 * Answers the wizard's address search, reverse address lookup and hobby search. The three handlers
 * start alike: they take the translator from the request, run the posted form through one shared
 * validation step and answer with its error if it fails. The address handlers then ask the
 * geocoder and share one 503 answer for its failures, while the hobby handler queries the
 * translation table. The search results are HTML fragments built by hand in one string, so text
 * from outside must be escaped as it is appended. Their Alpine attributes use names that the
 * surrounding page has to supply.
 */
#include "add_offer/search.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <limits>

#include "add_offer/route_handlers.hpp"
#include "common/number_format.hpp"
#include "geocode/caller.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "next/ssr_context/services/geo_service.hpp"
#include "forms/page_forms.hpp"
#include "middlewares/page_layers.hpp"
#include "routes/page_router.hpp"
#include "routes/page_shell.hpp"

namespace server::add_offer {
namespace {

using boost::asio::awaitable;

// The form record, validated; the error is the AppError the page answers with.
template <class R>
awaitable<std::expected<R, AppError>> validated_form(http::Request& request) {
  // The content type is checked before the body is read, so a post of the wrong type is refused
  // without waiting for its data. Failures up to and including parsing become FormExtractionError;
  // a form that parses but breaks a field rule becomes ValidationError.
  const auto content_type = request.header_value(http::Field::content_type);
  if (auto ok = forms::check_form_content_type(content_type.value_or("")); !ok)
    co_return std::unexpected(AppError(AppError::FormExtractionError{ok.error()}));
  // The largest possible limit is passed, so this function sets no bound of its own on the body
  // size.
  auto body = co_await request.read_all(std::numeric_limits<std::uint64_t>::max());
  if (!body) {
    // An oversized body is told from other read failures only by how the message starts. If that
    // wording changes, the case is reported as an ordinary read failure.
    const bool too_large = body.error().message.starts_with("request body exceeds");
    co_return std::unexpected(
        AppError(AppError::FormExtractionError{forms::FormRejection::body_read_failed(too_large, body.error().message)}));
  }
  auto form = forms::parse_form<R>(*body);
  if (!form) co_return std::unexpected(AppError(AppError::FormExtractionError{std::move(form.error())}));
  if (auto valid = forms::validate(*form); !valid)
    co_return std::unexpected(AppError(AppError::ValidationError{std::move(valid.error())}));
  co_return std::move(*form);
}

}  // namespace

http::Response geocoder_unavailable_response(const localization::FluentTranslator& t, std::string_view op,
                                             GeoCodeErrorKind kind) {
  // The operation and the kind of failure go to the failure record only; the visitor gets the same
  // translated sentence whatever the kind.
  next::ssr_context::write_geocoder_failure(op, kind);
  return http::text_response(http::Status::service_unavailable, t.translate("address-lookup-failed"),
                             "text/plain; charset=utf-8");
}

awaitable<http::Response> search_geo_handler(const next::add_offer::Geocoder& geocoder, std::string_view ip_header,
                                             http::Request& request) {
  const TranslatorHandle& t = read_extension<TranslatorHandle>(request);
  auto form = co_await validated_form<forms::GeoSearchForm>(request);
  if (!form) co_return error_response(std::move(form.error()));
  // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
  std::string query = form->geosearch, language = t->language_code();
  geocode::Caller caller = geocode::caller_of(request, ip_header);
  auto hits = co_await geocoder.search(std::move(query), std::move(language), std::move(caller));
  if (!hits) co_return geocoder_unavailable_response(*t, "search", hits.error());

  std::string out;
  // The wrapper takes 11 characters, so a search without hits, which yields an empty div, fits in
  // this reservation.
  out.reserve(12);
  out += "<div>";
  std::size_t i = 0;
  for (const auto& hit : *hits) {
    // The counter is raised while the text is built, so ids run from geo_1 and are unique within
    // one answer. The doubled braces come out as single ones, giving an object literal such as {
    // id: 'geo_1', longitude: '…', latitude: '…' }.
    const std::string data = fmt::format("{{ id: 'geo_{}', longitude: '{}', latitude: '{}' }}", ++i,
                                         common::display_number(hit.longitude), common::display_number(hit.latitude));
    // Sizes the whole list once, from the first hit. With a 40-byte label, 60 bytes of data and 5
    // hits this adds (40 + 60 + 385) * 5 = 2425 bytes. It is only an estimate: longer labels later
    // on make the string grow as usual.
    if (i == 1) out.reserve(out.size() + (hit.label.size() + data.size() + 385) * hits->size());
    // A row is a control: Tab and the arrow keys reach it, Enter and Space choose it as a click does.
    out += R"html(<div role="button" tabindex="0" class="p-4 pt-0 opacity-70 w-full my-1 cursor-pointer transition-shadow" :class="clickedId === id ? 'bg-blue-100 border-blue-500 border' : 'bg-gray-50 hover:bg-gray-100 hover:border'" x-data=")html";
    // The object literal sits inside a double-quoted attribute, so it is escaped as HTML; the
    // browser undoes that before Alpine evaluates it. The row's click handler reads id, latitude
    // and longitude from this object, so these keys must keep their names.
    escape_html_into(out, data);
    out += R"html(" @click="clickedId = id; updateCoordinatesEvent(latitude, longitude)" @keydown.enter.prevent="chooseByKey($el)" @keydown.space.prevent="chooseByKey($el)">)html";
    escape_html_into(out, hit.label);
    out += "</div>";
  }
  out += "</div>";
  co_return html_response(std::move(out));
}

awaitable<http::Response> reverse_geo_handler(const next::add_offer::Geocoder& geocoder, std::string_view ip_header,
                                              http::Request& request) {
  const TranslatorHandle& t = read_extension<TranslatorHandle>(request);
  auto form = co_await validated_form<forms::ReverseGeoForm>(request);
  if (!form) co_return error_response(std::move(form.error()));
  // The form check does not replace this parse: text that gives no point is answered as an error
  // on the selected_location field, before the geocoder is called.
  auto point = next::add_offer::parse_selected_location(form->selected_location);
  if (!point)
    co_return error_response(AppError(AppError::CustomValidationError{
        "selected_location", "Should be a latitude and a longitude joined by a comma"}));
  std::string language = t->language_code();
  geocode::Caller caller = geocode::caller_of(request, ip_header);
  auto place = co_await geocoder.reverse(std::move(language), point->latitude.value, point->longitude.value,
                                         std::move(caller));
  // A point the geocoder names no place for: the step says so when it is sent.
  if (!place && place.error() == GeoCodeErrorKind::FailToParseJson)
    co_return unprocessable_text_response(t->translate("invalid-location"));
  // The unnamed-place case must be tested before this one, or such a point would be answered with
  // 503 and a request to try again.
  if (!place) co_return geocoder_unavailable_response(*t, "reverse", place.error());
  co_return http::text_response(http::Status::ok, geocode::place_address(*place), "text/plain; charset=utf-8");
}

awaitable<http::Response> search_hobby_handler(const ServerAppState& state, http::Request& request) {
  const TranslatorHandle& t = read_extension<TranslatorHandle>(request);
  auto form = co_await validated_form<forms::HobbySearchForm>(request);
  if (!form) co_return error_response(std::move(form.error()));
  // The prefix is matched in the page language, the same language the headings below are
  // translated into.
  auto rows = co_await state.hobby_translation_repository->hobby_translation_search_by_prefix(form->search, t->language_code());
  if (!rows) co_return error_response(AppError::repository(std::move(rows.error())));

  std::string out;
  if (!rows->empty()) {
    const std::string heading = t->translate("select-hobby");
    // 66 is the length of the fixed h5 markup, and the extra tenth leaves room for escaped
    // characters: a 14-byte heading gives r = 80 and reserves 88.
    const std::size_t r = 66 + heading.size();
    out.reserve(r + r / 10);
    out += R"html(<h5 class="capitalize p-2" x-show="selectedHobbyId === null">)html";
    escape_html_into(out, heading);
    out += "</h5>";
  } else {
    const std::string nothing = t->translate("nothing-found"), own = t->translate("add-your-own");
    const std::size_t r = 183 + nothing.size() + own.size();
    out.reserve(r + r / 10);
    // With no rows the visitor is offered a link that dispatches enter-own, and the loop below
    // adds nothing. The ampersands are written as entities because this literal goes out as it
    // stands, without passing through the escaper.
    out += R"html(<h5 class="capitalize p-2" x-show="selectedHobbyId === null &amp;&amp; !isEnteringCustomHobby">)html";
    escape_html_into(out, nothing);
    out += R"html( - <a href="#" class="underline text-blue-800" @click="$dispatch('enter-own')">)html";
    escape_html_into(out, own);
    out += "</a></h5>";
  }
  bool first = true;
  for (const auto& row : *rows) {
    if (first) out.reserve(out.size() + (row.name.size() + 700) * rows->size());
    first = false;
    // A row is a control: Tab and the arrow keys reach it, Enter and Space choose it as a click does.
    out += R"html(<span data-result-row="" role="button" tabindex="0" class="w-full p-1 my-1 border border-gray-200 rounded-sm bg-white transition-shadow" :class="{'cursor-pointer hover:bg-gray-200 hover:shadow-md': selectedHobbyId === null}" x-data="{ id: ')html";
    // The id's text is hex digits and dashes: nothing in it needs escaping.
    char id[36];
    // The text form is 32 hex digits and 4 dashes, which fills the array and leaves no terminator;
    // the append must therefore give the length.
    boost::uuids::to_chars(row.hobby_id, id);
    out.append(id, sizeof id);
    // Choosing a hobby hides the other rows, and each removes itself once its leave transition
    // ends. The test in the transitionend handler is needed because the hover shadow is a
    // transition too: without it, a row would vanish after a mere hover.
    out += R"html(' }" x-show="selectedHobbyId === null || selectedHobbyId === id" x-transition:leave="transition ease-out duration-300" x-transition:leave-start="opacity-100" x-transition:leave-end="opacity-0" @transitionend="if (selectedHobbyId !== null &amp;&amp; selectedHobbyId !== id) $el.remove()" @click="$dispatch('hobby-selected', { id: id })" @keydown.enter.prevent="$el.click()" @keydown.space.prevent="$el.click()">)html";
    // Escaping comes last, so that it covers whatever shown_text returns.
    escape_html_into(out, sanitize::shown_text(row.name));
    out += "</span>";
  }
  co_return html_response(std::move(out));
}

}  // namespace server::add_offer
