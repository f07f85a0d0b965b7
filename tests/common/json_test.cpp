/*
 * Pins down the JSON text that the common library writes and reads: number layouts, string
 * escapes, record shapes, error messages with their columns, and the base64url helpers. Writer
 * tests compare exact strings, since a changed space, key order or exponent form counts as a
 * break. Reader tests go through from_json, and full records are also written and read back to
 * show that both directions agree. Failures are compared by message text, so the wording and the
 * position are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/number_format.hpp"
#include "common/server_functions/call.hpp"
#include "tests/support/shared_table.hpp"

using namespace common;

namespace {

// A record with the awkward cases in one place: quotes, a tab, a slash, a DEL byte, non-ASCII
// text, a variant with two fields and a city that is absent while the region is set.
StepSession full_session() {
  return StepSession{OwnHobby{"Ski \"Pro\"", "en"}, DescribeStep{"Tab\there", "Zürich / DEL\x7f"},
                     LocationStep{{{52.52}, {13.405}}, "DE", "Berlin", std::nullopt}};
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json<T>(text);
  // A text that parses by mistake yields this marker, so the comparison fails with a readable
  // difference instead of reading an error that is not there.
  if (r) return "<no error>";
  return r.error().message;
}

}  // namespace

// Three layouts of the same double. The JSON form turns to an exponent at 1e16 and below 1e-5, the
// debug form at 1e16 but already below 1e-4, and the display form never does. So 0.00001 is
// "0.00001" in JSON, "1e-5" in debug and "0.00001" in display. Whole numbers keep ".0" except in
// the display form, and JSON writes null for NaN and the infinities because it has no literal for
// them.
TEST(JsonNumbers, Layouts) {
  struct Case {
    double value;
    const char* json;
    const char* debug;
    const char* display;
  };
  const Case cases[] = {
      {45.0, "45.0", "45.0", "45"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {52.52, "52.52", "52.52", "52.52"},
      {13.405, "13.405", "13.405", "13.405"},
      {-33.8688, "-33.8688", "-33.8688", "-33.8688"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {0.000001, "1e-6", "1e-6", "0.000001"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {1.5e-5, "0.000015", "1.5e-5", "0.000015"},
      {1.2345e20, "1.2345e20", "1.2345e20", "123450000000000000000"},
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {13.0, "13.0", "13.0", "13"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "null", "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    std::string json;
    // append_json_number adds to the string it is given, so each case starts with an empty one.
    // Comparing text also lets the NaN row work, as NaN never equals itself, and tells -0.0 from
    // 0.0.
    append_json_number(json, c.value);
    EXPECT_EQ(json, c.json) << c.json;
    EXPECT_EQ(debug_number(c.value), c.debug) << c.debug;
    EXPECT_EQ(display_number(c.value), c.display) << c.display;
  }
}

// The plain form's table, which the browser bundle's inline styles are checked against too.
TEST(JsonNumbers, DisplayFormSharedCases) {
  const auto table = test_support::read_shared_table("display-number-cases.json");
  const auto& cases = table.at("cases").as_array();
  // Without this an empty table would pass, because the loop below would check nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& pair = c.as_array();
    // Each row is a pair of strings, the input number and its expected text. The input is parsed
    // here with strtod, so the table does not depend on how the JSON library reads numbers.
    const std::string value(pair[0].as_string());
    EXPECT_EQ(display_number(std::strtod(value.c_str(), nullptr)), std::string_view(pair[1].as_string())) << value;
  }
}

TEST(JsonWriter, RecordForms) {
  // Absent optionals are written as null and not left out, and members follow the order of the
  // record. A variant is an object with one member named after its alternative, as in
  // {"HobbyId":"a"}.
  EXPECT_EQ(to_json(StepSession{HobbyId{"a"}, {}, {}}).value(), R"({"hobby":{"HobbyId":"a"},"describe":null,"location":null})");
  EXPECT_EQ(to_json(StepSession{}).value(), R"({"hobby":{"HobbyId":""},"describe":null,"location":null})");
  EXPECT_EQ(to_json(HobbyStep{OwnHobby{"Ski \"Pro\"", "en"}}).value(), R"({"OwnHobby":{"hobby":"Ski \"Pro\"","language_code":"en"}})");
  EXPECT_EQ(to_json(LocationStep{{{52.0}, {1e-6}}, "DE", {}, {}}).value(),
            R"({"coordinates":{"latitude":52.0,"longitude":1e-6},"country_code":"DE","region":null,"city":null})");
  EXPECT_EQ(to_json(Hobby{"id", ""}).value(), R"({"id":"id","name":""})");
  EXPECT_EQ(to_json(std::vector<Hobby>{}).value(), "[]");
  EXPECT_EQ(to_json(std::vector<ResolvedLocation>{{{1, 2}, "x"}, {{-1.5, 0}, ""}}).value(),
            R"([{"point":{"lat":1.0,"lng":2.0},"address":"x"},{"point":{"lat":-1.5,"lng":0.0},"address":""}])");
  EXPECT_EQ(to_json(std::optional<Hobby>{}).value(), "null");
  EXPECT_EQ(to_json(std::optional<std::string>{"F L"}).value(), R"("F L")");
  EXPECT_EQ(to_json(PostPageData{}).value(), "null");
  // A filled PostPageData is written as a bare array of its three elements, without names, and an
  // absent element keeps its place as null.
  EXPECT_EQ(to_json(PostPageData{std::tuple{StepSession{}, std::optional<Hobby>{Hobby{"i", "n"}}, std::nullopt}}).value(),
            R"([{"hobby":{"HobbyId":""},"describe":null,"location":null},{"id":"i","name":"n"},null])");
  EXPECT_EQ(to_json(GeoPoint{std::nan(""), 1}).value(), R"({"lat":null,"lng":1.0})");
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(to_json(std::string("q\" b\\ \b\f\n\r\t \x01\x1f / \x7f Zürich")).value(),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / \x7f Zürich\"");
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  // A byte that never occurs in UTF-8, a three-byte lead with nothing after it, a two-byte lead
  // cut off, and an encoded surrogate (U+D800). The writer has to refuse them also when they sit
  // inside a record, in both key orders.
  for (const std::string bad : {"\xFF", "caf\xE9", "\xC3", "\xED\xA0\x80"}) {
    EXPECT_FALSE(to_json(bad)) << bad;
    EXPECT_FALSE(to_json(Hobby{"id", bad})) << bad;
    EXPECT_FALSE(to_sorted_json(StepSession{HobbyId{"h"}, DescribeStep{"t", bad}, {}})) << bad;
  }
  EXPECT_EQ(to_json(std::string("caf\xC3\xA9")).value(), "\"caf\xC3\xA9\"");
}

TEST(JsonWriter, SortedSessionForm) {
  // Keys are in alphabetical order at every level, so "offer" precedes "title" and "describe"
  // precedes "hobby", unlike the record order of to_json.
  EXPECT_EQ(to_sorted_json(StepSession{HobbyId{""}, DescribeStep{"t", "o"}, {}}).value(),
            R"({"describe":{"offer":"o","title":"t"},"hobby":{"HobbyId":""},"location":null})");
  auto s = full_session();
  EXPECT_EQ(to_sorted_json(s).value(),
            "{\"describe\":{\"offer\":\"Zürich / DEL\x7f\",\"title\":\"Tab\\there\"},"
            "\"hobby\":{\"OwnHobby\":{\"hobby\":\"Ski \\\"Pro\\\"\",\"language_code\":\"en\"}},"
            "\"location\":{\"city\":null,\"coordinates\":{\"latitude\":52.52,\"longitude\":13.405},"
            "\"country_code\":\"DE\",\"region\":\"Berlin\"}}");
  // Both orders read back to the same record.
  EXPECT_EQ(from_json<StepSession>(to_sorted_json(s).value()).value(), s);
  EXPECT_EQ(from_json<StepSession>(to_json(s).value()).value(), s);
}

// What the reader tolerates: members in any order, unknown members of any shape, absent optionals,
// extra white space, and a record given as an array of its fields in order.
TEST(JsonReader, Accepts) {
  EXPECT_EQ(from_json<StepSession>(R"({"hobby":{"HobbyId":"a"}})").value(), (StepSession{HobbyId{"a"}, {}, {}}));
  EXPECT_EQ(from_json<ResolvedLocation>(R"({"point":{"lat":1,"lng":2},"address":"x","extra":[1,{"a":[null]}]})").value(),
            (ResolvedLocation{{1.0, 2.0}, "x"}));
  EXPECT_EQ(from_json<ResolvedLocation>(R"([[1.0,2.0],"x"])").value(), (ResolvedLocation{{1.0, 2.0}, "x"}));
  EXPECT_EQ(from_json<LocationStep>(R"({"coordinates":{"latitude":1,"longitude":2},"country_code":"DE"})").value(),
            (LocationStep{{{1}, {2}}, "DE", {}, {}}));
  EXPECT_EQ(from_json<LocationStep>(R"( { "city" : null , "region":null,"country_code":"DE",
    "coordinates":[1e1, -2.5E-1] } )").value(),
            (LocationStep{{{10}, {-0.25}}, "DE", {}, {}}));
  EXPECT_EQ(from_json<HobbyStep>(R"({"OwnHobby":["x","en"]})").value(), (HobbyStep{OwnHobby{"x", "en"}}));
  // The escaped pair d83d, de00 is one character, U+1F600, and has to come out as the four bytes
  // f0 9f 98 80, not as two separate surrogates.
  EXPECT_EQ(from_json<std::string>(R"("a\u00e9\ud83d\ude00\/\n")").value(), "a\xc3\xa9\xf0\x9f\x98\x80/\n");
  EXPECT_EQ(from_json<std::vector<Hobby>>(R"([{"id":"1","name":"a"},{"name":"b","id":"2"}])").value(),
            (std::vector<Hobby>{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(from_json<std::optional<Hobby>>("null").value(), std::nullopt);
  EXPECT_EQ(from_json<PostPageData>("null").value(), std::nullopt);
  auto page = from_json<PostPageData>(R"([{"hobby":{"HobbyId":"h"}},null,{"point":{"lat":1,"lng":2},"address":""}])");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(std::get<0>(**page), (StepSession{HobbyId{"h"}, {}, {}}));
  EXPECT_EQ(std::get<1>(**page), std::nullopt);
  EXPECT_EQ(std::get<2>(**page), (ResolvedLocation{{1, 2}, ""}));
  // A full draft with non-ASCII text reads back.
  auto s = full_session();
  s.describe->title = "Zürich\tcafé";
  EXPECT_EQ(from_json<StepSession>(to_json(s).value()).value(), s);
}

// A column is the position of the last character consumed when the error is raised. In
// {"lat":1.0,"lat":2.0,... the second key ends at character 16, so the duplicate is reported
// there, before its value is read. A missing field is reported at the closing brace, column 33 in
// the first row.
TEST(JsonReader, Errors) {
  struct Case {
    // A plain function pointer, so that instances of read_error for different record types fit in
    // one table.
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {read_error<StepSession>, R"({"describe":null,"location":null})", "missing field `hobby` at line 1 column 33"},
      {read_error<GeoPoint>, R"({"lat":1.0,"lat":2.0,"lng":3.0})", "duplicate field `lat` at line 1 column 16"},
      {read_error<HobbyStep>, R"({"HobbyId":"a","OwnHobby":{"hobby":"x","language_code":"en"}})",
       "expected `}`: a variant object holds exactly one member at line 1 column 15"},
      {read_error<HobbyStep>, R"({"Other":"a"})", "unknown variant `Other`, expected `HobbyId` or `OwnHobby` at line 1 column 8"},
      {read_error<HobbyStep>, R"("HobbyId")", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {read_error<HobbyStep>, R"({})", "expected a variant name as the one member of the object at line 1 column 2"},
      {read_error<HobbyStep>, "42", "invalid type: integer `42`, expected enum HobbyStep at line 1 column 2"},
      {read_error<ResolvedLocation>, R"([[1.0,2.0]])", "invalid length 1, expected struct ResolvedLocation with 2 elements at line 1 column 11"},
      {read_error<ResolvedLocation>, R"([[1.0,2.0],"x",3,4])", "invalid length 4, expected struct ResolvedLocation with 2 elements at line 1 column 19"},
      {read_error<Coordinates>, R"({"latitude":"52.5","longitude":13.4})", "invalid type: string \"52.5\", expected f64 at line 1 column 18"},
      {read_error<Coordinates>, R"({"latitude":null,"longitude":13.4})", "invalid type: null, expected f64 at line 1 column 16"},
      {read_error<GeoPoint>, R"({"lat":null,"lng":1.0})", "invalid type: null, expected f64 at line 1 column 11"},
      {read_error<GeoPoint>, R"({"lat":true,"lng":1.0})", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
      {read_error<GeoPoint>, R"("x")", "invalid type: string \"x\", expected struct GeoPoint at line 1 column 3"},
      {read_error<Hobby>, R"({"id":1.5,"name":"x"})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {read_error<Hobby>, "{\n  \"id\": \"a\",\n  \"name\": null\n}", "invalid type: null, expected a string at line 3 column 14"},
      {read_error<DescribeStep>, R"({"title":"a","offer":"b"} x)", "trailing characters at line 1 column 27"},
      {read_error<DescribeStep>, R"({"title":"a","offer":"b")", "EOF while parsing an object at line 1 column 25"},
      {read_error<DescribeStep>, R"({"title":"a",})", "trailing comma at line 1 column 14"},
      {read_error<DescribeStep>, "", "EOF while parsing a value at line 1 column 1"},
      {read_error<DescribeStep>, "{\"title\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {read_error<DescribeStep>, "{\"title\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {read_error<DescribeStep>, R"({"title":"\q"})", "invalid escape at line 1 column 12"},
      {read_error<DescribeStep>, R"({"title":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {read_error<std::vector<Hobby>>, R"({"id":"1"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {read_error<PostPageData>, R"([{"hobby":{"HobbyId":"h"}},null])", "invalid length 2, expected a tuple of size 3 at line 1 column 32"},
      {read_error<PostPageData>, R"({})", "invalid type: map, expected a tuple of size 3 at line 1 column 1"},
      {read_error<GeoPoint>, R"({"lat":1e999,"lng":0})", "number out of range at line 1 column 12"},
      {read_error<GeoPoint>, R"({"lat":01,"lng":0})", "expected `,` or `}` at line 1 column 9"},
      {read_error<GeoPoint>, R"({"lat":1,"lng":0,"x":nul})", "expected ident at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;

  // Out of range is decided by the value's size, not by the exponent's sign: a long mantissa with
  // a negative exponent is still too large, a long run of zeros with a positive one still tiny.
  const std::string nines(400, '9'), zeros(400, '0');
  // The text before the number is 7 characters long, so the error column is 7 plus the number's
  // length, its last digit. No "lng" is needed, because the reader stops at the number before it
  // could miss one.
  for (const std::string& number : {nines + "e-1", nines + ".5e-2", "-" + nines + "E-10", std::string("1e+99999999999999999999")})
    EXPECT_EQ(read_error<GeoPoint>(R"({"lat":)" + number + "}"),
              fmt::format("number out of range at line 1 column {}", 7 + number.size()))
        << number;
  // Values too small for a double read as zero and are not an error: 400 nines with e-800 are
  // about 1e-400. The negative row may give -0.0, which still compares equal to 0.0.
  for (const std::string& number : {std::string("1e-400"), "0." + zeros + "1e+10", std::string("-1e-99999999999999999999"), nines + "e-800"})
    EXPECT_EQ(from_json<GeoPoint>(R"({"lat":)" + number + R"(,"lng":0})").value().lat, 0.0) << number;

  // A non-finite coordinate written as null no longer reads back.
  auto text = to_json(Coordinates{{std::nan("")}, {1.0}}).value();
  EXPECT_EQ(text, R"({"latitude":null,"longitude":1.0})");
  EXPECT_FALSE(from_json<Coordinates>(text).has_value());

  // Deep nesting in a skipped member gives up with an error instead of exhausting the stack.
  std::string deep = R"({"lat":1,"lng":2,"x":)" + std::string(100000, '[');
  // The text before the brackets is 21 characters long, so column 149 is the 128th bracket; the
  // reader stops there and leaves the rest unread.
  EXPECT_EQ(read_error<GeoPoint>(deep), "recursion limit exceeded at line 1 column 149");
}

namespace {

// The published base64 vectors (the two alphabets agree on them), bytes that use the two
// characters of the URL alphabet, and the way back from the unpadded form.
TEST(Base64Url, EncodesWithPaddingAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(common::server_functions::detail::base64url(bytes), text);
    // With no '=' in the text, find returns npos and substr keeps the whole string.
    const std::string unpadded = text.substr(0, text.find('='));
    EXPECT_EQ(common::server_functions::detail::base64url_decode(unpadded), bytes) << text;
  }
}

}  // namespace
