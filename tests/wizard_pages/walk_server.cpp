// The page listener with the htmx wizard over the real services (PostgreSQL, NATS, the object
// store, the hosted-service stand-in) but without the offer worker, so that a submitted job stays
// on the job stream for the browser walk to find. Run in a folder with config/app.yml; prints the
// page port once it serves and ends on end of input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <csignal>
#include <iostream>

#include "add_offer/routes.hpp"
#include "config/load.hpp"
#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"
#include "admin/routes.hpp"
#include "routes/auth_routes.hpp"
#include "routes/page_shell.hpp"
#include "startup/nats_connection.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  logging::install_from_env();
  auto loaded = server::load_app_config();
  if (!loaded) {
    std::cerr << loaded.error().display() << "\n";
    return 1;
  }
  const auto config = std::make_shared<const server::AppConfig>(std::move(*loaded));
  runtime::Runtime rt(2, 2);
  auto nats = server::connect_nats(config->nats_config.nats_nodes);
  if (!nats) {
    std::cerr << nats.error().text << "\n";
    return 1;
  }
  auto state = rt.block_on(server::build_server_app_state(config, *nats, rt.blocking_pool()));
  if (!state) {
    std::cerr << state.error().step << ": " << state.error().error << "\n";
    return 1;
  }
  server::PageRoutes routes = server::PageRoutes::standard();
  server::add_auth_routes(routes);
  server::admin::add_admin_routes(routes, rt.blocking_pool());
  server::add_offer::add_add_offer_routes(routes, server::add_offer::make_wizard_state(*state));
  const http::Router router = server::build_page_router(config, *state, routes).value();

  asio::ip::tcp::acceptor acceptor(asio::make_strand(rt.executor()));
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  auto stop = std::make_shared<http::GracefulStop>();
  auto served = asio::co_spawn(acceptor.get_executor(),
                               http::serve(acceptor, [&router](http::Request& r) { return router(r); }, {}, stop),
                               asio::use_future);
  std::cout << acceptor.local_endpoint().port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  stop->stop();
  served.wait_for(std::chrono::seconds(10));
  rt.shutdown();
  return 0;
}
