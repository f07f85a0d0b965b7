/*
 * Answers address searches and reverse lookups by passing them to the shared geocoder and
 * converting its results to ResolvedLocation. Each call first settles what needs no geocoder, such
 * as an empty query or a bad coordinate, then finds the caller and awaits the client. Failures
 * come back as error text built from the error kind, and they are also logged, except for a point
 * without a place.
 */
#include "next/ssr_context/services/geo_service.hpp"

#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "next/i18n.hpp"

#include <algorithm>

namespace server::next::ssr_context {

using common::ResolvedLocation;
using common::contracts::services::error_text;
using common::contracts::services::ServiceFuture;
using common::contracts::services::ServiceResult;

std::string geocode_error_text(GeoCodeErrorKind kind) { return "GeocodeError :: " + std::string(name(kind)); }

namespace {

const auto& logger() {
  static const auto log = logging::logger("server::next::ssr_context::services::geo_service");
  return log;
}


// "lang must be one of en, es, pt, ru, uk"
const std::string& unsupported_language() {
  static const std::string text = [] {
    std::string t = "lang must be one of ";
    // The loop variable has to be a reference: the last language is recognised by its address, and
    // a copy would never match, leaving a trailing comma.
    for (const auto& l : SUPPORTED_LANGUAGES)
      t += std::string(l.code) + (&l == &SUPPORTED_LANGUAGES.back() ? "" : ", ");
    return t;
  }();
  return text;
}

}  // namespace

void write_geocoder_failure(std::string_view op, GeoCodeErrorKind kind) {
  logging::repeated(logger(), spdlog::level::err, {"GEOCODER_FAILED", op, name(kind)}, "GEOCODER_FAILED op={} error={}",
                    op, name(kind));
}

common::contracts::Caller caller_of(const common::contracts::Context& context) {
  // A source whose find callback is unset is treated like no source, so the callback is never
  // called when empty.
  if (const auto* source = context.find<common::contracts::CallerSource>(); source && source->find)
    return source->find();
  return {};
}

// lang and query are views, so their text must stay alive until the coroutine has copied it into
// the strings handed to the geocoder.
ServiceFuture<std::vector<ResolvedLocation>> GeoService::search(const common::contracts::Context& context,
                                                               std::string_view lang, std::string_view query) const {
  logger()->info("GeoService.search {}, {}", lang, query);
  // An empty query is a success with no places and costs no geocoder call.
  if (query.empty()) co_return std::vector<ResolvedLocation>{};
  // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
  std::string asked = std::string(query), language = std::string(lang);
  common::contracts::Caller caller = caller_of(context);
  auto found = co_await geocoder_->search(std::move(asked), std::move(language), std::move(caller));
  if (!found) {
    write_geocoder_failure("search", found.error());
    co_return std::unexpected(error_text(geocode_error_text(found.error())));
  }
  std::vector<ResolvedLocation> places;
  places.reserve(found->size());
  // The labels are moved out of the result, which is not used again; a search without hits gives
  // an empty list, not an error.
  for (auto& hit : *found) places.push_back(ResolvedLocation{{hit.latitude, hit.longitude}, std::move(hit.label)});
  co_return places;
}

ServiceFuture<ResolvedLocation> GeoService::reverse(const common::contracts::Context& context, std::string_view lang,
                                                   double lat, double lng) const {
  // Checked before the cache and the geocoder see them: any text would become a cache key.
  if (std::ranges::none_of(SUPPORTED_LANGUAGES, [&](const UiLanguage& l) { return l.code == lang; }))
    co_return std::unexpected(error_text(unsupported_language()));
  // The language is tested before the point, so a request with both wrong gets the language
  // message. A latitude of 91 ends here and never reaches the geocoder.
  if (!add_offer::checked_point(lat, lng))
    co_return std::unexpected(error_text("lat must lie in -90..90 and lng in -180..180"));
  std::string language = std::string(lang);
  common::contracts::Caller caller = caller_of(context);
  auto place = co_await geocoder_->reverse(std::move(language), lat, lng, std::move(caller));
  if (!place) {
    // A point the geocoder names no place for is the visitor's to change, not a failure.
    if (place.error() != GeoCodeErrorKind::FailToParseJson) write_geocoder_failure("reverse", place.error());
    co_return std::unexpected(error_text(geocode_error_text(place.error())));
  }
  // The coordinates are the ones asked for, and only the address comes from the geocoder, so the
  // visitor's chosen point does not shift to the place that was found.
  co_return ResolvedLocation{{lat, lng}, geocode::place_address(*place)};
}

}  // namespace server::next::ssr_context
