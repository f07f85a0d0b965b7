/*
 * Checks the Fluent translator from resource texts to finished strings. Texts are parsed per
 * resource, joined into a message store and read through a translator for one language, with
 * English behind it; some tests use the embedded resources, others small texts of their own.
 * Misses return the key and write to the localization logger, which LogCapture listens to for the
 * life of a block, so a capture must exist before the calls whose lines are checked. The last
 * tests hold the embedded resources to the files on disk and to one another.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "localization/fluent_translator.hpp"
#include "localization/resources.hpp"
#include "routes/page_shell.hpp"
#include "tests/localization/message_lines.hpp"
#include "tests/support/shared_table.hpp"

namespace {

using server::localization::FluentTranslator;
using server::localization::Locales;

// U+2068 and U+2069 are the Unicode isolation marks Fluent puts around an inserted value, so that
// its writing direction does not disturb the sentence. They are invisible but count in string
// comparisons.
const std::string FSI = "\u2068";
const std::string PDI = "\u2069";

// Captures the lines of the server::localization logger.
class LogCapture {
 public:
  // The sink keeps a reference to stream_, so stream_ has to be declared before it. The pattern
  // gives level, logger name and text, as in "error server::localization Missing translation for
  // x".
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%l %n %v");
    server::localization::localization_logger()->sinks().push_back(sink_);
  }
  // The logger outlives this object, so the sink has to be taken out again before stream_ goes; a
  // later log line would otherwise write to a destroyed stream. Comparing the shared pointers
  // removes this sink and leaves the others.
  ~LogCapture() {
    auto& sinks = server::localization::localization_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The message store over the given texts, parsed.
std::expected<Locales, std::string> locales_of(std::span<const server::localization::LocaleTexts> texts) {
  // Two steps can fail: parsing a single resource, and joining the parsed resources of a locale.
  // Either error reaches the caller as text.
  auto parsed = server::localization::parse_locales(texts);
  if (!parsed) return std::unexpected(parsed.error());
  return Locales::from(*parsed);
}

// Reports a refused code through EXPECT because gtest's ASSERT macros return without a value and
// do not compile in a function that returns one.
FluentTranslator translator(std::string_view code) {
  auto t = FluentTranslator::create(code);
  EXPECT_TRUE(t) << code;
  return std::move(*t);
}

TEST(FluentTranslator, TranslatesEveryLanguage) {
  EXPECT_EQ(translator("en").translate("welcome-home"), "Welcome Home!");
  EXPECT_EQ(translator("es").translate("and"), "y");
  EXPECT_EQ(translator("pt").translate("in"), "em");
  EXPECT_EQ(translator("uk").translate("and"), "та");
  EXPECT_EQ(translator("ru").translate("app-name"), "Meetwisp");
  EXPECT_EQ(translator("en").translate("min-symbols-to-start-search"), "min 2 symbols to search");
  // Pairs are separated by commas and split at the colon; both inserted values carry their own
  // pair of isolation marks.
  EXPECT_EQ(translator("en").translate_with_args("post-creation-step-counter", "current:2,total:4"),
            "Step " + FSI + "2" + PDI + " / " + FSI + "4" + PDI);
}

// Russian has three forms here: 1 takes "символ", 2 "символа" and 5 "символов". The number's form
// is picked from the argument text, so "1" has to be recognised as a number.
TEST(FluentTranslator, PluralsAndArgumentValues) {
  auto ru = translator("ru");
  EXPECT_EQ(ru.translate_with_args("min-symbols", "count:1"), "Минимум " + FSI + "1" + PDI + " символ");
  EXPECT_EQ(ru.translate_with_args("min-symbols", "count:2"), "Минимум " + FSI + "2" + PDI + " символа");
  EXPECT_EQ(ru.translate_with_args("min-symbols", "count:5"), "Минимум " + FSI + "5" + PDI + " символов");
  EXPECT_EQ(translator("uk").translate_with_args("min-symbols", "count:3"), "Мінімум " + FSI + "3" + PDI + " символи");
  auto en = translator("en");
  // The digits stay as they were written: 2.50 is not shortened to 2.5. Text that is no number is
  // inserted as it stands and gets the general plural form.
  EXPECT_EQ(en.translate_with_args("min-symbols", "count:2.50"), "minimum " + FSI + "2.50" + PDI + " symbols required");
  EXPECT_EQ(en.translate_with_args("min-symbols", "count:abc"), "minimum " + FSI + "abc" + PDI + " symbols required");
  // The later pair wins; pieces without ':' are skipped; values are not trimmed.
  EXPECT_EQ(ru.translate_with_args("min-symbols", "count:1,count:5"), "Минимум " + FSI + "5" + PDI + " символов");
  EXPECT_EQ(en.translate_with_args("min-symbols", "junk,count:7"), "minimum " + FSI + "7" + PDI + " symbols required");
  EXPECT_EQ(en.translate_with_args("min-symbols", "count: 7"), "minimum " + FSI + " 7" + PDI + " symbols required");
  // A value with a second ':' keeps it.
  EXPECT_EQ(en.translate_with_args("min-symbols", "count:1:2"), "minimum " + FSI + "1:2" + PDI + " symbols required");
}

// The table the bundle's messages run as well: the number picks the noun's form in every language.
TEST(FluentTranslator, CountsPickTheirPluralForms) {
  const auto table = test_support::read_shared_table("count-message-cases.json");
  for (const auto& value : table.at("cases").as_array()) {
    const auto& c = value.as_object();
    std::string arguments;
    // A case is expected to have one argument: {"count": 5} becomes "count:5". No comma is put
    // between pairs, so a second argument would run into the first.
    for (const auto& [name, count] : c.at("args").as_object())
      arguments += std::string(name) + ":" + std::to_string(count.to_number<int>());
    const std::string lang(c.at("lang").as_string());
    const std::string key(c.at("key").as_string());
    std::string text = translator(lang).translate_with_args(key, arguments);
    // The table's texts are written without isolation marks. A mark takes several bytes in UTF-8,
    // so the erase uses the mark's size, and the search starts over until no mark is left.
    for (const auto& mark : {FSI, PDI})
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.erase(at, mark.size());
    EXPECT_EQ(text, std::string_view(c.at("text").as_string())) << lang << " " << key << " " << arguments;
  }
}

TEST(FluentTranslator, ArgumentTextWithoutPairsGivesTheKey) {
  auto en = translator("en");
  for (const char* arguments : {"count", ""}) {
    // A fresh capture per round keeps the earlier round's line out of the comparison. For empty
    // arguments the logged line has two blanks in a row, where the argument text would stand.
    LogCapture log;
    EXPECT_EQ(en.translate_with_args("min-symbols", arguments), "min-symbols");
    EXPECT_EQ(log.text(), std::string("error server::localization Incorrect arguments ") + arguments + " for min-symbols\n");
  }
}

// A key missing in Spanish is looked up in English as well, yet one call logs one line. The two
// expected lines come from the two calls.
TEST(FluentTranslator, MissingKeyGivesTheKeyAndLogsOnce) {
  LogCapture log;
  EXPECT_EQ(translator("es").translate("no-such-key"), "no-such-key");
  EXPECT_EQ(translator("en").translate_with_args("no-such-key", "count:1"), "no-such-key");
  EXPECT_EQ(log.text(),
            "error server::localization Missing translation for no-such-key\n"
            "error server::localization Missing translation for no-such-key\n");
}

TEST(FluentTranslator, FallbackToEnglishAndAttributes) {
  // The members are the language code, then home, interface and pages, each as file name and text.
  // A resource of blank lines or comments parses as one without messages.
  server::localization::LocaleTexts texts[] = {
      {"en", {"en/home.ftl", "only-en = English only\n"}, {"en/interface.ftl", "both = both en\n"},
       {"en/pages.ftl", "with-attr = Value\n    .title = Title\nattrs-only =\n    .label = Label\n"}},
      {"es", {"es/home.ftl", "\n"}, {"es/interface.ftl", "both = ambos\n"}, {"es/pages.ftl", "# nothing\n"}},
  };
  auto locales = locales_of(texts);
  ASSERT_TRUE(locales) << locales.error();
  auto es = FluentTranslator::create("es", *locales);
  auto de = FluentTranslator::create("de", *locales);
  auto en = FluentTranslator::create("en", *locales);
  // The optionals are dereferenced below, so the test has to stop here if one is empty. Creating
  // "de" succeeds although the store has no such locale.
  ASSERT_TRUE(es && de && en);
  EXPECT_EQ(es->translate("only-en"), "English only");
  EXPECT_EQ(es->translate("both"), "ambos");
  EXPECT_EQ(de->translate("both"), "both en") << "a language that is not loaded reads English";
  // A dot in the key separates the message id from the attribute name. Attributes take the same
  // way back to English, as the Spanish lookup after it shows.
  EXPECT_EQ(en->translate("with-attr.title"), "Title");
  EXPECT_EQ(es->translate("with-attr.title"), "Title");
  EXPECT_EQ(en->translate("attrs-only.label"), "Label");
  LogCapture log;
  EXPECT_EQ(en->translate("attrs-only"), "attrs-only") << "a message without a value is a miss";
  EXPECT_EQ(en->translate("with-attr.nope"), "with-attr.nope");
  EXPECT_EQ(log.text(),
            "error server::localization Missing translation for attrs-only\n"
            "error server::localization Missing translation for with-attr.nope\n");
}

// What pages call: the same texts appended to the page's buffer, escaped when asked, with the
// fallback and the miss of translate.
TEST(FluentTranslator, TranslateIntoAppendsTheTextsOfTranslate) {
  server::localization::LocaleTexts texts[] = {
      {"en", {"en/home.ftl", "plain = Tom & <Jerry>\n"}, {"en/interface.ftl", "count = { $n } & \"more\"\n"},
       {"en/pages.ftl", "with-attr = Value\n    .title = A<B\nonly-en = English & only\n"}},
      {"es", {"es/home.ftl", "plain = Tom y <Jerry>\n"}, {"es/interface.ftl", "\n"}, {"es/pages.ftl", "\n"}},
  };
  auto locales = locales_of(texts);
  ASSERT_TRUE(locales) << locales.error();
  auto en = FluentTranslator::create("en", *locales);
  auto es = FluentTranslator::create("es", *locales);
  ASSERT_TRUE(en && es);
  // The typed form of the text argument "n:3". Both have to format alike, because the text from
  // translate_with_args serves as the expected value for translate_into.
  const fluent::Args args{{"n", fluent::Number{3, {}}}};
  // The field escaped holds the expected HTML text alone; the unescaped expectation is taken from
  // translate itself.
  struct Case {
    const FluentTranslator* t;
    std::string key;
    bool with_args;
    std::string escaped;
  };
  const Case cases[] = {
      {&*en, "plain", false, "Tom &amp; &lt;Jerry&gt;"},
      {&*es, "plain", false, "Tom y &lt;Jerry&gt;"},
      {&*es, "only-en", false, "English &amp; only"},
      {&*en, "with-attr.title", false, "A&lt;B"},
      {&*en, "count", true, FSI + "3" + PDI + " &amp; &quot;more&quot;"},
      {&*es, "count", true, FSI + "3" + PDI + " &amp; &quot;more&quot;"},
      {&*en, "missing<key>", false, "missing&lt;key&gt;"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const std::string expected = c.with_args ? c.t->translate_with_args(c.key, "n:3") : c.t->translate(c.key);
    // The buffers start with markup to show that the call appends and that escaping touches the
    // new text alone: an escaper run over the whole buffer would turn "<p>" into "&lt;p&gt;".
    std::string raw = "<p>", escaped = "<p>";
    if (c.with_args) {
      c.t->translate_into(raw, c.key, args);
      c.t->translate_into(escaped, c.key, args, server::escape_html_into);
    } else {
      c.t->translate_into(raw, c.key);
      c.t->translate_into(escaped, c.key, server::escape_html_into);
    }
    EXPECT_EQ(raw, "<p>" + expected) << c.key;
    EXPECT_EQ(escaped, "<p>" + c.escaped) << c.key;
    // A miss is logged as translate logs it, once per call.
    const std::string miss = "error server::localization Missing translation for " + c.key + "\n";
    // Three calls ran under this capture, one for the expected text and two into buffers, so the
    // missing key is logged three times and the other cases log nothing.
    EXPECT_EQ(log.text(), c.key == "missing<key>" ? miss + miss + miss : "") << c.key;
  }
}

TEST(FluentTranslator, BrokenResourcesNameFileAndLine) {
  server::localization::LocaleTexts broken[] = {
      {"en", {"locales/en/home.ftl", "a = 1\n"}, {"locales/en/interface.ftl", "b = 2\nc = { $x\n"},
       {"locales/en/pages.ftl", "d = 4\n"}},
  };
  auto parsed = server::localization::parse_locales(broken);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("locales/en/interface.ftl:3: ")) << parsed.error();

  server::localization::LocaleTexts twice[] = {
      {"en", {"h", "a = 1\n"}, {"i", "b = 2\n"}, {"p", "a = 3\n"}},
  };
  // Resources are parsed one by one, so the id "a" in both home and pages passes here. The clash
  // appears when the store joins the locale's resources.
  auto ok = server::localization::parse_locales(twice);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(Locales::from(*ok)) << "one id in two resources of a locale";
}

TEST(FluentTranslator, TranslatorMap) {
  std::vector<std::string> codes{"en", "es", "pt-BR"};
  auto map = server::localization::build_translators(codes);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 3u);
  // The map is keyed by the code as it was given, while the translator reports the language it
  // settled on: "pt-BR" is the key, "pt" the language.
  EXPECT_EQ(map->at("pt-BR")->language().to_string(), "pt");
  EXPECT_EQ(map->at("pt-BR")->translate("and"), "e");
  std::vector<std::string> bad{"en", "not a code"};
  // One malformed code fails the whole build; no map with the remaining languages comes back.
  EXPECT_FALSE(server::localization::build_translators(bad));
}

TEST(FluentTranslator, EmbeddedTextsAreTheFilesUnderLocales) {
  for (const auto& locale : server::localization::embedded_locales()) {
    for (const auto* resource : {&locale.home, &locale.interface, &locale.pages}) {
      // Binary mode keeps line ends as they are, so the comparison is byte for byte. Root and file
      // name are joined without a separator, which one of them has to bring along.
      std::ifstream file(std::string(MEETWISP_SOURCE_ROOT) + std::string(resource->file), std::ios::binary);
      ASSERT_TRUE(file) << resource->file;
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, resource->text) << resource->file;
    }
  }
}

TEST(FluentTranslator, EmbeddedResourcesHaveTheSameKeysInEveryLocale) {
  const auto& parsed = server::localization::embedded_parsed_locales();
  // Must hold before the first locale is used as the reference by index.
  ASSERT_EQ(parsed.size(), 5u);
  auto ids = [](const fluent::Resource& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) out.push_back(m.id);
    return out;
  };
  const auto& en = server::localization::embedded_locales()[0];
  // The count taken from the raw text is checked for the first locale alone. The others are tied
  // to it by the comparison of ids below, which also demands the same order of messages.
  EXPECT_EQ(ids(*parsed[0].home).size(), localization_test::messages_defined(en.home.text));
  EXPECT_EQ(ids(*parsed[0].interface).size(), localization_test::messages_defined(en.interface.text));
  EXPECT_EQ(ids(*parsed[0].pages).size(), localization_test::messages_defined(en.pages.text));
  EXPECT_GT(ids(*parsed[0].interface).size(), 0u);
  for (const auto& locale : parsed) {
    EXPECT_EQ(ids(*locale.home), ids(*parsed[0].home)) << locale.locale;
    EXPECT_EQ(ids(*locale.interface), ids(*parsed[0].interface)) << locale.locale;
    EXPECT_EQ(ids(*locale.pages), ids(*parsed[0].pages)) << locale.locale;
  }
}

}  // namespace
