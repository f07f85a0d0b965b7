// The process's cache of reverse lookups: exact keys, answers only, both bounds.
#include "geocode/reverse_cache.hpp"
#include "next/add_offer/handlers/clients.hpp"
#include "tests/wizard/fixture.hpp"

#include <cmath>
#include <bit>

namespace {

using server::geocode::ReverseGeocodeCache;
using server::next::add_offer::CachingGeocoder;
using server::next::add_offer::ReverseGeocodeResult;
using wizard_test::FakeGeocoder;

// Fills the cache directly to check its keys, replacement and eviction, then puts it behind
// CachingGeocoder and counts the calls that reach the fake geocoder. The direct tests use this
// value as the stored answer. The last test expects it back from the fake, so it must stay equal
// to the default place in FakeGeocoder.
const ReverseGeocodeResult berlin{"Germany", "de", "Berlin", std::nullopt};

TEST(ReverseGeocodeCache, KeysAreLanguageAndExactBits) {
  ReverseGeocodeCache cache;
  const double nan_a = std::bit_cast<double>(0x7ff8000000000001ULL);
  const double nan_b = std::bit_cast<double>(0x7ff8000000000002ULL);
  cache.insert("en", 0.0, 1.0, berlin);
  cache.insert("en", nan_a, 1.0, berlin);
  EXPECT_TRUE(cache.find("en", 0.0, 1.0));
  // 0.0 and -0.0 compare equal as doubles but differ in the sign bit, so a key compared with ==
  // would wrongly hit here.
  EXPECT_FALSE(cache.find("en", -0.0, 1.0));
  EXPECT_FALSE(cache.find("uk", 0.0, 1.0));
  EXPECT_FALSE(cache.find("en", 0.0, std::nextafter(1.0, 2.0)));
  // A NaN never equals itself, so this hit needs a comparison of bits; nan_b differs from nan_a
  // only in its low bits and misses.
  EXPECT_TRUE(cache.find("en", nan_a, 1.0));
  EXPECT_FALSE(cache.find("en", nan_b, 1.0));
  EXPECT_EQ(cache.size(), 2u);
  ReverseGeocodeResult other{"Deutschland", "de", std::nullopt, "Mitte"};
  cache.insert("en", 0.0, 1.0, other);  // replaced, not added
  EXPECT_EQ(cache.find("en", 0.0, 1.0), other);
  EXPECT_EQ(cache.size(), 2u);
  // Replacing an entry must give back its old charge: the total is the NaN entry with berlin plus
  // the replaced one with other.
  EXPECT_EQ(cache.bytes(), ReverseGeocodeCache::charge("en", berlin) + ReverseGeocodeCache::charge("en", other));
}

TEST(ReverseGeocodeCache, OldestGoPastEitherBound) {
  ReverseGeocodeCache by_count({3, 1u << 20});
  // Five inserts into room for three push out 0 and 1, leaving 2, 3 and 4.
  for (int i = 0; i < 5; ++i) by_count.insert("en", i, 0, berlin);
  EXPECT_EQ(by_count.size(), 3u);
  EXPECT_FALSE(by_count.find("en", 1, 0));
  EXPECT_TRUE(by_count.find("en", 2, 0));
  EXPECT_TRUE(by_count.find("en", 4, 0));

  const std::size_t one = ReverseGeocodeCache::charge("en", berlin);
  // Room for two and a half equal entries: the third insert goes over, so the oldest leaves each
  // time and 2 and 3 remain.
  ReverseGeocodeCache by_bytes({100, 2 * one + one / 2});
  for (int i = 0; i < 4; ++i) by_bytes.insert("en", i, 0, berlin);
  EXPECT_EQ(by_bytes.size(), 2u);
  EXPECT_LE(by_bytes.bytes(), 2 * one + one / 2);
  EXPECT_FALSE(by_bytes.find("en", 1, 0));
  EXPECT_TRUE(by_bytes.find("en", 3, 0));
  // A language text as large as the whole bound is never kept and pushes nothing out.
  by_bytes.insert(std::string(3 * one, 'x'), 9, 0, berlin);
  EXPECT_EQ(by_bytes.size(), 2u);
  EXPECT_TRUE(by_bytes.find("en", 2, 0));
}

class CachingGeocoderTest : public wizard_test::Wizard {};

TEST_F(CachingGeocoderTest, KeepsAnswersAndAsksAgainAfterAFailure) {
  auto cache = std::make_shared<ReverseGeocodeCache>();
  CachingGeocoder geocoder(geocoder_, cache);
  auto reverse = [&](std::string lang, double lat, double lng) { return run(geocoder.reverse(lang, lat, lng, {})); };

  EXPECT_EQ(reverse("en", 52.52, 13.405), berlin);
  EXPECT_EQ(reverse("en", 52.52, 13.405), berlin);
  EXPECT_EQ(reverse("es", 52.52, 13.405), berlin);
  // Three lookups make two calls: the repeated "en" is a hit, while "es" is another key. Taking
  // the calls also empties the list for the next count.
  EXPECT_EQ(geocoder_->take(), (std::vector<std::string>{"reverse(en|52.52|13.405)", "reverse(es|52.52|13.405)"}));

  geocoder_->failure = server::GeoCodeErrorKind::RequestFailed;
  // "pt" has no entry yet, so an earlier answer cannot hide the failure.
  EXPECT_FALSE(reverse("pt", 38.7, -9.1));
  EXPECT_FALSE(reverse("pt", 38.7, -9.1));
  EXPECT_EQ(geocoder_->take().size(), 2u) << "a failure is not kept";
  geocoder_->failure.reset();
  EXPECT_EQ(reverse("pt", 38.7, -9.1), berlin);
  EXPECT_EQ(reverse("pt", 38.7, -9.1), berlin);
  EXPECT_EQ(geocoder_->take().size(), 1u);
  // One entry each for en, es and pt; the failed lookups added none.
  EXPECT_EQ(cache->size(), 3u);
}

}  // namespace
