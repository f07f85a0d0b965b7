/*
 * Runs submitted offers through the task graph, from the NATS message to its acknowledgement or a
 * recorded failure. start_offer_worker prepares the tasks and the stream, and
 * add_offer_flow_spawn_worker starts a consumer that hands jobs to AddOfferJobHandler. A job's
 * session lives in PostgreSQL under its job id, so a redelivered message resumes at the stored
 * step. A job given up is first written to the failure table and then its message is ended; an
 * error returned instead leaves the message unacknowledged. The worker's coroutines share one
 * State and run on its strand.
 */
#include "add_offer/flow/flow.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "add_offer/graph/add_offer_graph.hpp"
#include "add_offer/hobbies/new_hobby_tasks.hpp"
#include "add_offer/tasks/add_offer_task.hpp"
#include "add_offer/tasks/frame.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/probe.hpp"
#include "lib/runtime/no_throw.hpp"
#include "lib/utf8/utf8.hpp"
#include "repositories/uuid_text.hpp"

namespace server {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::flow">;
using runtime::no_throw;

// Wraps the storage error as a graph error, so both kinds read alike in logs and failure reasons.
std::string diagnostic(const taskgraph::StorageError& e) {
  return taskgraph::Error{taskgraph::Error::Kind::storage, e.message}.diagnostic();
}

// Builds the starting session in memory; run_flow saves it. The job travels inside the context
// under job_message_key, where tasks can read it.
taskgraph::Session new_session(const common::FinalAddOfferMsg& job, bool local_dev_mode) {
  taskgraph::Session s{job.job_id, "default", "entry_router", std::nullopt, {}};
  s.context.chat_history.max_messages = 1000;
  taskgraph::Context context(std::move(s.context));
  context.set(job_message_key, job_message_json(job));
  context.set("local_dev_mode", local_dev_mode);
  if (local_dev_mode) {
    // What the screening tasks would have written.
    context.set("detected_language", "en");
    context.set("is_lakera_flagged", false);
    context.set("is_prohibited_content_checked", true);
    context.set("is_relevance_checked", true);
    // The route follows the kind of hobby in the draft: a HobbyId also stores its id and takes
    // "existing", an own hobby takes "custom" and has no hobby_id yet.
    if (const auto* id = std::get_if<common::HobbyId>(&job.step_session.step1_data)) {
      context.set("hobby_id", json::string(id->value));
      context.set("hobby_route", "existing");
    } else {
      context.set("hobby_route", "custom");
    }
  }
  // The context was moved out of the session above, so it has to be put back, or the values set
  // here would be missing from what is saved.
  s.context = context.snapshot();
  return s;
}
}  // namespace

// Fills the add_offer slot itself, replacing anything there; the other tasks must already be in
// place because the graph is built here. The failure repository is shared by that task and the
// returned context.
AddOfferFlowContext make_add_offer_flow_context(std::shared_ptr<pg::Pool> pool, bool local_dev_mode,
                                                std::vector<std::string> languages, AddOfferGraphTasks tasks) {
  auto failures = std::make_shared<const ModerationFailedRepository>();
  tasks.add_offer =
      std::make_shared<AddOfferTask>(pool, std::make_shared<const NonCommercialListingRepository>(), failures);
  return {build_add_offer_graph(tasks),
          std::make_shared<const GraphFlowSessionRepository>(pool),
          pool,
          failures,
          local_dev_mode,
          std::move(languages)};
}

// Counts one more failure and either waits or reports that the limit is passed. The caller owns
// the counter and resets it after progress.
awaitable<std::expected<void, AppError>> add_offer_flow_retry_wait(std::uint32_t& retries, const std::string& failure,
                                                                   const std::string& job_id,
                                                                   std::chrono::milliseconds unit) {
  ++retries;
  if (retries > add_offer_flow_max_retries) {
    logger()->error("{} for job {} after {} retries.", failure, job_id, retries);
    co_return std::unexpected(AppError::unexpected());
  }
  // The wait doubles with each failure in a row: with a unit of 1 s, the first waits 2 s, the
  // second 4 s, the third 8 s. The 64-bit one keeps the shift out of int range limits.
  const auto wait = unit * (std::int64_t{1} << retries);
  logger()->warn("{} for job {} (retry {}/{}). Retrying in {}...", failure, job_id, retries, add_offer_flow_max_retries,
                 format_duration(wait));
  asio::steady_timer sleep(co_await asio::this_coro::executor, wait);
  // Suspends this coroutine without blocking a thread. A cancelled wait throws, so it does not
  // pass for a finished one.
  co_await sleep.async_wait(asio::use_awaitable);
  co_return std::expected<void, AppError>{};
}

// Records first and ends the message second. If the connection or the insert fails, the message
// stays open and JetStream can deliver it again, so the job is not lost without a trace.
awaitable<std::expected<void, AppError>> add_offer_flow_persist_failure(nats::Message& message, pg::Pool& pool,
                                                                        const common::FinalAddOfferMsg& job,
                                                                        const std::string& reason, FailureEnd end) {
  logger()->error("FLOW_PERMANENT_FAILURE job_id={} reason={}", job.job_id, reason);
  {
    // The inner block lets go of the connection before the exchange with NATS begins.
    auto conn = co_await pool.get();
    if (!conn) {
      logger()->error("Failed to get DB connection for failure persistence: {}", conn.error().text());
      co_return std::unexpected(AppError::unexpected());
    }
    auto r = co_await ModerationFailedRepository::moderation_failed_offer_insert(*conn, job.job_id, reason,
                                                                                 job_message_json(job));
    if (!r) {
      logger()->error("Failed to persist flow failure to moderation_failed for job {}: {}", job.job_id,
                      r.error()->display());
      co_return std::unexpected(AppError::unexpected());
    }
  }
  // Both endings stop redelivery: an acknowledgement marks the message as handled, while term
  // tells JetStream to give it up whatever deliveries remain.
  if (end == FailureEnd::acknowledge) co_return co_await nats_ack_message(message);
  auto t = co_await message.term();
  if (!t) co_return std::unexpected(AppError::nats(fmt::format("Failed to terminate message: {}", t.error().text)));
  co_return std::expected<void, AppError>{};
}

namespace {

// A job given up: the reason to record and how its message ends.
struct GivenUp {
  std::string reason;
  // Spent retries and an unexpected wait for input keep this default; an unconfigured language and
  // permanent errors choose terminate.
  FailureEnd end = FailureEnd::acknowledge;
};

std::string cannot_complete(const std::string& diagnostic) {
  return fmt::format("Flow cannot complete: {}", diagnostic);
}

// A draft that names an existing hobby has no language of its own to check and passes.
bool own_hobby_language_configured(const common::FinalAddOfferMsg& job, const std::vector<std::string>& languages) {
  const auto* own = std::get_if<common::OwnHobby>(&job.step_session.step1_data);
  return !own || std::find(languages.begin(), languages.end(), own->language_code) != languages.end();
}

// The job's flow up to its end: nothing when it completed (and its message was acknowledged), the
// job given up, or an error when the message is left for JetStream to deliver again.
awaitable<std::expected<std::optional<GivenUp>, AppError>> run_flow(nats::Message& message,
                                                                   const common::FinalAddOfferMsg& job,
                                                                   const AddOfferFlowContext& ctx) {
  const std::string& job_id = job.job_id;
  // Its hobby would be stored under a language that no page shows.
  if (!own_hobby_language_configured(job, ctx.languages))
    co_return GivenUp{"Own hobby language is not configured", FailureEnd::terminate};
  // Three outcomes: an error, no session yet, or a session left by an earlier delivery that did
  // not reach the end.
  auto existing = co_await ctx.sessions->graph_flow_session_get(job_id);
  if (!existing) {
    logger()->error("Failed to check for existing session for job {}: {}", job_id, diagnostic(existing.error()));
    // A permanent storage error would return on each delivery, so the job is given up; any other
    // error leaves the message for a later attempt.
    if (existing.error().permanent) co_return GivenUp{cannot_complete(diagnostic(existing.error())), FailureEnd::terminate};
    co_return std::unexpected(AppError::unexpected());
  }
  // Held between the steps: each step stores it, none reads it back.
  taskgraph::Session session;
  if (*existing) {
    logger()->info("Resuming existing session for job {} at step {}", job_id, (*existing)->current_task_id);
    session = std::move(**existing);
  } else {
    logger()->info("Creating new session for job {}", job_id);
    session = new_session(job, ctx.local_dev_mode);
    // Stored before the first step, so a delivery cut short from here on finds a session to
    // resume.
    if (auto saved = co_await ctx.sessions->graph_flow_session_save(session); !saved) {
      logger()->error("Failed to save initial session for job {}: {}", job_id, diagnostic(saved.error()));
      if (saved.error().permanent) co_return GivenUp{cannot_complete(diagnostic(saved.error())), FailureEnd::terminate};
      co_return std::unexpected(AppError::unexpected());
    }
  }

  // Every step, the completing one too, stores the session before the flow goes on: what another
  // connection sees (a failure record, the listing) never comes before the step that led to it.
  taskgraph::Runner runner(ctx.graph, ctx.sessions);
  // Counts failures in a row within this delivery. It is not stored, so a redelivered job starts
  // again from zero.
  std::uint32_t retries = 0;
  for (;;) {
    auto step = co_await runner.step(session);
    std::string failure;
    if (!step) {
      // The same step would meet the same refusal: no wait helps.
      if (step.error().permanent) co_return GivenUp{cannot_complete(step.error().diagnostic()), FailureEnd::terminate};
      failure = fmt::format("Flow execution failed: {}", step.error().diagnostic());
    } else if (step->kind == taskgraph::StepStatus::Kind::paused) {
      // Paused means that the step is done and more follow. Resetting here gives each step the
      // full number of retries, and the next one starts without a wait.
      retries = 0;
      continue;
    } else if (step->kind == taskgraph::StepStatus::Kind::failed) {
      failure = fmt::format("Flow execution error: {}", step->reason);
    } else if (step->kind == taskgraph::StepStatus::Kind::waiting_for_input) {
      logger()->error("Unexpected WaitingForInput status for job {}. No tasks use WaitForInput.", job_id);
      co_return GivenUp{"Flow ended in unexpected state (WaitingForInput or unknown)"};
    } else {
      logger()->info("Add offer flow completed successfully for job {}", job_id);
      // The acknowledgement does not wait for the delete: it goes out whatever the delete's outcome.
      using namespace asio::experimental::awaitable_operators;
      // Both operations run at once and both are awaited. A failure returned as a value still
      // counts as completion, so a failed delete does not cancel the acknowledgement.
      auto [deleted, acked] =
          co_await (ctx.sessions->graph_flow_session_delete(job_id) && nats_ack_message(message));
      if (!deleted) logger()->warn("Failed to delete session for job {}: {}", job_id, diagnostic(deleted.error()));
      if (!acked) {
        logger()->error("Failed to ack completed job {}: {}", job_id, acked.error().display());
        co_return std::unexpected(std::move(acked.error()));
      }
      // An empty optional inside a successful result tells the caller that nothing is left to
      // record.
      co_return std::optional<GivenUp>{};
    }
    auto waited = co_await add_offer_flow_retry_wait(retries, failure, job_id, ctx.retry_unit);
    // The wait fails just when the limit is passed, so the job is given up with its message
    // acknowledged, not terminated.
    if (!waited) co_return GivenUp{fmt::format("Flow exhausted retries: {}", waited.error().display())};
  }
}

}  // namespace

// Sorts the three results of run_flow: an error is passed on, an empty result is success, and a
// given-up job is recorded. The job is taken by value, so this coroutine's frame keeps it alive
// for the references handed down.
awaitable<std::expected<void, AppError>> add_offer_flow_handle_job(nats::Message& message, common::FinalAddOfferMsg job,
                                                                   const AddOfferFlowContext& ctx) {
  logger()->info("Add offer flow consumer received message for job {}", job.job_id);
  auto outcome = co_await run_flow(message, job, ctx);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return std::expected<void, AppError>{};
  const GivenUp& given_up = **outcome;
  co_return co_await add_offer_flow_persist_failure(message, *ctx.pool, job, given_up.reason, given_up.end);
}

awaitable<std::expected<void, AppError>> AddOfferJobHandler::handle(std::shared_ptr<nats::Message> message,
                                                                    common::FinalAddOfferMsg job) {
  co_return co_await add_offer_flow_handle_job(*message, std::move(job), context_);
}

// Handles a payload that could not be read as a job. There is no result to return, so each failure
// ends in a log line, and the message is terminated after its record is written, not before.
awaitable<void> AddOfferJobHandler::undecodable(std::shared_ptr<nats::Message> message, std::string error) {
  const std::string_view raw = message->data();
  // Keep what can be kept: the payload as JSON when it is JSON, else as text; the job id when it
  // has one, else an id made from the payload, so that a copy of the same payload gets the same id.
  boost::system::error_code ec;
  // Invalid UTF-8 is replaced first, so the payload can be kept as JSON text. A parse error goes
  // to ec and does not throw.
  json::value payload = json::parse(utf8::lossy(raw), ec);
  if (ec) payload = json::string(utf8::lossy(raw));
  std::string job_id;
  if (payload.is_object()) {
    // The id must be a string that parses as a uuid: {"job_id":"abc"} and {"job_id":7} both fall
    // through to the id made from the payload.
    if (auto* id = payload.as_object().if_contains("job_id"); id && id->is_string() && parse_uuid(id->get_string()))
      job_id = std::string(id->get_string());
  }
  if (job_id.empty()) job_id = boost::uuids::to_string(offer_id_for_job(raw));
  const std::string reason = fmt::format("Undecodable job message: {}", error);
  {
    auto conn = co_await context_.pool->get();
    if (!conn) {
      logger()->error("UNDECODABLE_JOB_NOT_RECORDED job_id={} error={}", job_id, conn.error().text());
      // Returns without ending the message, which leaves it open for another delivery and another
      // try at recording it.
      co_return;
    }
    auto r = co_await ModerationFailedRepository::moderation_failed_offer_insert(*conn, job_id, reason, payload);
    if (!r) {
      logger()->error("UNDECODABLE_JOB_NOT_RECORDED job_id={} error={}", job_id, r.error()->display());
      co_return;
    }
  }
  if (auto t = co_await message->term(); !t) {
    logger()->error("UNDECODABLE_JOB_NOT_TERMINATED job_id={} error={}", job_id, t.error().text);
    co_return;
  }
  logger()->warn("UNDECODABLE_JOB_RECORDED job_id={} reason={}", job_id, reason);
}

// ---- the worker

struct OfferWorker::State {
  // Members are initialised in declaration order, so strand must stay declared before done_timer,
  // which is built on it.
  explicit State(asio::any_io_executor ex, runtime::BroadcastReceiver rx, AddOfferFlowContext ctx)
      : strand(asio::make_strand(ex)), done_timer(strand), shutdown(std::move(rx)), handler(std::move(ctx)) {}
  asio::strand<asio::any_io_executor> strand;
  // Serves as an event more than a clock: the worker's end cancels it, which wakes wait_done
  // before the bound is reached.
  asio::steady_timer done_timer;
  bool done = false;
  asio::cancellation_signal cancel;
  runtime::BroadcastReceiver shutdown;
  NatsConsumer consumer;
  AddOfferJobHandler handler;
};

bool OfferWorker::finished() const { return state_->done; }

namespace {
// Waits on the strand for the worker to end. With a bound of 5 s, a worker that ends after 2 s
// gives true at that moment; one still running at 5 s is cancelled and gives false, without
// waiting for the cancellation to take effect.
awaitable<bool> wait_done(std::shared_ptr<OfferWorker::State> s, std::chrono::milliseconds bound) {
  if (s->done) co_return true;
  s->done_timer.expires_after(bound);
  co_await s->done_timer.async_wait(no_throw);
  // The flag decides, not the timer's error code: expiry and cancellation both lead here.
  if (s->done) co_return true;
  s->cancel.emit(asio::cancellation_type::terminal);
  co_return false;
}

awaitable<void> watch_shutdown(std::shared_ptr<OfferWorker::State> s) {
  // A message, a lag report or the channel's end: each means stop.
  co_await s->shutdown.async_recv();
  s->consumer.stop->fire();
}

// Holds s as a parameter, so the consumer and handler used by reference outlive the run even when
// the OfferWorker is dropped.
awaitable<std::expected<void, AppError>> run_worker(std::shared_ptr<OfferWorker::State> s) {
  co_return co_await nats_consumer_run(s->consumer, s->handler);
}
}  // namespace

// Moves the wait onto the strand, as it touches the flag, timer and cancellation signal, whatever
// executor the caller runs on.
awaitable<bool> OfferWorker::stop_within(std::chrono::milliseconds bound) {
  co_return co_await asio::co_spawn(state_->strand, wait_done(state_, bound), asio::use_awaitable);
}

// Fills in the consumer completely before the two spawns, because the coroutines may start on
// another thread at once.
std::shared_ptr<OfferWorker> add_offer_flow_spawn_worker(asio::any_io_executor executor,
                                                         std::shared_ptr<nats::JetStream> js, std::string stream_name,
                                                         const NatsConsumerConfig& cc,
                                                         runtime::BroadcastReceiver shutdown,
                                                         AddOfferFlowContext context, OfferWorkerOptions options) {
  context.retry_unit = options.retry_unit;
  // Copied before the context is moved into State, for the reachability check further down.
  auto pool = context.pool;
  auto s = std::make_shared<OfferWorker::State>(executor, std::move(shutdown), std::move(context));
  auto& c = s->consumer;
  c.js = std::move(js);
  c.stream_name = std::move(stream_name);
  // The same durable name on each start lets JetStream continue from the position it keeps for
  // that consumer.
  c.durable_name = std::string(add_offer_consumer_name);
  c.consumer_config.durable = std::string(add_offer_consumer_name);
  c.consumer_config.filter_subject = std::string(add_offer_job_subject());
  c.consumer_config.ack_wait = std::chrono::seconds(cc.ack_wait_secs);
  c.consumer_config.max_deliver = cc.max_deliver;
  c.consumer_config.max_ack_pending = cc.max_ack_pending;
  c.in_progress_interval = std::chrono::seconds(cc.in_progress_interval_secs);
  // Must exist before watch_shutdown is spawned, since that coroutine fires it without checking
  // for null.
  c.stop = std::make_shared<StopEvent>();
  // Every job reads and writes its session there: no job is taken while it does not answer.
  c.stores.push_back({"postgres", [pool] { return pg::reachable(pool, std::chrono::seconds(1)); }});

  asio::co_spawn(s->strand, watch_shutdown(s), asio::detached);
  asio::co_spawn(s->strand, run_worker(s),
                 asio::bind_cancellation_slot(
                     s->cancel.slot(),
                     asio::bind_executor(s->strand, [s](std::exception_ptr, std::expected<void, AppError> r) {
                       if (!r) logger()->error("Graph-flow consumer error: {}", r.error().debug());
                       // Set before the timer is cancelled, so that the woken wait_done finds it
                       // true. The handler is bound to the strand, which keeps both in step with
                       // that coroutine.
                       s->done = true;
                       s->done_timer.cancel();
                     })));
  return std::make_shared<OfferWorker>(s);
}

// Checks the configuration, gathers the tasks, makes sure of the stream and then spawns the
// worker. An error at any of these points returns before a job is taken.
awaitable<std::expected<std::shared_ptr<OfferWorker>, AppError>> start_offer_worker(
    const AppConfig& config, std::shared_ptr<nats::JetStream> js, std::shared_ptr<pg::Pool> pool,
    const OfferWorkerClients& clients, const runtime::BroadcastSender& shutdown, OfferWorkerOptions options) {
  const auto& cc = config.nats_config.new_offer_consumer;
  if (cc.in_progress_interval_secs == 0) {
    logger()->error("nats_config.new_offer_consumer.in_progress_interval_secs must be at least 1");
    co_return std::unexpected(AppError::unexpected());
  }
  if (config.enable_local_dev_mode)
    logger()->warn("enable_local_dev_mode is on: offers skip language detection, prompt-injection screening, "
                   "moderation and the hobby relevance check; a production start sets it to false");
  // Filled in stages: screening tasks, then new-hobby tasks, and lastly add_offer inside
  // make_add_offer_flow_context.
  AddOfferGraphTasks tasks;
  add_screening_tasks(tasks, config, pool, clients);
  add_new_hobby_tasks(tasks, config, pool, clients.http);
  auto context = make_add_offer_flow_context(pool, config.enable_local_dev_mode, config.available_languages_config,
                                             std::move(tasks));
  auto stream = co_await ensure_jobs_stream(*js);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto rx = shutdown.subscribe();  // before the spawn: a signal sent from now on is seen
  co_return add_offer_flow_spawn_worker(co_await asio::this_coro::executor, js, stream->name, cc, std::move(rx),
                                        std::move(context), options);
}

}  // namespace server
