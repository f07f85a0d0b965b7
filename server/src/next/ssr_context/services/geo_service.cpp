#include "next/ssr_context/services/geo_service.hpp"

#include "lib/log/log.hpp"

namespace server::next::ssr_context {

using common::ResolvedLocation;
using common::contracts::services::error_text;
using common::contracts::services::ServiceFuture;
using common::contracts::services::ServiceResult;

std::string geocode_error_text(GeoCodeErrorKind kind) { return "GeocodeError :: " + std::string(name(kind)); }

ServiceFuture<std::vector<ResolvedLocation>> GeoService::search(std::string_view lang, std::string_view query) const {
  static const auto log = logging::logger("server::next::ssr_context::services::geo_service");
  log->info("GeoService.search {}, {}", lang, query);
  if (query.empty()) co_return std::vector<ResolvedLocation>{};
  auto found = co_await geocoder_->search(std::string(query), std::string(lang));
  if (!found) co_return std::unexpected(error_text(geocode_error_text(found.error())));
  std::vector<ResolvedLocation> places;
  places.reserve(found->size());
  for (auto& hit : *found) places.push_back(ResolvedLocation{{hit.latitude, hit.longitude}, std::move(hit.label)});
  co_return places;
}

ServiceFuture<ResolvedLocation> GeoService::reverse(std::string_view lang, double lat, double lng) const {
  auto place = co_await geocoder_->reverse(std::string(lang), lat, lng);
  if (!place) co_return std::unexpected(error_text(geocode_error_text(place.error())));
  co_return ResolvedLocation{{lat, lng}, geocode::place_address(*place)};
}

}  // namespace server::next::ssr_context
