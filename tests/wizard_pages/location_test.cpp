// The place carried in the "location" query value, the slugs of the scoped paths and the
// wizard's JavaScript string literals.
#include <gtest/gtest.h>

#include "middlewares/location.hpp"
#include "add_offer/fragments.hpp"
#include "add_offer/route_helpers.hpp"
#include "add_offer/wizard_steps.hpp"
#include "routes/page_shell.hpp"
#include "tests/auth/tokens.hpp"

namespace {

using server::add_offer::Location;

// The coordinates are longitude, then latitude, as the JSON below shows.
const Location munich{"Germany", "Munich", "Bavaria", {11.5755f, 48.1374f}};

using auth_test::base64url;

// Pins the exact text: floats print in their short form (11.5755, and 13.0 with its ".0"), and an
// absent city or region is written as null, not left out.
TEST(LocationValue, JsonTextAndRoundTrip) {
  EXPECT_EQ(server::add_offer::location_to_json(munich),
            R"({"country":"Germany","city":"Munich","region":"Bavaria","coordinates":{"longitude":11.5755,"latitude":48.1374}})");
  EXPECT_EQ(server::add_offer::location_to_json({"Spain", std::nullopt, std::nullopt, {13.0f, -0.5f}}),
            R"({"country":"Spain","city":null,"region":null,"coordinates":{"longitude":13.0,"latitude":-0.5}})");
  const std::string value = server::add_offer::encode_location_param(munich);
  // These three characters have a meaning of their own in a URL, so the value must do without
  // them, padding included.
  EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
  EXPECT_EQ(server::add_offer::decode_location_param(value), munich);
}

// Accepted are keys in any order, an unknown key, the plain array form, a missing region and
// trailing space. A repeated key, a wrong type or text after the object refuses the whole value.
// 1e39 is refused because a float ends near 3.4e38.
TEST(LocationValue, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Case {
    const char* json;
    std::optional<Location> expected;
  } cases[] = {
      {R"({"coordinates":{"latitude":48.1374,"longitude":11.5755},"extra":[1],"region":"Bavaria","city":"Munich","country":"Germany"})", munich},
      {R"(["Germany","Munich","Bavaria",[11.5755,48.1374]])", munich},
      {R"({"country":"Spain","city":null,"coordinates":{"longitude":1,"latitude":2}} )",
       Location{"Spain", std::nullopt, std::nullopt, {1.0f, 2.0f}}},
      {R"({"city":"Munich","coordinates":{"longitude":1,"latitude":2}})", std::nullopt},        // no country
      {R"({"country":"Germany","city":"Munich"})", std::nullopt},                             // no coordinates
      {R"({"country":"Germany","coordinates":{"longitude":1}})", std::nullopt},               // half a point
      {R"({"country":7,"coordinates":{"longitude":1,"latitude":2}})", std::nullopt},          // wrong type
      {R"({"country":"A","city":3,"coordinates":{"longitude":1,"latitude":2}})", std::nullopt},
      {R"({"country":"A","country":"B","coordinates":{"longitude":1,"latitude":2}})", std::nullopt},
      {R"({"country":"A","coordinates":{"longitude":1e39,"latitude":2}})", std::nullopt},     // not a float
      {R"({"country":"A","coordinates":{"longitude":null,"latitude":2}})", std::nullopt},
      {R"({"country":"A","coordinates":{"longitude":1,"latitude":2}} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  // The JSON is encoded here by the test's own helper, so each refusal comes from the JSON and not
  // from the encoding.
  for (const auto& c : cases)
    EXPECT_EQ(server::add_offer::decode_location_param(base64url(c.json)), c.expected) << c.json;

  // Bad encodings of a good place: padding, a lone digit (6 bits, less than a byte), a character
  // outside the alphabet, and "/" from the standard alphabet instead of the URL one.
  const std::string good = server::add_offer::encode_location_param(munich);
  for (const std::string& bad : {good + "=", good + "==", std::string("a"), good + "!", good.substr(0, good.size() - 1) + "/"})
    EXPECT_FALSE(server::add_offer::decode_location_param(bad)) << bad;
  // Unused trailing bits must be zero: the last digit plus one differs only there.
  Location p = munich;
  while (server::add_offer::encode_location_param(p).size() % 4 == 0) p.country += "x";
  // A length divisible by 4 has no spare bits, so the loop above lengthens the country until there
  // are some: a remainder of 2 leaves four spare bits, 3 leaves two.
  std::string v = server::add_offer::encode_location_param(p);
  EXPECT_EQ(server::add_offer::decode_location_param(v), p);
  static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // With its spare bits zero, the last digit's index is a multiple of 4, 60 at most, so the next
  // digit exists and sets only the lowest spare bit. "Q" (16) becomes "R" (17), for example.
  v.back() = digits[digits.find(v.back()) + 1];
  EXPECT_FALSE(server::add_offer::decode_location_param(v)) << v;
}

TEST(LocationValue, SlugsAndScopedUrls) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"Baden-Württemberg", "baden-wurttemberg"}, {"São Paulo", "sao-paulo"}, {"Москва", "moskva"},
      {"  New   York!! ", "new-york"},            {"Île-de-France", "ile-de-france"}, {"a/b?c", "a-b-c"},
  };
  // Accents are dropped, Cyrillic is transliterated and letters become lower case. A run of other
  // characters turns into one hyphen, with none at the ends: "  New   York!! " gives "new-york".
  for (const auto& c : cases) EXPECT_EQ(server::add_offer::to_path_slug(c.text), c.slug) << c.text;

  const std::string value = server::add_offer::encode_location_param(munich);
  EXPECT_EQ(server::add_offer::add_offer_redirect_url(munich, "en"),
            "/en/germany/bavaria/munich/add-offer.html?location=" + value);
  Location city = munich, region = munich, none = munich;
  // Each copy is named after the part it keeps. With only one part left, the path says which it is
  // by an extra "city" or "region" segment; with neither there is no URL, and an empty language
  // gives none either.
  city.region.reset(), region.city.reset(), none.city.reset(), none.region.reset();
  EXPECT_TRUE(server::add_offer::add_offer_redirect_url(city, "es")->starts_with("/es/germany/city/munich/add-offer.html?location="));
  EXPECT_TRUE(server::add_offer::add_offer_redirect_url(region, "uk")->starts_with("/uk/germany/region/bavaria/add-offer.html?"));
  EXPECT_FALSE(server::add_offer::add_offer_redirect_url(none, "en"));
  EXPECT_FALSE(server::add_offer::add_offer_redirect_url(munich, ""));
}

TEST(ScriptLiterals, StaySafeInsideAScriptElement) {
  std::string out;
  // Angle brackets must come out as \x3C and \x3E, so that neither "</script>" nor "<!--" reaches
  // the HTML parser. The six bytes are U+2028 and U+2029, line separators in JavaScript. "&amp;"
  // stays, since entities aren't decoded inside a script.
  server::add_offer::write_js_string(out, "it's a \\ \"x\"\n</script><!-- \xE2\x80\xA8\xE2\x80\xA9 &amp;");
  EXPECT_EQ(out, R"~('it\'s a \\ \"x\"\n\x3C/script\x3E\x3C!-- \u2028\u2029 &amp;')~");
}

// The selected row's id is a JavaScript string in an attribute: a quote in it ends neither.
TEST(HobbySelectedRow, IdIsEscapedForItsStringAndItsAttribute) {
  const std::vector<std::string> en{"en"};
  const auto translators = server::localization::build_translators(en).value();
  std::string out;
  server::add_offer::render_hobby_step(out, *translators.at("en"), "/en/add-offer.html",
                                       {server::add_offer::HobbyPrefill::Selected{"a'b\"c<d", "Chess"}}, "1");
  // Two escapes apply in turn. For the string, a'b"c<d becomes a\'b\"c\x3Cd; for the attribute,
  // the double quote then becomes &quot;. The single quote can stay, because the attribute is in
  // double quotes.
  EXPECT_NE(out.find(R"(x-data="{ id: 'a\'b\&quot;c\x3Cd' }">Chess</span>)"), std::string::npos) << out;
}

// The body is sent as HTML, so the message must be escaped, each character once: the "&" of a new
// entity is not escaped again.
TEST(UnprocessableText, IsEscaped) {
  auto r = server::add_offer::unprocessable_text_response("a <b> & \"c\"");
  EXPECT_EQ(r.result_int(), 422);
  EXPECT_EQ(r.body(), "a &lt;b&gt; &amp; &quot;c&quot;");
  EXPECT_EQ(r[http::Field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(r["HX-Reswap"], "innerHTML");
}

TEST(HobbyPageLink, SlugAndEncodedId) {
  queries::HobbyTranslationRow row;
  // The raw 16 bytes of the id that the expected links spell out as text. What gets encoded is
  // that text with its double quotes, as a JSON string.
  row.hobby_id = {{0xaa, 0xaa, 0xaa, 0xaa, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1}};
  row.language_code = "es";
  row.name = "Fútbol Sala";
  EXPECT_EQ(server::add_offer::hobby_page_link(row),
            "/es/hobbies/futbol-sala/" + base64url("\"aaaaaaaa-0000-4000-8000-000000000001\"") + ".html");
  // A stored name is cleaned; the slug is made from it as typed.
  row.name = "Rock &amp; roll &lt;3";
  // The entities are decoded before the slug is made: "Rock & roll <3" gives "rock-roll-3".
  // Otherwise "amp" and "lt" would end up in the address as words.
  EXPECT_EQ(server::add_offer::hobby_page_link(row),
            "/es/hobbies/rock-roll-3/" + base64url("\"aaaaaaaa-0000-4000-8000-000000000001\"") + ".html");
  row.name.clear();
  // An empty name leaves nothing to make a slug from, so there is no link at all, and callers must
  // handle that.
  EXPECT_FALSE(server::add_offer::hobby_page_link(row));
}

}  // namespace
