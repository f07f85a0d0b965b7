#pragma once
// Publishing jobs on JetStream with exponential back-off: the only road by which the server
// publishes jobs. One retry budget covers failed publish calls and failed acknowledgements alike.
#include "apperror/app_error.hpp"
#include "common/json.hpp"
#include "lib/nats/jetstream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server::streams {

struct RetryPolicy {
  int max_retries = 5;
  std::chrono::milliseconds first_wait{1000};
  double factor = 2.0;
  std::chrono::milliseconds max_wait{60000};

  // The wait before retry number `retry` (0-based), or none when the budget is spent.
  std::optional<std::chrono::milliseconds> wait(int retry) const;
};

class JobPublisher {
 public:
  using Publish = std::function<boost::asio::awaitable<std::expected<nats::PubAck, nats::PublishError>>(
      std::string subject, std::string payload, std::optional<std::string> msg_id)>;

  JobPublisher(std::shared_ptr<nats::JetStream> js, RetryPolicy policy = {});
  // Publishes through the given call (tests).
  JobPublisher(Publish publish, RetryPolicy policy);

  const RetryPolicy& policy() const { return policy_; }
  const Publish& publish() const { return publish_; }

 private:
  Publish publish_;
  RetryPolicy policy_;
};

// What the stream kept of an acknowledged publication: this message, or one published before it
// under the same message id (this one was dropped as its copy). Only a first attempt tells the
// copy for sure: after a retry the earlier message may be this publication's own.
enum class Publication { stored, copy_dropped };

// Publishes the JSON bytes on the subject (with the single header "Nats-Msg-Id" when a message
// id is given) and waits for the acknowledgement, retrying by the publisher's policy. Failure:
// AppError NatsError "Failed to publish message to subject '{}' after all retries: {}".
boost::asio::awaitable<std::expected<Publication, AppError>> publish_json_with_retry(const JobPublisher& publisher,
                                                                                     std::string subject,
                                                                                     std::string json,
                                                                                     std::optional<std::string> msg_id);

void log_unencodable(const std::string& subject, const std::string& reason);

// A record of common's JSON codec. A text the reader could not read back (a string that is not
// UTF-8) is never published.
template <class T>
boost::asio::awaitable<std::expected<Publication, AppError>> publish_with_retry(const JobPublisher& publisher,
                                                                                std::string subject, const T& message,
                                                                                std::optional<std::string> msg_id) {
  auto json = common::to_json(message);
  if (!json) {
    log_unencodable(subject, json.error().message);
    co_return std::unexpected(AppError::unexpected());
  }
  co_return co_await publish_json_with_retry(publisher, std::move(subject), std::move(*json), std::move(msg_id));
}

}  // namespace server::streams
