// The "location" query value: base64url of a place's JSON. The first byte picks the road. Even:
// the rest is the query value as it arrives. Odd: the rest is the JSON text, which the driver
// encodes, so that mutations reach the JSON reader rather than break the base64 at once.
// A decoded place must hold only finite numbers and survive encode → decode unchanged.
#include <cmath>
#include <string>

#include "middlewares/location.hpp"
#include "common/server_functions/call.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

void check(const server::add_offer::Location& place) {
  fuzz::require(std::isfinite(place.coordinates.longitude) && std::isfinite(place.coordinates.latitude),
                "a decoded place with a number that is not finite");
  const std::string again = server::add_offer::encode_location_param(place);
  const auto back = server::add_offer::decode_location_param(again);
  fuzz::require(back.has_value(), "an encoded place does not decode");
  fuzz::require(*back == place, "an encoded place decodes to another place");
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const auto mode = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::string value(input);
  if (mode % 2 == 1) {
    value = common::server_functions::detail::base64url(input);
    while (!value.empty() && value.back() == '=') value.pop_back();
  }
  if (auto place = server::add_offer::decode_location_param(value)) check(*place);
}
