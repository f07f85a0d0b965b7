#pragma once
// Client of the outside geocoding service that speaks the Nominatim interface: forward search
// (GeocodeJSON answers) and reverse lookup (Nominatim JSON answers). No cache: every call is one
// request, through the process's bound on geocoder calls when the client has one.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperror/app_error.hpp"
#include "common/contracts/context.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/runtime/call_gate.hpp"

namespace server::geocode {

// EmptyResponse, RequestFailed, FailToParseJson; text form = the bare name (server::name).
using GeocodeError = GeoCodeErrorKind;

// Whose share of the bound a call takes, and the slot that ends its wait.
using Caller = common::contracts::Caller;

// Longitude first, as in GeoJSON.
struct GeocodeCoordinates {
  double longitude = 0;
  double latitude = 0;
};
std::string debug_text(const GeocodeCoordinates& point);  // Coordinates(13.405, 52.52)

struct GeocodeResult {
  std::string country;
  std::string name;
  std::string label;
  std::optional<std::string> city;  // the name, for hits of type "city"
  std::optional<std::string> county;
  double longitude = 0;
  double latitude = 0;
  bool operator==(const GeocodeResult&) const = default;
};

struct ReverseGeocodeResult {
  std::string country;
  std::string country_code;
  std::optional<std::string> city;  // the city, else the town
  std::optional<std::string> county;
  bool operator==(const ReverseGeocodeResult&) const = default;
};

// The place as a visitor reads it: city, county and country, those present, joined by ", ".
std::string place_address(const ReverseGeocodeResult& place);

template <class T>
using GeocodeOutcome = std::expected<T, GeocodeError>;

// The whole text must be one GeocodeJSON FeatureCollection; any violation spoils every hit.
GeocodeOutcome<std::vector<GeocodeResult>> read_search_answer(std::string_view body);
// The answer's "address" object; the detail of a failure goes to the debug log.
GeocodeOutcome<ReverseGeocodeResult> read_reverse_answer(std::string_view body);

class NominatimClient {
 public:
  // A stalled service must not hang steps and searches: every request has this time-out.
  static constexpr std::chrono::seconds request_timeout{30};

  // A hosted geocoder allows about one call a second per key; a call that the bound keeps
  // waiting longer than this fails with RequestFailed.
  static constexpr std::chrono::seconds longest_gate_wait{2};

  NominatimClient(std::shared_ptr<const httpclient::Client> http, std::string base_url, std::string user_agent,
                  std::optional<std::string> api_key, std::chrono::milliseconds timeout = request_timeout,
                  std::shared_ptr<runtime::CallGate> gate = nullptr);
  static std::shared_ptr<const NominatimClient> from_config(std::shared_ptr<const httpclient::Client> http,
                                                            const MapscoConfig& config,
                                                            std::shared_ptr<runtime::CallGate> gate = nullptr);

  // The query is free address text; the language a two-letter code for the names of the answer.
  // A call the bound refuses, or whose caller cancels while it waits, fails with RequestFailed
  // and is never sent.
  boost::asio::awaitable<GeocodeOutcome<std::vector<GeocodeResult>>> nominatim_search(std::string query,
                                                                                      std::string language,
                                                                                      Caller caller = {}) const;
  boost::asio::awaitable<GeocodeOutcome<ReverseGeocodeResult>> nominatim_reverse(GeocodeCoordinates point,
                                                                                 std::string language,
                                                                                 Caller caller = {}) const;

  // The request URLs (they hold the key: never log them).
  std::string search_url(std::string_view query, std::string_view language) const;
  std::string reverse_url(GeocodeCoordinates point, std::string_view language) const;

 private:
  // Through the bound, when there is one; the pass is held until the answer is read.
  boost::asio::awaitable<GeocodeOutcome<std::string>> fetch(std::string url, std::string_view operation,
                                                            Caller caller) const;
  boost::asio::awaitable<GeocodeOutcome<std::string>> send(std::string url) const;

  std::shared_ptr<const httpclient::Client> http_;
  std::string base_url_;
  std::string user_agent_;
  std::optional<std::string> api_key_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<runtime::CallGate> gate_;
};

// The bound from MEETWISP_GEOCODER_CALLS_PER_SECOND (default 1) and
// MEETWISP_GEOCODER_CALLS_IN_FLIGHT (default 2); the error names the variable and its value.
std::expected<runtime::CallGate::Bounds, std::string> geocoder_bounds_from_env();

}  // namespace server::geocode
