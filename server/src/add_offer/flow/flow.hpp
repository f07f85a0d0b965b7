#pragma once
// The add-offer job handler: resumes or creates the job's graph session, steps the task graph,
// retries failed steps with growing waits, records hopeless jobs, and acknowledges the message (or
// terminates it when no retry could ever carry the job).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "add_offer/graph/add_offer_graph.hpp"
#include "add_offer/screening/screening_tasks.hpp"
#include "repositories/add_offer_session_repository.hpp"
#include "apperror/app_error.hpp"
#include "common/records.hpp"
#include "config/app_config.hpp"
#include "lib/nats/jetstream.hpp"
#include "lib/pg/pool.hpp"
#include "lib/runtime/broadcast.hpp"
#include "lib/taskgraph/taskgraph.hpp"
#include "repositories/graph_flow_session_repository.hpp"
#include "repositories/sql_repositories.hpp"
#include "streams/nats_consumer.hpp"

namespace server {

inline constexpr std::string_view add_offer_consumer_name = "jobs-add-offer-flow";
inline constexpr std::uint32_t add_offer_flow_max_retries = 5;

struct AddOfferFlowContext {
  std::shared_ptr<const taskgraph::Graph> graph;
  std::shared_ptr<const GraphFlowSessionRepository> sessions;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<const ModerationFailedRepository> failures;
  bool local_dev_mode = false;
  std::vector<std::string> languages;  // the configured languages: an own hobby must name one
  // The wait before retry n is 2^n of this unit (tests shorten it).
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
};

// The session storage, the graph and the repositories over the pipeline pool. Every task but the
// add-offer task, which is built here, must be given.
AddOfferFlowContext make_add_offer_flow_context(std::shared_ptr<pg::Pool> pool, bool local_dev_mode,
                                                std::vector<std::string> languages, AddOfferGraphTasks tasks);

// Counts the failure; waits 2^n units, or fails with UnexpectedError past the retry limit.
boost::asio::awaitable<std::expected<void, AppError>> add_offer_flow_retry_wait(std::uint32_t& retries,
                                                                                const std::string& failure,
                                                                                const std::string& job_id,
                                                                                std::chrono::milliseconds unit);

// How a recorded job's message ends: acknowledged, or terminated when the job itself can never be
// carried (JetStream then never delivers it again, whatever its delivery count).
enum class FailureEnd { acknowledge, terminate };

// Records the job in moderation_failed_offers and ends its message.
boost::asio::awaitable<std::expected<void, AppError>> add_offer_flow_persist_failure(
    nats::Message& message, pg::Pool& pool, const common::FinalAddOfferMsg& job, const std::string& reason,
    FailureEnd end = FailureEnd::acknowledge);

boost::asio::awaitable<std::expected<void, AppError>> add_offer_flow_handle_job(nats::Message& message,
                                                                                common::FinalAddOfferMsg job,
                                                                                const AddOfferFlowContext& context);

// The job handler of the offer worker.
class AddOfferJobHandler final : public JobHandler {
 public:
  explicit AddOfferJobHandler(AddOfferFlowContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<std::expected<void, AppError>> handle(std::shared_ptr<nats::Message> message,
                                                               common::FinalAddOfferMsg job) override;
  // Records the payload as a failed offer and terminates the message, so that it is not
  // delivered again and again; left unacknowledged when the record cannot be written.
  boost::asio::awaitable<void> undecodable(std::shared_ptr<nats::Message> message, std::string error) override;

 private:
  AddOfferFlowContext context_;
};

// The running worker, as start-up keeps it for shutdown.
class OfferWorker {
 public:
  // Waits for the worker to end, at most `bound`; past it the worker's task is cancelled and
  // false is returned. The shutdown broadcast must have been sent before.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);
  bool finished() const;

  struct State;
  explicit OfferWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct OfferWorkerOptions {
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
};

// Spawns the worker on its own strand of the executor: the durable consumer "jobs-add-offer-flow"
// on "jobs.add.offer" of the stream, each job through the graph.
std::shared_ptr<OfferWorker> add_offer_flow_spawn_worker(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<nats::JetStream> js, std::string stream_name,
                                                         const NatsConsumerConfig& consumer_config,
                                                         runtime::BroadcastReceiver shutdown,
                                                         AddOfferFlowContext context, OfferWorkerOptions options = {});

// The start-up step: the session storage, the tasks (over the shared clients), the graph and the
// stream over the pipeline pool, then the spawned worker.
boost::asio::awaitable<std::expected<std::shared_ptr<OfferWorker>, AppError>> start_offer_worker(
    const AppConfig& config, std::shared_ptr<nats::JetStream> js, std::shared_ptr<pg::Pool> pipeline_pool,
    const OfferWorkerClients& clients, const runtime::BroadcastSender& shutdown, OfferWorkerOptions options = {});

}  // namespace server
