/*
 * Asks a Nominatim geocoder for places by text or by point and turns its JSON answers into
 * records. A lookup builds its URL and hands it to fetch, which waits at the call gate if there is
 * one; send then does the HTTP exchange and converts the body to UTF-8, and read_search_answer or
 * read_reverse_answer parses it. The record readers pass failures up as text, which those two
 * functions reduce to a GeocodeError.
 */
#include "geocode/nominatim.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/json_value.hpp"
#include "common/number_format.hpp"
#include "lib/http/status_text.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/utf8/utf8.hpp"

namespace server::geocode {

namespace json = boost::json;

// Missing and empty parts are skipped together with their separator: city "Bern", no county and
// country "Switzerland" give "Bern, Switzerland". With no part at all the result is empty.
std::string place_address(const ReverseGeocodeResult& place) {
  std::string address;
  auto add = [&](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!address.empty()) address += ", ";
    address += *part;
  };
  add(place.city);
  add(place.county);
  add(place.country);
  return address;
}

namespace {

constexpr std::string_view log_target = "server::geocode::nominatim";

// Changes ASCII letters only, independent of the locale; 32 is the distance from "A" to "a".
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The charset parameter of a Content-Type value, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  // Lower-casing first lets both the parameter name and its value match in any case. `text/html;
  // Charset="ISO-8859-1"; a=b` gives `iso-8859-1`: the cut at ";" and the trimming come before the
  // quotes are taken off, since a trailing blank would hide the closing quote.
  std::string lowered(content_type);
  std::ranges::transform(lowered, lowered.begin(), lower);
  auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view v = std::string_view(lowered).substr(at + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Text of the body in the charset the answer names; UTF-8 (ill-formed parts replaced) otherwise.
std::string decode_body(const std::string& body, const std::string* content_type) {
  // A null pointer stands for an answer without the header and is treated like one that names no
  // charset.
  const std::string charset = content_type ? charset_of(*content_type) : std::string{};
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8::lossy(body);
  // ICU converts the bytes to UTF-16 and toUTF8String brings them to UTF-8, which the JSON parser
  // needs. In iso-8859-1 the single byte E9 becomes the two bytes C3 A9.
  icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  if (text.isBogus()) return utf8::lossy(body);  // a charset nobody knows
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Readers of the answer records. Each failure carries the reader's description.
using Read = std::expected<void, std::string>;

// Both integer kinds share one name, so an integer too large for int64 is reported as "invalid
// type: integer, expected i64".
std::string_view type_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "floating point";
    case json::kind::string: return "string";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const json::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}

// The pointer refers into the given value, so the parsed document must outlive it. The same holds
// for member and object_member.
std::expected<const json::object*, std::string> object_of(const json::value& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", record)));
  return &v.get_object();
}

std::expected<const json::value*, std::string> member(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  return &it->value();
}

Read text(const json::object& o, std::string_view name, std::string& out) {
  auto v = member(o, name);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid_type(**v, "a string"));
  out = std::string((*v)->get_string());
  return {};
}

// An absent member and a null one both clear out and succeed. A value of another type is still an
// error: a county of 5 fails the record instead of counting as missing.
Read optional_text(const json::object& o, std::string_view name, std::optional<std::string>& out) {
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) {
    out.reset();
    return {};
  }
  if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
  out = std::string(it->value().get_string());
  return {};
}

// Checks the type without keeping the number. Only a value held as int64 passes; one held as
// uint64 or as a double is refused, even if it is whole.
Read integer(const json::object& o, std::string_view name) {
  auto v = member(o, name);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_int64()) return std::unexpected(invalid_type(**v, "i64"));
  return {};
}

// Null counts as present, since only the key is looked for.
Read present(const json::object& o, std::string_view name) {
  auto v = member(o, name);
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<const json::object*, std::string> object_member(const json::object& o, std::string_view name,
                                                              std::string_view record) {
  auto v = member(o, name);
  if (!v) return std::unexpected(v.error());
  return object_of(**v, record);
}

// Returns the error text from the enclosing function, so it fits wherever the return type is an
// expected with a string error. The do-while makes it one statement, which lets it stand as the
// unbraced body of a loop.
#define MW_TRY(expr)                                   \
  do {                                                 \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Checks the whole shape of one search hit, including members whose values are dropped into
// ignored or unused, and stops at the first mismatch. What it keeps is copied into the result, so
// nothing points into the document afterwards.
std::expected<GeocodeResult, std::string> read_feature(const json::value& v) {
  auto feature = object_of(v, "Feature");
  if (!feature) return std::unexpected(feature.error());
  std::string ignored;
  MW_TRY(text(**feature, "type", ignored));
  auto properties = object_member(**feature, "properties", "Properties");
  if (!properties) return std::unexpected(properties.error());
  auto p = object_member(**properties, "geocoding", "GeocodeProperties");
  if (!p) return std::unexpected(p.error());
  const json::object& g = **p;
  GeocodeResult r;
  std::string type;
  std::optional<std::string> unused;
  MW_TRY(integer(g, "place_id"));
  MW_TRY(text(g, "osm_type", ignored));
  MW_TRY(integer(g, "osm_id"));
  MW_TRY(text(g, "osm_key", ignored));
  MW_TRY(text(g, "osm_value", ignored));
  MW_TRY(text(g, "type", type));
  MW_TRY(optional_text(g, "county", r.county));
  MW_TRY(text(g, "country", r.country));
  MW_TRY(optional_text(g, "country_code", unused));
  MW_TRY(text(g, "label", r.label));
  MW_TRY(text(g, "name", r.name));
  MW_TRY(present(g, "admin"));
  MW_TRY(optional_text(g, "district", unused));
  // The name is the city's name only when the hit itself is a city; for any other type the city
  // stays unset.
  if (type == "city") r.city = r.name;

  auto geometry = object_member(**feature, "geometry", "Geometry");
  if (!geometry) return std::unexpected(geometry.error());
  MW_TRY(text(**geometry, "type", ignored));
  auto coordinates = member(**geometry, "coordinates");
  if (!coordinates) return std::unexpected(coordinates.error());
  if (!(*coordinates)->is_array()) return std::unexpected(invalid_type(**coordinates, "an array of two numbers"));
  const json::array& pair = (*coordinates)->get_array();
  // The count is checked before the elements are indexed below.
  if (pair.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 coordinates", pair.size()));
  for (const auto& n : pair)
    if (!n.is_number()) return std::unexpected(invalid_type(n, "f64"));
  // GeoJSON puts the longitude first: [7, 46.5] is longitude 7 and latitude 46.5. to_number also
  // converts whole numbers such as the 7, which get_double would not accept.
  r.longitude = pair[0].to_number<double>();
  r.latitude = pair[1].to_number<double>();
  return r;
}

// A member of the records above (not of the parts they ignore) that the answer names twice.
bool listed(std::string_view path) {
  // The paths are written without array positions, so "[]" covers each feature.
  // "features.[].properties.geocoding.label" loses this prefix and is looked up as "label". A
  // member that read_feature starts to read belongs in these lists too, or its repetition goes
  // unnoticed.
  static constexpr std::string_view properties = "features.[].properties.geocoding.";
  static constexpr std::string_view members[] = {
      "type", "geocoding", "features", "geocoding.version", "geocoding.attribution", "geocoding.licence",
      "geocoding.query", "features.[].type", "features.[].properties", "features.[].geometry",
      "features.[].properties.geocoding", "features.[].geometry.type", "features.[].geometry.coordinates"};
  static constexpr std::string_view geocode_properties[] = {
      "place_id", "osm_type", "osm_id", "osm_key", "osm_value", "type", "county",
      "country", "country_code", "label", "name", "admin", "district"};
  if (std::ranges::find(members, path) != std::end(members)) return true;
  return path.starts_with(properties) &&
         std::ranges::find(geocode_properties, path.substr(properties.size())) != std::end(geocode_properties);
}

// Reads the answer as a whole: one malformed feature fails the collection, so a caller never gets
// a partial list. An empty features array is a valid answer and gives an empty vector.
std::expected<std::vector<GeocodeResult>, std::string> read_collection(std::string_view body) {
  auto parsed = common::parse_json_document(body);
  if (!parsed) return std::unexpected(parsed.error());
  // Repetitions come from the parser's own list, because the finished object no longer shows them.
  // They are tested before the records, so a duplicate is reported ahead of a wrong type.
  for (const auto& path : parsed->repeated)
    if (listed(path)) return std::unexpected(fmt::format("duplicate field `{}`", path));
  const json::value* doc = &parsed->value;
  auto top = object_of(*doc, "FeatureCollection");
  if (!top) return std::unexpected(top.error());
  std::string ignored;
  MW_TRY(text(**top, "type", ignored));
  auto geocoding = object_member(**top, "geocoding", "Geocoding");
  if (!geocoding) return std::unexpected(geocoding.error());
  for (std::string_view name : {"version", "attribution", "licence", "query"}) MW_TRY(text(**geocoding, name, ignored));
  auto features = member(**top, "features");
  if (!features) return std::unexpected(features.error());
  if (!(*features)->is_array()) return std::unexpected(invalid_type(**features, "a sequence"));
  std::vector<GeocodeResult> out;
  out.reserve((*features)->get_array().size());
  for (const auto& f : (*features)->get_array()) {
    auto r = read_feature(f);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<ReverseGeocodeResult, std::string> read_address(const json::value& v) {
  auto a = object_of(v, "Address");
  if (!a) return std::unexpected(a.error());
  ReverseGeocodeResult r;
  std::optional<std::string> city, town;
  MW_TRY(optional_text(**a, "city", city));
  MW_TRY(optional_text(**a, "town", town));
  MW_TRY(optional_text(**a, "county", r.county));
  MW_TRY(text(**a, "country", r.country));
  MW_TRY(text(**a, "country_code", r.country_code));
  // A city that is present wins over the town, even when its text is empty; the town serves only
  // when the city is absent or null.
  r.city = city ? std::move(city) : std::move(town);
  return r;
}

#undef MW_TRY

}  // namespace

// Longitude comes first here, while reverse_url writes the latitude first.
std::string debug_text(const GeocodeCoordinates& point) {
  return fmt::format("Coordinates({}, {})", common::debug_number(point.longitude), common::debug_number(point.latitude));
}

// The reader's description is dropped here; the caller learns only that the answer did not fit.
GeocodeOutcome<std::vector<GeocodeResult>> read_search_answer(std::string_view body) {
  auto r = read_collection(body);
  if (!r) return std::unexpected(GeocodeError::FailToParseJson);
  return std::move(*r);
}

GeocodeOutcome<ReverseGeocodeResult> read_reverse_answer(std::string_view body) {
  boost::system::error_code ec;
  // With the error code argument a syntax error is reported through ec instead of being thrown.
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return std::unexpected(GeocodeError::FailToParseJson);
  json::value address;  // null unless the answer is an object with an address
  if (doc.is_object())
    if (auto it = doc.get_object().find("address"); it != doc.get_object().end()) address = it->value();
  // An answer without an address passes null on, which read_address refuses as "invalid type:
  // null, expected struct Address". It therefore ends in the same logged failure as an address of
  // the wrong shape.
  auto r = read_address(address);
  if (!r) {
    logging::logger(log_target)->debug("Failed to convert response to address: {}", r.error());
    return std::unexpected(GeocodeError::FailToParseJson);
  }
  return std::move(*r);
}

NominatimClient::NominatimClient(std::shared_ptr<const httpclient::Client> http, std::string base_url,
                                 std::string user_agent, std::optional<std::string> api_key,
                                 std::chrono::milliseconds timeout, std::shared_ptr<runtime::CallGate> gate)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      user_agent_(std::move(user_agent)),
      api_key_(std::move(api_key)),
      timeout_(timeout),
      gate_(std::move(gate)) {}

// The texts are copied out of config, so the client does not depend on its lifetime. A null gate
// is allowed: fetch then sends without any bound.
std::shared_ptr<const NominatimClient> NominatimClient::from_config(std::shared_ptr<const httpclient::Client> http,
                                                                    const MapscoConfig& config,
                                                                    std::shared_ptr<runtime::CallGate> gate) {
  return std::make_shared<const NominatimClient>(std::move(http), config.base_url, config.user_agent, config.api_key,
                                                 request_timeout, std::move(gate));
}

// Starts from one call per second and two in flight. Each number is handed to the parser along
// with the variable's text, with nullopt for an unset variable, and is then replaced by the
// result. The first bad setting ends the loop, and its error begins with the variable's name.
std::expected<runtime::CallGate::Bounds, std::string> geocoder_bounds_from_env() {
  runtime::CallGate::Bounds bounds{1, 2};
  const std::pair<const char*, std::size_t*> settings[] = {
      {"MEETWISP_GEOCODER_CALLS_PER_SECOND", &bounds.calls_per_second},
      {"MEETWISP_GEOCODER_CALLS_IN_FLIGHT", &bounds.calls_in_flight}};
  for (const auto& [name, target] : settings) {
    const char* text = std::getenv(name);
    auto value = runtime::parse_thread_count(text ? std::optional<std::string_view>(text) : std::nullopt, *target);
    if (!value) return std::unexpected(fmt::format("{} {}", name, value.error()));
    *target = *value;
  }
  return bounds;
}

// Query and language are percent-encoded, so a blank or "&" typed by a user stays inside its
// parameter. The path is appended straight to base_url_, so a base ending in "/" would give a
// double slash. The format asked for is the one read_collection expects.
std::string NominatimClient::search_url(std::string_view query, std::string_view language) const {
  std::string url = fmt::format("{}/search?q={}&layer=address&format=geocodejson&accept-language={}&addressdetails=1",
                                base_url_, httpclient::percent_encode(query), httpclient::percent_encode(language));
  if (api_key_) url += fmt::format("&api_key={}", *api_key_);
  return url;
}

// Asks for format=json, not the geocodejson of the search, because read_reverse_answer looks for a
// top-level address object.
std::string NominatimClient::reverse_url(GeocodeCoordinates point, std::string_view language) const {
  std::string url = fmt::format("{}/reverse?lat={}&lon={}&format=json&accept-language={}", base_url_,
                                common::display_number(point.latitude), common::display_number(point.longitude),
                                httpclient::percent_encode(language));
  if (api_key_) url += fmt::format("&api_key={}", *api_key_);
  return url;
}

// A coroutine that may wait before it sends, so url and caller are taken by value and live in its
// frame. operation is only a view and must outlive the call; the callers here pass literals.
boost::asio::awaitable<GeocodeOutcome<std::string>> NominatimClient::fetch(std::string url,
                                                                           std::string_view operation,
                                                                           Caller caller) const {
  if (!gate_) co_return co_await send(std::move(url));
  const auto pass = co_await gate_->enter(std::move(caller.client), caller.cancel);
  // A caller gone while it waited wants no answer.
  if (!pass && pass.error() == runtime::CallGate::Refusal::cancelled) co_return std::unexpected(GeocodeError::RequestFailed);
  // The remaining refusals come from the gate's bounds. They are logged with the operation and the
  // configured limits, but the caller sees the same RequestFailed as for a failed exchange.
  if (!pass) {
    logging::repeated(logging::logger(log_target), spdlog::level::warn, {"GEOCODER_CALLS_BOUNDED", operation, "bound"},
                      "GEOCODER_CALLS_BOUNDED op={} calls_per_second={} calls_in_flight={}", operation,
                      gate_->bounds().calls_per_second, gate_->bounds().calls_in_flight);
    co_return std::unexpected(GeocodeError::RequestFailed);
  }
  // pass is still alive while this send is awaited, so it covers the whole exchange and not just
  // its start.
  co_return co_await send(std::move(url));
}

boost::asio::awaitable<GeocodeOutcome<std::string>> NominatimClient::send(std::string url) const {
  httpclient::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", user_agent_});
  request.timeout = timeout_;
  auto answer = co_await http_->send(std::move(request));
  // The cause, which the error kinds drop: a wrong address, a refused key, a rate limit and an
  // outage differ only here. Neither the URL (it holds the key) nor the body is written.
  const auto log = logging::logger(log_target);
  // Tested before the general failure below, so that a bad HTTP status is logged as a status and
  // not as a connection error.
  if (auto failed = httpclient::status_failure(answer)) {
    const std::string status = http::status_text(failed->status);
    logging::repeated(log, spdlog::level::err, {"GEOCODER_REQUEST_FAILED", "status", status},
                      "GEOCODER_REQUEST_FAILED status={}", status);
    co_return std::unexpected(GeocodeError::RequestFailed);
  }
  if (!answer) {
    const httpclient::Error& e = answer.error();
    // Separates an exchange that broke while the body was read, which becomes EmptyResponse, from
    // one that failed otherwise, which becomes RequestFailed. A cancelled call gets an error as
    // well but no log line, since a caller hanging up is no fault of the geocoder.
    const bool cut_body = httpclient::body_failed(e);
    if (e.kind != httpclient::Error::Kind::cancelled)
      logging::repeated(log, spdlog::level::err, {"GEOCODER_REQUEST_FAILED", cut_body ? "read_answer" : "connect", e.text()},
                        "GEOCODER_REQUEST_FAILED error={}", e.text());
    co_return std::unexpected(cut_body ? GeocodeError::EmptyResponse : GeocodeError::RequestFailed);
  }
  // header gives a pointer, and decode_body accepts null for an answer without a content type.
  co_return decode_body(answer->body, answer->header("Content-Type"));
}

// query and language are taken by value so that they stay valid in the coroutine's frame, whatever
// the caller does with its own strings in the meantime.
boost::asio::awaitable<GeocodeOutcome<std::vector<GeocodeResult>>> NominatimClient::nominatim_search(
    std::string query, std::string language, Caller caller) const {
  auto body = co_await fetch(search_url(query, language), "search", std::move(caller));
  if (!body) co_return std::unexpected(body.error());
  co_return read_search_answer(*body);
}

boost::asio::awaitable<GeocodeOutcome<ReverseGeocodeResult>> NominatimClient::nominatim_reverse(
    GeocodeCoordinates point, std::string language, Caller caller) const {
  auto log = logging::logger(log_target);
  // The level is asked first, so the text is not built when debug logging is off.
  if (log->should_log(spdlog::level::debug)) log->debug("Coordinates: {}", debug_text(point));
  auto body = co_await fetch(reverse_url(point, language), "reverse", std::move(caller));
  // A failed fetch keeps its own error kind; FailToParseJson arises only once a body has arrived.
  if (!body) co_return std::unexpected(body.error());
  co_return read_reverse_answer(*body);
}

}  // namespace server::geocode
