/*
 * Implements the wizard's geocoder and object store by forwarding to shared clients. Arguments are
 * moved along and awaited in place, and failures come back as values in the expected. Only the
 * caching geocoder adds behaviour of its own, answering repeated reverse lookups without going to
 * the inner geocoder.
 */
#include "next/add_offer/handlers/clients.hpp"

namespace server::next::add_offer {

boost::asio::awaitable<std::expected<std::vector<GeocodeResult>, GeoCodeErrorKind>> NominatimGeocoder::search(
    std::string query, std::string lang, Caller caller) const {
  co_return co_await client_->nominatim_search(std::move(query), std::move(lang), std::move(caller));
}

boost::asio::awaitable<std::expected<ReverseGeocodeResult, GeoCodeErrorKind>> NominatimGeocoder::reverse(
    std::string lang, double latitude, double longitude, Caller caller) const {
  // The coordinates record takes longitude first, the reverse of this method's parameter order;
  // both are doubles, so a swap would compile unnoticed.
  co_return co_await client_->nominatim_reverse(geocode::GeocodeCoordinates{longitude, latitude}, std::move(lang),
                                                std::move(caller));
}

boost::asio::awaitable<std::expected<std::vector<GeocodeResult>, GeoCodeErrorKind>> CachingGeocoder::search(
    std::string query, std::string lang, Caller caller) const {
  co_return co_await inner_->search(std::move(query), std::move(lang), std::move(caller));
}

boost::asio::awaitable<std::expected<ReverseGeocodeResult, GeoCodeErrorKind>> CachingGeocoder::reverse(
    std::string lang, double latitude, double longitude, Caller caller) const {
  // A hit returns before the inner geocoder is asked, so `caller` goes unused.
  if (auto known = cache_->find(lang, latitude, longitude)) co_return std::move(*known);
  // A named copy: g++ 12 frees a temporary of a co_await expression twice.
  std::string asked = lang;
  auto place = co_await inner_->reverse(std::move(asked), latitude, longitude, std::move(caller));
  // Only successes are stored, so a failed lookup is tried again next time. The key uses `lang`,
  // which is still intact because the copy was moved from instead.
  if (place) cache_->insert(lang, latitude, longitude, *place);
  co_return place;
}

boost::asio::awaitable<std::expected<void, std::string>> S3ObjectStore::put_object(
    std::string bucket, std::string key, std::span<const std::uint8_t> body,
    std::optional<std::string> content_type) const {
  // The bytes are copied into a string for the client, so the memory behind `body` must stay valid
  // until this coroutine has started running, not for the whole upload.
  auto put = co_await client_->put_object(std::move(bucket), std::move(key),
                                          std::string(reinterpret_cast<const char*>(body.data()), body.size()),
                                          std::move(content_type));
  // The client's error is flattened to its text here, so callers can report it but not branch on
  // its kind.
  if (!put) co_return std::unexpected(put.error().text());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> S3ObjectStore::delete_object(std::string bucket,
                                                                                      std::string key) const {
  auto deleted = co_await client_->delete_object(std::move(bucket), std::move(key));
  if (!deleted) co_return std::unexpected(deleted.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace server::next::add_offer
