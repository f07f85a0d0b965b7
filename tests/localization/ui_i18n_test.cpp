/*
 * Checks how the interface language is chosen. Tags are first reduced to a supported language or
 * to no match; then the choice for a request tries the path's first segment, the lang cookie and
 * the Accept-Language header in that order, and falls back to English. The same choice is tested
 * on plain strings and on a Beast request head.
 */
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "next/i18n.hpp"

namespace {

using namespace server::next;

// No match is a null pointer, shown here as "none" so that it can stand in the tables.
std::string_view code_of(const UiLanguage* language) { return language ? language->code : "none"; }

TEST(UiI18n, MatchSupportedLanguage) {
  struct C {
    const char* text;
    const char* code;
  };
  // Case, region and script do not matter, and "_" counts like "-": "pt_br" gives pt. "und" gives
  // English, whereas an unsupported language such as "de" gives no match.
  for (const auto& c : std::vector<C>{{"es", "es"}, {"EN", "en"}, {"pt-BR", "pt"}, {"pt_br", "pt"}, {"uk-UA", "uk"},
                                      {"ru-Cyrl-RU", "ru"}, {"und", "en"}, {"de", "none"}, {"index.html", "none"},
                                      {"*", "none"}, {"", "none"}, {"e", "none"}}) {
    EXPECT_EQ(code_of(match_supported_language(c.text)), c.code) << c.text;
  }
}

TEST(UiI18n, InitialLanguageOfARequest) {
  using O = std::optional<std::string_view>;
  struct C {
    const char* name;
    const char* target;
    // An absent header is an empty optional, which differs from a header that is there but matches
    // nothing.
    O cookie;
    O accept;
    const char* code;
  };
  const O none;
  // In the weights case de-DE (1.0) and de (0.9) match nothing, so es at 0.8 wins over en at 0.7.
  // With "language=de; lang=es" the first piece settles the cookie, so es is not reached.
  for (const auto& c : std::vector<C>{
           {"path wins", "/es/post.html", "lang=ru", "uk", "es"},
           {"query is not part of the path", "/?x=/ru/", none, none, "en"},
           {"upper-case path segment", "/EN/", none, "ru", "en"},
           {"empty path", "", none, "ru", "ru"},
           {"cookie after another", "/", "theme=dark; lang=pt", none, "pt"},
           {"first piece beginning with lang decides", "/", "language=de; lang=es", none, "en"},
           {"cookie piece without =", "/", "lang", "ru", "ru"},
           {"cookie value trimmed", "/", "lang= uk ", none, "uk"},
           {"cookie value up to a second =", "/", "lang=es=x", none, "es"},
           {"cookie not matching goes on to the header", "/", "lang=de", "pt", "pt"},
           {"weights", "/", none, "de-DE,de;q=0.9,es;q=0.8,en;q=0.7", "es"},
           {"default weight sorts first", "/", none, "en;q=0.5, ru", "ru"},
           {"language pass", "/", none, "pt-BR", "pt"},
           {"nothing matches", "/", none, "fr, *", "en"},
           {"equal weights keep header order", "/", none, "uk;q=0.5,ru;q=0.5", "uk"},
           {"unparsable weight is 1.0", "/", none, "es;q=0.5,ru;q=abc", "ru"},
           {"last q field counts", "/", none, "es;q=0.9;q=0.1,ru;q=0.5", "ru"},
           {"empty tags dropped", "/", none, ",;q=1, ,uk", "uk"},
           {"no headers", "/post.html", none, none, "en"},
           {"non-text cookie is absent", "/", "lang=ru\x01", "uk", "uk"},
           {"non-text header is absent", "/", none, "ru\xc3\xa9", "en"},
       }) {
    EXPECT_EQ(initial_language(c.target, c.cookie, c.accept).code, c.code) << c.name;
  }
}

TEST(UiI18n, InitialLanguageFromARequestHead) {
  namespace http = boost::beast::http;
  EXPECT_EQ(initial_language(nullptr).code, "en");
  http::request_header<> head;
  head.method(http::verb::get);
  head.target("/");
  // insert adds a further field where set would replace it, so the head carries two Cookie
  // headers.
  head.insert(http::field::cookie, "lang=pt");
  head.insert(http::field::cookie, "lang=ru");
  head.insert(http::field::accept_language, "uk");
  EXPECT_EQ(initial_language(&head).code, "pt") << "the first Cookie header";
  head.target("/ru/language.html");
  EXPECT_EQ(initial_language(&head).code, "ru");
}

}  // namespace
