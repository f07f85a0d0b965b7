/*
 * Pins down how a StepCommand crosses a URL-encoded form body and how it is rendered as diagnostic
 * text. Reader tests push raw bodies through read_body, which chains form::parse,
 * form::read_record and read_step_command and turns failures from any of these stages into a plain
 * string. The writer test feeds to_form output back through the same helper, so reader and writer
 * are checked against each other. The diagnostic tests need no form parsing and compare exact
 * strings from diagnostic_text and debug_string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/step_command.hpp"

using namespace common;

namespace {

// Reads the `command` field of an accept body the way the server function does.
std::expected<StepCommand, std::string> read_body(std::string_view body) {
  auto root = form::parse(body);
  if (!root) return std::unexpected(root.error().message);
  // Starts empty because the value arrives through the field callback below, which runs while
  // read_record walks the body.
  std::optional<StepCommand> command;
  auto r = form::read_record(*root, "struct Args", {{"command", [&](const form::Node& n) -> form::Result<void> {
                                                       auto c = read_step_command(n);
                                                       if (!c) return std::unexpected(c.error());
                                                       command = *c;
                                                       return {};
                                                     }}});
  if (!r) return std::unexpected(r.error().message);
  // Dereferencing is valid only because read_record reports an absent `command` as an error, which
  // has already returned above. If that field became optional, this would read an empty optional.
  return *command;
}

// The nested braces build Location, then its coordinates, then the separate latitude and longitude
// wrappers. Arguments are latitude first; no range is enforced here, and a latitude of 1000 is
// used below.
StepCommand location(double lat, double lng) { return StepCommand{StepCommand::Location{{{lat}, {lng}}}}; }

}  // namespace

TEST(StepCommandForm, Reads) {
  struct Case {
    const char* body;
    StepCommand expected;
  };
  // Field order does not matter, but variant order does: with Describe first and Hobby second, the
  // first key picks the variant and the second is ignored. Single unknown fields such as `zz` are
  // skipped. A list supplies its first element to a scalar, so latitude[]=1 followed by
  // latitude[]=2 reads as 1.
  const Case cases[] = {
      {"command[Location][latitude]=52.52&command[Location][longitude]=13.405", location(52.52, 13.405)},
      {"command[Location][longitude]=13.405&command[Location][latitude]=52.52", location(52.52, 13.405)},
      {"command%5BLocation%5D%5Blatitude%5D=52.52&command%5BLocation%5D%5Blongitude%5D=13.405", location(52.52, 13.405)},
      {"command[Location][latitude]=1e3&command[Location][longitude]=-0.5", location(1000, -0.5)},
      {"command[Location][latitude][]=1&command[Location][latitude][]=2&command[Location][longitude][0]=3",
       location(1, 3)},
      {"command[Describe][title]=T&command[Describe][offer]=O&command[Hobby][HobbyId]=x",
       StepCommand{Describe{"T", "O"}}},
      {"command[Describe][title]=T&command[Describe][offer]=O&command[Describe][zz]=1", StepCommand{Describe{"T", "O"}}},
      {"command[Hobby][HobbyId]=", StepCommand{StepCommand::Hobby{HobbyId{""}}}},
      {"command[Hobby][HobbyId]=abc&command[Hobby][OwnHobby][hobby]=x",
       StepCommand{StepCommand::Hobby{HobbyId{"abc"}}}},
      {"command[Hobby][OwnHobby][hobby]=Ski+%22Pro%22&command[Hobby][OwnHobby][language_code]=en&other=1",
       StepCommand{StepCommand::Hobby{OwnHobby{"Ski \"Pro\"", "en"}}}},
  };
  for (const auto& c : cases) {
    auto r = read_body(c.body);
    // ASSERT rather than EXPECT, since the next line dereferences the result. The streamed
    // r.error() is evaluated only on failure, when an error really exists.
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.body;
  }
  // NaN never equals itself, so this input cannot go in the table above, which compares with ==.
  // It is accepted by the reader and has to be checked with isnan.
  auto nan = read_body("command[Location][latitude]=NaN&command[Location][longitude]=inf");
  ASSERT_TRUE(nan.has_value());
  const auto& coords = std::get<StepCommand::Location>(nan->value).coordinates;
  EXPECT_TRUE(std::isnan(coords.latitude.value));
  EXPECT_TRUE(std::isinf(coords.longitude.value));
}

TEST(StepCommandForm, Errors) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Messages are matched word for word. Lower-case %5b is not taken as a bracket, so that key
  // never reaches `command`. Duplicates fail even for unknown keys that would be ignored if
  // single, and the message names only the innermost key. In `+1+` each plus decodes to a space,
  // leaving " 1 ", which is not a valid float.
  const Case cases[] = {
      {"", "missing field `command`"},
      {"command%5bLocation%5d%5blatitude%5d=1&command%5bLocation%5d%5blongitude%5d=2", "missing field `command`"},
      {"command[Describe][title]=T", "missing field `offer`"},
      {"command[Describe][offer]=O", "missing field `title`"},
      {"command[Describe][title]=a&command[Describe][title]=b&command[Describe][offer]=O",
       "Multiple values for one key: \"title\""},
      {"command[Describe][title]=T&command[Describe][offer]=O&command[Describe][x]=1&command[Describe][x]=2",
       "Multiple values for one key: \"x\""},
      {"command[Abc]=1&command[Hobby][HobbyId]=x",
       "unknown variant `Abc`, expected one of `Hobby`, `Describe`, `Location`"},
      {"command[hobby][HobbyId]=x", "unknown variant `hobby`, expected one of `Hobby`, `Describe`, `Location`"},
      {"command=Describe", "this value can only deserialize to a UnitVariant"},
      {"command=Location", "this value can only deserialize to a UnitVariant"},
      {"command=Hobby", "invalid type: unit variant, expected newtype variant"},
      {"command=Other", "unknown variant `Other`, expected one of `Hobby`, `Describe`, `Location`"},
      {"command[Hobby]=HobbyId", "this value can only deserialize to a UnitVariant"},
      {"command[Hobby]=Nope", "unknown variant `Nope`, expected `HobbyId` or `OwnHobby`"},
      {"command[Hobby][Custom]=x", "unknown variant `Custom`, expected `HobbyId` or `OwnHobby`"},
      {"command[Hobby][OwnHobby][hobby]=x", "missing field `language_code`"},
      {"command[Hobby][HobbyId][x]=1", "invalid type: map, expected a string"},
      {"command[Location][latitude]=&command[Location][longitude]=1", "cannot parse float from empty string"},
      {"command[Location][latitude]=+1+&command[Location][longitude]=1", "invalid float literal"},
      {"command[Location][latitude]=0x1&command[Location][longitude]=1", "invalid float literal"},
      {"command[Location][latitude]=1%2C5&command[Location][longitude]=1", "invalid float literal"},
      {"command[Location][latitude]=1", "missing field `longitude`"},
      {"command[Describe]=x", "invalid type: string \"x\", expected struct Describe"},
      {"command[]=x", "invalid type: sequence, expected enum StepCommand"},
      {"command=1&command=2", "Multiple values for one key: \"command\""},
      {"command[Describe][title]=T&command[Describe][offer]=O&x=1&x=2", "Multiple values for one key: \"x\""},
  };
  for (const auto& c : cases) {
    auto r = read_body(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
}

TEST(StepCommandForm, WriterRoundTrips) {
  // Values are picked to stress escaping and number formatting: form delimiters, a newline,
  // non-ASCII text and brackets inside values, plus very small and very large doubles that must
  // return exactly equal.
  const StepCommand commands[] = {
      location(52.52, -13.405),
      location(1e-7, 1e300),
      StepCommand{Describe{"A & B = C", "x\ny é"}},
      StepCommand{StepCommand::Hobby{HobbyId{"3f2a"}}},
      StepCommand{StepCommand::Hobby{OwnHobby{"[x]", "uk"}}},
  };
  for (const auto& c : commands) {
    auto text = to_form(c);
    auto back = read_body(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, c) << text;
  }
  // A round trip alone would accept any spelling the reader understands, so this fixes the exact
  // output: literal brackets, latitude first, and 13.0 shortened to 13.
  EXPECT_EQ(to_form(location(52.52, 13.0)), "command[Location][latitude]=52.52&command[Location][longitude]=13");
}

TEST(StepCommandDiagnostic, Shapes) {
  struct Case {
    StepCommand command;
    const char* text;
  };
  // Unlike the form writer, whole numbers keep a decimal part here, so 13 becomes 13.0, while
  // 0.00001 and 1e16 switch to exponents and negative zero keeps its sign. HobbyId appears twice
  // because the variant and the type it holds share a name. The explicit length 7 keeps the
  // embedded NUL and the z after it, which a plain C string would cut off.
  const Case cases[] = {
      {location(52.52, 13.405), "Location(Coordinates { latitude: Latitude(52.52), longitude: Longitude(13.405) })"},
      {location(0.00001, 13), "Location(Coordinates { latitude: Latitude(1e-5), longitude: Longitude(13.0) })"},
      {location(std::nan(""), -std::numeric_limits<double>::infinity()),
       "Location(Coordinates { latitude: Latitude(NaN), longitude: Longitude(-inf) })"},
      {location(1e16, -0.0), "Location(Coordinates { latitude: Latitude(1e16), longitude: Longitude(-0.0) })"},
      {StepCommand{StepCommand::Hobby{HobbyId{"ab-1"}}}, "Hobby(HobbyId(HobbyId(\"ab-1\")))"},
      {StepCommand{StepCommand::Hobby{OwnHobby{"Ski", "en"}}},
       "Hobby(OwnHobby(OwnHobby { hobby: \"Ski\", language_code: \"en\" }))"},
      {StepCommand{Describe{"Say \"hi\"\n", std::string("a\\b\t\r\0z", 7)}},
       "Describe(Describe { title: \"Say \\\"hi\\\"\\n\", offer: \"a\\\\b\\t\\r\\0z\" })"},
  };
  // Comparing text lets the NaN case sit in this table with the others.
  for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.command), c.text);
}

TEST(StepCommandDiagnostic, QuotedForm) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"Zürich café", "\"Zürich café\""},
      {"it's", "\"it's\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},            // combining acute accent
      {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},        // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},        // zero-width space (format character)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},        // line separator
      {"\xEE\x80\x80", "\"\\u{e000}\""},        // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji is printable
      {"Привіт", "\"Привіт\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.text), c.quoted) << c.quoted;
}
