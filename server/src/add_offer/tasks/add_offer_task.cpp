/*
 * Turns a screened job into a stored listing, as a step that can be repeated. It reads the job
 * message, hobby id and detected language from the graph context, derives the offer id from the
 * job id, and inserts the listing in a single committed round trip. The outcome then decides the
 * answer: a new or already present row ends the graph normally, coordinates that H3 refuses are
 * recorded as a rejection, and other failures go back as task errors.
 */
#include "add_offer/tasks/add_offer_task.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "repositories/uuid_text.hpp"

namespace server {
namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::tasks::add_offer">;
}  // namespace

boost::uuids::uuid offer_id_for_job(std::string_view job_id) {
  // The id depends only on the namespace and the bytes of the job id. Changing either would give a
  // repeated job a new id, and it would no longer collide with the row it stored before.
  boost::uuids::name_generator_sha1 gen(boost::uuids::ns::oid());
  return gen(job_id.data(), job_id.size());
}

boost::asio::awaitable<TaskOutcome> AddOfferTask::run(std::shared_ptr<taskgraph::Context> context) const {
  using taskgraph::NextAction;
  using taskgraph::TaskResult;
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  auto hobby_text = task_read_context_text(*context, "hobby_id");
  if (!hobby_text) co_return std::unexpected(task_missing_key_error("hobby_id"));
  auto language = task_read_context_text(*context, "detected_language");
  if (!language) co_return std::unexpected(task_missing_key_error("detected_language"));
  logger()->info("Add offer task started for job {}", job->job_id);

  const auto offer_id = offer_id_for_job(job->job_id);
  const std::string offer_text = boost::uuids::to_string(offer_id);
  // The hobby id travels through the context as text, so it is parsed here, before a connection is
  // taken from the pool.
  auto hobby_id = parse_uuid(*hobby_text);
  if (!hobby_id) co_return std::unexpected(taskgraph::Error::context(fmt::format("Invalid hobby ID: {}", *hobby_text)));

  auto conn = co_await task_db_connection(*pool_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  const auto& place = job->step_session.step3_data;
  const auto& text = job->step_session.step2_data;
  // The fields are filled by position, and several neighbours share a type: swapping title and
  // offer, or latitude and longitude, would still compile. A job without an image stores an empty
  // file name.
  NonCommercialListing listing{offer_id,
                               *hobby_id,
                               job->user_id,
                               place.country_code,
                               text.title,
                               text.offer,
                               job->image_file_name.value_or(""),
                               *language,
                               place.coordinates.latitude.value,
                               place.coordinates.longitude.value,
                               place.region,
                               place.city};
  // BEGIN, the insert and COMMIT in one round trip.
  auto inserted = co_await listings_->non_commercial_insert_listing_committed(*conn, listing);
  if (inserted) {
    logger()->info("Successfully created offer {} for job {} with hobby {}", offer_text, job->job_id, *hobby_text);
    context->set("offer_id", boost::json::string(offer_text));
    co_return TaskResult{fmt::format("Offer {} created successfully", offer_text), std::nullopt, NextAction::end()};
  }
  using Stage = pg::PipelinedTransactionError::Stage;
  // The stage tells which part of the combined round trip failed. A begin or commit failure has to
  // carry a database error, because its source is dereferenced directly.
  const auto& [stage, e] = inserted.error();
  if (stage == Stage::begin) co_return std::unexpected(task_failure_with_cause("Failed to start transaction", *e.database_source()));
  if (stage == Stage::commit) co_return std::unexpected(task_failure_with_cause("Failed to commit transaction", *e.database_source()));
  using Kind = NonCommercialListingError::Kind;
  // The same coordinates would fail again on every run, so the job is recorded as rejected, with
  // its message as payload, and the graph ends instead of returning an error.
  if (e.kind() == Kind::H3ErrorInvalidCoordinateRange || e.kind() == Kind::H3ErrorInvalidLatLng) {
    logger()->error("OFFER_H3_GENERATION_FAILED job_id={} offer_id={} hobby_id={} lat={} lon={} error={}", job->job_id,
                    offer_text, *hobby_text, listing.latitude, listing.longitude, e.display());
    auto tx = co_await task_begin_transaction(*conn);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    co_return co_await task_record_rejection(*tx, job->job_id, "H3 index generation failed", job_message_json(*job));
  }
  // Since the id is derived from the job, a unique violation is read as the trace of an earlier
  // run that stored the offer, and the task reports success.
  if (e.kind() == Kind::DatabaseError && e.database_source() && e.database_source()->is_sqlstate(pg::unique_violation)) {
    logger()->info("Offer already exists (unique violation) for job {} offer_id {}", job->job_id, offer_text);
    co_return TaskResult{fmt::format("Offer {} already exists", offer_text), std::nullopt, NextAction::end()};
  }
  co_return std::unexpected(task_failure_with_cause("Failed to insert offer", e));
}

}  // namespace server
