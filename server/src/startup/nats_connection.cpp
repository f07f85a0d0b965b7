#include "startup/nats_connection.hpp"

#include "config/value.hpp"
#include "lib/nats/connection.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace server {
namespace {

bool tls_address(const std::string& node) {
  return node.size() >= 6 && strncasecmp(node.c_str(), "tls://", 6) == 0;
}

NatsConnectError error_of(const nats::Error& e, const std::vector<std::string>& nodes) {
  return NatsConnectError{e.status, config::hide_url_credentials(e.detail.empty() ? e.text : e.detail, nodes)};
}

}  // namespace

NatsReply connect_nats(const std::vector<std::string>& nodes) {
  nats::ConnectOptions options;
  options.servers = nodes;
  for (const auto& node : nodes) options.secure = options.secure || tls_address(node);
  auto conn = nats::connect(options);
  if (!conn) return std::unexpected(error_of(conn.error(), nodes));
  return std::move(*conn);
}

boost::asio::awaitable<void> nats_connection_task(std::shared_ptr<const AppConfig> config,
                                                  runtime::BroadcastReceiver shutdown,
                                                  runtime::OneshotSender<NatsReply> reply,
                                                  runtime::BlockingPool& blocking) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles the lifetime of such temporaries.
  auto connect = [nodes = config->nats_config.nats_nodes] { return connect_nats(nodes); };
  auto connected = co_await runtime::run_blocking(blocking, std::move(connect));
  if (!connected) {
    std::move(reply).send(std::move(connected));
    co_return;
  }
  NatsClient client = std::move(*connected);
  std::move(reply).send(client);  // the main sequence may be gone: nothing to do then

  // A message, a lag or the end of the channel: each means shutdown.
  co_await shutdown.async_recv();
  auto drain = [client] { return natsConnection_Drain(client.get()); };
  co_await runtime::run_blocking(blocking, std::move(drain));
}

}  // namespace server
