/*
 * Settles the hobby of a submitted offer as far as stored names and the validation service allow.
 * A hobby picked by id passes straight through; a typed name is first looked up exactly, then sent
 * to the validation service together with similar stored names. The answer leads to a name
 * mapping, a rejection, or a hand-over to AdvancedDuplicateDetectionTask. Results travel in the
 * task context: hobby_id is set when the hobby is known and stays unset for a new one, and that
 * absence makes the later task do its search. All database work of a run shares one transaction.
 */
#include "add_offer/hobbies/add_hobby_task.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "repositories/sql_repositories.hpp"

namespace server {
namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::tasks::add_hobby">;

using taskgraph::NextAction;
using taskgraph::TaskResult;
using Repo = HobbyTranslationRepository;
}  // namespace

// Shared with AdvancedDuplicateDetectionTask, so both tasks reject a name conflict with the same
// text. The holder is optional because the lookup after a refused insert may find no row; the text
// then says "unknown".
std::string hobby_name_mapping_conflict(std::string_view name, std::string_view language,
                                        const boost::uuids::uuid& intended,
                                        const std::optional<boost::uuids::uuid>& existing) {
  return fmt::format("HOBBY_NAME_MAPPING_CONFLICT name={} language_code={} intended_hobby_id={} existing_hobby_id={}",
                     name, language, boost::uuids::to_string(intended),
                     existing ? boost::uuids::to_string(*existing) : std::string("unknown"));
}

boost::asio::awaitable<TaskOutcome> AddHobbyTask::run(std::shared_ptr<taskgraph::Context> context) const {
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  // The lookups and writes of names below use this detected language. The code that came with the
  // typed hobby is just handed on as source_hobby_language.
  auto language_read = task_read_context_text(*context, "detected_language");
  if (!language_read) co_return std::unexpected(task_missing_key_error("detected_language"));
  const std::string language = std::move(*language_read);
  logger()->info("Add hobby task started for job {}", job->job_id);

  // A hobby picked from the catalogue needs no database access, so this return comes before a
  // connection is taken.
  if (const auto* chosen = std::get_if<common::HobbyId>(&job->step_session.step1_data)) {
    context->set("hobby_id", boost::json::string(chosen->value));
    context->set("hobby_result", "duplicate");
    co_return TaskResult{"Hobby already resolved", std::nullopt, NextAction::continue_on()};
  }
  // Any alternative other than HobbyId must be OwnHobby here; std::get would throw for a third
  // one.
  const auto& own = std::get<common::OwnHobby>(job->step_session.step1_data);
  // Refers into job, which lives in the coroutine frame, so the name stays valid across every
  // co_await below.
  const std::string& name = own.hobby;
  context->set("source_hobby_language", boost::json::string(own.language_code));

  auto conn = co_await task_db_connection(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto tx = co_await task_begin_transaction(*conn);
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  auto exact = co_await Repo::hobby_translation_find_most_used_by_name(*tx, name, language);
  if (!exact) co_return std::unexpected(task_failure_with_cause("Database error checking exact match", *exact.error()));
  // The outer layer reports a database error and the inner one says whether a row was found, hence
  // the double dereference. A hit ends the task without asking the validation service.
  if (*exact) {
    const auto& row = **exact;
    if (auto r = co_await Repo::hobby_translation_increment_usage(*tx, row.hobby_id, language, row.name); !r)
      co_return std::unexpected(task_failure_with_cause("Failed to increment name usage count", *r.error()));
    // Commit comes before the context is written, so a failed commit leaves no hobby_id behind for
    // later tasks.
    if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
    const std::string id = boost::uuids::to_string(row.hobby_id);
    context->set("hobby_id", boost::json::string(id));
    context->set("hobby_result", "duplicate");
    co_return TaskResult{fmt::format("Exact duplicate detected: '{}' -> {}", row.name, id), std::nullopt,
                         NextAction::continue_on()};
  }

  // The rows serve twice: their names go to the validation service, and a name it returns is
  // looked up in them again to get the hobby id.
  auto similar = co_await Repo::hobby_translation_search_similar(*tx, language, name);
  if (!similar) co_return std::unexpected(task_failure_with_cause("Database error in trigram search", *similar.error()));
  std::vector<std::string> similar_names;
  for (const auto& row : *similar) similar_names.push_back(row.name);

  const auto& text = job->step_session.step2_data;
  std::optional<std::string> title = text.title;
  std::optional<std::string> description = text.offer;
  auto outcome = co_await validation_->hobby_validation_validate(name, similar_names, title, description, language);
  if (!outcome) co_return std::unexpected(task_failure_with_cause("Hobby validation service error", outcome.error()));
  logger()->info("Hobby validation result for job {} hobby='{}': {}", job->job_id, name, display(*outcome));

  using O = HobbyValidationOutcome;
  // The service names the duplicate by its text, not by id, so the answer counts only if it is one
  // of the names it was given.
  if (const auto* duplicate = std::get_if<O::Duplicate>(&outcome->value)) {
    // The comparison is exact: with "Jogging" in the list, an answer of "jogging" finds nothing
    // and leads to the rejection below. If several rows carry the name, the first one wins.
    auto match = std::find_if(similar->begin(), similar->end(),
                              [&](const auto& row) { return row.name == duplicate->duplicate_name; });
    if (match == similar->end())
      co_return co_await task_record_rejection(*tx, job->job_id, fmt::format("Duplicate of: {}", duplicate->duplicate_name),
                                               job_message_json(*job));
    const auto hobby_id = match->hobby_id;
    // If the typed name is already recorded for this hobby, its usage count goes up; otherwise it
    // is added as a further name.
    auto exists = co_await Repo::hobby_translation_exists(*tx, hobby_id, language, name);
    if (!exists) co_return std::unexpected(task_failure_with_cause("Failed to check name mapping", *exists.error()));
    if (*exists) {
      if (auto r = co_await Repo::hobby_translation_increment_usage(*tx, hobby_id, language, name); !r)
        co_return std::unexpected(task_failure_with_cause("Failed to increment name usage count", *r.error()));
    } else {
      auto mapped = co_await Repo::hobby_translation_insert_and_verify(*tx, hobby_id, language, name);
      if (!mapped) co_return std::unexpected(task_failure_with_cause("Failed to insert name mapping", *mapped.error()));
      // False is not a database error but a refused mapping, so the offer is rejected instead of
      // the task failing.
      if (!*mapped) {
        // The name belongs to another hobby: no second owner for it.
        auto holder = co_await Repo::hobby_translation_find_by_name(*tx, name, language);
        if (!holder) co_return std::unexpected(task_failure_with_cause("Failed to load existing mapping", *holder.error()));
        std::optional<boost::uuids::uuid> existing;
        if (*holder) existing = (*holder)->hobby_id;
        co_return co_await task_record_rejection(*tx, job->job_id,
                                                 hobby_name_mapping_conflict(name, language, hobby_id, existing),
                                                 job_message_json(*job));
      }
    }
    if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
    const std::string id = boost::uuids::to_string(hobby_id);
    context->set("hobby_id", boost::json::string(id));
    context->set("hobby_result", "duplicate");
    co_return TaskResult{fmt::format("Duplicate detected: '{}' -> {}", name, id), std::nullopt, NextAction::continue_on()};
  }
  // Nothing has been written on this path, so the commit merely ends the transaction. The hobby
  // row is left to AdvancedDuplicateDetectionTask, and hobby_id must stay unset or that task would
  // skip its work.
  if (std::holds_alternative<O::ValidNew>(outcome->value)) {
    if (auto c = co_await task_commit_transaction(*tx); !c) co_return std::unexpected(std::move(c.error()));
    context->set("hobby_result", "new");
    context->set("source_hobby_name", boost::json::string(name));
    co_return TaskResult{fmt::format("New valid hobby: '{}'", name), std::nullopt, NextAction::continue_on()};
  }
  // An unfit name is an outcome for the user, so it is recorded as a rejection in the open
  // transaction.
  if (const auto* invalid = std::get_if<O::Invalid>(&outcome->value)) {
    context->set("hobby_result", "invalid");
    co_return co_await task_record_rejection(*tx, job->job_id, invalid->reason, job_message_json(*job));
  }
  // Last remaining alternative: the service gave no verdict. That fails the task and does not
  // reject the offer. A new alternative in HobbyValidationOutcome needs its own branch above, or
  // std::get throws here.
  co_return std::unexpected(task_failure_with_cause("Hobby validation error", std::get<O::Error>(outcome->value).message));
}

}  // namespace server
