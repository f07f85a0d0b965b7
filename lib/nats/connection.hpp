#pragma once
// A NATS connection that reconnects for as long as it lives, and knows when it is down.
//
//   auto conn = nats::connect({{"nats://127.0.0.1:4222"}}).value();   // blocking: run it off the I/O threads
//   if (nats::known_down(conn)) ...                                    // never blocks
//
// After the first connection the client reconnects without limit, waiting between rounds over the
// server list as reconnect_delay says. The disconnection and the reconnection are each logged once
// (NATS_DISCONNECTED, NATS_RECONNECTED at warn and info, target "nats"). From the disconnection to
// the reconnection the connection is known to be down: the JetStream and key-value calls of
// jetstream.hpp then fail at once instead of waiting out their time limit on a blocking thread.
#include "lib/nats/error.hpp"

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nats {

struct ReconnectPolicy {
  std::chrono::milliseconds first{50};
  std::chrono::milliseconds max{500};
  double jitter = 0.25;  // each wait is moved by up to this share of it, either way
};

struct ConnectOptions {
  std::vector<std::string> servers;
  bool secure = false;  // require TLS
  ReconnectPolicy reconnect;
  std::chrono::milliseconds connect_timeout{2000};
};

// The wait before reconnect round `round` (1 for the first): first × 2^(round - 1), at most max,
// then moved by (2 × random - 1) × jitter of itself; random is in [0, 1).
std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, int round, double random);

// Blocking: one attempt to connect to the listed servers. The connection is closed and destroyed
// with its last handle.
std::expected<std::shared_ptr<natsConnection>, Error> connect(const ConnectOptions& options);

// True from a disconnection until the reconnection, and once the connection is closed. Always
// false for a connection not made by connect().
bool known_down(const std::shared_ptr<natsConnection>& conn);

// The error a call gets while the connection is known to be down.
Error down_error();

// Runs `hook` with the connection after each reconnection, on the client library's callback
// thread, before the connection counts as up again (calls keep failing at once meanwhile). It may
// make blocking calls of the client; it must not hold a handle of the connection. Nothing happens
// for a connection not made by connect().
using ReconnectHook = std::function<void(natsConnection*)>;
void on_reconnect(const std::shared_ptr<natsConnection>& conn, ReconnectHook hook);

namespace detail {
// A call that waits on the server is watched while it runs: at a disconnection `abandon` runs (on
// the library's callback thread) and completes the call at once with down_error(), instead of
// leaving it to its time limit. Gives the id to unwatch it with (0 when the connection is not one
// of connect()), or nothing when the connection is down already: the call is not to be made.
std::optional<std::uint64_t> watch_call(const std::shared_ptr<natsConnection>& conn, std::function<void()> abandon);
void unwatch_call(const std::shared_ptr<natsConnection>& conn, std::uint64_t id);
}  // namespace detail

}  // namespace nats
