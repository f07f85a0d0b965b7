/*
 * Tests the pieces below a whole configuration: turning one value into an aspect ratio, parsing
 * float text, and wording values for error messages with secrets hidden. Most tests build values
 * by hand and need no file; one goes through a ConfigDir and the loader to see how the same ratio
 * errors come out at the top.
 */
#include "config/load.hpp"
#include "config/value.hpp"
#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using server::config::Key;
using server::config::Value;

Value text(std::string t) { return Value::of_text(std::move(t), nullptr); }

struct RatioCase {
  Value value;
  double ratio;           // when `error` is empty
  std::string error;      // full text, key suffix included
};

TEST(AspectRatio, ReadsNumbersAndFractionsAndRefusesTheRest) {
  const Key key{"asset_config.aspect_ratio"};
  // Added to each row's error in the loop, so the rows hold the text without it.
  const std::string suffix = " for key `asset_config.aspect_ratio`";
  // Blanks around either side of a fraction are trimmed, Unicode ones such as U+00A0 included, but
  // a plain number with a leading blank is refused. "16/-0" counts as division by zero because -0
  // equals 0. "16/nan" passes that test and is caught by the final one, that the result must be
  // finite and above zero.
  const RatioCase cases[] = {
      {text("16/9"), 1.7777777777777777, ""},
      {text(" 16 / 9 "), 1.7777777777777777, ""},
      {text("\u00A016\t/\u30009\n"), 1.7777777777777777, ""},
      {text("1.5"), 1.5, ""},
      {Value::of_float(1.5, nullptr), 1.5, ""},
      {Value::of_float(1.7777777777777777, nullptr), 1.7777777777777777, ""},
      {Value::of_int(2, nullptr), 2.0, ""},
      {text("4:3"), 0, "Invalid float string '4:3': invalid float literal"},
      {text(" 1.5"), 0, "Invalid float string ' 1.5': invalid float literal"},
      {text(""), 0, "Invalid float string '': cannot parse float from empty string"},
      {text("16/9/1"), 0,
       "Invalid aspect_ratio format: '16/9/1', expected 'numerator/denominator' or a float number string"},
      {text("/9"), 0, "Invalid numerator '': cannot parse float from empty string"},
      {text("16/"), 0, "Invalid denominator '': cannot parse float from empty string"},
      {text("16/x"), 0, "Invalid denominator 'x': invalid float literal"},
      {text("16/0"), 0, "aspect_ratio denominator cannot be zero"},
      {text("16/-0"), 0, "aspect_ratio denominator cannot be zero"},
      // Zero, negative, infinite and not-a-number ratios would fail every crop later.
      {text("0/9"), 0, "aspect_ratio must be a positive finite number, got 0"},
      {text("-16/9"), 0, "aspect_ratio must be a positive finite number, got -1.7777777777777777"},
      {text("16/nan"), 0, "aspect_ratio must be a positive finite number, got nan"},
      {text("inf"), 0, "aspect_ratio must be a positive finite number, got inf"},
      {Value::of_float(-1.0, nullptr), 0, "aspect_ratio must be a positive finite number, got -1"},
  };
  for (const auto& c : cases) {
    auto r = server::config::read_aspect_ratio(c.value, key);
    // Number values have no text to show, so they share one label.
    const std::string label = c.value.kind == Value::Kind::Text ? c.value.text : "number";
    if (c.error.empty()) {
      ASSERT_TRUE(r) << label << ": " << r.error().text;
      // Exact equality is meant: 16.0 / 9.0 is the very double written 1.7777777777777777.
      EXPECT_EQ(*r, c.ratio) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().text, c.error + suffix) << label;
    }
  }
}

TEST(AspectRatio, NullIsATypeErrorAndTheFileReportsTheKey) {
  config_test::ConfigDir dir;
  // A change replaces the whole section, so the other required keys are repeated.
  dir.write_config(config_test::yaml_with({{"asset_config", "\n  aspect_ratio: ~\n  asset_path: s\n  library_base: b\n  map_tile_url: t"}}));
  auto c = server::load_app_config({});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "invalid type: unit value, expected a string for key `asset_config.aspect_ratio` in " +
                                dir.config_path());
  // The file still holds the null; the variable replaces it before the ratio is read.
  c = server::load_app_config({{"VORLAN__ASSET_CONFIG__ASPECT_RATIO", "16/0"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "aspect_ratio denominator cannot be zero for key `asset_config.aspect_ratio`");
  c = server::load_app_config({{"VORLAN__ASSET_CONFIG__ASPECT_RATIO", "4/3"}});
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->asset_config.aspect_ratio, 4.0 / 3.0);
}

TEST(FloatText, FollowsTheDecimalGrammar) {
  using server::config::parse_float;
  EXPECT_EQ(parse_float("1e3"), 1000.0);
  EXPECT_EQ(parse_float("+.5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_EQ(parse_float("-2E-2"), -0.02);
  EXPECT_EQ(parse_float("INFINITY"), HUGE_VAL);
  // NaN is unequal to itself, so equality cannot be used.
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  // A number too large for a double becomes infinity, not an error.
  EXPECT_EQ(parse_float("1e999"), HUGE_VAL);
  // The C function strtod would accept 0x10 and nan(1), and would stop quietly at the blank in "1
  // "; this grammar must match the whole text.
  for (const char* bad : {".", "e5", "1e", "0x10", "1 ", "1,5", "nan(1)", "--1"})
    EXPECT_EQ(parse_float(bad).error(), "invalid float literal") << bad;
}

TEST(ValueText, DescribesFoundValuesAndHidesSecrets) {
  using server::config::describe;
  using server::config::Sensitivity;
  EXPECT_EQ(describe(text("a\"b"), Sensitivity::plain), "string \"a\\\"b\"");
  // The ".0" keeps a float recognisable beside the integer 2.
  EXPECT_EQ(describe(Value::of_float(2.0, nullptr), Sensitivity::plain), "floating point `2.0`");
  EXPECT_EQ(describe(Value::of_bool(true, nullptr), Sensitivity::plain), "boolean `true`");
  EXPECT_EQ(describe(Value::null(nullptr), Sensitivity::plain), "unit value");
  // A secret still shows its kind, which is enough to explain a type error.
  EXPECT_EQ(describe(text("hunter2"), Sensitivity::secret), "string <redacted>");
  EXPECT_EQ(describe(Value::of_int(1234, nullptr), Sensitivity::secret), "integer <redacted>");
}

// The user information ends at an address's last '@', as the clients read it, whatever it holds.
TEST(ValueText, AddressesLoseEverythingBeforeTheirLastAt) {
  using server::config::redact_url_credentials;
  const std::pair<const char*, const char*> cases[] = {
      {"tls://u:p@h:1", "tls://<redacted>@h:1"},
      {"nats://h2:2", "nats://h2:2"},
      {"user:s3cret-pw@127.0.0.1:1", "<redacted>@127.0.0.1:1"},
      {"nats://user:s3c/ret@127.0.0.1:1", "nats://<redacted>@127.0.0.1:1"},
      {"nats://u:a?b#c d@e@h:1/x", "nats://<redacted>@h:1/x"},
      {"https://h/path", "https://h/path"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(redact_url_credentials(address), shown) << address;
  // The password is hidden both as the address spells it, p%2Fw%40x, and decoded, p/w@x, since a
  // message may quote either. The user name stays, and "h:2" has no credentials to hide.
  EXPECT_EQ(server::config::hide_url_credentials("bad user u, pw p%2Fw%40x, or p/w@x", {"nats://u:p%2Fw%40x@h:1", "h:2"}),
            "bad user u, pw <redacted>, or <redacted>");
}

}  // namespace
