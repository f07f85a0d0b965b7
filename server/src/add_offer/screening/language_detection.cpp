/*
 * Asks an outside service which language an offer's title and text are written in, and leaves the
 * winning code in the task context as "detected_language" for later tasks. The task loads the job
 * message, then either infers the language locally in mock mode or builds a URL, sends it, decodes
 * the JSON strictly and picks one candidate. Failures carry a flag that decides their road: a
 * permanent one is stored as a moderation failure of the job, a retryable one is returned as a
 * task error. The context key is written on success alone.
 */
#include "add_offer/screening/language_detection.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "add_offer/screening/outside_service.hpp"
#include "config/value.hpp"
#include "lib/http/status_text.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"

namespace server {
namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::tasks::language_detection">;

// These two helpers set the flag that run branches on: false ends in a returned task error, true
// in a stored moderation failure.
LanguageDetectionFailure retryable(std::string message) { return {false, std::move(message)}; }
LanguageDetectionFailure permanent(std::string message) { return {true, std::move(message)}; }

// Shared by the real request and the masked log line, so both show the same query. Title "Chess"
// and offer "Weekly games" give "Chess. Weekly games".
std::string query_text(const common::DescribeStep& text) { return fmt::format("{}. {}", text.title, text.offer); }
}  // namespace

// Lenient at the top level and strict below it: "success" and "results" may be absent or null, but
// an item of "results" without a code or a probability, or with one of the wrong type, fails the
// whole answer.
std::expected<LanguagelayerResponse, std::string> read_languagelayer_response(std::string_view body) {
  using namespace screening;
  auto doc = read_answer(body);
  if (!doc) return std::unexpected(doc.error());
  auto top = as_object(*doc, "LanguagelayerResponse");
  if (!top) return std::unexpected(top.error());
  LanguagelayerResponse out;
  if (auto* v = optional(**top, "success")) {
    auto b = as_bool(*v, "success");
    if (!b) return std::unexpected(b.error());
    out.success = *b;
  }
  if (auto* v = optional(**top, "results")) {
    auto list = as_array(*v, "results");
    if (!list) return std::unexpected(list.error());
    // Engaged before the loop, so an empty array stays distinct from an absent one; debug_text
    // prints "[]" for the first and "None" for the second.
    out.results.emplace();
    for (const auto& item : **list) {
      auto o = as_object(item, "results[]");
      if (!o) return std::unexpected(o.error());
      auto code = required(**o, "language_code");
      if (!code) return std::unexpected(code.error());
      auto prob = required(**o, "probability");
      if (!prob) return std::unexpected(prob.error());
      auto code_text = as_string(**code, "language_code");
      if (!code_text) return std::unexpected(code_text.error());
      auto p = as_number(**prob, "probability");
      if (!p) return std::unexpected(p.error());
      out.results->push_back({std::move(*code_text), *p});
    }
  }
  return out;
}

// Text for the error message of an answer that reports failure. One candidate prints as
// LanguagelayerResponse { success: true, results: [{language_code: "en", probability: 0.9}] }; the
// doubled braces in the format strings are fmt's escape for single ones.
std::string debug_text(const LanguagelayerResponse& r) {
  std::string results = "None";
  if (r.results) {
    results = "[";
    for (std::size_t i = 0; i < r.results->size(); ++i)
      results += fmt::format("{}{{language_code: \"{}\", probability: {}}}", i ? ", " : "",
                             (*r.results)[i].language_code, (*r.results)[i].probability);
    results += "]";
  }
  return fmt::format("LanguagelayerResponse {{ success: {}, results: {} }}",
                     r.success ? (*r.success ? "true" : "false") : "None", results);
}

// The order of the checks matters. An answer with success false usually has nothing to rank, so
// testing the results first would turn a retryable service error into a permanent rejection of the
// job.
std::expected<std::string, LanguageDetectionFailure> judge_languagelayer_response(const LanguagelayerResponse& r) {
  if (!r.success) return std::unexpected(retryable("Missing 'success' field or ambiguous response"));
  if (!*r.success) return std::unexpected(retryable(fmt::format("API reported an error: {}", debug_text(r))));
  if (!r.results || r.results->empty())
    return std::unexpected(permanent("Languagelayer API returned no detected language"));
  // The service's order is no ranking: the most probable candidate wins.
  const LanguagelayerDetectionResult* best = &r.results->front();
  // With en 0.4, uk 0.7 and pl 0.7 the pointer moves from en to uk and then, because of >=, on to
  // pl. The list is known to be non-empty here, which front() above relies on.
  for (const auto& candidate : *r.results)
    if (candidate.probability >= best->probability) best = &candidate;
  return best->language_code;
}

std::expected<std::string, LanguageDetectionFailure> mock_language(const common::FinalAddOfferMsg& message) {
  logger()->info("Using mock language detection");
  std::string inferred = "en";
  // Step 1 data of another kind leaves the default "en" in place. A code such as "de" from an own
  // hobby falls through to the permanent failure below.
  if (const auto* own = std::get_if<common::OwnHobby>(&message.step_session.step1_data)) inferred = own->language_code;
  logger()->info("Mock language detection: inferred language '{}' for job_id {}", inferred, message.job_id);
  if (inferred == "en" || inferred == "uk") return inferred;
  return std::unexpected(permanent(fmt::format("Unsupported language detected: {}", inferred)));
}

// The variable is read again on each call, not cached. "true" in any mix of ASCII case turns mock
// mode on; unset, invalid UTF-8 and other values such as "1" or "yes" leave it off.
bool language_mock_mode() {
  const char* raw = std::getenv(std::string(language_mock_mode_variable).c_str());
  if (!raw) return false;
  // Copied because the lowering below writes to the characters, and the buffer getenv returns must
  // not be modified.
  std::string value = raw;
  if (!utf8::valid(value)) return false;
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value == "true";
}

// The query is free text, so it is encoded: an "&" in a title becomes "%26" instead of starting a
// new parameter. The result holds the access key, which is why detect builds a separate masked
// string for its log line.
std::string languagelayer_detect_url(const LanguagelayerConfig& config, const common::DescribeStep& text) {
  return fmt::format("{}/detect?access_key={}&query={}", config.base_url, config.access_key,
                     httpclient::percent_encode(query_text(text)));
}

// The text is taken by reference, so it must outlive the start of the coroutine; run meets this by
// keeping the job in its own frame while it awaits.
boost::asio::awaitable<std::expected<std::string, LanguageDetectionFailure>> LanguageDetectionTask::detect(
    const common::DescribeStep& text) const {
  httpclient::Request request;
  request.url = languagelayer_detect_url(config_, text);
  request.timeout = timeout_;
  logger()->debug("Calling languagelayer API: {}",
                  fmt::format("{}/detect?access_key=***&query={}", server::config::redact_url_credentials(config_.base_url),
                              httpclient::percent_encode(query_text(text))));
  httpclient::Client http(co_await boost::asio::this_coro::executor);
  // The client's error texts never hold the URL, which carries the key.
  auto answer = co_await http.send(std::move(request));
  // The checks go from the specific to the general: a bad status, a body that could not be read,
  // then any other failure. Each gets its own message, and past the last one answer holds a value.
  // All three are retryable, as is a body that does not decode.
  if (auto failed = httpclient::status_failure(answer))
    co_return std::unexpected(retryable(fmt::format("API returned non-success status: {}. Body: {}",
                                                    http::status_text(failed->status), failed->body_or("<no-body>"))));
  if (!answer && httpclient::body_failed(answer.error()))
    co_return std::unexpected(retryable(fmt::format("Failed to get response bytes: {}", answer.error().text())));
  if (!answer) co_return std::unexpected(retryable(fmt::format("API request failed: {}", answer.error().text())));
  auto decoded = read_languagelayer_response(answer->body);
  if (!decoded) co_return std::unexpected(retryable(fmt::format("Failed to deserialize response: {}", decoded.error())));
  co_return judge_languagelayer_response(*decoded);
}

boost::asio::awaitable<TaskOutcome> LanguageDetectionTask::run(std::shared_ptr<taskgraph::Context> context) const {
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  logger()->info("Language detection task started for job {}", job->job_id);
  // Two statements: g++ 12 frees the result of a co_await inside a conditional expression twice.
  std::expected<std::string, LanguageDetectionFailure> language;
  if (language_mock_mode())
    language = mock_language(*job);
  else
    language = co_await detect(job->step_session.step2_data);
  if (language) {
    logger()->info("Detected language: {} for job {}", *language, job->job_id);
    // The relevance task reads this key and fails with a missing-key error without it, so this
    // task has to finish first.
    context->set("detected_language", boost::json::value(*language));
    co_return taskgraph::TaskResult{fmt::format("Language detected: {}", *language), std::nullopt,
                                    taskgraph::NextAction::continue_on()};
  }
  // The job message is stored along with the reason, and the result of storing it becomes the
  // task's outcome. The retryable case below stores nothing.
  if (language.error().permanent) {
    logger()->warn("Language detection failed permanently for job {}: {}", job->job_id, language.error().message);
    co_return co_await task_persist_moderation_failure(pool_, job->job_id, language.error().message,
                                                       job_message_json(*job));
  }
  co_return std::unexpected(task_failure_with_cause(
      "Language detection error", fmt::format("Languagelayer API error: {}", language.error().message)));
}

}  // namespace server
