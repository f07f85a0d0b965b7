#include "streams/nats_consumer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "common/json.hpp"
#include "lib/log/log.hpp"
#include "lib/nats/connection.hpp"
#include "lib/runtime/no_throw.hpp"

namespace server {
namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr auto& logger = logging::fixed<"server::streams">;
using runtime::no_throw;
}  // namespace

std::optional<std::chrono::milliseconds> RetryPolicy::next() {
  if (max_retries >= 0 && used_ >= max_retries) return std::nullopt;
  double ms = static_cast<double>(first.count()) * std::pow(factor, used_);
  if (used_ < 64) ++used_;  // past the cap the wait no longer grows
  if (ms > static_cast<double>(max_delay.count())) ms = static_cast<double>(max_delay.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  std::string s = fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

std::chrono::milliseconds failed_job_delay(std::uint64_t delivered) {
  const std::uint64_t doublings = std::min<std::uint64_t>(delivered > 0 ? delivered - 1 : 0, 5);
  return std::min(std::chrono::milliseconds(1000 << doublings), std::chrono::milliseconds(30000));
}

nats::StreamConfig jobs_stream_config() {
  nats::StreamConfig c;
  c.name = "jobs";
  c.subjects = {"jobs.>"};
  c.retention = nats::Retention::work_queue;
  c.max_age = std::chrono::seconds(7200);
  return c;
}

awaitable<std::expected<nats::StreamInfo, AppError>> ensure_jobs_stream(nats::JetStream& js) {
  auto config = jobs_stream_config();
  auto info = co_await js.stream_info(config.name);
  if (info) co_return std::move(*info);
  if (info.error().js_code == nats::js_stream_not_found || info.error().not_found()) {
    auto created = co_await js.add_stream(config);
    if (created) co_return std::move(*created);
    co_return std::unexpected(AppError::nats(fmt::format("Failed to create 'Jobs' stream: {}", created.error().text)));
  }
  co_return std::unexpected(AppError::nats(fmt::format("Failed to create 'Jobs' stream: {}", info.error().text)));
}

awaitable<std::expected<void, AppError>> nats_in_progress_ack(nats::Message& message) {
  auto r = co_await message.in_progress();
  if (!r) co_return std::unexpected(AppError::nats(fmt::format("Failed to send in-progress ack: {}", r.error().text)));
  co_return std::expected<void, AppError>{};
}

awaitable<std::expected<void, AppError>> nats_ack_message(nats::Message& message) {
  auto r = co_await message.ack();
  if (!r) co_return std::unexpected(AppError::nats(fmt::format("Failed to ack message: {}", r.error().text)));
  co_return std::expected<void, AppError>{};
}

namespace {

// The in-progress acknowledgements of the job that runs: "+WPI" once per interval, the first one
// interval after the job started. One ticker serves every job of a consumer run, so that a job
// costs no timer of its own: between jobs it wakes once per interval and finds nothing to do.
struct Ticker {
  using clock = std::chrono::steady_clock;
  Ticker(asio::any_io_executor ex, std::chrono::milliseconds interval) : timer(ex), interval(interval) {}
  void start(std::shared_ptr<nats::Message> m) {
    message = std::move(m);
    due = clock::now() + interval;  // not sooner than the timer's own expiry, which it follows
  }
  void finish() { message.reset(); }
  asio::steady_timer timer;
  std::chrono::milliseconds interval;
  std::shared_ptr<nats::Message> message;  // the job's, while it runs
  clock::time_point due;
  bool done = false;
  asio::cancellation_signal cancel;
};

awaitable<void> keep_alive(std::shared_ptr<Ticker> t) {
  auto next = Ticker::clock::now() + t->interval;
  while (!t->done) {
    t->timer.expires_at(next);
    co_await t->timer.async_wait(no_throw);
    if (t->done) break;
    const auto now = Ticker::clock::now();
    if (!t->message) {
      next = now + t->interval;
      continue;
    }
    if (now < t->due) {
      next = t->due;
      continue;
    }
    t->due += t->interval;
    next = t->due;
    auto message = t->message;  // the job may end meanwhile
    // A stop cancels it: no failure.
    if (auto r = co_await nats_in_progress_ack(*message); !r && !t->done)
      logger()->warn("Failed to send in-progress ack: {}", r.error().display());
  }
}

// Whether the job ended well: a failed one left its message unacknowledged.
awaitable<bool> handle_with_keep_alive(Ticker& ticker, JobHandler& handler, std::shared_ptr<nats::Message> message,
                                       common::FinalAddOfferMsg job) {
  ticker.start(message);
  // Also when the job is abandoned at shutdown: a dropped job must not be kept alive.
  struct Finish {
    Ticker& t;
    ~Finish() { t.finish(); }
  } finish{ticker};
  auto done = co_await handler.handle(std::move(message), std::move(job));
  co_return done.has_value();
}

bool stop_requested(NatsConsumer& c) {
  if (c.stop && c.stop->stopped) return true;
  if (!c.shutdown) return false;
  auto r = c.shutdown->try_recv();
  return r && r->has_value();  // only a waiting message counts here
}

// Sleeps; false when the shutdown came first or during the sleep.
awaitable<bool> sleep_unless_stopped(NatsConsumer& c, std::chrono::milliseconds wait) {
  if (stop_requested(c)) co_return false;
  asio::steady_timer sleep(co_await asio::this_coro::executor, wait);
  if (c.stop) {
    co_await sleep.async_wait(asio::bind_cancellation_slot(c.stop->cancel.slot(), no_throw));
    c.stop->cancel.slot().clear();  // the timer goes with this frame
  } else {
    co_await sleep.async_wait(no_throw);
  }
  co_return !stop_requested(c);
}

// The first store that does not answer, or nothing.
awaitable<std::optional<std::string>> unreachable_store(NatsConsumer& c) {
  if (nats::known_down(c.js->connection())) co_return std::string("nats");
  for (auto& store : c.stores) {
    const bool up = co_await store.reachable();
    if (!up) co_return store.name;
  }
  co_return std::nullopt;
}

// Takes no job until every store answers, probing with growing waits. False on shutdown.
awaitable<bool> pause_until_reachable(NatsConsumer& c, std::string down) {
  const auto since = std::chrono::steady_clock::now();
  logger()->warn("CONSUMER_PAUSED consumer={} store={}", *c.durable_name, down);
  c.probe_retry.reset();
  for (;;) {
    const auto wait = c.probe_retry.next().value_or(c.probe_retry.max_delay);
    if (!co_await sleep_unless_stopped(c, wait)) co_return false;
    auto still = co_await unreachable_store(c);
    if (!still) break;
    down = std::move(*still);
  }
  const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  logger()->info("CONSUMER_RESUMED consumer={} paused_ms={}", *c.durable_name, paused.count());
  co_return true;
}

// A job that failed goes back to JetStream with a delay. On its last delivery, while a store is
// down, it is held instead (kept alive, not acknowledged) and run again once the stores answer: a
// delivery that an outage took is not the job's own failure. False on shutdown.
awaitable<bool> after_failed_job(NatsConsumer& c, Ticker& ticker, JobHandler& handler,
                                 const std::shared_ptr<nats::Message>& message, const common::FinalAddOfferMsg& job) {
  for (;;) {
    auto down = co_await unreachable_store(c);
    const std::uint64_t delivered = message->delivered();
    const auto max_deliver = c.consumer_config.max_deliver;
    const bool last = max_deliver > 0 && delivered >= static_cast<std::uint64_t>(max_deliver);
    if (!last || !down) {
      const auto delay = failed_job_delay(delivered);
      logger()->warn("JOB_DEFERRED consumer={} job_id={} delivery={} delay={}{}", *c.durable_name, job.job_id, delivered,
                     format_duration(delay), down ? " store=" + *down : std::string());
      if (auto nak = co_await message->nak(delay); !nak)
        logger()->warn("Failed to send nak for job {}: {}", job.job_id, nak.error().text);
      if (last) logger()->error("JOB_DELIVERIES_SPENT consumer={} job_id={} deliveries={}", *c.durable_name, job.job_id, delivered);
      if (down) co_return co_await pause_until_reachable(c, *down);
      co_return true;
    }
    logger()->warn("JOB_HELD consumer={} job_id={} delivery={} store={}", *c.durable_name, job.job_id, delivered, *down);
    ticker.start(message);
    const bool resumed = co_await pause_until_reachable(c, *down);
    ticker.finish();
    if (!resumed) co_return false;
    if (co_await handle_with_keep_alive(ticker, handler, message, job)) co_return true;
  }
}

}  // namespace

awaitable<std::expected<void, AppError>> nats_consumer_run(NatsConsumer& c, JobHandler& handler) {
  if (!c.durable_name)
    co_return std::unexpected(
        AppError::nats("Durable name is required for NatsConsumer but was not set in the configuration."));
  const std::string& durable = *c.durable_name;
  auto created_error = [&](const nats::Error& e) {
    return AppError::nats(fmt::format("Failed to create NATS consumer '{}': {}", durable, e.text));
  };
  auto info = co_await c.js->consumer_info(c.stream_name, durable);
  if (!info) {
    if (info.error().js_code != nats::js_consumer_not_found && !info.error().not_found())
      co_return std::unexpected(created_error(info.error()));
    auto config = c.consumer_config;
    config.durable = durable;
    if (auto added = co_await c.js->add_consumer(c.stream_name, config); !added)
      co_return std::unexpected(created_error(added.error()));
  }
  auto sub = co_await c.js->pull_subscribe(c.stream_name, durable);
  if (!sub) co_return std::unexpected(created_error(sub.error()));

  auto ex = co_await asio::this_coro::executor;
  auto stopping = [&] {
    logger()->info("Shutdown received, stopping NATS consumer '{}'", durable);
    return std::expected<void, AppError>{};
  };
  c.fetch_retry.reset();
  auto ticker = std::make_shared<Ticker>(ex, c.in_progress_interval);
  asio::co_spawn(ex, keep_alive(ticker), asio::bind_cancellation_slot(ticker->cancel.slot(), asio::detached));
  // An acknowledgement that waits out a reconnect attempt is cancelled too: the run's end (a stop)
  // must not leave it waiting with the ticker's frame past the runtime.
  struct StopTicker {
    std::shared_ptr<Ticker> t;
    ~StopTicker() {
      t->done = true;
      t->timer.cancel();
      t->cancel.emit(asio::cancellation_type::terminal);
    }
  } stop_ticker{ticker};
  const auto& conn = c.js->connection();
  for (;;) {
    if (stop_requested(c)) co_return stopping();
    if (nats::known_down(conn)) {
      if (!co_await pause_until_reachable(c, "nats")) co_return stopping();
      continue;
    }
    // Not a conditional expression: g++ 12 miscompiles co_await in one.
    nats::Result<std::vector<nats::Message>> fetched;
    if (c.stop) {
      fetched = co_await (*sub)->fetch(c.fetch_request, c.stop->cancel.slot());
    } else {
      fetched = co_await (*sub)->fetch(c.fetch_request);
    }
    if (c.stop && c.stop->stopped && !fetched && fetched.error().cancelled) co_return stopping();
    if (!fetched) {
      if (nats::known_down(conn)) continue;  // paused at the top
      // Transient: tried again for as long as the worker runs, the waits growing to their cap.
      const auto delay = c.fetch_retry.next().value_or(c.fetch_retry.max_delay);
      logger()->warn("Failed to fetch messages for consumer '{}' on stream '{}': {}. Retrying in {}...", durable,
                     c.stream_name, fetched.error().text, format_duration(delay));
      if (!co_await sleep_unless_stopped(c, delay)) co_return stopping();
      continue;
    }
    c.fetch_retry.reset();
    if (fetched->empty()) continue;  // nothing came before the expiry
    for (auto& m : *fetched) {
      auto message = std::make_shared<nats::Message>(std::move(m));
      c.fetch_retry.reset();
      auto job = common::from_json<common::FinalAddOfferMsg>(message->data());
      if (!job) {
        logger()->error(
            "Failed to deserialize message payload for consumer '{}' on stream '{}': {}. Message will not be "
            "processed again.",
            durable, c.stream_name, job.error().message);
        co_await handler.undecodable(message, job.error().message);
        continue;
      }
      if (co_await handle_with_keep_alive(*ticker, handler, message, *job)) continue;
      if (!co_await after_failed_job(c, *ticker, handler, message, *job)) co_return stopping();
    }
  }
}

}  // namespace server
