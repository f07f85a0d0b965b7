#include "lib/sanitize/sanitize.hpp"
#include "tests/support/shared_table.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(CleanHtml, KeepsFormattingDropsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain text", "plain text"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"&amp; &lt;b&gt;", "&amp; &lt;b&gt;"},
      {"<b>bold</b> and <em>em</em>", "<b>bold</b> and <em>em</em>"},
      {"<script>alert(1)</script>", ""},
      {"a<style>p{}</style>b", "ab"},
      {"<form><input name=x>inside</form>", "inside"},
      {"<unknown-tag>text</unknown-tag>", "text"},
      {"<p onclick=\"evil()\" title=\"t\">x</p>", "<p title=\"t\">x</p>"},
      {"x<!-- note -->y", "xy"},
      {"<a href=\"javascript:alert(1)\">l</a>", "<a>l</a>"},
      {"<a href=\" JaVa\tScript:alert(1)\">l</a>", "<a>l</a>"},
      {"<a href=\"https://example.org/?a=1&b=2\">l</a>", "<a href=\"https://example.org/?a=1&amp;b=2\">l</a>"},
      {"<a href=\"/local\">l</a>", "<a href=\"/local\">l</a>"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"line<br>break", "line<br>break"},
      {"<b>unclosed", "<b>unclosed</b>"},
      {"<svg><script>alert(1)</script><text>t</text></svg>", "t"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize::clean_html(input), expected) << input;
}

TEST(CleanHtml, MarkupWithThousandsOfTagsIsKeptAsText) {
  // Deep nesting made the parser's work grow with the square of the depth and overflowed the
  // writer's stack; past a thousand tags the text is escaped instead.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  std::string escaped;
  for (int i = 0; i < 200000; ++i) escaped += "&lt;div&gt;";
  EXPECT_EQ(sanitize::clean_html(deep), escaped);
  std::string many = "<b>x</b>";
  for (int i = 0; i < 1000; ++i) many += " \xFF<i>";
  EXPECT_TRUE(sanitize::clean_html(many).starts_with("&lt;b&gt;x&lt;/b&gt; \xEF\xBF\xBD&lt;i&gt;"));
  // A thousand tags are still formatting.
  std::string thousand;
  for (int i = 0; i < 500; ++i) thousand += "<b>a</b>";
  std::string kept;
  for (int i = 0; i < 500; ++i) kept += "<b>a</b>";
  EXPECT_EQ(sanitize::clean_html(thousand), kept);
}

// A NUL where an attribute name starts gives the parser a nameless attribute; written back it
// would turn its value into markup (here an address with a script scheme).
TEST(CleanHtml, NamelessAttributesAreDropped) {
  const char raw[] = "<a hr \0=\" JaVa\tScript:alert(1) onerror=x\">link</a>";
  const std::string input(raw, sizeof raw - 1);
  const std::string cleaned = sanitize::clean_html(input);
  EXPECT_EQ(cleaned.find("=\""), std::string::npos) << cleaned;
  EXPECT_NE(cleaned.find("link"), std::string::npos) << cleaned;
}

// The beginning of a typed text comes out as the beginning of its cleaned form: no tag or entity
// is read, nothing is dropped or closed.
TEST(CleanText, EscapesAsTheCleanerWritesText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Rock & r", "Rock &amp; r"}, {"<3 k", "&lt;3 k"}, {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"Tom's \"c", "Tom's \"c"}, {"<b", "&lt;b"},   {"&amp", "&amp;amp"},
      {" a ", " a "},            {"\xFFx", "\xEF\xBF\xBDx"},
  };
  for (const auto& [typed, cleaned] : cases) EXPECT_EQ(sanitize::clean_text(typed), cleaned) << typed;
  EXPECT_EQ(sanitize::clean_text("Rock & roll"), sanitize::clean_html("Rock & roll"));
}

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceKind) {
  EXPECT_EQ(sanitize::trim_unicode_space(" \t\n ab c \r\n"), "ab c");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR around the text.
  EXPECT_EQ(sanitize::trim_unicode_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");
  EXPECT_EQ(sanitize::trim_unicode_space("   "), "");
  // ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(sanitize::trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

}  // namespace

// The table the bundle reads too: what the cleaner stores, and what a view shows of it.
TEST(ShownText, SharedTable) {
  const auto table = test_support::read_shared_table("shown-text-cases.json");
  for (const auto& value : table.at("cases").as_array()) {
    const auto& c = value.as_object();
    const std::string name(c.at("name").as_string());
    const std::string stored(c.at("stored").as_string());
    if (c.at("typed").is_string()) {
      EXPECT_EQ(sanitize::clean_html(c.at("typed").as_string()), stored) << name;
    }
    EXPECT_EQ(sanitize::shown_text(stored), std::string_view(c.at("shown").as_string())) << name;
  }
}
