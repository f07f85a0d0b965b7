#pragma once
// A JetStream pull-consumer loop: gets or creates its durable consumer, fetches one message at a
// time, retries failed fetches with growing waits, decodes each payload, keeps the message alive
// with in-progress acknowledgements while the job handler runs, and stops on the shutdown signal.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "apperror/app_error.hpp"
#include "common/records.hpp"
#include "lib/nats/jetstream.hpp"
#include "lib/runtime/broadcast.hpp"

namespace server {

// Exponential waits with a cap and a number of retries; no jitter.
struct RetryPolicy {
  std::chrono::milliseconds first{100};
  double factor = 2.0;
  std::chrono::milliseconds max_delay{5000};
  int max_retries = 5;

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
  std::chrono::milliseconds in_progress_interval{std::chrono::seconds(1)};
  nats::FetchRequest fetch_request{1, std::chrono::seconds(15), true};
  runtime::BroadcastReceiver* shutdown = nullptr;  // polled between fetches
  std::shared_ptr<StopEvent> stop;                 // fired when the shutdown broadcast arrives
};

// Runs until the shutdown signal (nothing) or until it gives up (an AppError of the NATS kind).
// Must run on the strand that owns consumer.stop.
boost::asio::awaitable<std::expected<void, AppError>> nats_consumer_run(NatsConsumer& consumer, JobHandler& handler);

boost::asio::awaitable<std::expected<void, AppError>> nats_in_progress_ack(nats::Message& message);
boost::asio::awaitable<std::expected<void, AppError>> nats_ack_message(nats::Message& message);

}  // namespace server
