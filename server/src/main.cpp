// Process entry and start-up sequence.
#include "apperror/app_error.hpp"
#include "config/load.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/log/log.hpp"
#include "lib/runtime/broadcast.hpp"
#include "lib/runtime/oneshot.hpp"
#include "lib/runtime/runtime.hpp"
#include "startup/fatal.hpp"
#include "startup/nats_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>

namespace {

using server::AppError;
namespace asio = boost::asio;

// The runtime's worker-thread count; the number of processors when unset.
constexpr const char* worker_threads_variable = "MEETWISP_WORKER_THREADS";
// Threads for blocking client calls (NATS), apart from the I/O threads.
constexpr std::size_t blocking_threads = runtime::BlockingPool::default_threads;

asio::awaitable<std::expected<void, AppError>> main_sequence(runtime::Runtime& rt) {
  // 2. Variables from the nearest .env file; every failure is ignored.
  dotenv::load();

  // 3. The logger: standard error, levels from SPDLOG_LEVEL (default info).
  logging::install_from_env();

  // 4. Configuration; this may move the working directory up one level.
  auto loaded = server::load_app_config();
  if (!loaded) server::fatal_stop("load_app_config", loaded.error().display());

  // 5. Shared, read-only from here on.
  const auto config = std::make_shared<const server::AppConfig>(std::move(*loaded));

  // 6. Shutdown broadcast (room for one message); the main sequence keeps the sender.
  runtime::BroadcastSender shutdown(1);

  // 7. NATS connection task, detached; wait for its one reply.
  auto [reply_tx, reply_rx] = runtime::oneshot<server::NatsReply>();
  asio::co_spawn(rt.executor(),
                 server::nats_connection_task(config, shutdown.subscribe(), std::move(reply_tx), rt.blocking()),
                 asio::detached);
  std::optional<server::NatsReply> reply = co_await reply_rx.async_recv();
  if (!reply) co_return std::unexpected(AppError::nats("Failed to receive NATS client"));
  if (!*reply) co_return std::unexpected(AppError::nats(reply->error().display()));
  const server::NatsClient nats = std::move(**reply);

  // The application state, the offer worker and the listeners come next; until they exist,
  // start-up ends here and the connection task drains its client.
  (void)shutdown.send();
  co_return std::expected<void, AppError>{};
}

}  // namespace

int main() {
  // 1. Runtime: worker threads from the environment, else one per available processor.
  const char* threads_text = std::getenv(worker_threads_variable);
  auto threads = runtime::parse_worker_threads(
      threads_text ? std::optional<std::string_view>(threads_text) : std::nullopt, runtime::available_parallelism());
  if (!threads) server::fatal_stop(fmt::format("reading {}", worker_threads_variable), threads.error());

  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace(*threads, blocking_threads);
  } catch (const std::exception& e) {
    server::fatal_stop("building the runtime", fmt::format("Failed building the Runtime: {}", e.what()));
  }

  std::expected<void, AppError> result = rt->block_on(main_sequence(*rt));
  rt.reset();
  nats_Close();

  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().debug());
    return 1;
  }
  return 0;
}
