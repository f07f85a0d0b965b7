/*
 * Checks how an AppError turns into text, a log line and an HTTP answer. A table holds one error
 * for each of 19 variants with its expected display text, debug text, status and body, and the
 * first test runs the entries through into_response while a capturing sink receives the log
 * output. A status of 500 must give a generic body and put the debug text in the log; the other
 * statuses must leave the log empty. Further tests cover the source position an error carries, the
 * recovery of a wrapped repository error, and handler results that hold either a response or an
 * error.
 */
#include "repositories/add_offer_session_repository.hpp"
#include "admin/session_store.hpp"
#include "apperror/app_error.hpp"
#include "repositories/errors.hpp"
#include "apperror/response.hpp"
#include "forms/page_forms.hpp"
#include "lib/log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

using server::AppError;
using server::Location;

// A made-up position shared by the table entries, so that their debug texts can be compared with a
// constant. here_debug below spells out the same file, line and column and has to change with it.
const Location here{"server/src/x.cpp", 7, 3};
const std::string here_debug = "Location { file: \"server/src/x.cpp\", line: 7, column: 3 }";

// A report made by the real form validation: the one-character search breaks the minimum of 2, so
// there is an error to read. A longer text here would pass validation and leave error() without a
// value.
server::forms::ValidationErrors search_report() {
  server::forms::HobbySearchForm form{"a"};
  return server::forms::validate(form).error();
}

struct Case {
  AppError error;
  std::string display;
  // Also looked for in the log when the status is 500.
  std::string debug;
  unsigned status;
  std::string body;  // empty: the display text
};

// Entries stand in the order of the variant's alternatives, because the test compares
// error.index() with the position in the table: GeoCodeError is 0 and JsonError is 18. A new
// alternative needs its entry at the matching place and a higher expected size in the test.
std::vector<Case> cases() {
  // The quotation marks in the message show the difference between the two texts: display() prints
  // them as they are, debug() puts a backslash before them. Both the RepositoryError and the
  // DatabaseError entry wrap this error.
  auto boxed = server::text_error("QueryError", "relation \"x\" does not exist");
  const std::string boxed_debug = "QueryError(\"relation \\\"x\\\" does not exist\")";
  return {
      {AppError::GeoCodeError{server::GeoCodeErrorKind::EmptyResponse, here}, "GeoCode service error: EmptyResponse",
       "GeoCodeError { source: EmptyResponse, location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::NotFoundError{}, "Page not found", "NotFoundError", 404, "Not Found"},
      {AppError::ValidationError{search_report()}, "Validation error: search: Should be at least 2 characters long",
       "ValidationError { source: ValidationErrors({\"search\": [FieldError { code: \"length\", message: Some(\"Should "
       "be at least 2 characters long\"), params: {\"min\": 2} }]}) }",
       400, ""},
      {AppError::CustomValidationError{"title", "too short"}, "Validation error for field 'title': too short",
       "CustomValidationError { field: \"title\", message: \"too short\" }", 422, ""},
      {AppError::FormExtractionError{server::forms::FormRejection::deserialize_failed("missing field `geosearch`")},
       "Form error: Failed to deserialize form body: missing field `geosearch`",
       "FormExtractionError { source: DeserializeFailed(\"missing field `geosearch`\") }", 400, ""},
      {AppError::RepositoryError{boxed, here}, "Repository error: relation \"x\" does not exist",
       "RepositoryError { repo_error: " + boxed_debug + ", location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::UnexpectedError{here}, "Unexpected error", "UnexpectedError { location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::NatsError{"No server available for connection", here}, "Nats error: No server available for connection",
       "NatsError { nats_error: \"No server available for connection\", location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::EmptyLanguageEncountered{here}, "Got empty language",
       "EmptyLanguageEncountered { location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::LanguagelayerApiError{"quota", here}, "Languagelayer API error: quota",
       "LanguagelayerApiError { message: \"quota\", location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::LanguagelayerNoLanguageDetected{"text too short", here}, "Languagelayer: No language detected",
       "LanguagelayerNoLanguageDetected { message: \"text too short\", location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::InstructionDetectionError{"flagged", here}, "Instruction detection error: flagged",
       "InstructionDetectionError { message: \"flagged\", location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::ExternalApiError{"together", "timeout", here}, "External API 'together' error: timeout",
       "ExternalApiError { api_name: \"together\", error_message: \"timeout\", location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::DatabaseError{boxed, here}, "Database error: relation \"x\" does not exist",
       "DatabaseError { source: " + boxed_debug + ", location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::DatabasePoolError{server::text_error("PoolError", "timed out"), here}, "Database pool error: timed out",
       "DatabasePoolError { source: PoolError(\"timed out\"), location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::DatabaseTlsBuildError{server::text_error("TlsError", "no CA"), here},
       "Failed to build TLS connector: no CA",
       "DatabaseTlsBuildError { source: TlsError(\"no CA\"), location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::DatabasePoolCreateError{{server::PoolCreateError::Kind::Config, "bad host"}, here},
       "Failed to create database pool: Config: bad host",
       "DatabasePoolCreateError { source: Config(\"bad host\"), location: " + here_debug + " }", 500,
       "Internal Server Error"},
      {AppError::ConcurrentProcessing{here}, "Concurrent processing error",
       "ConcurrentProcessing { location: " + here_debug + " }", 500, "Internal Server Error"},
      {AppError::JsonError{server::text_error("JsonError", "expected value"), here}, "JSON error: expected value",
       "JsonError { source: JsonError(\"expected value\"), location: " + here_debug + " }", 500,
       "Internal Server Error"},
  };
}

// Collects log output in a string while the object lives. Two of these must not overlap, since the
// constructor replaces the sinks and the destructor of either one removes them.
class CapturedLog {
 public:
  CapturedLog() { logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  // The sink refers to out_ without owning it, so it has to be detached here, before the members
  // are destroyed; a later log call would otherwise write to a dead stream.
  ~CapturedLog() { logging::set_sinks({}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(AppError, VariantsInDeclaredOrderWithTheirTextsAndResponses) {
  const auto all = cases();
  // The index check in the loop can't notice entries missing from the end of the table, so the
  // count is pinned as well.
  ASSERT_EQ(all.size(), 19u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.display(), c.display) << i;
    EXPECT_EQ(c.error.debug(), c.debug) << i;

    // A new capture for each entry: with a shared one, the line logged for entry 0 would still be
    // there when entry 1, a 404, expects an empty log.
    CapturedLog log;
    const auto response = server::into_response(c.error);
    EXPECT_EQ(response.status, c.status) << i;
    // For example, CustomValidationError has no body of its own in the table, so its display text
    // is expected, while NotFoundError displays "Page not found" but answers "Not Found".
    EXPECT_EQ(response.body, c.body.empty() ? c.display : c.body) << i;
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    if (c.status == 500) {
      // Searched for as a part of the log, so anything written before the logger's name doesn't
      // matter. The debug text with its location belongs here and not in the body, which is
      // generic for a 500.
      EXPECT_NE(log.text().find("[server::apperror] [error] Unhandled error: " + c.debug), std::string::npos)
          << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << i;
    }
  }
}

// Switching the logger off must silence the log line only; the client still gets the same 500
// answer.
TEST(AppError, NothingIsLoggedWithLoggingOff) {
  CapturedLog log;
  auto logger = logging::logger("server::apperror");
  // The level is remembered and put back straight after the call, ahead of the checks, so that the
  // logger doesn't stay switched off for other tests.
  const auto level = logger->level();
  logger->set_level(spdlog::level::off);
  const auto response = server::into_response(AppError::unexpected());
  logger->set_level(level);
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Internal Server Error");
  EXPECT_EQ(log.text(), "");
}

TEST(AppError, ShorthandsTakeTheCallersPosition) {
  const AppError e = AppError::nats("x");
  const auto& nats = std::get<AppError::NatsError>(e.value);
  EXPECT_EQ(nats.location.file, "tests/apperror/app_error_test.cpp");
  // The error is made three lines above this one, hence the 3. Adding or removing a line between
  // the two breaks the check.
  EXPECT_EQ(nats.location.line, static_cast<std::uint32_t>(__LINE__ - 3));
}

TEST(AppError, RepositoryErrorsKeepThePositionOfTheWrappedError) {
  const Location at{"server/src/repositories/sql_repositories.cpp", 42, 5};
  using StoreKind = server::AddOfferSessionStoreError::Kind;
  using AdminKind = server::AdminSessionStoreError::Kind;
  struct Wrapped {
    AppError error;
    std::string display;
    // Left empty for the pool error, whose debug text is then not compared.
    std::string inner_debug;
  };
  // Hides the function cases() within this test. The order matters further down, where entry 1 is
  // taken as the AddOfferSessionStoreError.
  const Wrapped cases[] = {
      {AppError::repository(server::DbRepositoryError::pool(pg::PoolError{pg::PoolError::Kind::closed, ""}, at)),
       "Repository error: Database pool error: the pool is closed", ""},
      {AppError::repository(server::AddOfferSessionStoreError{StoreKind::GetError, "Invalid key", at}),
       "Repository error: Get error: Invalid key", "GetError { source: \"Invalid key\", location: " + at.debug() + " }"},
      {AppError::repository(server::AdminSessionStoreError{AdminKind::PutError, "timeout", at}),
       "Repository error: Put error: timeout", "PutError { source: \"timeout\", location: " + at.debug() + " }"},
  };
  for (const auto& c : cases) {
    const auto& wrapped = std::get<AppError::RepositoryError>(c.error.value);
    EXPECT_EQ(wrapped.location, at) << c.display;
    // Compares only the beginning, so the display text may go on after the expected part.
    EXPECT_EQ(c.error.display().substr(0, c.display.size()), c.display);
    if (!c.inner_debug.empty()) {
      EXPECT_EQ(c.error.debug(), "RepositoryError { repo_error: " + c.inner_debug + ", location: " + at.debug() + " }");
    }
    // The concrete error can be recovered, as for the SQL repositories.
    const auto* located = dynamic_cast<const server::LocatedError*>(wrapped.repo_error.get());
    // The cast gives null if the wrapped object is not a LocatedError; the assertion ends the test
    // before the pointer is used.
    ASSERT_NE(located, nullptr) << c.display;
    EXPECT_EQ(located->location(), at);
  }
  const auto& store = std::get<AppError::RepositoryError>(cases[1].error.value);
  const auto* located = dynamic_cast<const server::LocatedError*>(store.repo_error.get());
  // located was already found non-null for this entry in the loop above. This assertion guards the
  // dereference on the next line and shows that the concrete type, with its kind, survives the
  // wrapping.
  ASSERT_NE(located->as<server::AddOfferSessionStoreError>(), nullptr);
  EXPECT_EQ(located->as<server::AddOfferSessionStoreError>()->kind, StoreKind::GetError);
}

// A handler returns either a response, which must come through unchanged in status, type and body,
// or an AppError, which must be converted like a bare one: NotFoundError gives 404.
TEST(AppError, HandlerResultsPassOrConvert) {
  const server::PlainResponse ok{200, "text/html; charset=utf-8", "<p>hi</p>"};
  EXPECT_EQ(server::into_response(std::expected<server::PlainResponse, AppError>(ok)), ok);
  EXPECT_EQ(server::into_response(std::expected<server::PlainResponse, AppError>(
                                      std::unexpected(AppError(AppError::NotFoundError{}))))
                .status,
            404u);
}

}  // namespace
