#pragma once
// The helpers every task of the add-offer graph is built on: reading the job message and texts
// from the context, a pooled connection and a transaction of the task's own, recording a rejected
// offer so that the flow ends normally, and the task errors with their cause.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apperror/app_error.hpp"
#include "common/records.hpp"
#include "lib/pg/client.hpp"
#include "lib/pg/pool.hpp"
#include "lib/taskgraph/taskgraph.hpp"
#include "apperror/located_error.hpp"

namespace server {

inline constexpr std::string_view job_message_key = "final_add_offer_msg";

using TaskOutcome = taskgraph::Result<taskgraph::TaskResult>;

// An absent key and a value that does not decode both give nothing.
std::optional<common::FinalAddOfferMsg> task_load_job_message(const taskgraph::Context& context);
// Nothing unless the value is a JSON string.
std::optional<std::string> task_read_context_text(const taskgraph::Context& context, std::string_view key);
taskgraph::Error task_missing_key_error(std::string_view key);

// The job message as a JSON value; JSON null when it cannot be made.
boost::json::value job_message_json(const common::FinalAddOfferMsg& message);

// "{context}: {cause}" as a task-execution error; permanent when the cause is the database
// refusing the data itself.
taskgraph::Error task_failure_with_cause(std::string_view context, const LocatedError& cause);
taskgraph::Error task_failure_with_cause(std::string_view context, const AppError& cause);
taskgraph::Error task_failure_with_cause(std::string_view context, std::string_view cause);
taskgraph::Error task_failure_with_cause(std::string_view context, const pg::Error& cause);

boost::asio::awaitable<std::expected<pg::PooledConnection, taskgraph::Error>> task_db_connection(pg::Pool& pool);
boost::asio::awaitable<std::expected<pg::Transaction, taskgraph::Error>> task_begin_transaction(pg::Client& connection);
boost::asio::awaitable<std::expected<void, taskgraph::Error>> task_commit_transaction(pg::Transaction& transaction);

// Writes the rejection row in the task's transaction and commits it; the result ends the flow.
boost::asio::awaitable<TaskOutcome> task_record_rejection(pg::Transaction& transaction, std::string job_id,
                                                          std::string reason, boost::json::value payload);
// The same for a task that holds no transaction: one of its own on a pooled connection.
boost::asio::awaitable<TaskOutcome> task_persist_moderation_failure(std::shared_ptr<pg::Pool> pool, std::string job_id,
                                                                    std::string reason, boost::json::value payload);

}  // namespace server
