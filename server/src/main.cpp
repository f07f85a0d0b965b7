// Process entry and start-up sequence.
#include "add_offer/flow/flow.hpp"
#include "apperror/app_error.hpp"
#include "config/load.hpp"
#include "config/value.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/nats/library.hpp"
#include "lib/runtime/broadcast.hpp"
#include "lib/runtime/oneshot.hpp"
#include "lib/runtime/runtime.hpp"
#include "middlewares/page_layers.hpp"
#include "next/services.hpp"
#include "next/ssr_context/services/add_offer_session_service.hpp"
#include "next/ssr_context/services/geo_service.hpp"
#include "next/ssr_context/services/hobby_service.hpp"
#include "next/ssr_context/services/auth_service.hpp"
#include "add_offer/routes.hpp"
#include "admin/routes.hpp"
#include "routes/auth_routes.hpp"
#include "next/ui_listener.hpp"
#include "next/ui_pages.hpp"
#include "routes/page_router.hpp"
#include "routes/page_shell.hpp"
#include "startup/fatal.hpp"
#include "startup/nats_connection.hpp"
#include "startup/shutdown.hpp"
#include "startup/translation_provider_sync.hpp"
#include "state/app_state.hpp"
#include "state/object_store_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace {

using server::AppError;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The runtime's worker-thread count; the number of processors when unset.
constexpr const char* worker_threads_variable = "MEETWISP_WORKER_THREADS";
// Threads for blocking client calls (NATS), apart from the I/O threads; 16 when unset.
constexpr const char* blocking_threads_variable = "MEETWISP_BLOCKING_THREADS";
// How long the shutdown waits for each worker, and for the NATS drain.
constexpr auto worker_stop_limit = 5s;
// How long the exit waits for the NATS client library's own threads to let go of it.
constexpr auto nats_library_close_limit = 5s;

// A listener on a strand of its own; a bind failure is a fatal stop that names the address and
// the setting that chose it.
asio::ip::tcp::acceptor bind_listener(runtime::Runtime& rt, const asio::ip::tcp::endpoint& address, const char* name,
                                      std::string_view setting) {
  asio::ip::tcp::acceptor acceptor(asio::make_strand(rt.executor()));
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string host = address.address().to_string();
    server::fatal_stop(fmt::format("binding the {}", name),
                       fmt::format("{}:{} ({}): {}", address.address().is_v6() ? "[" + host + "]" : host,
                                   address.port(), setting, ec.message()));
  }
  return acceptor;
}

asio::awaitable<std::expected<void, AppError>> main_sequence(runtime::Runtime& rt) {
  auto log = logging::logger("server");

  // 2. Variables from the nearest .env file; every failure is ignored.
  dotenv::load();

  // 3. The logger: standard error, levels from SPDLOG_LEVEL (default info).
  logging::install_from_env();

  // 4. Configuration; this may move the working directory up one level.
  auto loaded = server::load_app_config();
  if (!loaded) server::fatal_stop("load_app_config", loaded.error().display());

  // 5. Shared, read-only from here on.
  const auto config = std::make_shared<const server::AppConfig>(std::move(*loaded));

  // 6. Shutdown broadcast (room for one message); the main sequence keeps the sender. The NATS
  // connection drains on a signal of its own, sent once the servers and workers have stopped.
  runtime::BroadcastSender shutdown(1);
  runtime::BroadcastSender nats_drain(1);

  // 7. NATS connection task; wait for its one reply.
  auto [reply_tx, reply_rx] = runtime::oneshot<server::NatsReply>();
  const server::TaskHandle nats_task = server::TaskHandle::spawn(
      rt.executor(), server::nats_connection_task(config, nats_drain.subscribe(), std::move(reply_tx), rt.blocking()));
  std::optional<server::NatsReply> reply = co_await reply_rx.async_recv();
  if (!reply) co_return std::unexpected(AppError::nats("Failed to receive NATS client"));
  if (!*reply) {
    std::vector<std::string> shown;
    for (const auto& node : config->nats_config.nats_nodes) shown.push_back(server::config::redact_url_credentials(node));
    log->error("Cannot connect to NATS at {}: {}", fmt::join(shown, ", "), reply->error().display());
    co_return std::unexpected(AppError::nats(reply->error().display()));
  }
  const server::NatsClient nats = std::move(**reply);

  // 8. Application state; any failure is a fatal stop.
  auto built = co_await server::build_server_app_state(config, nats, rt.blocking_pool());
  if (!built) server::fatal_stop(built.error().step, built.error().error);
  const server::ServerAppState state = std::move(*built);

  // The object store is only needed once an offer is published: one that does not answer now is
  // named, and the start goes on (/health tells it while it lasts).
  const auto object_store = std::make_shared<server::ObjectStoreCheck>(
      state.s3_client, std::vector<std::string>{config->s3_config.unverified_offer_images_bucket,
                                                config->s3_config.offer_images_bucket});
  const std::vector<std::string> store_failures = co_await object_store->check();
  for (const std::string& failure : store_failures)
    log->warn("Cannot reach the object store at {}; publishing offers fails until it answers", failure);

  // 9. The pipeline's own pool, and the translation-provider repository over it.
  auto pipeline_pool = server::create_database_pool(rt.executor(), config->database_config,
                                                    config->environment_config == server::EnvironmentType::Prod);
  if (!pipeline_pool) co_return std::unexpected(std::move(pipeline_pool.error()));
  const server::TranslationProviderRepository translation_providers(*pipeline_pool);

  // 10. Every configured language exists and has a code at the translation provider.
  if (auto synced = co_await server::translation_provider_sync(*pipeline_pool, config, translation_providers); !synced)
    co_return std::unexpected(std::move(synced.error()));

  // 11. Offer worker over the pipeline pool, with its own shutdown receiver.
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  server::OfferWorkerClients worker_clients{state.http_client, state.s3_client};
  auto worker = co_await server::start_offer_worker(*config, state.jetstream, *pipeline_pool, worker_clients, shutdown);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  const std::vector<std::shared_ptr<server::OfferWorker>> workers{std::move(*worker)};

  // 12. Page routes; the wizard's state also serves the UI's services (step 14).
  const auto image_start_within = server::next::add_offer::image_start_bound_from_env();
  if (!image_start_within) server::fatal_stop("reading the image start bound", image_start_within.error());
  const auto wizard_state = server::add_offer::make_wizard_state(state, *image_start_within);
  server::PageRoutes page_routes = server::PageRoutes::standard();
  server::add_auth_routes(page_routes);
  if (config->admin_area_config.password_hash.empty())
    log->warn("The admin area is closed: admin_area_config.password_hash is empty");
  server::admin::add_admin_routes(page_routes, rt.blocking_pool());
  server::add_offer::add_add_offer_routes(page_routes, wizard_state);
  auto built_router = server::build_page_router(config, state, page_routes);
  if (!built_router) server::fatal_stop("building the page routes", built_router.error());
  const http::Router page_router = std::move(*built_router);

  // 13. Page listener, then the watcher of standard input.
  const std::string page_address = fmt::format("{}:{}", config->server_config.host, config->server_config.port);
  auto page_endpoint = server::parse_socket_address(page_address);
  if (!page_endpoint) server::fatal_stop("parsing the page listener address", "invalid app address " + page_endpoint.error());
  log->info("Starting server at http://{}:{}", config->server_config.host, config->server_config.port);
  asio::ip::tcp::acceptor page_listener =
      bind_listener(rt, *page_endpoint, "page listener", "server_config.host and server_config.port");
  // Both servers' receivers exist before the watcher can send anything.
  auto page_stop = std::make_shared<http::GracefulStop>();
  auto ui_stop = std::make_shared<http::GracefulStop>();
  runtime::BroadcastReceiver page_signal = shutdown.subscribe();
  runtime::BroadcastReceiver ui_signal = shutdown.subscribe();
  server::start_stdin_shutdown_watcher(shutdown);

  // 14. UI listener: Services and AppState, the options from the environment, the router.
  server::next::ServiceImplementations services;
  services.auth = std::make_shared<const server::next::ServerAuthService>(config->clerk_config.public_key);
  services.geo = std::make_shared<const server::next::ssr_context::GeoService>(wizard_state->geocoder);
  services.hobby = std::make_shared<const server::next::ssr_context::HobbyService>(state.hobby_repository,
                                                                                   state.hobby_translation_repository);
  services.add_offer_session = std::make_shared<const server::next::ssr_context::AddOfferSessionService>(wizard_state);
  auto built_state = server::next::build_app_state(*config, std::move(services));
  if (!built_state) server::fatal_stop("building the UI services", built_state.error());
  const auto app_state = std::move(*built_state);
  auto options = server::next::read_ui_options();
  if (!options) server::fatal_stop("reading the UI options", options.error());
  const auto ui_options = std::make_shared<const server::next::UiOptions>(std::move(*options));
  auto shell_options = server::next::shell_options(*ui_options);
  if (!shell_options) server::fatal_stop("reading the UI shell options", shell_options.error());
  auto shell = server::next::UiShell::load(*shell_options);
  if (!shell) server::fatal_stop("loading the UI pages", shell.error());
  const http::Router ui_router = server::next::build_ui_router(
      {app_state, ui_options, state.config->client_ip_header_config}, state.pool,
      server::next::ui_pages(std::make_shared<const server::next::UiShell>(std::move(*shell)),
                             server::client_point_locator(state)),
      nats, object_store);
  log->info("Staring App server at http://{}", fmt::format("{}:{}", ui_options->site_addr.address().to_string(),
                                                            ui_options->site_addr.port()));
  asio::ip::tcp::acceptor ui_listener =
      bind_listener(rt, ui_options->site_addr, "UI listener",
                    std::getenv("MEETWISP_UI_SITE_ADDR") ? "MEETWISP_UI_SITE_ADDR"
                                                         : "the default; MEETWISP_UI_SITE_ADDR sets another");

  // 15. Serve both until the shutdown signal, then stop in order.
  log->info("Starting server");
  asio::co_spawn(rt.executor(), server::server_shutdown_signal(std::move(page_signal), "", page_stop), asio::detached);
  asio::co_spawn(rt.executor(), server::server_shutdown_signal(std::move(ui_signal), "App ", ui_stop), asio::detached);
  http::ServerOptions listener_options;
  listener_options.connections_per_client =
      server::connections_per_client(config->server_config, config->client_ip_header_config);
  // One table for both: they share the process's descriptors.
  listener_options.connections = http::descriptor_connection_table(listener_options.descriptor_reserve);
  using namespace asio::experimental::awaitable_operators;
  auto [page_result, ui_result] = co_await (
      server::run_server(
          page_listener, [&page_router](http::Request& r) { return page_router(r); }, listener_options, page_stop) &&
      server::run_server(
          ui_listener, [&ui_router](http::Request& r) { return ui_router(r); }, listener_options, ui_stop));

  if (page_result)
    log->error("Server shutdown error: {}", *page_result);
  else
    log->info("Server shutdown completed successfully");
  if (ui_result)
    log->error("App server shutdown error: {}", *ui_result);
  else
    log->info("App server shutdown completed successfully");

  log->info("Sending shutdown signal to workers");
  if (auto sent = shutdown.send(); !sent) log->warn("Failed to send shutdown signal to workers: {}", sent.error().text());
  log->info("Waiting for workers to shutdown gracefully");
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (co_await workers[i]->stop_within(worker_stop_limit))
      log->info("Worker {} stopped gracefully", i);
    else
      log->warn("Worker {} did not stop within timeout, task will be dropped", i);
  }

  // Nothing publishes or writes to NATS any more: drain it now.
  (void)nats_drain.send();
  (void)co_await nats_task.wait_for(worker_stop_limit);
  log->info("Application shutdown complete");
  co_return std::expected<void, AppError>{};
}

}  // namespace

int main() {
  // Writing to a closed connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Runtime: worker and blocking threads from the environment, else one worker per available
  // processor and 16 blocking threads.
  const char* threads_text = std::getenv(worker_threads_variable);
  auto threads = runtime::parse_thread_count(
      threads_text ? std::optional<std::string_view>(threads_text) : std::nullopt, runtime::available_parallelism());
  if (!threads) server::fatal_stop(fmt::format("reading {}", worker_threads_variable), threads.error());
  const char* blocking_text = std::getenv(blocking_threads_variable);
  auto blocking_threads =
      runtime::parse_thread_count(blocking_text ? std::optional<std::string_view>(blocking_text) : std::nullopt,
                                  runtime::BlockingPool::default_threads);
  if (!blocking_threads)
    server::fatal_stop(fmt::format("reading {}", blocking_threads_variable), blocking_threads.error());

  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace(*threads, *blocking_threads);
  } catch (const std::exception& e) {
    server::fatal_stop("building the runtime", fmt::format("Failed building the Runtime: {}", e.what()));
  }

  std::expected<void, AppError> result = rt->block_on(main_sequence(*rt));
  rt.reset();
  // Every NATS handle went with the main sequence and the runtime. The library's threads must be
  // gone before the exit handlers run: the client's own handler frees the lock they take last.
  (void)nats::close_library(nats_library_close_limit);

  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().debug());
    return 1;
  }
  return 0;
}
