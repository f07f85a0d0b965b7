/*
 * Holds the steps the add-offer tasks have in common: reading the context, wording errors, and
 * handling connections and transactions. Failures are returned as task errors reading "context:
 * cause", with a permanent flag set when the database error beneath reports that it refuses the
 * data. A rejected offer is not such an error: it is written to the moderation_failed store,
 * committed, and returned as a normal result that ends the graph.
 */
#include "add_offer/tasks/frame.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "repositories/sql_repositories.hpp"

namespace server {
namespace json = boost::json;
using boost::asio::awaitable;
using taskgraph::Error;

std::optional<common::FinalAddOfferMsg> task_load_job_message(const taskgraph::Context& context) {
  auto value = context.get(job_message_key);
  if (!value) return std::nullopt;
  // The stored value is turned back into text so that the message's own decoder can read it. A
  // missing key and an undecodable message both give nullopt, so a caller cannot tell them apart.
  auto decoded = common::from_json<common::FinalAddOfferMsg>(json::serialize(*value));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::string> task_read_context_text(const taskgraph::Context& context, std::string_view key) {
  return context.get_string(key);
}

Error task_missing_key_error(std::string_view key) { return Error::context(fmt::format("Missing {}", key)); }

json::value job_message_json(const common::FinalAddOfferMsg& message) {
  auto text = common::to_json(message);
  if (!text) return nullptr;  // a text that is not UTF-8 cannot be stored
  // With an error code the parse reports failure without throwing, and the caller receives a JSON
  // null in either failure case.
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return nullptr;
  return v;
}

namespace {
bool refuses_data(const LocatedError& e) { return e.database_source() && e.database_source()->refuses_data(); }

bool refuses_data(const AppError& e) {
  // Only a repository error that wraps a LocatedError can lead to a database cause; every other
  // AppError counts as not permanent.
  const auto* repository = std::get_if<AppError::RepositoryError>(&e.value);
  if (!repository) return false;
  const auto* located = dynamic_cast<const LocatedError*>(repository->repo_error.get());
  return located && refuses_data(*located);
}

Error failure(std::string_view context, std::string_view cause, bool permanent) {
  Error e = Error::task_execution(fmt::format("{}: {}", context, cause));
  e.permanent = permanent;
  return e;
}
}  // namespace

Error task_failure_with_cause(std::string_view context, const LocatedError& cause) {
  return failure(context, cause.display(), refuses_data(cause));
}
Error task_failure_with_cause(std::string_view context, const AppError& cause) {
  return failure(context, cause.display(), refuses_data(cause));
}
Error task_failure_with_cause(std::string_view context, std::string_view cause) {
  // Plain text carries no database error to inspect, so failures reported through this overload
  // are never permanent.
  return failure(context, cause, false);
}
Error task_failure_with_cause(std::string_view context, const pg::Error& cause) {
  return failure(context, cause.text(), cause.refuses_data());
}

awaitable<std::expected<pg::PooledConnection, Error>> task_db_connection(pg::Pool& pool) {
  auto conn = co_await pool.get();
  // The pool's error is passed as text on purpose of the overload chosen: failing to get a
  // connection is thus never marked permanent.
  if (!conn) co_return std::unexpected(task_failure_with_cause("Failed to get DB connection", conn.error().text()));
  co_return std::move(*conn);
}

awaitable<std::expected<pg::Transaction, Error>> task_begin_transaction(pg::Client& connection) {
  auto tx = co_await pg::Transaction::begin(connection);
  if (!tx) co_return std::unexpected(task_failure_with_cause("Failed to start transaction", tx.error()));
  co_return std::move(*tx);
}

awaitable<std::expected<void, Error>> task_commit_transaction(pg::Transaction& transaction) {
  auto r = co_await transaction.commit();
  if (!r) co_return std::unexpected(task_failure_with_cause("Failed to commit transaction", r.error()));
  co_return std::expected<void, Error>{};
}

awaitable<TaskOutcome> task_record_rejection(pg::Transaction& transaction, std::string job_id, std::string reason,
                                             json::value payload) {
  // The transaction must already be open, and this function commits it. If the insert or the
  // commit fails, the caller gets an error and not the rejection result, so a rejection is
  // reported only once it is stored.
  auto inserted = co_await ModerationFailedRepository::moderation_failed_offer_insert(transaction, job_id, reason, payload);
  if (!inserted) co_return std::unexpected(task_failure_with_cause("Failed to persist moderation_failed offer", *inserted.error()));
  if (auto c = co_await task_commit_transaction(transaction); !c) co_return std::unexpected(std::move(c.error()));
  // The reason is moved only now, because the insert above still needed it; it becomes the text of
  // the task's result.
  co_return taskgraph::TaskResult{std::move(reason), std::nullopt, taskgraph::NextAction::end()};
}

awaitable<TaskOutcome> task_persist_moderation_failure(std::shared_ptr<pg::Pool> pool, std::string job_id,
                                                       std::string reason, json::value payload) {
  auto conn = co_await task_db_connection(*pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto tx = co_await task_begin_transaction(*conn);
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  // The call is awaited here, not handed on, because the connection and transaction are locals of
  // this coroutine and must live until the commit is done.
  co_return co_await task_record_rejection(*tx, std::move(job_id), std::move(reason), std::move(payload));
}

}  // namespace server
