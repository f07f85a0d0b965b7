/*
 * Checks the path of a page form from request to answer: the content type is tested, the body is
 * parsed into a form struct, validate applies the length rule, and a failure of either kind is
 * turned into a response. Parsing and validation are separate steps, so a field that is present
 * but too short still parses. Rejections carry a status of their own, which the search answers
 * replace with 400.
 */
#include "apperror/app_error.hpp"
#include "apperror/response.hpp"
#include "forms/page_forms.hpp"

#include <gtest/gtest.h>

namespace {

using namespace server::forms;
constexpr std::string_view form_type = "application/x-www-form-urlencoded";

TEST(FormReading, TakesTheOneFieldAndIgnoresOtherKeys) {
  auto f = parse_form<HobbySearchForm>("search=ab&x=1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->search, "ab");
  // The media type is compared without regard to case, and the charset parameter is ignored.
  EXPECT_TRUE(check_form_content_type("Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  // The "%2" at the end is an incomplete escape and stays in the text as it is.
  auto g = parse_form<GeoSearchForm>("geosearch=S%C3%A3o+Paulo%2");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->geosearch, "S\xC3\xA3o Paulo%2");
  // An empty value is not a missing field; refusing it is left to validate.
  auto empty = parse_form<AdminLoginForm>("password=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->password, "");
  auto bad_utf8 = parse_form<HobbySearchForm>("search=%FFa");
  ASSERT_TRUE(bad_utf8);
  // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
  // escape \xBD.
  EXPECT_EQ(bad_utf8->search, "\xEF\xBF\xBD" "a");
}

TEST(FormReading, RejectionsHaveTheirTextsAndStatuses) {
  // A wrong content type gives 415 and a body that does not fit the form gives 422. Field names
  // are case-sensitive, so "Geosearch" counts as an unknown key and the field as missing.
  struct Case {
    std::string_view content_type, body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"application/json", "{}", 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"multipart/form-data; boundary=x", "", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {form_type, "", 422, "Failed to deserialize form body: missing field `geosearch`"},
      {form_type, "geosearch=a&geosearch=b", 422, "Failed to deserialize form body: duplicate field `geosearch`"},
      {form_type, "Geosearch=ab", 422, "Failed to deserialize form body: missing field `geosearch`"},
  };
  for (const auto& c : cases) {
    // As the form handlers read: the content type first, then the body.
    auto type = check_form_content_type(c.content_type);
    // The body is parsed only when the type was accepted, so the first two rows report the type
    // and never the missing field.
    auto r = type ? parse_form<GeoSearchForm>(c.body) : std::unexpected(type.error());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().display(), c.text) << c.body;
  }
  // The flag decides the status: true marks a body over the length limit, which is answered with
  // 413.
  EXPECT_EQ(FormRejection::body_read_failed(true, "length limit exceeded").status, 413u);
  EXPECT_EQ(FormRejection::body_read_failed(false, "connection reset").display(),
            "Failed to buffer the request body: connection reset");
}

TEST(FormRules, CountCharactersNotBytesAndTrimNothing) {
  EXPECT_FALSE(validate(AdminLoginForm{"abcd"}));
  EXPECT_TRUE(validate(AdminLoginForm{"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xE2\x82\xAC"}));  // 5 characters, 11 bytes
  // Two blanks are enough because they are counted and not trimmed. The ä below has two bytes but
  // is one character, so it is too short.
  EXPECT_TRUE(validate(GeoSearchForm{"  "}));
  EXPECT_FALSE(validate(GeoSearchForm{"\xC3\xA4"}).has_value());
  const auto report = validate(AdminLoginForm{"abcd"}).error();
  ASSERT_EQ(report.fields().size(), 1u);
  const auto& failure = report.fields().at("password").at(0);
  EXPECT_EQ(failure.code, "length");
  EXPECT_EQ(failure.message, "Password too short");
  // The limit travels with the failure, so a reader of the report can get it without parsing the
  // message.
  EXPECT_EQ(failure.params, (std::vector<std::pair<std::string, std::int64_t>>{{"min", 5}}));
  EXPECT_EQ(report.display(), "password: Password too short");
}

TEST(FormRules, ReportTextListsFieldsByLine) {
  // Field b is added first, yet a leads the text, so fields are sorted by name. Failures of one
  // field keep their order and are joined by a comma; one without a message shows its code and
  // parameters instead.
  ValidationErrors r;
  r.add("b", FieldError{"length", "too short", {{"min", 2}}});
  r.add("b", FieldError{"length", std::nullopt, {{"min", 3}}});
  r.add("a", FieldError{"other", "bad", {}});
  EXPECT_EQ(r.display(), "a: bad\nb: too short, Validation error: length [{\"min\": 3}]");
}

TEST(FormAnswers, SearchHandlersAnswer400WithTheErrorText) {
  // What the search handlers return for a body that cannot be read or fails its rule.
  auto rejected = check_form_content_type("application/json");
  auto a = server::into_response(server::AppError::FormExtractionError{rejected.error()});
  // The rejection itself has status 415, but wrapped as a form extraction error it is answered
  // with 400.
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "Form error: Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  auto b = server::into_response(
      server::AppError::ValidationError{validate(*parse_form<HobbySearchForm>("search=a")).error()});
  // The one-letter search parses, so the refusal comes from the rule of at least 2 characters.
  EXPECT_EQ(b.status, 400u);
  EXPECT_EQ(b.body, "Validation error: search: Should be at least 2 characters long");
}

}  // namespace
