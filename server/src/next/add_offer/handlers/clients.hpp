/*
 * Adapters that let the wizard work against its own interfaces while shared clients do the calls.
 * Two of them wrap a client directly; the third wraps another geocoder, so a cache can be put in
 * front of it without its users noticing. They hold nothing but shared pointers, and every
 * operation is const, so one instance can be shared among requests.
 */
#pragma once
// The wizard's geocoder and object store over the process's geocoding and object-store clients.
#include "geocode/nominatim.hpp"
#include "geocode/reverse_cache.hpp"
#include "lib/s3/client.hpp"
#include "next/add_offer/handlers/collaborators.hpp"

#include <memory>

namespace server::next::add_offer {

// Keeps no answers: each call goes on to the client.
class NominatimGeocoder final : public Geocoder {
 public:
  explicit NominatimGeocoder(std::shared_ptr<const geocode::NominatimClient> client) : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<std::vector<GeocodeResult>, GeoCodeErrorKind>> search(
      std::string query, std::string lang, Caller caller) const override;
  boost::asio::awaitable<std::expected<ReverseGeocodeResult, GeoCodeErrorKind>> reverse(
      std::string lang, double latitude, double longitude, Caller caller) const override;

 private:
  std::shared_ptr<const geocode::NominatimClient> client_;
};

// The reverse lookups of a geocoder through the process's cache of answers; searches pass by.
class CachingGeocoder final : public Geocoder {
 public:
  // Both pointers are dereferenced without a check, so neither may be null.
  CachingGeocoder(std::shared_ptr<const Geocoder> inner, std::shared_ptr<geocode::ReverseGeocodeCache> cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}
  boost::asio::awaitable<std::expected<std::vector<GeocodeResult>, GeoCodeErrorKind>> search(
      std::string query, std::string lang, Caller caller) const override;
  boost::asio::awaitable<std::expected<ReverseGeocodeResult, GeoCodeErrorKind>> reverse(
      std::string lang, double latitude, double longitude, Caller caller) const override;

 private:
  std::shared_ptr<const Geocoder> inner_;
  // Not const, unlike `inner_`: a const reverse lookup still inserts into the cache, which works
  // because constness of the pointer does not extend to what it points to.
  std::shared_ptr<geocode::ReverseGeocodeCache> cache_;
};

// Bucket and key come with each call, so one store can serve several buckets.
class S3ObjectStore final : public ObjectStore {
 public:
  explicit S3ObjectStore(std::shared_ptr<const s3::Client> client) : client_(std::move(client)) {}
  // `body` is a view, not a copy: the caller keeps its bytes alive, simplest by awaiting the call
  // in the same expression.
  boost::asio::awaitable<std::expected<void, std::string>> put_object(
      std::string bucket, std::string key, std::span<const std::uint8_t> body,
      std::optional<std::string> content_type) const override;
  boost::asio::awaitable<std::expected<void, std::string>> delete_object(std::string bucket,
                                                                         std::string key) const override;

 private:
  std::shared_ptr<const s3::Client> client_;
};

}  // namespace server::next::add_offer
