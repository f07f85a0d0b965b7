// The UI listener's router with the UI pages, on a free loopback port, for the browser tests and
// the page benchmark: ui_page_server SITE_ROOT [THREADS]. Prints the port, ends on end of input.
// It has no database and no session store: "/health" is not for it, and the post-creation page
// renders without a draft.
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/http/server.hpp"
#include "next/services.hpp"
#include "next/ui_pages.hpp"

namespace asio = boost::asio;

namespace {

namespace svc = common::contracts::services;
using common::contracts::Context;

// The services of a server without stores: nobody is signed in, and every other operation fails.
svc::BoxedError not_available() { return svc::error_text("Service not available"); }

// No user is a successful answer, not an error, so a caller sees a signed-out visitor where the
// other services report a failure.
struct NoAuth final : svc::AuthService {
  svc::ServiceResult<std::optional<common::User>> current_user(const Context&) const override { return std::nullopt; }
};

// The co_return makes each body a coroutine, so the error is delivered when the caller awaits the
// result.
struct NoGeo final : svc::GeoService {
  svc::ServiceFuture<std::vector<common::ResolvedLocation>> search(const common::contracts::Context&, std::string_view,
                                                                   std::string_view) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<common::ResolvedLocation> reverse(const common::contracts::Context&, std::string_view, double,
                                                       double) const override {
    co_return std::unexpected(not_available());
  }
};

struct NoHobby final : svc::HobbyService {
  svc::ServiceFuture<std::vector<common::Hobby>> search(std::string_view, std::string_view) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<bool> exists(std::string_view) const override { co_return std::unexpected(not_available()); }
  svc::ServiceFuture<std::optional<common::Hobby>> get(std::string_view, std::string_view) const override {
    co_return std::unexpected(not_available());
  }
};

// Reading the session gives an error too, not an empty optional, so a caller can tell a missing
// store from a visitor without a session.
struct NoSession final : svc::AddOfferSessionService {
  svc::ServiceFuture<void> submit(Context&, std::optional<svc::Image>) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<void> update(Context&, common::StepCommand) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<std::optional<common::StepSession>> get(Context&) const override {
    co_return std::unexpected(not_available());
  }
};

}  // namespace

// Exits with 2 for a missing argument and 1 when the shell's options or files are refused. Both
// happen before the port is printed, so whoever started the program sees no port if it cannot
// serve.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ui_page_server SITE_ROOT [THREADS]\n";
    return 2;
  }
  auto options = std::make_shared<server::next::UiOptions>();
  options->site_root = argv[1];
  // Only the variable's presence counts: set to 0, it still selects production.
  if (std::getenv("MEETWISP_UI_PRODUCTION")) options->env = server::next::UiOptions::Environment::production;
  // The shell's settings are looked up through this function instead of the process environment. A
  // name not listed gives nullopt, so a variable set on the machine does not change the pages by
  // this way.
  auto shell_options = server::next::shell_options(*options, [](std::string_view name) -> std::optional<std::string> {
    if (name == "MEETWISP_CLERK_FRONTEND") return "/stub";  // the local stand-in, also in production form
    if (name == "MEETWISP_CDN_BASE") return "";
    return std::nullopt;
  });
  if (!shell_options) {
    std::cerr << shell_options.error() << "\n";
    return 1;
  }
  auto shell = server::next::UiShell::load(*shell_options);
  if (!shell) {
    std::cerr << shell.error() << "\n";
    return 1;
  }
  server::AppConfig config;
  config.clerk_config.publishable_key = "pk_test_local";
  // A state that cannot be built makes value() throw, which ends the program before it listens.
  auto app_state =
      server::next::build_app_state(config, {std::make_shared<const NoAuth>(), std::make_shared<const NoGeo>(),
                                             std::make_shared<const NoHobby>(), std::make_shared<const NoSession>()})
          .value();
  // The shell is moved into shared ownership here, so the local one must not be used afterwards.
  // The router itself is captured by reference below and has to live until the threads are joined.
  const http::Router router = server::next::build_ui_router(
      {app_state, options, "x-forwarded-for"}, nullptr, server::next::ui_pages(std::make_shared<const server::next::UiShell>(std::move(*shell))));
  // One thread serves unless a count is given; text that does not start with a number makes stoul
  // throw.
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 1;

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // Port 0 lets the system choose a free port, and the loopback address keeps the server out of
  // reach of other machines.
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  // Printed only after listen(), so a reader may connect at once and wait in the queue until a
  // thread accepts. The endl flushes, without which a reader on a pipe could wait for the number.
  std::cout << acceptor.local_endpoint().port() << std::endl;

  // This only queues the accept loop; it starts when a thread calls run(). It must be queued
  // first, as run() returns at once when there is no work.
  asio::co_spawn(io, http::serve(acceptor, [&router](http::Request& r) { return router(r); }), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) pool.emplace_back([&] { io.run(); });
  std::string line;
  // Lines are read and dropped. The loop holds the main thread until the input is closed, so the
  // server ends with the process that holds the other end of the pipe.
  while (std::getline(std::cin, line)) {
  }
  asio::post(io, [&] { acceptor.close(); });
  // Makes run() return in each thread without waiting for open connections to finish.
  io.stop();
  // The threads use the context and the router, both locals of main, and a thread destroyed
  // without a join ends the program by std::terminate.
  for (auto& t : pool) t.join();
  return 0;
}
