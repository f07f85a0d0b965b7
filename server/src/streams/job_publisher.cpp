/*
 * Publishes a message and waits for its acknowledgement, trying again after growing pauses until
 * the policy gives no further wait. JobPublisher holds just the publish call and the policy; the
 * loop, the logging and the reading of the acknowledgement are in publish_json_with_retry. Both
 * kinds of failure advance the same retry counter.
 */
#include "streams/job_publisher.hpp"

#include "lib/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

namespace server::streams {

using boost::asio::awaitable;

std::optional<std::chrono::milliseconds> RetryPolicy::wait(int retry) const {
  // With the defaults, retries 0 to 4 wait 1, 2, 4, 8 and 16 seconds and retry 5 gets none: six
  // attempts and 31 seconds of waiting at most.
  if (retry >= max_retries) return std::nullopt;
  double ms = static_cast<double>(first_wait.count()) * std::pow(factor, retry);
  // Compared as a double before the cast, since a huge power may not fit the integer. The negated
  // test also sends NaN to the cap.
  if (!(ms < static_cast<double>(max_wait.count()))) return max_wait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

JobPublisher::JobPublisher(std::shared_ptr<nats::JetStream> js, RetryPolicy policy)
    : publish_([js = std::move(js)](std::string subject, std::string payload, std::optional<std::string> msg_id) {
        return js->publish(std::move(subject), std::move(payload), std::move(msg_id));
      }),
      policy_(policy) {}

JobPublisher::JobPublisher(Publish publish, RetryPolicy policy) : publish_(std::move(publish)), policy_(policy) {}

namespace {

// "1s", "16s", "0.25s"
std::string seconds_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}s", static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

void log_unencodable(const std::string& subject, const std::string& reason) {
  logging::logger("server::streams")->error("Message for subject '{}' not published: {}", subject, reason);
}

awaitable<std::expected<Publication, AppError>> publish_json_with_retry(const JobPublisher& publisher,
                                                                        std::string subject, std::string json,
                                                                        std::optional<std::string> msg_id) {
  static const auto log = logging::logger("server::streams");
  for (int retry = 0;; ++retry) {
    // The arguments are copied because a later round needs them again; keeping the same message id
    // lets the stream recognise a repeat. The publisher is held by reference and must outlive all
    // rounds.
    auto ack = co_await publisher.publish()(subject, json, msg_id);
    // If the first attempt was stored but its acknowledgement was lost, the retry is reported as a
    // duplicate and still counts as stored.
    if (ack) co_return (ack->duplicate && retry == 0) ? Publication::copy_dropped : Publication::stored;
    const auto& failure = ack.error();
    auto wait = publisher.policy().wait(retry);
    if (!wait) {
      co_return std::unexpected(AppError::nats(
          fmt::format("Failed to publish message to subject '{}' after all retries: {}", subject, failure.error.text)));
    }
    if (failure.stage == nats::PublishStage::publish) {
      log->warn("Failed to publish to subject '{}': {}. Retrying in {}...", subject, failure.error.text,
                seconds_text(*wait));
    } else {
      log->warn("Failed to receive ack for publish to subject '{}': {}. Retrying in {}...", subject,
                failure.error.text, seconds_text(*wait));
    }
    // The timer suspends this coroutine without blocking its thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace server::streams
