#pragma once
// Requests whose answers come to one inbox subscription of the connection, so that no thread
// waits for each answer (included by lib/nats sources only). A request goes out from a thread of
// its own: a publication can wait out a reconnect attempt, which holds the client's connection
// lock. The answer completes the caller from the subscription's callback.
#include "lib/nats/blocking.hpp"
#include "lib/nats/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nats/nats.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace nats::detail {

using OwnedMsg = std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)>;

class Replies {
 public:
  // `limit`: how long a request waits for its answer.
  Replies(std::shared_ptr<natsConnection> conn, std::chrono::milliseconds limit);
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;
  // Waits for the sending thread; requests still waiting end with a closed-connection error.
  ~Replies();

  // Sends `payload` to `subject` and completes with the answer, or with a time-out error after
  // the limit. While the connection is known to be down it fails at once, and a disconnection ends
  // the wait at once (down_error()); a cancellation of the awaiting operation ends it with
  // Error::cancelled_error(), and one still waiting for the sending thread is never sent.
  boost::asio::awaitable<std::expected<OwnedMsg, Error>> request(std::string subject, std::string payload);

  struct State;  // shared with the sending thread and the subscription's callbacks

 private:
  std::shared_ptr<State> state_;
  BlockingPool sender_{1};
};

// Ends a subscription. This C client's reader finds the subscription of an incoming message and
// only then takes its lock, so one freed in between takes the reader down. Once unsubscribed it is
// found no more, and once a flush is answered the reader is past every message that came before,
// so the subscription is freed after one. It may wait for the server: never on an I/O thread.
void end_subscription(const std::shared_ptr<natsConnection>& conn, natsSubscription* sub);

}  // namespace nats::detail
