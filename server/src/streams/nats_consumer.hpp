#pragma once
// A JetStream pull-consumer loop: gets or creates its durable consumer, fetches one message at a
// time, retries failed fetches with growing waits for as long as it runs, decodes each payload,
// keeps the message alive with in-progress acknowledgements while the job handler runs, and stops
// on the shutdown signal. While a store the jobs need is unreachable it takes no job: it pauses
// and probes until the store answers again. A job that fails goes back to JetStream with a delay;
// on its last delivery, while a store is down, it is held and run again once the store is back,
// so that an outage never uses up a job's deliveries.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apperror/app_error.hpp"
#include "common/records.hpp"
#include "lib/nats/jetstream.hpp"
#include "lib/runtime/broadcast.hpp"

namespace server {

// Exponential waits with a cap and a number of retries (no limit when negative); no jitter.
struct RetryPolicy {
  std::chrono::milliseconds first{100};
  double factor = 2.0;
  std::chrono::milliseconds max_delay{5000};
  int max_retries = -1;

  // The wait before the next retry, or nothing when the retries are used up.
  std::optional<std::chrono::milliseconds> next();
  void reset() { used_ = 0; }

 private:
  int used_ = 0;
};

// "100ms", "1.6s", "32s".
std::string format_duration(std::chrono::milliseconds d);

// The stream of submitted jobs: "jobs.>", work queue, messages kept at most two hours.
nats::StreamConfig jobs_stream_config();
// Looks the stream up and creates it with jobs_stream_config when it does not exist.
boost::asio::awaitable<std::expected<nats::StreamInfo, AppError>> ensure_jobs_stream(nats::JetStream& js);

class JobHandler {
 public:
  virtual ~JobHandler() = default;
  virtual boost::asio::awaitable<std::expected<void, AppError>> handle(std::shared_ptr<nats::Message> message,
                                                                       common::FinalAddOfferMsg job) = 0;
  // A payload that is not a job message.
  virtual boost::asio::awaitable<void> undecodable(std::shared_ptr<nats::Message> message, std::string error) = 0;
};

// A store the jobs need besides the stream: `reachable` answers within its own bound.
struct StoreProbe {
  std::string name;
  std::function<boost::asio::awaitable<bool>()> reachable;
};

// The delay of the negative acknowledgement after a job's delivery `delivered` (1 for the first)
// failed: 1 s doubling, at most 30 s.
std::chrono::milliseconds failed_job_delay(std::uint64_t delivered);

// Signalled once by the shutdown watcher: abandons the fetch on its way (the consumer loop binds
// it to `cancel`). Used only on the worker's strand.
struct StopEvent {
  void fire() {
    stopped = true;
    cancel.emit(boost::asio::cancellation_type::terminal);
  }
  bool stopped = false;
  boost::asio::cancellation_signal cancel;
};

struct NatsConsumer {
  std::shared_ptr<nats::JetStream> js;
  std::string stream_name;
  std::optional<std::string> durable_name;
  nats::ConsumerConfig consumer_config;
  RetryPolicy fetch_retry;
  // Between the probes while the consumer is paused.
  RetryPolicy probe_retry = [] {
    RetryPolicy p;
    p.max_delay = std::chrono::seconds(2);
    return p;
  }();
  // Probed after a job failed and while paused; the stream's own connection is always watched.
  std::vector<StoreProbe> stores;
  std::chrono::milliseconds in_progress_interval{std::chrono::seconds(1)};
  nats::FetchRequest fetch_request{1, std::chrono::seconds(15), true};
  runtime::BroadcastReceiver* shutdown = nullptr;  // polled between fetches
  std::shared_ptr<StopEvent> stop;                 // fired when the shutdown broadcast arrives
};

// Runs until the shutdown signal (nothing) or a configuration error (an AppError of the NATS kind:
// no durable name, a consumer that can neither be found nor made).
// Must run on the strand that owns consumer.stop.
boost::asio::awaitable<std::expected<void, AppError>> nats_consumer_run(NatsConsumer& consumer, JobHandler& handler);

boost::asio::awaitable<std::expected<void, AppError>> nats_in_progress_ack(nats::Message& message);
boost::asio::awaitable<std::expected<void, AppError>> nats_ack_message(nats::Message& message);

}  // namespace server
