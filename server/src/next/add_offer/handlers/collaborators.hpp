#pragma once
// What the wizard's step operations need from outside: the geocoding client, the object store,
// the job publisher, the stores and repositories. Start-up builds one WizardState from the server's
// state and shares it; the interfaces let it plug in the real clients.
#include "repositories/add_offer_session_repository.hpp"
#include "apperror/app_error.hpp"
#include "geocode/nominatim.hpp"
#include "repositories/sql_repositories.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::streams {
class JobPublisher;
}

namespace server::next::add_offer {

// The geocoding client's records.
using GeocodeResult = geocode::GeocodeResult;
using ReverseGeocodeResult = geocode::ReverseGeocodeResult;

using Caller = geocode::Caller;

// The caller takes its client's share of the geocoder's bound; its cancellation ends a wait.
class Geocoder {
 public:
  virtual ~Geocoder() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<GeocodeResult>, GeoCodeErrorKind>> search(
      std::string query, std::string lang, Caller caller) const = 0;
  virtual boost::asio::awaitable<std::expected<ReverseGeocodeResult, GeoCodeErrorKind>> reverse(
      std::string lang, double latitude, double longitude, Caller caller) const = 0;
};

// PutObject of the S3 API: sets exactly bucket, key, body and content type. The error is the
// client's text.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> put_object(
      std::string bucket, std::string key, std::span<const std::uint8_t> body,
      std::optional<std::string> content_type) const = 0;
  // DeleteObject: for an image that no published job names.
  virtual boost::asio::awaitable<std::expected<void, std::string>> delete_object(std::string bucket,
                                                                                 std::string key) const = 0;
};

struct ImageWork;

struct WizardState {
  std::shared_ptr<const AddOfferSessionRepository> sessions;
  std::shared_ptr<const HobbyRepository> hobbies;
  std::shared_ptr<const CountryRepository> countries;
  std::shared_ptr<const Geocoder> geocoder;
  std::shared_ptr<const ObjectStore> object_store;
  std::shared_ptr<const streams::JobPublisher> job_publisher;
  std::string images_bucket;  // unverified_offer_images_bucket of s3_config
  double aspect_ratio = 0;    // aspect_ratio of asset_config
  std::vector<std::string> languages;  // available_languages_config: an own hobby names one of them
  std::shared_ptr<ImageWork> image_work;  // step4.hpp
};

}  // namespace server::next::add_offer
