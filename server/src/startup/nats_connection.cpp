#include "startup/nats_connection.hpp"

#include "config/value.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace server {
namespace {

bool tls_address(const std::string& node) {
  return node.size() >= 6 && strncasecmp(node.c_str(), "tls://", 6) == 0;
}

NatsConnectError error_of(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = detail && *detail ? detail : natsStatus_GetText(s);
  // The client puts its own source position in front: "(conn.c:2088): No server available ..."
  if (text.starts_with('(')) {
    if (const auto end = text.find("): "); end != std::string::npos) text.erase(0, end + 3);
  }
  return NatsConnectError{s, config::redact_url_credentials(text)};
}

}  // namespace

NatsReply connect_nats(const std::vector<std::string>& nodes) {
  natsOptions* raw_opts = nullptr;
  if (natsStatus s = natsOptions_Create(&raw_opts); s != NATS_OK) return std::unexpected(error_of(s));
  std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> opts(raw_opts, &natsOptions_Destroy);

  std::vector<const char*> urls;
  bool secure = false;
  for (const auto& node : nodes) {
    urls.push_back(node.c_str());
    secure = secure || tls_address(node);
  }
  if (natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size())); s != NATS_OK)
    return std::unexpected(error_of(s));
  if (secure)
    if (natsStatus s = natsOptions_SetSecure(opts.get(), true); s != NATS_OK) return std::unexpected(error_of(s));

  natsConnection* conn = nullptr;
  if (natsStatus s = natsConnection_Connect(&conn, opts.get()); s != NATS_OK) return std::unexpected(error_of(s));
  return NatsClient(conn, &natsConnection_Destroy);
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
