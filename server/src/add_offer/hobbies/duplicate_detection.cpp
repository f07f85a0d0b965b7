/*
 * Finds out whether a typed hobby means the same as a stored one, and creates the hobby if it does
 * not. The new name and the stored names are turned into vectors and scored by cosine similarity;
 * the close ones go one by one to a chat model until it confirms a duplicate. The database
 * transaction opens after these calls and either maps the name to the found hobby, creates a hobby
 * under an id derived from the job, or records a rejection. The task leaves hobby_id and
 * do_hobby_translation in the context.
 */
#include "add_offer/hobbies/duplicate_detection.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "add_offer/hobbies/add_hobby_task.hpp"
#include "add_offer/hobbies/hobby_validation.hpp"
#include "add_offer/screening/outside_service.hpp"
#include "lib/log/log.hpp"

namespace server {
namespace json = boost::json;
using boost::asio::awaitable;
using taskgraph::NextAction;
using taskgraph::TaskResult;
using Repo = HobbyTranslationRepository;

namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::tasks::advanced_duplicate_detection">;
constexpr auto& borderline_logger = logging::fixed<"server::add_offer::services::borderline_duplicate_validation">;

// The bias towards "not duplicate" matters because a yes makes run() store the new name under the
// existing hobby.
constexpr std::string_view borderline_instruction =
    "You are an expert at determining if two hobby names refer to the same activity.\n\nIMPORTANT RULES:\n- Only mark "
    "as duplicate when the names are essentially synonyms or trivial reformulations (e.g., 'Jogging' vs 'Running', "
    "'Cycling' vs 'Biking')\n- A more specific variant of a general hobby is NEVER a duplicate. A specific discipline, "
    "sub-type, or variant that narrows the scope of a general category must be treated as a distinct hobby\n- When in "
    "doubt, prefer NOT duplicate \u2014 it is better to have two similar hobbies than to merge distinct activities";

// The order carries meaning: read_borderline_response assigns array answers to these names by
// position, and its size check uses the length of this list. The request schema takes its required
// members from here too.
const std::vector<std::string> borderline_fields = {"is_duplicate", "reason", "confidence"};
}  // namespace

// Accepts the answer as an object or as a bare array in the order of borderline_fields, turns both
// into one object and reads that strictly. The first member that is missing or of the wrong type
// ends the reading with an error, so a partly filled response is not returned.
std::expected<BorderlineValidationResponse, std::string> read_borderline_response(const json::value& content) {
  using namespace screening;
  json::object o;
  if (content.is_object()) {
    // The array [true, "synonyms", 0.9] becomes is_duplicate=true, reason="synonyms",
    // confidence=0.9. A longer array is refused, as it would index past borderline_fields. A
    // shorter one gets past this check and leaves its trailing members for the required() calls to
    // report.
    o = content.get_object();
  } else if (content.is_array() && content.get_array().size() <= borderline_fields.size()) {
    const auto& values = content.get_array();
    for (std::size_t i = 0; i < values.size(); ++i) o[borderline_fields[i]] = values[i];
  } else {
    return std::unexpected("the answer is not an object");
  }
  BorderlineValidationResponse r;
  auto duplicate = required(o, "is_duplicate");
  if (!duplicate) return std::unexpected(duplicate.error());
  auto flag = as_bool(**duplicate, "is_duplicate");
  if (!flag) return std::unexpected(flag.error());
  r.is_duplicate = *flag;
  auto reason = required(o, "reason");
  if (!reason) return std::unexpected(reason.error());
  auto text = as_string(**reason, "reason");
  if (!text) return std::unexpected(text.error());
  r.reason = std::move(*text);
  auto confidence = required(o, "confidence");
  if (!confidence) return std::unexpected(confidence.error());
  auto number = as_number(**confidence, "confidence");
  if (!number) return std::unexpected(number.error());
  r.confidence = static_cast<float>(*number);
  return r;
}

// Builds the request without sending it. The property names in the schema have to match those
// read_borderline_response looks up, so a renamed member must change in both places and in
// borderline_fields.
ChatCompletionRequest borderline_request(std::string model, std::optional<float> temperature, std::string_view new_name,
                                         std::string_view existing_name, std::string_view title,
                                         std::string_view description, std::string_view language) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = {{"system", std::string(borderline_instruction)},
                {"user", fmt::format("Evaluate if these are the same hobby considering the context. Respond strictly in "
                                     "JSON.\n\nNew hobby name: \"{}\"\nExisting hobby name: \"{}\"\n\nContext from the "
                                     "user's offer:\nTitle: \"{}\"\nDescription: \"{}\"\n\nLanguage: {}",
                                     new_name, existing_name, title, description, language)}};
  r.schema.name = "borderline_duplicate_validation";
  r.schema.properties = {{"is_duplicate", {"boolean"}}, {"reason", {"string"}}, {"confidence", {"number"}}};
  r.schema.required = borderline_fields;
  r.temperature = temperature;
  return r;
}

BorderlineDuplicateValidationService::BorderlineDuplicateValidationService(
    std::shared_ptr<const httpclient::Client> http, const BorderlineDuplicateConfig& config)
    : client_(std::move(http), config.base_url, config.api_key, config.model, section_timeout(config.timeout_secs)),
      temperature_(config.temperature) {}

awaitable<std::expected<BorderlineValidationResponse, AppError>>
BorderlineDuplicateValidationService::borderline_duplicate_validate(std::string new_name, std::string existing_name,
                                                                    std::string title, std::string description,
                                                                    std::string language) const {
  // The offer's title and description go along because a short hobby name can be ambiguous without
  // them.
  const auto request =
      borderline_request(client_.model(), temperature_, new_name, existing_name, title, description, language);
  auto answer = co_await client_.complete(request);
  if (!answer) {
    if (answer.error().kind == ChatCompletionFailure::Kind::status) borderline_logger()->error("{}", answer.error().message);
    co_return std::unexpected(AppError::unexpected());
  }
  auto response = read_borderline_response(*answer);
  if (!response) co_return std::unexpected(AppError::unexpected());
  co_return std::move(*response);
}

// The threshold applies before language preference, so a name in the same language gets no lower
// bar. For language "de", the input en 0.95, de 0.86, de 0.80 loses the last entry and comes out
// as de 0.86, en 0.95. run() stops at the first confirmed duplicate, so this order decides which
// hobby wins.
std::vector<DuplicateCandidate> order_duplicate_candidates(std::vector<DuplicateCandidate> candidates,
                                                           std::string_view language) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.similarity > b.similarity; });
  // NaN compares false, so it never passes.
  std::erase_if(candidates, [](const auto& c) { return !(c.similarity >= duplicate_similarity_threshold); });
  // Language is the first key and similarity the second. Both must stay in this comparison, since
  // the result has to be descending within each of the two groups.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    const bool a_same = a.language_code == language;
    const bool b_same = b.language_code == language;
    if (a_same != b_same) return a_same;
    return a.similarity > b.similarity;
  });
  return candidates;
}

// Only the new name is wrapped in this instruction; score_stored_names embeds stored names bare.
// Changing the text moves the query vector and with it the similarities that the threshold is
// compared with.
std::string duplicate_query_text(std::string_view name) {
  return fmt::format("Instruct: {}\nQuery: {}",
                     "Determine if this hobby name is interchangeable with another hobby name in all contexts", name);
}

// The same job id gives the same UUID on every call, without any stored state. Changing the
// namespace or the "hobby/" prefix would give a repeated job a different id, and it would no
// longer recognise the hobby it made before.
boost::uuids::uuid new_hobby_id_for_job(std::string_view job_id) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::ns::oid());
  const std::string name = fmt::format("hobby/{}", job_id);
  return gen(name.data(), name.size());
}

// Embeds the new name once and compares every returned vector with it. The result is unfiltered
// and includes low scores; order_duplicate_candidates cuts it down. Any database or embedding
// error drops the partial list, since a gap could hide a duplicate. The strings are taken by value
// so that they live in the coroutine frame across the awaits.
awaitable<std::expected<std::vector<DuplicateCandidate>, AppError>> AdvancedDuplicateDetectionTask::score_stored_names(
    std::string name, std::string language) const {
  auto query = co_await embeddings_->embedding_service_embed_one(duplicate_query_text(name));
  if (!query) co_return std::unexpected(std::move(query.error()));
  std::vector<DuplicateCandidate> candidates;
  // Set 0 holds the names in the offer's language, set 1 those in all other languages. The stable
  // sorts later keep this order for ties.
  for (int set = 0; set < 2; ++set) {
    RepoResult<std::vector<queries::HobbyTranslationNameRow>> rows;
    if (set == 0) rows = co_await names_->hobby_translation_list_by_language(language);
    else rows = co_await names_->hobby_translation_list_other_languages(language);
    if (!rows) co_return std::unexpected(AppError::repository(std::move(rows.error())));
    // Splits the names into requests of at most embedding_chunk_size texts: 250 names give the
    // ranges 0-100, 100-200 and 200-250. With no rows the loop does not run and no request is
    // sent.
    for (std::size_t start = 0; start < rows->size(); start += embedding_chunk_size) {
      const std::size_t end = std::min(rows->size(), start + embedding_chunk_size);
      std::vector<std::string> texts;
      texts.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) texts.push_back((*rows)[i].name);
      // The texts are moved away here, so the checks below count with end - start and not with
      // texts.size().
      auto vectors = co_await embeddings_->embedding_service_embed(std::move(texts));
      if (!vectors) co_return std::unexpected(std::move(vectors.error()));
      // Extra vectors would have no row to belong to, and start + i could run past the end of
      // rows.
      if (vectors->size() > end - start) {
        logger()->error("Embedding API returned {} vectors for {} texts", vectors->size(), end - start);
        co_return std::unexpected(AppError::unexpected());
      }
      for (std::size_t i = 0; i < vectors->size(); ++i) {
        // The i-th vector belongs to the i-th text of the chunk, because read_embedding_response
        // sorts by the index given in the answer. Adding start turns that into the position in
        // rows.
        const auto& row = (*rows)[start + i];
        auto similarity = cosine_similarity(*query, (*vectors)[i]);
        if (!similarity) {
          // A model that answers with such vectors would make every name look new.
          logger()->error("Embedding of '{}' cannot be compared with the new hobby '{}': {}", row.name, name,
                          similarity.error());
          co_return std::unexpected(AppError::unexpected());
        }
        candidates.push_back({row.name, row.language_code, row.hobby_id, *similarity});
      }
    }
  }
  co_return candidates;
}

// Works in three stages: return early if the hobby is known, score and judge candidates without an
// open transaction, then write the result in one. Each successful path sets both hobby_id and
// do_hobby_translation. The flag is true just for a hobby created, or met again, under this job's
// own id.
awaitable<TaskOutcome> AdvancedDuplicateDetectionTask::run(std::shared_ptr<taskgraph::Context> context) const {
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  // AddHobbyTask sets hobby_id for a picked hobby and for a duplicate it found itself, and leaves
  // it unset for a new name.
  if (task_read_context_text(*context, "hobby_id")) {
    context->set("do_hobby_translation", false);
    co_return TaskResult{"Hobby already resolved; skipping advanced duplicate detection", std::nullopt,
                         NextAction::continue_on()};
  }
  // Covers a picked hobby whose id is not in the context yet, so this task does not depend on
  // AddHobbyTask having run.
  if (const auto* chosen = std::get_if<common::HobbyId>(&job->step_session.step1_data)) {
    context->set("hobby_id", json::string(chosen->value));
    context->set("do_hobby_translation", false);
    co_return TaskResult{"Received HobbyId; skipping advanced duplicate detection", std::nullopt,
                         NextAction::continue_on()};
  }
  const auto& own = std::get<common::OwnHobby>(job->step_session.step1_data);
  const std::string& name = own.hobby;
  const std::string& language = own.language_code;
  context->set("source_hobby_name", json::string(name));
  context->set("source_hobby_language", json::string(language));
  logger()->info("Advanced duplicate detection started for job {} hobby='{}' lang='{}'", job->job_id, name, language);

  // Needed before the candidates are judged: on a repeated run the job's own hobby may already be
  // stored under this very name, would score near the top and would be reported as a duplicate of
  // itself.
  const auto own_id = new_hobby_id_for_job(job->job_id);
  auto scored = co_await score_stored_names(name, language);
  if (!scored) co_return std::unexpected(task_failure_with_cause("Duplicate candidate search failed", scored.error()));
  // Names of the hobby an earlier run of this job created are no duplicates of it.
  std::erase_if(*scored, [&](const auto& c) { return c.hobby_id == own_id; });
  const auto candidates = order_duplicate_candidates(std::move(*scored), language);

  const auto& text = job->step_session.step2_data;
  // Points into candidates, which is const and outlives every use of the pointer, so it stays
  // valid after the loop. Null means that no candidate was confirmed.
  const DuplicateCandidate* duplicate = nullptr;
  // Candidates are judged one after another, and the first yes ends the loop, which saves the
  // remaining model calls. A failed call fails the whole task: going on could create a new hobby
  // beside its duplicate.
  for (const auto& candidate : candidates) {
    logger()->info("Duplicate candidate job_id={} new_hobby='{}' candidate='{}' lang='{}' similarity={:.4f}", job->job_id,
                   name, candidate.name, candidate.language_code, candidate.similarity);
    auto verdict = co_await borderline_->borderline_duplicate_validate(name, candidate.name, text.title, text.offer,
                                                                       candidate.language_code);
    if (!verdict) co_return std::unexpected(task_failure_with_cause("Borderline validation failed", verdict.error()));
    // The flag alone decides; reason and confidence have no influence here.
    if (verdict->is_duplicate) {
      duplicate = &candidate;
      break;
    }
  }

  // Taken after the model calls, so that this connection and its transaction are not held while
  // outside services answer.
  auto conn = co_await task_db_connection(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto tx = co_await task_begin_transaction(*conn);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  if (duplicate) {
    const auto hobby_id = duplicate->hobby_id;
    auto exists = co_await Repo::hobby_translation_exists(*tx, hobby_id, language, name);
    if (!exists) co_return std::unexpected(task_failure_with_cause("Name mapping failed", AppError::repository(std::move(exists.error()))));
    // Stays true when the name is already recorded for this hobby; only a refused insert can clear
    // it.
    bool mapped = true;
    if (*exists) {
      if (auto r = co_await Repo::hobby_translation_increment_usage(*tx, hobby_id, language, name); !r)
        co_return std::unexpected(task_failure_with_cause("Name mapping failed", AppError::repository(std::move(r.error()))));
    } else {
      auto inserted = co_await Repo::hobby_translation_insert_and_verify(*tx, hobby_id, language, name);
      if (!inserted)
        co_return std::unexpected(task_failure_with_cause("Name mapping failed", AppError::repository(std::move(inserted.error()))));
      mapped = *inserted;
    }
    // The name already belongs to a hobby other than the confirmed duplicate. The holder is looked
    // up so that the rejection can name both ids.
    if (!mapped) {
      auto holder = co_await Repo::hobby_translation_find_by_name(*tx, name, language);
      if (!holder) co_return std::unexpected(task_failure_with_cause("Failed to load existing mapping", *holder.error()));
      std::optional<boost::uuids::uuid> existing;
      if (*holder) existing = (*holder)->hobby_id;
      co_return co_await task_record_rejection(*tx, job->job_id, hobby_name_mapping_conflict(name, language, hobby_id, existing),
                                               job_message_json(*job));
    }
    // The context is filled after the commit, so later tasks do not see a hobby_id whose name
    // mapping failed to be stored.
    if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
    const std::string id = boost::uuids::to_string(hobby_id);
    context->set("hobby_id", json::string(id));
    context->set("do_hobby_translation", false);
    co_return TaskResult{fmt::format("Semantic duplicate detected: '{}' -> {}", name, id), std::nullopt,
                         NextAction::continue_on()};
  }

  // A new hobby. Its id comes from the job, and the name is read back: a repeated run finds its
  // own hobby again, and a name that meanwhile belongs to another hobby is a conflict, never a
  // hobby without a name.
  auto found = co_await HobbyRepository::hobby_find_by_id(*tx, own_id);
  if (!found) co_return std::unexpected(task_failure_with_cause("Failed to insert hobby", *found.error()));
  // On a repeated run the row is already there, and inserting the same id again would fail.
  if (!*found) {
    if (auto r = co_await HobbyRepository::hobby_insert(*tx, own_id); !r)
      co_return std::unexpected(task_failure_with_cause("Failed to insert hobby", *r.error()));
  }
  // Runs for a hobby found again as well as for a fresh one, so both end up with a verified name.
  auto named = co_await Repo::hobby_translation_insert_and_verify(*tx, own_id, language, name);
  if (!named) co_return std::unexpected(task_failure_with_cause("Failed to insert hobby translation", *named.error()));
  if (!*named) {
    // Drop the hobby row with the rest of this transaction; the rejection gets one of its own.
    if (auto r = co_await tx->rollback(); !r)
      co_return std::unexpected(task_failure_with_cause("Failed to insert hobby translation", r.error()));
    // The connection is reused, but tx has ended with the rollback. The holder lookup and the
    // rejection therefore both go through the new transaction.
    auto rejection_tx = co_await task_begin_transaction(*conn);
    if (!rejection_tx) co_return std::unexpected(std::move(rejection_tx.error()));
    auto holder = co_await Repo::hobby_translation_find_by_name(*rejection_tx, name, language);
    if (!holder) co_return std::unexpected(task_failure_with_cause("Failed to load existing mapping", *holder.error()));
    std::optional<boost::uuids::uuid> existing;
    if (*holder) existing = (*holder)->hobby_id;
    logger()->warn("New hobby name '{}' ({}) of job {} already belongs to another hobby", name, language, job->job_id);
    co_return co_await task_record_rejection(*rejection_tx, job->job_id,
                                             hobby_name_mapping_conflict(name, language, own_id, existing),
                                             job_message_json(*job));
  }
  // Makes the hobby row and its first name visible together.
  if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
  const std::string id = boost::uuids::to_string(own_id);
  context->set("hobby_id", json::string(id));
  // Unlike the duplicate paths, a hobby made here has just the typed name so far, so translation
  // is asked for.
  context->set("do_hobby_translation", true);
  co_return TaskResult{fmt::format("Created new hobby '{}' with id {}", name, id), std::nullopt, NextAction::continue_on()};
}

}  // namespace server
