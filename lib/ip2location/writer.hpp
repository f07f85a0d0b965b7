#pragma once
// Writes IP-location databases in the BIN layout that reader.hpp reads: database type 5 (country
// short and long name, region, city, latitude, longitude), with both per-/16 indexes. Addresses not
// covered by any range get the record "-" with no region, city or coordinates.
#include <boost/asio/ip/address.hpp>

#include <expected>
#include <string>
#include <vector>

namespace ip2location {

struct RangeEntry {
  boost::asio::ip::address first, last;  // both IPv4 or both IPv6, inclusive
  std::string country_short, country_long;
  std::string region = "-", city = "-";  // "-": not known
  float latitude = 0, longitude = 0;
};

// The file's bytes. Fails on mixed families, a first address after its last, or overlaps.
std::expected<std::string, std::string> write_database(std::vector<RangeEntry> ranges);

// One range per line: first,last,country short,country long,region,city,latitude,longitude;
// blank lines and lines starting with '#' are skipped.
std::expected<std::vector<RangeEntry>, std::string> parse_ranges(std::string_view table);

}  // namespace ip2location
