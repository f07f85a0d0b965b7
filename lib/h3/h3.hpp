#pragma once
// H3 cell indexes of points: the cell that contains a point at a resolution.
#include <cstdint>
#include <expected>
#include <string>

namespace h3 {

inline constexpr int max_resolution = 15;

enum class Error {
  lat_lng_domain,  // a coordinate that is not a finite number
  res_domain,      // a resolution outside 0..15
};

std::string error_text(Error e);

// The cell containing the point (latitude and longitude in radians) at the resolution.
std::expected<std::uint64_t, Error> lat_lng_to_cell(double lat, double lng, int resolution);

// The 15-hex-digit text form of an index.
std::string to_string(std::uint64_t index);

}  // namespace h3
