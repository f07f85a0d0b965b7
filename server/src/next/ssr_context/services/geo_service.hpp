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
      const common::contracts::Context& context, std::string_view lang, std::string_view query) const override;
  common::contracts::services::ServiceFuture<common::ResolvedLocation> reverse(const common::contracts::Context& context,
                                                                               std::string_view lang, double lat,
                                                                               double lng) const override;

 private:
  std::shared_ptr<const add_offer::Geocoder> geocoder_;
};

// The Caller of the context's source, found now; none (one shared key, no cancellation) when the
// context has no source.
common::contracts::Caller caller_of(const common::contracts::Context& context);

// A geocoder that is down fails every visitor's call: the first failure of a run is written, the
// rest go into the summaries. Both listeners write theirs here.
void write_geocoder_failure(std::string_view op, GeoCodeErrorKind kind);

// "GeocodeError :: RequestFailed", ...
std::string geocode_error_text(GeoCodeErrorKind kind);

}  // namespace server::next::ssr_context
