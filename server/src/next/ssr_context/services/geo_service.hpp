#pragma once
#include "common/contracts/services.hpp"
#include "next/add_offer/handlers/collaborators.hpp"

#include <memory>

namespace server::next::ssr_context {

// Address search and reverse geocoding for the UI, over the geocoding client.
class GeoService final : public common::contracts::services::GeoService {
 public:
  explicit GeoService(std::shared_ptr<const add_offer::Geocoder> geocoder) : geocoder_(std::move(geocoder)) {}

  common::contracts::services::ServiceFuture<std::vector<common::ResolvedLocation>> search(
      std::string_view lang, std::string_view query) const override;
  common::contracts::services::ServiceFuture<common::ResolvedLocation> reverse(std::string_view lang, double lat,
                                                                               double lng) const override;

 private:
  std::shared_ptr<const add_offer::Geocoder> geocoder_;
};

// "GeocodeError :: RequestFailed", ...
std::string geocode_error_text(GeoCodeErrorKind kind);

}  // namespace server::next::ssr_context
