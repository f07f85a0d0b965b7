// The UI listener's calls and the geocoder's share: who a call is counted for, and a call whose
// client goes ending its wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/contracts/app_state.hpp"
#include "common/server_functions/location.hpp"
#include "next/ssr_context/services/geo_service.hpp"
#include "next/ui_listener.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace svc = common::contracts::services;

// Notes each call's client; a call at latitude 1 waits up to a minute on the call's cancellation.
struct WaitingGeo final : svc::GeoService {
  // The service's methods are const, yet they write notes, so the lock, the signal and the list
  // are mutable. The lock guards the list because the test thread reads it while a call served
  // elsewhere adds to it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable std::vector<std::string> notes;
  // Adds the text under the lock and signals after letting go of it, so a thread woken in seen()
  // does not at once block on the mutex.
  void note(std::string text) const {
    {
      std::lock_guard lock(mutex);
      notes.push_back(std::move(text));
    }
    changed.notify_all();
  }
  // Blocks until the text has been noted, or returns false after 30 seconds. The list is looked at
  // before the first sleep and is never cleared, so a note made before this call is found too.
  bool seen(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return std::ranges::find(notes, text) != notes.end(); });
  }
  svc::ServiceFuture<std::vector<common::ResolvedLocation>> search(const common::contracts::Context&, std::string_view,
                                                                   std::string_view) const override {
    co_return std::vector<common::ResolvedLocation>{};
  }
  svc::ServiceFuture<common::ResolvedLocation> reverse(const common::contracts::Context& context, std::string_view,
                                                       double lat, double lng) const override {
    // Gives both things the call depends on: the client's name for the answer and the slot through
    // which the wait is cancelled.
    common::contracts::Caller caller = server::next::ssr_context::caller_of(context);
    if (lat == 1) {
      note("waiting");
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
      // The slot ties the timer to the caller's cancellation. With as_tuple an aborted wait comes
      // back as an error code instead of an exception, so the line that notes the ending still
      // runs.
      auto [ec] =
          co_await timer.async_wait(asio::bind_cancellation_slot(caller.cancel, asio::as_tuple(asio::use_awaitable)));
      // The code is set when the wait was cut short and empty when the full minute went by.
      note(ec ? "ended" : "waited");
    }
    co_return common::ResolvedLocation{{lat, lng}, "client " + caller.client};
  }
};

TEST(UiListener, AGeocoderCallIsCountedForItsClientAndEndsWhenItGoes) {
  auto geo = std::make_shared<WaitingGeo>();
  common::contracts::app_state::AppState app;
  app.services = svc::Services{nullptr, geo, nullptr, nullptr};
  // The router is declared before the server, whose handler holds a reference to it, so it is
  // destroyed after the server.
  const http::Router router = server::next::build_ui_router(
      {app, std::make_shared<const server::next::UiOptions>(), "x-forwarded-for"}, nullptr, {});
  test_support::TestServer server;
  server.start([&router](http::Request& r) { return router(r); });
  const std::string path(common::server_functions::location::reverse_geo_path);

  struct Case {
    test_support::HeaderList headers;
    std::string client;
  } cases[] = {
      {{{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}}, "client 203.0.113.9"},  // the proxy's, the last
      {{}, "client 127.0.0.1"},                                                    // the connection's other end
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Latitude 52.5 skips the waiting branch, so the reply comes at once with the client's name in
    // its body.
    auto reply = test_support::http_request(server.port(), "POST", path, headers, "lang=en&lat=52.5&lng=13.4");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(c.client), std::string::npos) << reply.body;
  }

  // A client that goes ends the call's wait.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A plain socket is used here because the test has to close the connection before any reply
  // arrives.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Latitude 1 picks the waiting branch. The body is 19 bytes long, which is what Content-Length
  // announces.
  const std::string body = "lang=en&lat=1&lng=2";
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Closing must wait for this note: a close before the call reached the geocoder would not test
  // the end of a wait.
  EXPECT_TRUE(geo->seen("waiting"));
  ::close(fd);
  // The 30 seconds allowed here are half the timer's minute, so the note can only come from a
  // cancelled wait, not from one that ran out.
  EXPECT_TRUE(geo->seen("ended"));
}

}  // namespace
