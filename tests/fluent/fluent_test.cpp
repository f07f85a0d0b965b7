// Syntax corners of our Fluent implementation; where @fluent/bundle agrees on the output
// (it isolates every placeable, we leave literals and references alone) the peer is asked too.
#include <gtest/gtest.h>

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/langid.hpp"
#include "lib/fluent/syntax.hpp"
#include "tests/fluent/peer.hpp"

namespace {

using fluent::Args;
using fluent::Number;

// The Unicode first strong isolate and pop directional isolate marks. Expected texts below put
// them around a placeable that stands beside other text, so a number 5 before " emails" becomes
// FSI, "5", PDI, " emails". They nest: a select inside text wraps the chosen variant, and a number
// inside that variant gets its own pair.
const std::string FSI = "\u2068";
const std::string PDI = "\u2069";

// One row of the table: the FTL source is parsed, the message named by id is formatted with args,
// and the text must equal expected. Rows are filled by position, so a row that sets isolating has
// to spell out peer before it, as "isolation off" does with true, false.
struct Corner {
  std::string name;
  std::string locale;
  std::string ftl;
  std::string id;  // "message" or "message.attribute"
  // An empty set is handed to both formatters as a null pointer, so a row with {} also covers
  // formatting without any arguments.
  Args args;
  std::string expected;
  bool peer = true;  // the peer formats it the same way
  bool isolating = true;
};

std::vector<Corner> corners() {
  // Empty options ask for no fraction digits, so n1 is a plain 1 and takes the English category
  // one, while Number{1, {1, -1}} is shown as 1.0 and takes other. The value 21 is there for
  // Russian, where numbers ending in 1 but not in 11 are one, and 3 falls under few.
  Number n1{1, {}}, n2{2, {}}, n3{3, {}}, n5{5, {}}, n21{21, {}}, n0{0, {}};
  return {
      {"block pattern is dedented", "en", "multi =\n    First line\n      indented more\n    Last line\n", "multi", {},
       "First line\n  indented more\nLast line"},
      {"inline start does not count for the indent", "en", "key = Start\n        continued\n", "key", {},
       "Start\ncontinued"},
      {"blank lines inside a pattern stay", "en", "key =\n    a\n\n\n    b\n", "key", {}, "a\n\n\nb"},
      {"trailing blanks and lines are trimmed", "en", "key = text   \n\n\nnext = x\n", "key", {}, "text"},
      {"CRLF line ends", "en", "key = a\r\n    b\r\n", "key", {}, "a\nb"},
      {"tabs are text", "en", "key = a\tb\n", "key", {}, "a\tb"},
      {"special characters on the first line are text", "en", "k = [not a variant] *star .dot\n", "k", {},
       "[not a variant] *star .dot"},
      {"comments and blank lines", "en", "# c\n## group\n### resource\n\n\nkey = v\n# after\n", "key", {}, "v"},
      {"plural one", "en", "emails = { $n ->\n    [one] One email\n   *[other] { $n } emails\n}\n", "emails",
       {{"n", n1}}, "One email"},
      {"plural other isolates the number", "en", "emails = { $n ->\n    [one] One email\n   *[other] { $n } emails\n}\n",
       "emails", {{"n", n5}}, FSI + "5" + PDI + " emails"},
      {"exact number key before the category", "en", "e = { $n ->\n [0] none\n [one] one\n *[other] many\n}\n", "e",
       {{"n", n0}}, "none"},
      {"string selector", "en", "g = { $g ->\n [male] his\n *[other] their\n}\n", "g", {{"g", std::string("male")}}, "his"},
      {"string selector falls back to the default", "en", "g = { $g ->\n [male] his\n *[other] their\n}\n", "g",
       {{"g", std::string("x")}}, "their"},
      {"missing selector takes the default", "en", "g = { $g ->\n [male] his\n *[other] their\n}\n", "g", {}, "their"},
      {"select inside text", "en",
       "sel = You have { $n ->\n    [one] one item\n   *[other] { $n } items\n } now\n", "sel", {{"n", n3}},
       "You have " + FSI + FSI + "3" + PDI + " items" + PDI + " now"},
      {"multiline variant", "en", "m = { $n ->\n   *[other]\n        line one\n        line two\n}\n", "m",
       {{"n", n2}}, "line one\nline two"},
      {"ru one", "ru", "c = { $n ->\n [one] one\n [few] few\n *[many] many\n}\n", "c", {{"n", n21}}, "one"},
      {"ru few", "ru", "c = { $n ->\n [one] one\n [few] few\n *[many] many\n}\n", "c", {{"n", n3}}, "few"},
      {"ru fraction is other, so the default", "ru", "c = { $n ->\n [one] one\n [few] few\n *[many] many\n}\n", "c",
       {{"n", Number{1.5, {}}}}, "many"},
      {"visible fraction digits change the category", "en", "c = { $n ->\n [one] one\n *[other] other\n}\n", "c",
       {{"n", Number{1, {1, -1}}}}, "other"},
      {"uk few", "uk", "c = { $n ->\n [one] one\n [few] few\n *[many] many\n}\n", "c", {{"n", n2}}, "few"},
      {"term reference is not isolated", "en", "-brand = Meet\nabout = About { -brand }\n", "about", {}, "About Meet",
       false},
      {"term with arguments sees only them", "en",
       "-thing = { $case ->\n [gen] of thing\n *[nom] thing\n}\nuse = { -thing(case: \"gen\") }\n", "use",
       {{"case", std::string("nom")}}, "of thing"},
      {"term attribute as selector", "en",
       "-brand = Brand\n    .gender = fem\nx = { -brand.gender ->\n [fem] she\n *[other] it\n}\n", "x", {}, "she"},
      {"message attribute reference", "en", "hello = Hi\n    .title = Greeting\nref = { hello.title }\n", "ref", {},
       "Greeting"},
      {"attribute of a message", "en", "hello = Hi\n    .title = Greeting\n", "hello.title", {}, "Greeting"},
      {"message with only attributes", "en", "attrs =\n    .label = L\n", "attrs.label", {}, "L"},
      {"message reference inside text is not isolated", "en", "a = A\nb = { a } and B\n", "b", {}, "A and B", false},
      {"string literal", "en", "lit = { \"{\" } braces\n", "lit", {}, "{ braces", false},
      {"escapes in string literals", "en", "esc = { \"\\u00E9\\U01F600 \\\"q\\\" \\\\\" }\n", "esc", {},
       "\u00e9\U0001F600 \"q\" \\"},
      {"number literal keeps its fraction digits", "en", "num = { 1.50 }\n", "num", {}, "1.50"},
      {"number literal beyond the double range is infinite", "en", "num = { " + std::string(400, '9') + " }\n", "num",
       {}, "∞"},
      {"negative number literal beyond the double range", "en", "num = { -" + std::string(400, '9') + ".5 }\n", "num",
       {}, "-∞"},
      {"negative number literal", "en", "num = { -3 }\n", "num", {}, "-3"},
      {"NUMBER minimum fraction digits", "en", "n = { NUMBER($x, minimumFractionDigits: 2) }\n", "n", {{"x", n3}},
       "3.00"},
      {"NUMBER maximum fraction digits rounds half away from zero", "en",
       "n = { NUMBER($x, maximumFractionDigits: 1) }\n", "n", {{"x", Number{2.25, {}}}}, "2.3"},
      {"default of three fraction digits", "en", "n = { $x }\n", "n", {{"x", Number{2.12345, {}}}}, "2.123"},
      {"no grouping", "en", "n = { $x }\n", "n", {{"x", Number{1234567, {}}}}, "1234567"},
      {"locale decimal separator", "ru", "n = { $x }\n", "n", {{"x", Number{2.5, {2, -1}}}}, "2,50"},
      {"missing variable", "en", "v = Hi { $name }\n", "v", {}, "Hi " + FSI + "{$name}" + PDI},
      {"missing message reference", "en", "m = { missing }\n", "m", {}, "{missing}"},
      {"missing term", "en", "m = { -missing }\n", "m", {}, "{-missing}"},
      {"unknown function", "en", "m = { NOPE($x) }\n", "m", {{"x", n1}}, "{NOPE()}"},
      {"cyclic reference", "en", "a = { b }\nb = { a }\n", "a", {}, "{???}"},
      {"nested placeable", "en", "np = a { { $x } }\n", "np", {{"x", std::string("s")}}, "a " + FSI + "s" + PDI},
      {"lone placeable gets no marks", "en", "p = { $x }\n", "p", {{"x", std::string("s")}}, "s"},
      {"placeable line at column 0 continues the pattern", "en", "p =\n    text\n{ $x }\n", "p",
       {{"x", std::string("s")}}, "    text\n" + FSI + "s" + PDI},
      {"isolation off", "en", "c = Step { $c } / { $t }\n", "c", {{"c", n2}, {"t", Number{4, {}}}}, "Step 2 / 4", true,
       false},
      {"attribute after a blank line", "en", "a = A\n\n    .b = B\n", "a.b", {}, "B"},
      {"leading blank lines of a block pattern", "en", "a =\n\n\n    text\n", "a", {}, "text"},
      {"blanks inside a variant key", "en", "a = { $n ->\n    [ one ] one\n   *[other] other\n}\n", "a", {{"n", n1}},
       "one"},
      {"blank lines between variants", "en", "a = { $n ->\n\n    [one] one\n\n   *[other] other\n\n}\n", "a",
       {{"n", n5}}, "other"},
      {"number key with a fraction matches the value", "en", "a = { $n ->\n    [1.0] exact\n   *[other] other\n}\n",
       "a", {{"n", n1}}, "exact"},
      {"selector on a number literal", "en", "a = { 1 ->\n    [one] one\n   *[other] other\n}\n", "a", {}, "one"},
      {"indented line with a bracket later on", "en", "a = x\n    y [z]\n", "a", {}, "x\ny [z]"},
      {"variant value on the next line keeps the variant's indent", "en",
       "a = { $n ->\n   *[other]\n       deep\n         deeper\n}\n", "a", {{"n", n2}}, "deep\n  deeper"},
      {"message reference formats the referenced value with the same arguments", "en",
       "inner = n is { $n }\nouter = { inner }\n", "outer", {{"n", n2}}, "n is " + FSI + "2" + PDI},
      {"too many placeables", "en",
       "a = {b}{b}{b}{b}{b}{b}{b}{b}{b}{b}\nb = {c}{c}{c}{c}{c}{c}{c}{c}{c}{c}\nc = {d}{d}\nd = x\n", "a", {}, "{???}"},
  };
}

// Looks up a message or one of its attributes and formats it. A failed lookup comes back as a
// marker text in angle brackets, so the caller's comparison fails and prints what was missing
// while the remaining rows still run. args must not be null, since it is dereferenced to see
// whether it is empty.
std::string format(const fluent::Bundle& bundle, const std::string& id, const Args* args) {
  std::string message_id = id, attribute;
  // "hello.title" splits at the first dot into "hello" and "title". Without a dot the whole id
  // names the message and attribute stays empty, which selects the value below.
  if (auto dot = id.find('.'); dot != std::string::npos) {
    message_id = id.substr(0, dot);
    attribute = id.substr(dot + 1);
  }
  const fluent::Message* message = bundle.get_message(message_id);
  if (!message) return "<no message>";
  // A message made of attributes alone has no value to format, so has_value is tested before the
  // address of value is taken. Asking for "attrs" in the row with only attributes would end as
  // "<no pattern>", while "attrs.label" finds its pattern.
  const fluent::Pattern* pattern = attribute.empty() ? (message->has_value ? &message->value : nullptr)
                                                     : message->attribute(attribute);
  if (!pattern) return "<no pattern>";
  return bundle.format_pattern(*pattern, args->empty() ? nullptr : args);
}

// Formats each row with our bundle at once and collects the rows meant for the peer, which are
// then sent to node in one run after the loop. Starting one process for the whole batch avoids
// paying node's start-up time for each row.
TEST(Fluent, SyntaxCornersFormatAsExpectedAndLikeThePeer) {
  // Must stay alive and unchanged until the end of the test: asked and the args pointers in
  // peer_cases point into this vector, and growing it could move the rows away from under them.
  auto cases = corners();
  std::vector<fluent_peer::Bundle> peer_bundles;
  std::vector<fluent_peer::Case> peer_cases;
  // Filled in step with peer_cases, so result k of the peer belongs to asked[k]. Rows with peer
  // set to false are in neither list, which is why an index into cases would not do.
  std::vector<const Corner*> asked;
  for (const auto& c : cases) {
    auto resource = fluent::parse_resource(c.ftl, c.name);
    ASSERT_TRUE(resource) << c.name << ": " << resource.error().describe();
    auto bundle = fluent::Bundle::create(c.locale);
    ASSERT_TRUE(bundle);
    // Set before formatting, since it decides whether the text gets its isolation marks.
    bundle->set_use_isolating(c.isolating);
    // Moves the parsed resource into shared ownership for the bundle. After that the local result
    // holds a moved-from resource and must not be used for its content.
    ASSERT_TRUE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*resource))));
    EXPECT_EQ(format(*bundle, c.id, &c.args), c.expected) << c.name;
    if (c.peer) {
      // The peer gets a separate bundle for each row, because rows reuse ids and differ in locale
      // and isolation. It is pushed before the case, so size() - 1 below is the index of the
      // bundle just added.
      peer_bundles.push_back({c.locale, {c.ftl}, c.isolating});
      auto dot = c.id.find('.');
      // With no dot, substr(0, npos) yields the whole id. The attribute needs the explicit test,
      // though: npos + 1 wraps to 0, and substr(0) would then pass the whole id as the attribute
      // too.
      peer_cases.push_back({peer_bundles.size() - 1, c.id.substr(0, dot),
                            dot == std::string::npos ? "" : c.id.substr(dot + 1), c.args.empty() ? nullptr : &c.args});
      asked.push_back(&c);
    }
  }
  std::string error;
  auto peer = fluent_peer::run(peer_bundles, peer_cases, error);
  // Checked ahead of the size, because a failed run returns an empty vector and the size mismatch
  // would hide the actual reason.
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(peer.size(), asked.size());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    // The peer may have returned no text for a case. The marker makes that an ordinary mismatch
    // instead of an access to an empty optional.
    EXPECT_EQ(peer[k].value_or("<none>"), asked[k]->expected) << "peer: " << asked[k]->name;
  }
}

// Parses sources with one mistake each and checks the file name and line in the error. The line is
// where the parser notices the mistake, which can be later than where the construct starts.
TEST(Fluent, BrokenResourcesFailWithTheirLine) {
  struct Broken {
    std::string ftl;
    // Counted from 1, so a mistake in a source's first line is reported as 1.
    std::size_t line;
  };
  std::vector<Broken> broken = {
      {"a = 1\nb = text }\n", 2},
      {"a = 1\n#bad comment\n", 2},
      {"a = 1\nb =\nc = 3\n", 2},
      {"-term =\n", 1},
      {"a = 1\n\nb = { $n ->\n   [one] x\n}\n", 5},
      {"x = { $a ->\n *[one] a\n *[two] b\n}\n", 3},
      {"x = { lower() }\n", 1},
      {"ok = 1\nx = { \"unterminated }\n", 2},
      {"x = { -t.attr }\n", 1},
      {"x = { m -> \n *[a] a\n}\n", 1},
      {"x = { $y\n", 2},
      {" indented = 1\n", 1},
      {"x = { \"\\q\" }\n", 1},
      {"x = { NUMBER($a, b: 1, $c) }\n", 1},
  };
  for (const auto& b : broken) {
    auto resource = fluent::parse_resource(b.ftl, "test.ftl");
    // Stops the test here if parsing succeeded, because the lines below read error(), which a
    // successful result does not have.
    ASSERT_FALSE(resource) << b.ftl;
    EXPECT_EQ(resource.error().file, "test.ftl");
    EXPECT_EQ(resource.error().line, b.line) << b.ftl << " -> " << resource.error().describe();
  }
}

// Feeds the parser 20000 levels of nesting and expects an ordinary error about depth, then checks
// that moderate nesting is accepted, so the limit cannot be lowered too far unnoticed.
TEST(Fluent, DeepNestingIsAParseErrorNotACrash) {
  // Builds a message "a" with depth copies of open, the middle, and depth copies of close. For
  // example, nested(2, "{ ", "1", " }") gives "a = { { 1 } }" and a line end.
  const auto nested = [](std::size_t depth, std::string open, std::string middle, std::string close) {
    std::string out = "a = ";
    for (std::size_t k = 0; k < depth; ++k) out += open;
    out += middle;
    for (std::size_t k = 0; k < depth; ++k) out += close;
    return out + "\n";
  };
  // The rows nest through bare placeables, call arguments and select variants, so each of these
  // ways down has to respect the limit. The first row never closes its braces: the depth must be
  // noticed on the way in, before the missing ends are.
  const std::string deep[] = {
      nested(20000, "{", "", ""),
      nested(20000, "{ ", "1", " }"),
      nested(20000, "{ F(", "1", ") }"),
      nested(20000, "{ $x ->\n *[k] ", "v", "\n}"),
  };
  for (const auto& ftl : deep) {
    auto resource = fluent::parse_resource(ftl, "deep.ftl");
    // These sources run to tens of thousands of characters, so a failure prints just the first 40.
    ASSERT_FALSE(resource) << ftl.substr(0, 40);
    EXPECT_EQ(resource.error().file, "deep.ftl");
    // The wording is part of the check. Any other syntax error, such as one about the unclosed
    // braces of the first row, would also make the parse fail but would not show that the depth
    // limit works.
    EXPECT_NE(resource.error().message.find("nested too deeply"), std::string::npos) << resource.error().describe();
  }
  // Nesting that real messages use still parses.
  EXPECT_TRUE(fluent::parse_resource(nested(20, "{ ", "1", " }"), "ok.ftl"));
  // A level here is a whole select expression with a variant, tested apart from the plain
  // placeables above: 10 such levels have to fit, next to 20 of the simpler kind.
  EXPECT_TRUE(fluent::parse_resource(nested(10, "{ $x ->\n *[k] ", "v", "\n}"), "ok.ftl"));
}

// Repeated ids are no syntax error: parsing accepts them and add_resource refuses them, both
// within one resource and against what the bundle already holds. A refusal must leave the bundle
// as it was.
TEST(Fluent, DuplicateIdsAreRefused) {
  auto bundle = fluent::Bundle::create("en");
  ASSERT_TRUE(bundle);
  auto twice = fluent::parse_resource("a = 1\na = 2\n", "twice.ftl");
  ASSERT_TRUE(twice);
  // The bundle is used again below. Adding "a = 1" succeeds there only if this refusal has left no
  // "a" behind.
  EXPECT_FALSE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*twice))));
  auto first = fluent::parse_resource("a = 1\n", "first.ftl");
  // The new id "b" stands before the clashing "a" on purpose. Adding messages one by one until the
  // clash would leave "b" in the bundle, which has_message would reveal.
  auto second = fluent::parse_resource("b = 2\na = 3\n", "second.ftl");
  ASSERT_TRUE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*first))));
  EXPECT_FALSE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*second))));
  EXPECT_FALSE(bundle->has_message("b")) << "a refused resource adds nothing";
  // The refused resource had a = 3, so "1" shows that the first definition was not overwritten.
  EXPECT_EQ(bundle->format_pattern(bundle->get_message("a")->value, nullptr), "1");
}

// Formats a pattern with two unresolved placeables and no arguments. Formatting goes on after the
// first error, so the unknown variable and the unknown message are both recorded. The error list
// is optional, and the other tests call format_pattern without it.
TEST(Fluent, ErrorsAreReported) {
  auto resource = fluent::parse_resource("v = { $x } { missing }\n", "e.ftl");
  ASSERT_TRUE(resource);
  auto bundle = fluent::Bundle::create("en");
  ASSERT_TRUE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*resource))));
  std::vector<std::string> errors;
  bundle->format_pattern(bundle->get_message("v")->value, nullptr, &errors);
  EXPECT_EQ(errors.size(), 2u);
}

TEST(Fluent, NumbersFromText) {
  struct C {
    std::string text;
    bool number;
    double value;
    // The count of digits written after the point, or -1 when there is no point, as for "2" and
    // "1e3".
    int min_fraction;
  };
  // The whole text has to be a number, so a trailing blank or a second point is refused. So is
  // "1e400", which exceeds the range of a double, whereas an FTL number literal of 400 nines is
  // accepted and formats as "∞".
  for (const auto& c : std::vector<C>{{"2", true, 2, -1},
                                      {"2.50", true, 2.5, 2},
                                      {"-3.0", true, -3, 1},
                                      {"1e3", true, 1000, -1},
                                      {".5", true, 0.5, 1},
                                      {"abc", false, 0, 0},
                                      {"", false, 0, 0},
                                      {"2 ", false, 0, 0},
                                      {"1.2.3", false, 0, 0},
                                      {"0x10", false, 0, 0},
                                      {"1e400", false, 0, 0}}) {
    auto n = fluent::parse_number(c.text);
    ASSERT_EQ(n.has_value(), c.number) << c.text;
    // Refused rows carry placeholder zeros for value and min_fraction, which are not compared.
    if (n) {
      EXPECT_EQ(n->value, c.value) << c.text;
      EXPECT_EQ(n->options.minimum_fraction_digits, c.min_fraction) << c.text;
    }
  }
}

// Checks that tags are brought to one spelling (language in lower case, script capitalised, region
// in upper case, hyphens between), that malformed ones are refused, and that negotiation picks
// available locales for a requested one.
TEST(Fluent, LanguageIdentifiers) {
  auto id = fluent::parse_language_identifier("pt_br");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "pt-BR");
  auto full = fluent::parse_language_identifier("SR-latn-rs-1901");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->to_string(), "sr-Latn-RS-1901");
  // Among these are one-letter, four-letter and overlong languages, empty subtags at the end and
  // in the middle, a file name, and a lone "x" with nothing after it.
  for (const char* bad : {"", "*", "index.html", "e", "engl", "toolongname", "en-", "en--US", "en-US-x"}) {
    EXPECT_FALSE(fluent::parse_language_identifier(bad)) << bad;
  }
  std::vector<fluent::LanguageIdentifier> available;
  for (const char* code : {"en", "es", "pt", "ru", "uk"}) available.push_back(*fluent::parse_language_identifier(code));
  // A request for "pt-BR" is served by plain "pt" although the region differs. Nothing is added
  // when no locale fits, as "de" shows below, so a caller that needs a default has to supply it.
  auto negotiated = fluent::negotiate_filtering(*fluent::parse_language_identifier("pt-BR"), available);
  ASSERT_EQ(negotiated.size(), 1u);
  EXPECT_EQ(negotiated[0].language, "pt");
  EXPECT_TRUE(fluent::negotiate_filtering(*fluent::parse_language_identifier("de"), available).empty());
}

// Lookups hash an id once and compare it in overlapping words: an id of any length is found,
// and a one-byte change at any place of it is not.
TEST(Fluent, IdsMatchOnlyThemselvesAtEveryLength) {
  // Holds one id for each length from 1 to 40, and each is the beginning of the next. A comparison
  // that stopped early or ignored the length would therefore confuse neighbours.
  std::vector<std::string> ids;
  std::string ftl;
  for (std::size_t n = 1; n <= 40; ++n) {
    std::string id = "m";
    // The letters start at 'b' for k = 1 and wrap after 'z', so the ids run "m", "mb", "mbc" and
    // so on.
    for (std::size_t k = 1; k < n; ++k) id += static_cast<char>('a' + k % 26);
    ftl += id + " = text " + std::to_string(n) + "\n";
    ids.push_back(id);
  }
  auto resource = fluent::parse_resource(ftl, "ids.ftl");
  ASSERT_TRUE(resource) << resource.error().describe();
  auto bundle = fluent::Bundle::create("en");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*resource))));
  for (const std::string& id : ids) {
    const fluent::Message* found = bundle->get_message(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->id, id);
    for (std::size_t at = 0; at < id.size(); ++at) {
      std::string other = id;
      // The letters do include 'z', so that one is changed to 'y' instead; the byte differs in
      // either case. As there is one id per length, the changed text cannot match another id.
      other[at] = other[at] == 'z' ? 'y' : 'z';
      EXPECT_EQ(bundle->get_message(other), nullptr) << other;
    }
    // No id contains an underscore, so the lengthened text is not the next id in the list.
    EXPECT_EQ(bundle->get_message(id + "_"), nullptr);
    if (id.size() > 1) {  // the id one byte shorter is the one before
      // The view ends inside the buffer of id, with one more letter right behind it instead of a
      // terminator. The lookup has to go by the length of the view and must not read on.
      const std::string_view shorter = std::string_view(id).substr(0, id.size() - 1);
      ASSERT_NE(bundle->get_message(shorter), nullptr);
      EXPECT_EQ(bundle->get_message(shorter)->id, shorter);
    }
  }

  // The comparison alone, as a hash collision would need it.
  for (const std::string& id : ids) {
    // A separate buffer, so equality has to come from the bytes and not from equal addresses.
    const std::string copy = id;
    EXPECT_TRUE(fluent::detail::same_id(id.data(), copy.data(), id.size())) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      std::string other = id;
      // Flips a single bit, which for these letters changes the case: 'm' becomes 'M'. The
      // smallest possible difference must be seen at each position.
      other[at] ^= 0x20;
      EXPECT_FALSE(fluent::detail::same_id(id.data(), other.data(), id.size())) << id << " at " << at;
    }
  }

  // A literal's hash is made while compiling; it must be the one a run-time text gets.
  constexpr fluent::Id short_literal("in"), word("login"), middle("add-offer-help"),
      long_literal("offer-details-submitted-successfully");
  // The literals have 2, 5, 14 and 36 characters, so short and long texts are both hashed.
  for (const fluent::Id& literal : {short_literal, word, middle, long_literal}) {
    const std::string text(literal.text());
    EXPECT_EQ(literal.hash(), fluent::Id(text).hash()) << text;
  }
}

}  // namespace
