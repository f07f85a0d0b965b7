/*
 * Stores a hobby's name in the site languages that still lack it, asking an HTTP translation
 * provider for one language at a time. HobbyTranslationTask::run takes the hobby id, source
 * language and source name from the graph's context, turns languages into provider codes, lets
 * TranslationService translate and inserts each answer. Gaps such as a malformed id, an unknown
 * hobby or an unmapped language end in a TaskResult that lets the graph continue; repository and
 * translation failures end in an error. One transaction spans the lookups and inserts and is
 * committed after the loop, so an error return halfway leaves before the commit.
 */
#include "add_offer/hobbies/hobby_translation.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "add_offer/hobbies/hobby_validation.hpp"
#include "add_offer/screening/outside_service.hpp"
#include "common/json.hpp"
#include "lib/http/status_text.hpp"
#include "lib/log/log.hpp"
#include "repositories/sql_repositories.hpp"
#include "repositories/uuid_text.hpp"

namespace server {
using boost::asio::awaitable;
using taskgraph::NextAction;
using taskgraph::TaskResult;

namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::tasks::hobby_translation">;

// Gives each failure of TranslationService the same provider label, so callers can tell a provider
// fault from one of the database.
AppError nlp_cloud_error(std::string message) {
  return AppError::ExternalApiError{"NLP Cloud", std::move(message), Location::here()};
}
}  // namespace

// The fixed pieces hold no quotes around the values, so write_json has to supply them along with
// the escaping; a hobby name containing a quote would otherwise end the text early.
std::string translation_request_body(std::string_view text, std::string_view source, std::string_view target) {
  std::string out = R"({"text":)";
  common::write_json(out, text);
  out += R"(,"source":)";
  common::write_json(out, source);
  out += R"(,"target":)";
  common::write_json(out, target);
  return out + "}";
}

// Each step hands on its own error text, which translation_service_translate puts behind "Failed
// to parse response". An empty translation passes here as a valid string; the task is what refuses
// it.
std::expected<std::string, std::string> read_translation_response(std::string_view body) {
  using namespace screening;
  auto doc = read_answer(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto top = as_object(*doc, "answer");
  if (!top) return std::unexpected(top.error());
  auto member = required(**top, "translation_text");
  if (!member) return std::unexpected(member.error());
  return as_string(**member, "translation_text");
}

// The optional seconds of the config become milliseconds once, through the same section_timeout
// the validation service uses, so both fall back to one default.
TranslationService::TranslationService(std::shared_ptr<const httpclient::Client> http, const NlpCloudConfig& config)
    : http_(std::move(http)),
      api_key_(config.api_key),
      base_url_(config.base_url),
      model_(config.model),
      timeout_(section_timeout(config.timeout_secs)) {}

std::string TranslationService::endpoint() const {
  return fmt::format("{}/v1/{}/translation", screening::without_trailing_slashes(base_url_), model_);
}

awaitable<std::expected<std::string, AppError>> TranslationService::translation_service_translate(
    std::string text, std::string source, std::string target) const {
  httpclient::Request r;
  r.method = "POST";
  r.url = endpoint();
  r.headers = {{"Authorization", "Token " + api_key_}, {"Content-Type", "application/json"}};
  r.body = translation_request_body(text, source, target);
  r.timeout = timeout_;
  auto answer = co_await http_->send(std::move(r));
  // An error status comes first because it can carry the provider's own explanation. body_or puts
  // a fixed sentence in its place when that body could not be read.
  if (auto failed = httpclient::status_failure(answer))
    co_return std::unexpected(nlp_cloud_error(fmt::format("API returned error status {}: {}",
                                                          http::status_text(failed->status),
                                                          failed->body_or("Could not read body"))));
  // Has to stand before the general check below: a body failure is also an answer without a value,
  // and would otherwise be reported as a request that was never sent.
  if (!answer && httpclient::body_failed(answer.error()))
    co_return std::unexpected(nlp_cloud_error(fmt::format("Failed to parse response: {}", answer.error().text())));
  if (!answer) co_return std::unexpected(nlp_cloud_error(fmt::format("Failed to send request: {}", answer.error().text())));
  auto translated = read_translation_response(answer->body);
  if (!translated) co_return std::unexpected(nlp_cloud_error(fmt::format("Failed to parse response: {}", translated.error())));
  co_return std::move(*translated);
}

awaitable<std::expected<std::string, AppError>> hobby_translation_provider_code(pg::Client& transaction,
                                                                               std::string language_code) {
  // The result has three states: an error (the query failed), an empty optional (no mapping
  // stored) and a code. The two bad ones get different error kinds, and HobbyTranslationTask::run
  // relies on that difference.
  auto code = co_await TranslationProviderRepository::translation_provider_find_language_code(
      transaction, nlpcloud_provider_id, language_code);
  if (!code) co_return std::unexpected(AppError::repository(std::move(code.error())));
  if (!*code) {
    logger()->error("HOBBY_TRANSLATION_CONFIG_ERROR provider_id={} language_code={} error=missing_language_mapping",
                    nlpcloud_provider_id, language_code);
    co_return std::unexpected(AppError::unexpected());
  }
  co_return std::move(**code);
}

// The flag is tested before anything else, so a skipped run needs none of the context keys and
// takes no database connection.
awaitable<TaskOutcome> HobbyTranslationTask::run(std::shared_ptr<taskgraph::Context> context) const {
  if (context->get_bool("do_hobby_translation") == false)
    co_return TaskResult{"Skipping hobby translation", std::nullopt, NextAction::continue_on()};
  // An absent key is an error of the task, whereas a key that is present but holds no valid UUID
  // is logged and skipped further down.
  auto hobby_text = task_read_context_text(*context, "hobby_id");
  if (!hobby_text) co_return std::unexpected(task_missing_key_error("hobby_id"));
  auto source_language = task_read_context_text(*context, "source_hobby_language");
  if (!source_language) co_return std::unexpected(task_missing_key_error("source_hobby_language"));
  auto source_name = task_read_context_text(*context, "source_hobby_name");
  if (!source_name) co_return std::unexpected(task_missing_key_error("source_hobby_name"));
  const std::string& source = *source_language;
  const std::string& name = *source_name;

  // Parsed before the connection is taken, so a malformed id costs nothing from the pool.
  auto hobby_id = parse_uuid(*hobby_text);
  if (!hobby_id) {
    logger()->error("HOBBY_TRANSLATION_INVALID_HOBBY hobby_id={} error=invalid_uuid", *hobby_text);
    co_return TaskResult{"Invalid hobby_id; skipping translation", std::nullopt, NextAction::continue_on()};
  }

  // The connection is declared before the transaction and therefore destroyed after it; swapping
  // the two would let the connection go first.
  auto conn = co_await task_db_connection(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto tx = co_await task_begin_transaction(*conn);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  auto found = co_await HobbyRepository::hobby_find_by_id(*tx, *hobby_id);
  if (!found) co_return std::unexpected(task_failure_with_cause("Failed to check hobby exists", *found.error()));
  if (!*found) {
    logger()->error("HOBBY_TRANSLATION_INVALID_HOBBY hobby_id={} source_lang={} error=hobby_not_found",
                    boost::uuids::to_string(*hobby_id), source);
    // Nothing was written, but the transaction is still ended by a commit, and a failing commit
    // outranks the skip message.
    if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
    co_return TaskResult{"Hobby not found; skipping translation", std::nullopt, NextAction::continue_on()};
  }

  // Keeps the configured order and leaves out the source. With en, de, fr and source de, the
  // targets are en and fr.
  std::vector<std::string> targets;
  for (const auto& language : languages_)
    if (language != source) targets.push_back(language);

  // A language without a provider code is a gap in the deployment's data, not something a later
  // attempt can mend: it is logged and left untranslated, and the offer beside this task stands.
  auto source_code = co_await hobby_translation_provider_code(*tx, source);
  // UnexpectedError is how hobby_translation_provider_code reports a missing mapping. Any other
  // kind fails the task instead of being taken for a gap in the data.
  if (!source_code && !source_code.error().is<AppError::UnexpectedError>())
    co_return std::unexpected(task_failure_with_cause("Failed to get provider language code", source_code.error()));
  if (!source_code) {
    if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
    co_return TaskResult{fmt::format("No provider language code for {}; skipping translation", source), std::nullopt,
                         NextAction::continue_on()};
  }

  std::size_t count = 0;
  std::vector<std::string> unmapped;
  for (const auto& target : targets) {
    auto existing = co_await HobbyTranslationRepository::hobby_translation_find_with_usage(*tx, *hobby_id, target);
    if (!existing) co_return std::unexpected(task_failure_with_cause("Failed to get existing translation", *existing.error()));
    // Languages that have a row are passed over before the provider is asked, so running the task
    // again requests only what is still missing.
    if (*existing) continue;
    auto target_code = co_await hobby_translation_provider_code(*tx, target);
    if (!target_code) {
      if (!target_code.error().is<AppError::UnexpectedError>())
        co_return std::unexpected(task_failure_with_cause("Failed to get provider language code", target_code.error()));
      // One unmapped target does not stop the others, unlike an unmapped source, without which no
      // request can be built.
      unmapped.push_back(target);
      continue;
    }
    // The name and the source code are passed as copies, since the next round needs them again.
    auto translated = co_await translation_->translation_service_translate(name, *source_code, *target_code);
    if (!translated) co_return std::unexpected(task_failure_with_cause("Translation failed", translated.error()));
    // Checked before the insert, so that a blank name is never stored as a translation.
    if (translated->empty()) co_return std::unexpected(taskgraph::Error::task_execution("Empty translation received"));
    if (auto r = co_await HobbyTranslationRepository::hobby_translation_insert_translation(*tx, *hobby_id, target, *translated);
        !r)
      co_return std::unexpected(task_failure_with_cause("Failed to insert hobby translation", *r.error()));
    // Counts inserts, not targets. With four targets, one already translated and one unmapped, the
    // message reports 2 and names the unmapped one.
    ++count;
  }
  if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
  if (!unmapped.empty())
    co_return TaskResult{fmt::format("Hobby translation inserted {} translation(s); no provider language code for {}",
                                     count, fmt::join(unmapped, ", ")),
                         std::nullopt, NextAction::continue_on()};
  co_return TaskResult{fmt::format("Hobby translation inserted {} translation(s)", count), std::nullopt,
                       NextAction::continue_on()};
}

}  // namespace server
