#pragma once
// The start-up task that connects to NATS and, at shutdown, drains the connection.
#include "config/app_config.hpp"
#include "lib/runtime/blocking.hpp"
#include "lib/runtime/broadcast.hpp"
#include "lib/runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>
#include <nats/nats.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace server {

// The connected client; the last handle destroys the connection.
using NatsClient = std::shared_ptr<natsConnection>;

struct NatsConnectError {
  natsStatus status = NATS_ERR;
  std::string text;  // never holds the credentials of an address

  const std::string& display() const { return text; }
};

using NatsReply = std::expected<NatsClient, NatsConnectError>;

// Blocking: one connection attempt to the listed servers; once connected, the client reconnects
// for as long as the process runs (nats::connect). An address with the tls:// scheme makes the
// connection require TLS; user:password@ in an address is used by the client for authentication.
NatsReply connect_nats(const std::vector<std::string>& nodes);

// Connects (on the blocking pool), sends the client or the error on `reply`, then waits for the
// shutdown broadcast and drains the client.
boost::asio::awaitable<void> nats_connection_task(std::shared_ptr<const AppConfig> config,
                                                  runtime::BroadcastReceiver shutdown,
                                                  runtime::OneshotSender<NatsReply> reply,
                                                  runtime::BlockingPool& blocking);

}  // namespace server
