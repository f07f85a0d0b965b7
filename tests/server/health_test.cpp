// The health check against a real database, a closed port and a server that never answers.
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

#include "next/ui_listener.hpp"
#include "state/app_state.hpp"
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

struct Timed {
  unsigned status;
  std::chrono::milliseconds took;
};

Timed check(int port) {
  asio::io_context io;
  auto pool = pool_at(io, port);
  const auto t0 = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(io, server::next::health_check(pool), asio::use_future);
  io.run();
  const auto res = f.get();
  return {res.result_int(), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

TEST(HealthCheck, AnswersWithinOneSecond) {
  const char* pg = std::getenv("MEETWISP_PG_PORT");
  ASSERT_TRUE(pg) << "start the services (scripts/services start)";
  EXPECT_EQ(check(std::atoi(pg)).status, 200u);

  const Timed closed = check(test_support::free_port());
  EXPECT_EQ(closed.status, 503u);
  EXPECT_LT(closed.took, std::chrono::milliseconds(1500));

  // A listener that accepts and never answers: the deadline decides.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const Timed silent = check(ntohs(a.sin_port));
  ::close(fd);
  EXPECT_EQ(silent.status, 503u);
  EXPECT_GE(silent.took, std::chrono::milliseconds(900));
  EXPECT_LT(silent.took, std::chrono::milliseconds(1500));
}

}  // namespace
