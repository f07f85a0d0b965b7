/*
 * Carries a place through a URL and back, and builds the readable paths that go with it. Going
 * out, a Location becomes JSON, then unpadded base64url, and its names become slugs in the path;
 * coming back, only the query value is decoded, since slugs lose information. The decoder treats
 * its input strictly and answers with nothing on the first mismatch. Transliteration is the costly
 * step, so its tool and its results are held per thread and need no lock.
 */
#include "middlewares/location.hpp"

#include <fmt/format.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "common/server_functions/call.hpp"
#include "common/json_value.hpp"
#include "lib/log/log.hpp"
#include "middlewares/page_url.hpp"
#include "middlewares/place.hpp"

namespace server::add_offer {
namespace {

namespace json = boost::json;

// Shortest text that reads back as the same float; a whole value keeps ".0"; not finite: null.
void write_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // 12 is written as "12" and becomes "12.0", while "1.5" and "1e+10" already read as
  // floating-point numbers and stay as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::optional<float> read_float(const json::value& v) {
  double d = 0;
  if (v.is_double())
    d = v.get_double();
  else if (v.is_int64())
    d = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    d = static_cast<double>(v.get_uint64());
  else
    return std::nullopt;
  // Both widths are tested because a number such as 1e300 is finite as a double but too large for
  // a float.
  const float f = static_cast<float>(d);
  if (!std::isfinite(d) || !std::isfinite(f)) return std::nullopt;
  return f;
}

// The outer optional tells whether the member is acceptable, the inner one whether it holds a
// text. A missing member counts as null; a number or an object makes the whole location invalid.
std::optional<std::optional<std::string>> read_optional_text(const json::value* v) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(std::string(v->get_string()));
}

// Longitude comes first in the array form, so [-3.7, 40.4] is longitude -3.7 and latitude 40.4.
// The range is not checked here, only that both are finite numbers.
std::optional<LocationCoordinates> read_coordinates(const json::value& v) {
  const json::value *lon = nullptr, *lat = nullptr;
  if (v.is_object()) {
    lon = v.get_object().if_contains("longitude");
    lat = v.get_object().if_contains("latitude");
  } else if (v.is_array() && v.get_array().size() == 2) {
    lon = &v.get_array()[0];
    lat = &v.get_array()[1];
  }
  if (!lon || !lat) return std::nullopt;
  auto x = read_float(*lon), y = read_float(*lat);
  if (!x || !y) return std::nullopt;
  return LocationCoordinates{*x, *y};
}

icu::Transliterator* ascii_transliterator() {
  // One per thread: a transliterator must not be used by two threads at once.
  thread_local std::unique_ptr<icu::Transliterator> t = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Ownership is taken before the status is looked at, so an object made alongside an error is
    // still freed. A failure is kept as null for the life of the thread, and to_ascii then works
    // without transliteration.
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(
        "Any-Latin; Latin-ASCII; Lower", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return t.get();
}

}  // namespace

// The keys are written by hand in a fixed order, so equal locations give equal text and therefore
// equal query values.
std::string location_to_json(const Location& location) {
  std::string out = R"({"country":)";
  common::write_json(out, location.country);
  out += R"(,"city":)";
  if (location.city)
    common::write_json(out, *location.city);
  else
    out += "null";
  out += R"(,"region":)";
  if (location.region)
    common::write_json(out, *location.region);
  else
    out += "null";
  out += R"(,"coordinates":{"longitude":)";
  write_float(out, location.coordinates.longitude);
  out += R"(,"latitude":)";
  write_float(out, location.coordinates.latitude);
  out += "}}";
  return out;
}

std::optional<Location> location_from_json(std::string_view text) {
  auto doc = common::parse_json_document(text);
  if (!doc || !doc->repeated.empty()) return std::nullopt;
  const json::value& v = doc->value;
  const json::value *country = nullptr, *city = nullptr, *region = nullptr, *coordinates = nullptr;
  if (v.is_object()) {
    const auto& o = v.get_object();
    country = o.if_contains("country");
    city = o.if_contains("city");
    region = o.if_contains("region");
    coordinates = o.if_contains("coordinates");
  } else if (v.is_array() && v.get_array().size() == 4) {
    const auto& a = v.get_array();
    country = &a[0], city = &a[1], region = &a[2], coordinates = &a[3];
  }
  // Country and coordinates are required. City and region may be absent from the object form,
  // where read_optional_text turns a null pointer into "no value"; the array form needs all four
  // positions.
  if (!country || !country->is_string() || !coordinates) return std::nullopt;
  auto c = read_optional_text(city);
  auto r = read_optional_text(region);
  auto point = read_coordinates(*coordinates);
  if (!c || !r || !point) return std::nullopt;
  return Location{std::string(country->get_string()), std::move(*c), std::move(*r), *point};
}

std::string encode_location_param(const Location& location) {
  std::string text = common::server_functions::detail::base64url(location_to_json(location));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<Location> decode_location_param(std::string_view value) {
  auto bytes = common::server_functions::detail::base64url_decode(value);
  if (!bytes) return std::nullopt;
  return location_from_json(*bytes);
}

namespace {

// The transliteration of a text; ASCII stays as it is (the slug below folds its case), and other
// texts (place names, a bounded set in practice) are remembered per thread, since every located page
// makes slugs of the same few names.
std::string to_ascii(std::string_view text) {
  // Plain ASCII returns before the memo is touched, so such names neither take up entries nor
  // reach ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  constexpr std::size_t remembered = 4096;
  thread_local std::unordered_map<std::string, std::string> known;
  if (auto it = known.find(std::string(text)); it != known.end()) return it->second;
  std::string ascii;
  // Without a transliterator the text passes through unchanged, and to_path_slug then treats its
  // non-ASCII bytes as gaps.
  if (icu::Transliterator* t = ascii_transliterator()) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    t->transliterate(u);
    u.toUTF8String(ascii);
  } else {
    ascii = text;
  }
  if (known.size() >= remembered) known.clear();
  known.emplace(std::string(text), ascii);
  return ascii;
}

}  // namespace

std::string to_path_slug(std::string_view text) {
  const std::string ascii = to_ascii(text);
  std::string slug;
  slug.reserve(ascii.size());
  // A gap is only noted here and written as "-" once another kept character follows. " St. John's
  // " thus gives "st-john-s": the leading gap finds an empty slug, and the trailing one is never
  // followed by anything.
  bool gap = false;
  for (char ch : ascii) {
    char c = ch;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !slug.empty()) slug.push_back('-');
      gap = false;
      slug.push_back(c);
    } else {
      gap = true;
    }
  }
  return slug;
}

// The coordinates are filled by position, longitude before latitude; swapping them would still
// compile.
Location location_from_client_location(const Place& place) {
  return Location{place.country_name, place.city, place.region, {place.longitude, place.latitude}};
}

// The path runs from the larger area to the smaller: country, region, city. A country alone has no
// form, so callers must handle an empty result.
std::optional<PageUrl> add_offer_location_route(const Location& location, std::string page) {
  PageUrl url;
  const std::string country = to_path_slug(location.country);
  if (location.region && location.city)
    url.form = PageUrl::FullLocation{country, to_path_slug(*location.region), to_path_slug(*location.city), std::move(page)};
  else if (location.city)
    url.form = PageUrl::CityLocation{country, to_path_slug(*location.city), std::move(page)};
  else if (location.region)
    url.form = PageUrl::RegionLocation{country, to_path_slug(*location.region), std::move(page)};
  else
    return std::nullopt;
  return url;
}

std::optional<std::string> add_offer_redirect_url(const Location& location, std::string_view language_code) {
  if (language_code.empty()) {
    static const auto log = logging::logger("server::add_offer::route_helpers");
    log->error("language_code is empty. Should never happen");
    return std::nullopt;
  }
  const std::string value = encode_location_param(location);
  auto url = add_offer_location_route(location, "add-offer.html");
  if (!url) return std::nullopt;
  url->set_language(std::string(language_code));
  url->push_query("location", value);
  return build_page_url(*url);
}

std::string location_display(const Location& location) {
  std::string out = location.country;
  if (location.city) out += ", " + *location.city;
  if (location.region) out += ", " + *location.region;
  return out;
}


}  // namespace server::add_offer
