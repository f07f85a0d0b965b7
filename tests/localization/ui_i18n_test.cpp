#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "next/i18n.hpp"

namespace {

using namespace server::next;

const std::string FSI = "\u2068";
const std::string PDI = "\u2069";

std::string_view code_of(const UiLanguage* language) { return language ? language->code : "none"; }

TEST(UiI18n, MatchSupportedLanguage) {
  struct C {
    const char* text;
    const char* code;
  };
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
    O cookie;
    O accept;
    const char* code;
  };
  const O none;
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
  head.insert(http::field::cookie, "lang=pt");
  head.insert(http::field::cookie, "lang=ru");
  head.insert(http::field::accept_language, "uk");
  EXPECT_EQ(initial_language(&head).code, "pt") << "the first Cookie header";
  head.target("/ru/language.html");
  EXPECT_EQ(provide_i18n(&head).current_language().code, "ru");
}

TEST(UiI18n, LocaleContextTranslates) {
  LocaleContext en(SUPPORTED_LANGUAGES[0]);
  EXPECT_EQ(en.translate("app-name"), "Meetwisp");
  EXPECT_EQ(en.translate("type-to-filter"), "Type to filter\u2026");
  EXPECT_EQ(en.translate("no-such-key"), "Unknown localization no-such-key");
  EXPECT_EQ(en.translate("login"), "login");
  TranslationArgs counter{{"current", fluent::Number{2, {}}}, {"total", fluent::Number{4, {}}}};
  EXPECT_EQ(en.translate_with_args("post-creation-step-counter", counter),
            "Step " + FSI + "2" + PDI + " / " + FSI + "4" + PDI);
  LocaleContext ru(SUPPORTED_LANGUAGES[3]);
  EXPECT_EQ(ru.translate_with_args("min-symbols", {{"count", fluent::Number{2, {}}}}),
            "Минимум " + FSI + "2" + PDI + " символа");
  EXPECT_EQ(ru.translate("no-such-key"), "Unknown localization no-such-key");
  LocaleContext es(SUPPORTED_LANGUAGES[1]);
  EXPECT_EQ(es.translate("page-not-found"), "Página no encontrada.");
  EXPECT_EQ(es.translate("not-found-title"), "Página no encontrada");
  EXPECT_EQ(es.translate("welcome-home"), "¡Bienvenido a casa!");
  EXPECT_EQ(es.translate("welcome-home.x"), "Unknown localization welcome-home.x");
  es.set_current_language(SUPPORTED_LANGUAGES[4]);
  EXPECT_EQ(es.translate("not-found-title"), "Сторінку не знайдено");
  EXPECT_EQ(en.supported_languages().size(), 5u);
  EXPECT_EQ(to_string(SUPPORTED_LANGUAGES[2].dir), "ltr");
}

TEST(UiI18n, FallsBackToEnglish) {
  server::localization::LocaleTexts texts[] = {
      {"en", {"h", "only-en = English\n"}, {"i", "\n"}, {"p", "\n"}},
      {"ru", {"h", "\n"}, {"i", "\n"}, {"p", "\n"}},
  };
  auto parsed = server::localization::parse_locales(texts);
  ASSERT_TRUE(parsed);
  auto loader = UiLocales::from(*parsed);
  ASSERT_TRUE(loader) << loader.error();
  LocaleContext ru(SUPPORTED_LANGUAGES[3], *loader);
  EXPECT_EQ(ru.translate("only-en"), "English");
  EXPECT_EQ(ru.translate("nowhere"), "Unknown localization nowhere");
}

}  // namespace
