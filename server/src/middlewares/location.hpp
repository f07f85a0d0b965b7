#pragma once
// A place carried from one add-offer request to the next in the query value "location"
// (base64url of its compact JSON, no padding), and the location-scoped paths made from it.
#include <optional>
#include <string>
#include <string_view>

namespace server {
struct Place;
struct PageUrl;
}  // namespace server

namespace server::add_offer {

struct LocationCoordinates {
  float longitude = 0;
  float latitude = 0;
  bool operator==(const LocationCoordinates&) const = default;
};

struct Location {
  std::string country;  // the country's name, not its code
  std::optional<std::string> city;
  std::optional<std::string> region;
  LocationCoordinates coordinates;
  bool operator==(const Location&) const = default;
};

// {"country":..,"city":..|null,"region":..|null,"coordinates":{"longitude":..,"latitude":..}}
std::string location_to_json(const Location& location);
// The object form (keys in any order, unknown keys skipped) or the positional array form; none
// for anything else (missing or repeated members, wrong types, numbers that are not finite).
std::optional<Location> location_from_json(std::string_view json);

std::string encode_location_param(const Location& location);
// None for text that is not unpadded base64url with zero trailing bits, or not a Location.
std::optional<Location> decode_location_param(std::string_view value);

// ASCII transliteration, lower case, runs of other characters as one "-", none at either end.
std::string to_path_slug(std::string_view text);

// The country name, region and city of the client's place and its point; the code is dropped.
Location location_from_client_location(const Place& place);

// The location-scoped path form of `page` for the place; none without region and city.
std::optional<PageUrl> add_offer_location_route(const Location& location, std::string page);

// "/{lang}/{slugs}/add-offer.html?location=..."; none without a form or a language.
std::optional<std::string> add_offer_redirect_url(const Location& location, std::string_view language_code);

// "country[, city][, region]"
std::string location_display(const Location& location);

}  // namespace server::add_offer
