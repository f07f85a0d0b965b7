/*
 * Asks a generative model whether an offer fits its hobby and chooses the route the job takes
 * next. The task needs the job message and the "detected_language" left by the language screen; it
 * resolves the hobby's name, from the translation table or from the user's own entry, and hands it
 * to the service with the offer text. The service builds a prompt, posts it and decodes two layers
 * of JSON: the service's envelope and the verdict the model wrote inside it. A relevant verdict
 * sets context keys for later tasks, an irrelevant one is stored as a moderation failure, and a
 * failed call is a task error.
 */
#include "add_offer/screening/offer_hobby_relevance.hpp"

#include <fmt/format.h>

#include "add_offer/screening/outside_service.hpp"
#include "apperror/location.hpp"
#include "common/json.hpp"
#include "lib/http/status_text.hpp"
#include "lib/log/log.hpp"
#include "repositories/sql_repositories.hpp"
#include "repositories/uuid_text.hpp"

namespace server {
namespace {
constexpr auto& task_logger = logging::fixed<"server::add_offer::tasks::offer_hobby_relevance">;
constexpr auto& service_logger = logging::fixed<"server::add_offer::services::gemini_relevance">;

// The two field names here must agree with the schema in gemini_request_body and with the members
// read_structured looks up; renaming one means changing all three.
constexpr std::string_view relevance_instruction =
    "You are a hobby relevance assistant. Your task is to determine if an offer (title and description) is "
    "relevant to a specific hobby.\n"
    "Return a JSON object with a boolean field 'is_relevant' and an optional string field 'reason'.\n"
    "Be permissive: only reject if the offer is clearly unrelated to the hobby.";

// The default argument is evaluated at the call site, so the recorded location is the line that
// reported the failure and not this helper.
AppError gemini_error(std::string message, std::source_location where = std::source_location::current()) {
  return AppError::ExternalApiError{std::string(gemini_relevance_api_name), std::move(message), Location::here(where)};
}

// Decodes the inner document, the text the model produced. A missing or non-boolean "is_relevant"
// is an error and not a "no", so a malformed verdict cannot reject an offer.
std::expected<GeminiRelevanceResponse, std::string> read_structured(std::string_view text) {
  using namespace screening;
  auto doc = read_answer(text);
  if (!doc) return std::unexpected(doc.error());
  auto top = as_object(*doc, "GeminiRelevanceResponse");
  if (!top) return std::unexpected(top.error());
  auto relevant = required(**top, "is_relevant");
  if (!relevant) return std::unexpected(relevant.error());
  auto flag = as_bool(**relevant, "is_relevant");
  if (!flag) return std::unexpected(flag.error());
  GeminiRelevanceResponse out{*flag, std::nullopt};
  if (const auto* reason = optional(**top, "reason")) {
    auto text_reason = as_string(*reason, "reason");
    if (!text_reason) return std::unexpected(text_reason.error());
    out.reason = std::move(*text_reason);
  }
  return out;
}
}  // namespace

std::string gemini_relevance_prompt(std::string_view hobby, std::string_view title, std::string_view description) {
  return fmt::format("{}\n\nHobby: {}\nOffer Title: {}\nOffer Description: {}", relevance_instruction, hobby, title,
                     description);
}

// The prompt is written through the JSON writer because it contains line breaks by construction
// and may contain quotes; pasted in raw it would break the body.
std::string gemini_request_body(std::string_view prompt) {
  std::string out = R"({"contents":[{"role":"user","parts":[{"text":)";
  common::write_json(out, prompt);
  // The first brackets close the part, the parts list, the content and the contents list, in that
  // order. The schema requires "is_relevant" alone, which matches the decoder treating "reason" as
  // optional.
  out += R"(}]}],"generationConfig":{"responseMimeType":"application/json","responseSchema":)"
         R"({"type":"object","properties":{"is_relevant":{"type":"boolean"},"reason":{"type":"string"}},)"
         R"("required":["is_relevant"]}}})";
  return out;
}

// The two layers fail with different prefixes: "Failed to parse response" for the envelope and
// "Failed to parse structured JSON" for the verdict, so a log tells which of them was malformed.
std::expected<GeminiRelevanceResponse, std::string> read_gemini_answer(std::string_view body) {
  using namespace screening;
  auto fail = [](std::string e) { return std::unexpected(fmt::format("Failed to parse response: {}", e)); };
  auto doc = read_answer(body);
  if (!doc) return fail(doc.error());
  auto top = as_object(*doc, "GeminiResponse");
  if (!top) return fail(top.error());
  auto candidates_member = required(**top, "candidates");
  if (!candidates_member) return fail(candidates_member.error());
  auto candidates = as_array(**candidates_member, "candidates");
  if (!candidates) return fail(candidates.error());
  // Every candidate must decode, though only the first one's first part is read.
  std::optional<std::string> first_text;
  // Together these flags pick the first part of the first candidate. Parts "A" and "B" followed by
  // a second candidate with "C" give "A".
  bool first = true, first_has_parts = false;
  for (const auto& candidate : **candidates) {
    auto c = as_object(candidate, "GeminiCandidate");
    if (!c) return fail(c.error());
    auto content_member = required(**c, "content");
    if (!content_member) return fail(content_member.error());
    auto content = as_object(**content_member, "GeminiContentResponse");
    if (!content) return fail(content.error());
    auto parts_member = required(**content, "parts");
    if (!parts_member) return fail(parts_member.error());
    auto parts = as_array(**parts_member, "parts");
    if (!parts) return fail(parts.error());
    for (const auto& part : **parts) {
      auto p = as_object(part, "GeminiPartResponse");
      if (!p) return fail(p.error());
      auto text_member = required(**p, "text");
      if (!text_member) return fail(text_member.error());
      auto text = as_string(**text_member, "text");
      if (!text) return fail(text.error());
      if (first && !first_has_parts) first_text = std::move(*text);
      if (first) first_has_parts = true;
    }
    // Cleared even when the candidate had no parts, so a second candidate's text does not stand in
    // for an empty first one; that case ends in the empty-response error, as does an empty
    // candidates list.
    first = false;
  }
  if (!first_text) return std::unexpected(std::string("Empty response from Gemini"));
  auto structured = read_structured(*first_text);
  if (!structured) return std::unexpected(fmt::format("Failed to parse structured JSON: {}", structured.error()));
  return std::move(*structured);
}

// Trailing slashes are cut once here, so endpoint can add its own: a base ending in "/v1//" is
// kept as "/v1" and yields "/v1/models/...".
GeminiRelevanceService::GeminiRelevanceService(std::shared_ptr<const httpclient::Client> http,
                                               const OfferHobbyRelevanceConfig& config)
    : http_(std::move(http)),
      base_url_(config.base_url),
      model_(config.model),
      api_key_(config.api_key),
      timeout_(std::chrono::seconds(config.timeout_secs.value_or(default_timeout_secs))) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string GeminiRelevanceService::endpoint() const {
  return fmt::format("{}/models/{}:generateContent", base_url_, model_);
}

// The strings are taken by value so that they live in the coroutine's frame across the suspension;
// the debug line after the answer still reads hobby and title.
boost::asio::awaitable<std::expected<GeminiRelevanceResponse, AppError>> GeminiRelevanceService::check(
    std::string hobby, std::string title, std::string description) const {
  httpclient::Request request;
  request.method = "POST";
  request.url = endpoint();
  request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", api_key_}};
  request.body = gemini_request_body(gemini_relevance_prompt(hobby, title, description));
  request.timeout = timeout_;
  // The client's error texts hold neither the address nor the headers.
  auto answer = co_await http_->send(std::move(request));
  // A bad status is tested first, then an unreadable body, then the remaining failures, so that
  // each keeps its own wording. After these checks answer->body can be read.
  if (auto failed = httpclient::status_failure(answer))
    co_return std::unexpected(gemini_error(
        fmt::format("API error: status={} body={}", http::status_text(failed->status), failed->body_or(""))));
  if (!answer && httpclient::body_failed(answer.error()))
    co_return std::unexpected(gemini_error(fmt::format("Failed to parse response: {}", answer.error().text())));
  if (!answer) co_return std::unexpected(gemini_error(fmt::format("Request failed: {}", answer.error().text())));
  auto decoded = read_gemini_answer(answer->body);
  // Passed on without a further prefix, since read_gemini_answer has already said which layer
  // failed.
  if (!decoded) co_return std::unexpected(gemini_error(std::move(decoded.error())));
  if (decoded->reason)
    service_logger()->debug("Relevance check for hobby='{}', title='{}': is_relevant={}, reason='{}'", hobby, title,
                            decoded->is_relevant, *decoded->reason);
  co_return std::move(*decoded);
}

boost::asio::awaitable<TaskOutcome> OfferHobbyRelevanceTask::run(std::shared_ptr<taskgraph::Context> context) const {
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  auto language = task_read_context_text(*context, "detected_language");
  if (!language) co_return std::unexpected(task_missing_key_error("detected_language"));
  task_logger()->info("Offer-hobby relevance task started for job {}", job->job_id);

  std::string name;
  // Null for an own hobby. It points into job, which stays in this frame, so it is still valid
  // after the service call, where it decides the route.
  const auto* hobby_id = std::get_if<common::HobbyId>(&job->step_session.step1_data);
  {
    // Taken for every job; given back before the outside call.
    auto conn = co_await task_db_connection(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    if (hobby_id) {
      auto id = parse_uuid(hobby_id->value);
      if (!id) co_return std::unexpected(task_failure_with_cause("Failed to resolve hobby name", AppError::unexpected()));
      // The result has two levels: the outer one reports a failed query, the inner one is empty
      // when the hobby has no translation in the detected language. Both stop the task, but the
      // first keeps the repository's error and the second is logged here with the ids.
      auto row = co_await HobbyTranslationRepository::hobby_translation_find_by_hobby_and_language(*conn, *id, *language);
      if (!row)
        co_return std::unexpected(
            task_failure_with_cause("Failed to resolve hobby name", AppError::repository(std::move(row.error()))));
      if (!*row) {
        task_logger()->error("Translation not found for hobby_id={} lang={}", hobby_id->value, *language);
        co_return std::unexpected(task_failure_with_cause("Failed to resolve hobby name", AppError::unexpected()));
      }
      name = (*row)->name;
    } else {
      // Anything without a catalogue id is taken to be an own hobby; std::get throws if the
      // variant holds something else.
      name = std::get<common::OwnHobby>(job->step_session.step1_data).hobby;
    }
  }

  const auto& text = job->step_session.step2_data;
  auto verdict = co_await service_->check(name, text.title, text.offer);
  // A failed check is an error of the task and not a verdict, so nothing is stored against the
  // job.
  if (!verdict) co_return std::unexpected(task_failure_with_cause("Gemini relevance check failed", verdict.error()));

  if (verdict->is_relevant) {
    task_logger()->info("Job {} is relevant to hobby '{}'", job->job_id, name);
    std::string route = "custom";
    if (hobby_id) {
      task_logger()->debug("Existing hobby (HobbyId) - routing directly to AddOffer");
      // Set for a catalogue hobby alone. An own hobby has no id at this point and leaves with the
      // route "custom".
      context->set("hobby_id", boost::json::value(hobby_id->value));
      route = "existing";
    } else {
      task_logger()->debug("Custom hobby (OwnHobby) - routing to AddHobby for validation");
    }
    context->set("is_relevance_checked", boost::json::value(true));
    context->set("hobby_route", boost::json::value(route));
    co_return taskgraph::TaskResult{fmt::format("Content relevant to hobby: {}", name), std::nullopt,
                                    taskgraph::NextAction::continue_on()};
  }
  // The model may leave out the reason, yet the stored failure needs a text, so a general sentence
  // with the hobby's name fills in.
  std::string reason = verdict->reason ? *verdict->reason : fmt::format("Offer content is not relevant to hobby: {}", name);
  task_logger()->warn("Job {} rejected - not relevant to hobby '{}': {}", job->job_id, name, reason);
  co_return co_await task_persist_moderation_failure(pool_, job->job_id, std::move(reason), job_message_json(*job));
}

}  // namespace server
