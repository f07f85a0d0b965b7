// The health check against a real database, a closed port, a server that never answers, a NATS
// connection whose server is down, and object stores that do not answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "next/ui_listener.hpp"
#include "state/app_state.hpp"
#include "state/object_store_check.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/s3/client.hpp"
#include "lib/nats/connection.hpp"
#include "tests/nats/support.hpp"
#include "tests/support/ports.hpp"

namespace {

namespace asio = boost::asio;

std::shared_ptr<pg::Pool> pool_at(asio::io_context& io, int port) {
  server::DatabaseConfig db;
  db.host = "127.0.0.1";
  db.port = static_cast<std::uint16_t>(port);
  db.db_name = std::getenv("MEETWISP_PG_DB") ? std::getenv("MEETWISP_PG_DB") : "meetwisp";
  db.user = std::getenv("MEETWISP_PG_USER") ? std::getenv("MEETWISP_PG_USER") : "meetwisp";
  if (const char* pw = std::getenv("MEETWISP_PG_PASSWORD")) db.password = pw;
  return *server::create_database_pool(io.get_executor(), db, false);
}

struct Checked {
  unsigned status;
  std::string body;
  std::chrono::milliseconds took;
};

// An object store at `endpoint` that the check asks for `buckets`.
struct Store {
  std::string endpoint;
  std::vector<std::string> buckets;
};

// One health check over a new pool. With `warm`, the pool holds a connection before the check, so
// that the deadline is not spent on the first connect (a loaded machine may take longer).
Checked check(int port, std::shared_ptr<natsConnection> nats = {}, bool warm = false, std::optional<Store> at = {}) {
  asio::io_context io;
  auto pool = pool_at(io, port);
  std::shared_ptr<server::ObjectStoreCheck> store;
  if (at) {
    auto client = std::make_shared<const s3::Client>(
        std::make_shared<const httpclient::Client>(io.get_executor()),
        s3::Settings{at->endpoint,
                     "us-east-1",
                     {std::getenv("MEETWISP_S3_ACCESS_KEY_ID") ? std::getenv("MEETWISP_S3_ACCESS_KEY_ID") : "",
                      std::getenv("MEETWISP_S3_SECRET_ACCESS_KEY") ? std::getenv("MEETWISP_S3_SECRET_ACCESS_KEY") : "",
                      std::nullopt},
                     true});
    store = std::make_shared<server::ObjectStoreCheck>(client, at->buckets);
  }
  std::thread runner;
  if (warm) {
    auto connected = asio::co_spawn(
        io, [pool]() -> asio::awaitable<bool> { co_return (co_await pool->get()).has_value(); }, asio::use_future);
    io.run();
    io.restart();
    EXPECT_TRUE(connected.get()) << "the database does not answer";
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(io, server::next::health_check(pool, nats, store), asio::use_future);
  runner = std::thread([&io] { io.run(); });
  const auto res = f.get();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  io.stop();  // a probe that lost the race may still be connecting
  runner.join();
  return {res.result_int(), res.body(), took};
}

int pg_port() {
  const char* pg = std::getenv("MEETWISP_PG_PORT");
  return pg ? std::atoi(pg) : 0;
}

TEST(HealthCheck, AnswersWithinOneSecond) {
  ASSERT_NE(pg_port(), 0) << "start the services (scripts/services start)";
  const Checked up = check(pg_port(), {}, true);
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.body, "");

  const Checked closed = check(test_support::free_port());
  EXPECT_EQ(closed.status, 503u);
  EXPECT_EQ(closed.body, "down: postgres\n");

  // A listener that accepts and never answers: the deadline decides.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const Checked silent = check(ntohs(a.sin_port));
  ::close(fd);
  EXPECT_EQ(silent.status, 503u);
  EXPECT_GE(silent.took, std::chrono::milliseconds(900));  // it waited for the deadline, not less
}

TEST(HealthCheck, NamesNatsWhileItsConnectionIsDown) {
  ASSERT_NE(pg_port(), 0) << "start the services (scripts/services start)";
  nats_test::PrivateServer nats_server;
  auto conn = nats_test::connect(nats_server.url());
  EXPECT_EQ(check(pg_port(), conn, true).status, 200u);
  nats_server.stop();
  for (int i = 0; i < 500 && !nats::known_down(conn); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(nats::known_down(conn));
  struct Case {
    int port;
    std::string body;
  };
  for (const Case& c : {Case{pg_port(), "down: nats\n"}, Case{test_support::free_port(), "down: nats, postgres\n"}}) {
    const Checked down = check(c.port, conn, c.port == pg_port());
    EXPECT_EQ(down.status, 503u) << c.body;
    EXPECT_EQ(down.body, c.body);
  }
  nats_server.start();
  for (int i = 0; i < 500 && nats::known_down(conn); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(check(pg_port(), conn, true).status, 200u);
}

// The object store's buckets are asked beside the database: a store that does not answer, or
// lacks a bucket, is named with whatever else is down.
TEST(HealthCheck, NamesTheObjectStoreWhenABucketDoesNotAnswer) {
  ASSERT_NE(pg_port(), 0) << "start the services (scripts/services start)";
  const char* s3 = std::getenv("MEETWISP_S3_ENDPOINT");
  ASSERT_TRUE(s3 && *s3) << "start the services (scripts/services start)";
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::free_port());
  const std::vector<std::string> buckets = {"unverified-offer-images", "offer-images"};
  struct Case {
    int port;
    Store store;
    unsigned status;
    std::string body;
  } cases[] = {
      {pg_port(), {s3, buckets}, 200, ""},
      {pg_port(), {closed, buckets}, 503, "down: object store\n"},
      {pg_port(), {s3, {"unverified-offer-images", "no-such-bucket"}}, 503, "down: object store\n"},
      {test_support::free_port(), {closed, buckets}, 503, "down: postgres, object store\n"},
  };
  for (const Case& c : cases) {
    const Checked got = check(c.port, {}, c.port == pg_port(), c.store);
    EXPECT_EQ(got.status, c.status) << c.store.endpoint << " " << c.store.buckets.back();
    EXPECT_EQ(got.body, c.body) << c.store.endpoint << " " << c.store.buckets.back();
  }
}

}  // namespace
