#pragma once
#include <optional>
#include <string>

namespace server {

// The client's place as the IP-location record gives it.
struct Place {
  std::string country_code;
  std::string country_name;
  std::optional<std::string> region;
  std::optional<std::string> city;
  float longitude = 0;
  float latitude = 0;
};

}  // namespace server
