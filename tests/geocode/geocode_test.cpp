// The geocoding client: its answer readers, its URLs, and whole calls against the stand-in.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "geocode/nominatim.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/standin.hpp"

namespace {

using server::geocode::GeocodeCoordinates;
using server::geocode::GeocodeError;
using server::geocode::GeocodeResult;
using server::geocode::NominatimClient;
using server::geocode::ReverseGeocodeResult;
using namespace std::chrono_literals;

std::string feature(std::string_view geocoding, std::string_view coordinates = "[13.405,52.52]") {
  return std::string(R"({"type":"Feature","properties":{"geocoding":{)") + std::string(geocoding) +
         R"(}},"geometry":{"type":"Point","coordinates":)" + std::string(coordinates) + "}}";
}

// The type member is left out because props() adds it. It can't stand in both places: a repeated
// known member makes the reader refuse the answer.
constexpr std::string_view base_props =
    R"("place_id":1,"osm_type":"relation","osm_id":2,"osm_key":"place","osm_value":"city","country":"Germany","label":"Berlin, Germany","name":"Berlin","admin":{"level4":"Berlin"})";

// The extra text is pasted in raw after the type, so it must bring its own leading comma, as in
// ,"county":null.
std::string props(std::string_view type, std::string_view extra = {}) {
  return std::string(base_props) + R"(,"type":")" + std::string(type) + "\"" + std::string(extra);
}

// Takes finished features and puts a comma before each but the first; an empty list gives
// "features":[], which is a valid answer without hits.
std::string collection(const std::vector<std::string>& features) {
  std::string out =
      R"({"type":"FeatureCollection","geocoding":{"version":"0.1.0","attribution":"a","licence":"ODbL","query":"q"},"features":[)";
  for (std::size_t i = 0; i < features.size(); ++i) out += (i ? "," : "") + features[i];
  return out + "]}";
}

TEST(GeocodeSearchAnswer, ReadsEveryHitInOrder) {
  // The white space added after the document is part of the test: it is accepted here, while the
  // "trailing text" case below, which adds " x", is refused.
  const std::string body =
      collection({feature(props("city", R"(,"county":"Mitte","district":null,"country_code":"de")")),
                  feature(props("City"), "[1,-2]"), feature(props("town", R"(,"county":null)"))}) +
      " \n";
  auto hits = server::geocode::read_search_answer(body);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0], (GeocodeResult{"Germany", "Berlin", "Berlin, Germany", "Berlin", "Mitte", 13.405, 52.52}));
  // Only the exact type "city" makes a city.
  EXPECT_EQ((*hits)[1].city, std::nullopt);
  // Coordinates stand longitude first, so [1,-2] is longitude 1 and latitude -2; whole JSON
  // numbers are accepted as well as fractions.
  EXPECT_EQ((*hits)[1].longitude, 1.0);
  EXPECT_EQ((*hits)[1].latitude, -2.0);
  EXPECT_EQ((*hits)[2].city, std::nullopt);
  // A null county reads the same as a county that is not there.
  EXPECT_EQ((*hits)[2].county, std::nullopt);

  auto none = server::geocode::read_search_answer(collection({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // admin may be null, but it must be there.
  EXPECT_TRUE(server::geocode::read_search_answer(
      collection({feature(std::string(R"("place_id":1,"osm_type":"r","osm_id":2,"osm_key":"k","osm_value":"v",)"
                                      R"("type":"city","country":"C","label":"L","name":"N","admin":null)"))})));
}

// The properties of a good city hit with one member replaced by raw JSON, or removed.
std::string props_where(std::string_view member, std::optional<std::string_view> raw) {
  // The values are raw JSON, so texts carry their own quotes and a replacement can have any type,
  // such as null or 1.5.
  const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"place_id", "1"},       {"osm_type", "\"relation\""}, {"osm_id", "2"},
      {"osm_key", "\"place\""}, {"osm_value", "\"city\""},  {"type", "\"city\""},
      {"country", "\"Germany\""}, {"label", "\"Berlin\""}, {"name", "\"Berlin\""},
      {"admin", "{}"}};
  std::string out;
  for (const auto& [name, value] : members) {
    // No raw value means the named member is dropped. A name that matches nothing, such as "",
    // leaves the good set whole, and the missing raw value is then never dereferenced below.
    if (name == member && !raw) continue;
    // The comma depends on what has been written, not on the position, so dropping place_id, the
    // first member, leaves no stray comma in front.
    if (!out.empty()) out += ",";
    out += "\"" + std::string(name) + "\":" + std::string(name == member ? *raw : value);
  }
  return out;
}

TEST(GeocodeSearchAnswer, OneBadHitSpoilsTheAnswer) {
  const std::string good = feature(props("city"));
  // The unchanged set must be accepted first; otherwise the refusals below could come from the
  // helper's own JSON instead of the one member each case spoils.
  ASSERT_TRUE(server::geocode::read_search_answer(collection({feature(props_where("", std::nullopt))})));
  // Members no record lists may repeat, also inside admin.
  EXPECT_TRUE(server::geocode::read_search_answer(
      collection({feature(props_where("admin", R"({"a":1,"a":2})") + R"(,"extra":1,"extra":2)")})));
  // Each case has a single fault. Where a good hit stands beside the bad one, the good one is lost
  // too: there is no partial answer. 9223372036854775808 is one more than a signed 64-bit integer
  // can hold, and insert(1, ...) puts a second "type" right behind the opening brace of the whole
  // document.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no name", collection({good, feature(props_where("name", std::nullopt))})},
      {"no admin", collection({feature(props_where("admin", std::nullopt))})},
      {"name null", collection({feature(props_where("name", "null"))})},
      {"place_id not whole", collection({feature(props_where("place_id", "1.5"))})},
      {"osm_id beyond i64", collection({feature(props_where("osm_id", "9223372036854775808"))})},
      {"type not text", collection({feature(props_where("type", "1"))})},
      {"repeated member", collection({feature(props("city", R"(,"label":"again")"))})},
      {"repeated top member", collection({good}).insert(1, R"("type":"again",)")},
      {"three coordinates", collection({feature(props("city"), "[1,2,3]")})},
      {"coordinate text", collection({feature(props("city"), R"([1,"2"])")})},
      {"features not a list", R"({"type":"x","geocoding":{"version":"","attribution":"","licence":"","query":""},"features":{}})"},
      {"no geocoding", R"({"type":"x","features":[]})"},
      {"trailing text", collection({good}) + " x"},
      {"not JSON", "<html>"},
  };
  for (const auto& [name, body] : cases) {
    auto r = server::geocode::read_search_answer(body);
    ASSERT_FALSE(r) << name << ": " << body;
    EXPECT_EQ(r.error(), GeocodeError::FailToParseJson) << name;
  }
}

// Records of the geocoder, its debug lines included.
struct CapturedLog : test_support::CapturedLog {
  CapturedLog() : test_support::CapturedLog({"server::geocode::nominatim"}) {}
};

TEST(GeocodeReverseAnswer, CityFallsBackToTown) {
  struct Case {
    std::string address;
    std::optional<std::string> city;
  };
  // A null city counts as missing and lets the town step in; a village does not, so that address
  // has no city.
  for (const Case& c : {Case{R"("city":"Köln","town":"T")", "Köln"}, Case{R"("town":"Sintra")", "Sintra"},
                        Case{R"("city":null,"town":"Sintra")", "Sintra"}, Case{R"("village":"V")", std::nullopt}}) {
    // The unknown members place_id and x must not disturb the reader, whatever their type.
    const std::string body =
        R"({"place_id":1,"address":{)" + c.address + R"(,"county":"K","country":"Deutschland","country_code":"de","x":[1]}})";
    auto r = server::geocode::read_reverse_answer(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(*r, (ReverseGeocodeResult{"Deutschland", "de", c.city, "K"}));
  }
}

TEST(GeocodeReverseAnswer, FailuresAreLoggedAtDebugWhenTheAddressIsWrong) {
  CapturedLog log;
  // All four bodies are valid JSON, so they fail only when the address is converted, which is the
  // step that logs. A body without an address is reported as a null one, hence the "invalid type:
  // null" text below.
  for (std::string_view body : {R"({"error":"Unable to geocode"})", R"({"address":{"country":"D"}})",
                                R"({"address":{"country":"D","country_code":"de","city":5}})", "[1,2]"}) {
    auto r = server::geocode::read_reverse_answer(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), GeocodeError::FailToParseJson);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("Failed to convert response to address: invalid type: null, expected struct Address"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to convert response to address: missing field `country_code`"), std::string::npos);

  // Text that is no JSON fails before there is an address to convert, and nothing is written. The
  // separate log keeps the lines of the loop above out of this check.
  CapturedLog quiet;
  EXPECT_FALSE(server::geocode::read_reverse_answer("not json"));
  EXPECT_EQ(quiet.text(), "");
}

TEST(GeocodeUrls, QueryAndLanguageAreEncodedAndTheKeyComesLast) {
  // The HTTP client may be null here because only URLs are built and no call is made.
  NominatimClient with_key(nullptr, "http://geo.test/base", "ua", std::string("k3y"));
  NominatimClient without_key(nullptr, "http://geo.test/base", "ua", std::nullopt);
  EXPECT_EQ(with_key.search_url("a b&c=d", "en"),
            "http://geo.test/base/search?q=a%20b%26c%3Dd&layer=address&format=geocodejson&accept-language=en"
            "&addressdetails=1&api_key=k3y");
  EXPECT_EQ(without_key.search_url("Köln", "de"),
            "http://geo.test/base/search?q=K%C3%B6ln&layer=address&format=geocodejson&accept-language=de"
            "&addressdetails=1");
  // Letters, digits and - . _ ~ stay as they are; other bytes become % and two hex digits, so /
  // (0x2F) turns into %2F.
  EXPECT_EQ(httpclient::percent_encode("-._~AZaz09/+"), "-._~AZaz09%2F%2B");
  // The language is encoded like the query, so an & or = inside it stays part of the value and
  // cannot add a parameter of its own.
  EXPECT_TRUE(without_key.search_url("x", "en&q=evil").find("accept-language=en%26q%3Devil&") != std::string::npos);

  // The coordinates are given longitude first but the URL names the latitude first. A whole number
  // loses its fraction: 13.0 is written as 13.
  EXPECT_EQ(with_key.reverse_url(GeocodeCoordinates{13.0, 52.5}, "en"),
            "http://geo.test/base/reverse?lat=52.5&lon=13&format=json&accept-language=en&api_key=k3y");
  // Small values must stay in plain decimals, 0.00001 and not 1e-5.
  EXPECT_EQ(without_key.reverse_url(GeocodeCoordinates{-0.5, 0.00001}, "uk"),
            "http://geo.test/base/reverse?lat=0.00001&lon=-0.5&format=json&accept-language=uk");
  // The log's form differs from the URL's: longitude first, 13.0 keeps its fraction, and 0.00001
  // appears as 1e-5.
  EXPECT_EQ(server::geocode::debug_text({13.405, 52.52}), "Coordinates(13.405, 52.52)");
  EXPECT_EQ(server::geocode::debug_text({13.0, 0.00001}), "Coordinates(13.0, 1e-5)");
}

// Whole calls against the stand-in, each test in a case of its own.
class GeocodeStandIn : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with http_ still
  // null.
  void SetUp() override {
    ASSERT_TRUE(standin_.available()) << "MEETWISP_STANDIN_URL is not set: start scripts/services and eval its env";
    http_ = std::make_shared<httpclient::Client>(rt_.executor());
  }

  // The default key is a distinctive text, so the tests can look for it in the requests, where it
  // belongs, and in the log, where it must not appear. Passing nullopt gives a client that sends
  // no key.
  std::shared_ptr<const NominatimClient> client(std::chrono::milliseconds timeout = 10s,
                                                std::optional<std::string> key = "secret-api-key",
                                                std::shared_ptr<runtime::CallGate> gate = nullptr) {
    return std::make_shared<NominatimClient>(http_, standin_.base("mapsco"), "meetwisp-test", std::move(key), timeout,
                                             std::move(gate));
  }

  // ASSERT_TRUE returns from this helper only: a refused rule marks the test as failed, but the
  // test itself goes on.
  void program(const std::string& rule) { ASSERT_TRUE(standin_.program(rule)) << rule; }
  std::string requests() { return standin_.requests(); }

  // Blocks the test's thread until the awaitable ends and returns its value, so calls made through
  // it run one after another. Tests that need calls in flight together use co_spawn with futures
  // instead.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }

  // Members are destroyed in reverse order, so the runtime must stay declared before http_, which
  // is built on its executor.
  runtime::Runtime rt_{2, 1};
  test_support::StandInCase standin_{"geocode"};
  std::shared_ptr<httpclient::Client> http_;
};

TEST_F(GeocodeStandIn, SearchAndReverseLookup) {
  CapturedLog log;
  auto geo = client();
  auto hits = run(geo->nominatim_search("Köln", "de"));
  ASSERT_TRUE(hits) << server::name(hits.error());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].city, "Köln");
  EXPECT_EQ((*hits)[0].country, "Germany");
  EXPECT_DOUBLE_EQ((*hits)[0].longitude, 6.9583);

  auto none = run(geo->nominatim_search("no such place", "en"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto berlin = run(geo->nominatim_reverse({13.405, 52.52}, "en"));
  ASSERT_TRUE(berlin);
  EXPECT_EQ(*berlin, (ReverseGeocodeResult{"Germany", "de", "Berlin", std::nullopt}));
  auto sintra = run(geo->nominatim_reverse({-9.38, 38.8}, "pt"));
  ASSERT_TRUE(sintra);
  EXPECT_EQ(sintra->city, "Sintra");  // a town
  // A point that has no place comes back as a parse failure, not as an empty result; callers
  // cannot tell it from a malformed answer by the error alone.
  auto sea = run(geo->nominatim_reverse({-30.0, 40.0}, "en"));
  ASSERT_FALSE(sea);
  EXPECT_EQ(sea.error(), GeocodeError::FailToParseJson);

  // These are the requests as the service received them, which shows that the encoded query, the
  // key and the user agent survive the HTTP client.
  const std::string seen = requests();
  EXPECT_NE(seen.find("/mapsco/search?q=K%C3%B6ln&layer=address&format=geocodejson&accept-language=de&addressdetails=1"
                      "&api_key=secret-api-key"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("/mapsco/reverse?lat=52.52&lon=13.405&format=json&accept-language=en&api_key=secret-api-key"),
            std::string::npos);
  EXPECT_NE(seen.find(R"("user-agent":"meetwisp-test")"), std::string::npos);

  // The coordinates are logged, but the key must stay out although it is part of the URL that was
  // requested.
  const std::string text = log.text();
  EXPECT_NE(text.find("Coordinates: Coordinates(13.405, 52.52)"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-api-key"), std::string::npos) << text;
}

// Every place the dev run's IP-location data can give a visitor has an address at the stand-in.
TEST_F(GeocodeStandIn, NamesEveryPlaceOfTheDevLocationData) {
  std::ifstream csv("tools/ip2location/dev-ranges.csv");  // tests run in the source tree
  ASSERT_TRUE(csv);
  auto geo = client();
  int rows = 0;
  for (std::string line; std::getline(csv, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> f;
    // Splits at each comma and knows no quoting. For the last field comma is npos, so the length
    // npos - at is huge and substr cuts it at the line's end: "a,b" gives "a", then "b". A
    // trailing comma gives an empty last field.
    for (std::size_t at = 0;;) {
      const auto comma = line.find(',', at);
      f.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    // The count must be checked before f[6] and f[7] are read; a shorter row would be indexed past
    // its end.
    ASSERT_EQ(f.size(), 8u) << line;
    ++rows;
    // The row holds the latitude in f[6] and the longitude in f[7], while the call takes the
    // longitude first. std::stod throws on a field that is no number, which fails the test.
    auto place = run(geo->nominatim_reverse({std::stod(f[7]), std::stod(f[6])}, "en"));
    ASSERT_TRUE(place) << line << ": " << server::name(place.error());
    std::string code = f[2];
    // The service's country codes are lower case. The cast matters because std::tolower is
    // undefined for negative values other than EOF.
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(place->country_code, code) << line;
    EXPECT_TRUE(place->city) << line;
  }
  // A file with nothing but blank and # lines would otherwise pass without a single lookup.
  EXPECT_GT(rows, 0);
}

// Each failure maps to its error and writes its cause once: the status, or the failure of the
// exchange; never the key that the URL holds.
TEST_F(GeocodeStandIn, ServiceFailuresMapToTheirErrorsAndLogTheirCause) {
  struct Case {
    std::string rule;
    GeocodeError error;
    std::string logged;  // the line's start; empty: no such line
  };
  const std::string valid = collection({});
  const std::string failed = "GEOCODER_REQUEST_FAILED ";
  // The 503 and 404 cases carry a valid search answer, so their failure can only come from the
  // status. The place of the cut matters: before the head it is a failed request, within the body
  // an empty response. A complete answer that is no JSON is a parse failure and writes no request
  // line, hence its empty text.
  const std::vector<Case> cases = {
      {R"({"times":1,"status":503,"json":)" + valid + "}", GeocodeError::RequestFailed, failed + "status=503 Service Unavailable\n"},
      {R"({"times":1,"status":404,"json":)" + valid + "}", GeocodeError::RequestFailed, failed + "status=404 Not Found\n"},
      {R"({"times":1,"status":401,"json":{"error":"bad key"}})", GeocodeError::RequestFailed, failed + "status=401 Unauthorized\n"},
      {R"({"times":1,"status":403,"json":{"error":"bad key"}})", GeocodeError::RequestFailed, failed + "status=403 Forbidden\n"},
      {R"({"times":1,"status":429,"json":{"error":"slow down"}})", GeocodeError::RequestFailed, failed + "status=429 Too Many Requests\n"},
      // A kept connection that dies before the answer is tried once more on a fresh one.
      {R"({"times":2,"cut":"head"})", GeocodeError::RequestFailed, failed + "error=cut"},
      {R"({"times":1,"cut":"body"})", GeocodeError::EmptyResponse, failed + "error=cut"},
      {R"({"times":1,"body":"<html>busy</html>"})", GeocodeError::FailToParseJson, ""},
  };
  // One client serves all the cases in turn, so a connection kept from one case may be used by the
  // next.
  auto geo = client();
  for (const Case& c : cases) {
    program(c.rule);
    CapturedLog log;  // a log of its own ends the previous case's run of repeats
    auto r = run(geo->nominatim_search("Berlin", "en"));
    ASSERT_FALSE(r) << c.rule;
    EXPECT_EQ(r.error(), c.error) << c.rule;
    const std::string text = log.text();
    if (c.logged.empty()) {
      EXPECT_EQ(text.find(failed), std::string::npos) << c.rule << "\n" << text;
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.rule << "\n" << text;
      // The first and the last match being at the same position means that the line was written
      // exactly once.
      EXPECT_EQ(text.find(failed), text.rfind(failed)) << c.rule << "\n" << text;
    }
    EXPECT_EQ(text.find("secret-api-key"), std::string::npos) << text;
  }
  // Without a key the service refuses.
  {
    // Leaving out the key is no local error: the request is still sent, and the failure is the
    // service's own 401.
    CapturedLog log;
    auto keyless = run(client(10s, std::nullopt)->nominatim_search("Berlin", "en"));
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error(), GeocodeError::RequestFailed);
    EXPECT_NE(log.text().find(failed + "status=401 Unauthorized\n"), std::string::npos) << log.text();
  }
  // Nothing listens at the address: the connection's failure.
  {
    CapturedLog log;
    const auto nowhere = std::make_shared<NominatimClient>(
        http_, "http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/mapsco", "meetwisp-test", "secret-api-key");
    auto refused = run(nowhere->nominatim_reverse({13.405, 52.52}, "en"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), GeocodeError::RequestFailed);
    const std::string text = log.text();
    EXPECT_NE(text.find(failed + "error=refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-api-key"), std::string::npos) << text;
  }
}

TEST_F(GeocodeStandIn, StalledServiceEndsWithinTheTimeOut) {
  // Berlin, which the service names once it wakes: a failure is the time-out's.
  program(R"({"delay_ms":5000})");
  CapturedLog log;
  // The client gives up after 400 ms, long before the 5000 ms delay ends, so a success here would
  // mean that its limit was ignored.
  auto r = run(client(400ms)->nominatim_reverse({13.405, 52.52}, "en"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GeocodeError::RequestFailed);
  EXPECT_NE(log.text().find("GEOCODER_REQUEST_FAILED error=timeout"), std::string::npos) << log.text();
  // The default limit is only compared as a constant; no test waits for it to run out.
  EXPECT_EQ(NominatimClient::request_timeout, 30s);
}

TEST_F(GeocodeStandIn, BodyIsReadInTheNamedCharset) {
  // {"address":{"city":"Köln",...}} in ISO-8859-1: ö is the single byte F6.
  std::string latin1 = R"({"address":{"city":"K)" + std::string("\xf6") + R"(ln","country":"D","country_code":"de"}})";
  static constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Base64 by hand: three bytes form one 24-bit number, which is cut into four groups of six bits.
  // The bytes F6 6C 6E give the indexes 61, 38, 49 and 46, hence "9mxu".
  for (std::size_t i = 0; i < latin1.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(latin1[i]) << 16;
    // Where char is signed, F6 without the cast would be negative, and its sign bits would
    // overwrite the byte already placed above it.
    if (i + 1 < latin1.size()) n |= static_cast<unsigned char>(latin1[i + 1]) << 8;
    if (i + 2 < latin1.size()) n |= static_cast<unsigned char>(latin1[i + 2]);
    encoded += b64[(n >> 18) & 63];
    encoded += b64[(n >> 12) & 63];
    // Each byte missing from the last group becomes one =, so a single leftover byte ends in two
    // of them and two leftover bytes end in one.
    encoded += i + 1 < latin1.size() ? b64[(n >> 6) & 63] : '=';
    encoded += i + 2 < latin1.size() ? b64[n & 63] : '=';
  }
  // The body travels as base64 because a lone F6 byte is not valid UTF-8 and so could not stand in
  // the rule's own JSON text.
  program(R"({"body_base64":")" + encoded + R"(","headers":{"Content-Type":"application/json; charset=ISO-8859-1"}})");
  auto r = run(client()->nominatim_reverse({13.405, 52.52}, "de"));
  ASSERT_TRUE(r);
  // The literal is UTF-8, so equality means the body was converted from the charset named in the
  // header, not merely passed through.
  EXPECT_EQ(r->city, "Köln");
}

// A flood of distinct points, all at once, against a slow service: the service sees no more calls
// than the bound allows over the flood's time, never more at once than the bound, and every
// call past it fails as a failed request, written once.
TEST_F(GeocodeStandIn, FloodOfDistinctPointsStaysWithinTheBound) {
  CapturedLog log;
  program(R"({"delay_ms":300})");
  const runtime::CallGate::Bounds bounds{2, 2};
  // At two starts a second and a longest wait of 2 s, only a handful of the 40 calls can get a
  // turn; the rest must be refused. The client's own limit of 10 s is well above that wait, so the
  // refusals come from the gate.
  auto geo = client(10s, "secret-api-key", std::make_shared<runtime::CallGate>(bounds, 2s));
  constexpr int points = 40;
  std::vector<std::future<server::geocode::GeocodeOutcome<ReverseGeocodeResult>>> calls;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < points; ++i)
    calls.push_back(boost::asio::co_spawn(rt_.executor(), geo->nominatim_reverse({13.405, 52.52 + i * 1e-4}, "en"),
                                          boost::asio::use_future));
  // A failure with any other error raises neither counter, so the later check that both add up to
  // 40 also proves that each failure was a RequestFailed.
  int refused = 0, answered = 0;
  for (auto& call : calls) {
    auto r = call.get();
    if (r)
      ++answered;
    else if (r.error() == GeocodeError::RequestFailed)
      ++refused;
  }
  // The time is taken after the last result is in, so it covers every start. A flood of 2.6 s
  // allows 1 + int(2.6 * 2) = 6 calls; the extra 1 is the start at time zero.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto counts = boost::json::parse(standin_.counts()).as_object().at("mapsco").as_object();
  const auto calls_made = counts.at("calls").to_number<int>();
  // Starts lie at least 1/rate apart, all within the flood's time: a slower machine only widens
  // the bound, so it fails only when the gate lets calls start closer together.
  EXPECT_LE(calls_made, 1 + static_cast<int>(seconds * static_cast<double>(bounds.calls_per_second))) << seconds;
  // A refused call must never reach the service, and an answered one must reach it exactly once.
  EXPECT_EQ(calls_made, answered);
  EXPECT_LE(counts.at("peak_in_flight").to_number<int>(), 2);
  EXPECT_EQ(answered + refused, points);
  // Without a refusal the flood would not have reached the bound, and the checks above would show
  // little.
  EXPECT_GT(refused, 0);
  const std::string text = log.text();
  std::size_t written = 0;
  // Counts the matches; ++at moves past the start of the last one, without which find would return
  // the same position forever. Many calls are refused, but the line must appear once.
  for (std::size_t at = 0; (at = text.find("GEOCODER_CALLS_BOUNDED op=reverse calls_per_second=2 calls_in_flight=2\n",
                                           at)) != std::string::npos;
       ++at)
    ++written;
  EXPECT_EQ(written, 1u) << text;
}

// One client floods from one address while a visitor from another looks up one point after
// another: the flood waits behind its own calls, so the visitor's turn comes at the next start,
// well within the longest wait, and all the visitor's lookups are answered. The service still
// sees no more than the bound allows.
TEST_F(GeocodeStandIn, FloodFromOneClientLeavesAnotherClientsLookupsWorking) {
  program(R"({"delay_ms":300})");
  const runtime::CallGate::Bounds bounds{2, 2};
  auto geo = client(10s, "secret-api-key", std::make_shared<runtime::CallGate>(bounds, 4s));
  constexpr int flood = 40, visits = 4;
  std::vector<std::future<server::geocode::GeocodeOutcome<ReverseGeocodeResult>>> flooded;
  const auto began = std::chrono::steady_clock::now();
  // The flood's calls all name the same caller address, which is what lets the gate queue them
  // behind one another and apart from the visitor's.
  for (int i = 0; i < flood; ++i)
    flooded.push_back(boost::asio::co_spawn(
        rt_.executor(), geo->nominatim_reverse({13.405, 52.52 + i * 1e-4}, "en", {"203.0.113.9", {}}),
        boost::asio::use_future));
  // The client is a parameter because the coroutine's frame keeps its own copy of it; a capture
  // would live in the lambda object instead. The awaits follow one another, so the visitor never
  // has more than one lookup waiting.
  auto visitor = [](std::shared_ptr<const NominatimClient> geo) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < visits; ++i) {
      server::geocode::Caller caller{"198.51.100.7", {}};
      auto place = co_await geo->nominatim_reverse({-9.1393, 38.7223 + i * 1e-4}, "pt", std::move(caller));
      // An error's name goes into the list in place of a city, so a failed comparison shows what
      // went wrong.
      seen.push_back(place ? place->city.value_or("?") : std::string(server::name(place.error())));
    }
    co_return seen;
  };
  // The visitor is spawned after the whole flood; in a single first-come queue its first lookup
  // would stand behind 40 others.
  auto visited = boost::asio::co_spawn(rt_.executor(), visitor(geo), boost::asio::use_future);
  int refused = 0;
  for (auto& call : flooded)
    if (!call.get()) ++refused;
  // The parentheses build four copies of "Lisboa". This get also waits for the visitor to finish,
  // so the time taken next covers both clients' calls.
  EXPECT_EQ(visited.get(), std::vector<std::string>(visits, "Lisboa"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto counts = boost::json::parse(standin_.counts()).as_object().at("mapsco").as_object();
  EXPECT_LE(counts.at("calls").to_number<int>(), 1 + static_cast<int>(seconds * static_cast<double>(bounds.calls_per_second)));
  // If 34 of the 40 flood calls were refused, the service must have seen 40 - 34 + 4 = 10 calls:
  // refused ones are not sent, and none is sent twice.
  EXPECT_EQ(counts.at("calls").to_number<int>(), flood - refused + visits);
  EXPECT_LE(counts.at("peak_in_flight").to_number<int>(), 2);
  EXPECT_GT(refused, 0);  // the flood itself is still bounded
}

// A waiter whose caller cancels (its client gone) leaves the queue: it fails at once and is never
// sent, and the caller queued behind it gets the slot as soon as it frees.
TEST_F(GeocodeStandIn, CancelledWaiterLeavesTheQueueAndIsNeverSent) {
  program(R"({"delay_ms":600})");
  // With one call in flight at most, the first call holds the only slot for its 600 ms and the
  // other two must queue. The 30 s wait is far longer than the test needs, so the second call's
  // failure cannot be a wait that ran out.
  auto geo = client(10s, "secret-api-key", std::make_shared<runtime::CallGate>(runtime::CallGate::Bounds{1, 1}, 30s));
  // One strand for all three, so that they queue in this order; the cancellation is emitted on
  // the waiter's own strand, as the server emits a hang-up.
  auto strand = boost::asio::make_strand(rt_.executor());
  auto first = boost::asio::co_spawn(strand, geo->nominatim_reverse({13.405, 52.52}, "en", {"192.0.2.1", {}}),
                                     boost::asio::use_future);
  // The signal has to outlive the call that holds its slot; the test collects that call's result
  // before leaving this scope.
  boost::asio::cancellation_signal gone;
  auto cancelled = boost::asio::co_spawn(
      strand, geo->nominatim_reverse({11.5755, 48.1374}, "en", {"192.0.2.2", gone.slot()}), boost::asio::use_future);
  auto third = boost::asio::co_spawn(strand, geo->nominatim_reverse({6.9583, 50.9413}, "en", {"192.0.2.3", {}}),
                                     boost::asio::use_future);
  // The signal is emitted on the strand while this thread waits for the promise, so the lambda's
  // references stay valid until it has run.
  std::promise<void> emitted;
  boost::asio::post(strand, [&] {
    gone.emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GeocodeError::RequestFailed);
  EXPECT_EQ(first.get()->city, "Berlin");
  EXPECT_EQ(third.get()->city, "Köln");
  // Latitude 48.1374 belongs to the cancelled call alone, so its absence shows that the call was
  // never sent; the count of 2 below stands for the first and the third.
  const std::string seen = requests();
  EXPECT_EQ(seen.find("lat=48.1374"), std::string::npos) << seen;
  EXPECT_EQ(boost::json::parse(standin_.counts()).as_object().at("mapsco").as_object().at("calls").to_number<int>(), 2);
}

TEST(GeocoderBounds, FromTheEnvironment) {
  // A null value means that the variable is unset in this case. Each case has either bounds or an
  // error text, and bounds decides which branch is checked. With both variables unset the defaults
  // are 1 call a second and 2 in flight.
  struct Case {
    const char* per_second;
    const char* in_flight;
    std::optional<std::pair<std::size_t, std::size_t>> bounds;
    const char* error;
  } cases[] = {
      {nullptr, nullptr, std::pair<std::size_t, std::size_t>{1, 2}, nullptr},
      {"50", "8", std::pair<std::size_t, std::size_t>{50, 8}, nullptr},
      {"0", nullptr, std::nullopt, "MEETWISP_GEOCODER_CALLS_PER_SECOND must be a positive whole number, got \"0\""},
      {nullptr, "many", std::nullopt,
       "MEETWISP_GEOCODER_CALLS_IN_FLIGHT must be a positive whole number, got \"many\""},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed in every round, because the environment belongs to the
    // whole process and a value from the case before would otherwise still be there.
    for (auto [name, value] : {std::pair{"MEETWISP_GEOCODER_CALLS_PER_SECOND", c.per_second},
                               std::pair{"MEETWISP_GEOCODER_CALLS_IN_FLIGHT", c.in_flight}})
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    auto read = server::geocode::geocoder_bounds_from_env();
    if (c.bounds) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->calls_per_second, c.bounds->first);
      EXPECT_EQ(read->calls_in_flight, c.bounds->second);
    } else {
      ASSERT_FALSE(read);
      // The message names the variable at fault and quotes its value, for a number that is too
      // small as well as for text that is no number.
      EXPECT_EQ(read.error(), c.error);
    }
  }
  ::unsetenv("MEETWISP_GEOCODER_CALLS_PER_SECOND");
  ::unsetenv("MEETWISP_GEOCODER_CALLS_IN_FLIGHT");
}

}  // namespace
