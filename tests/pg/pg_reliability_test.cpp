// The pool against a PostgreSQL server that is killed and started again. The server is a private
// cluster of this test, so that tests running beside it keep theirs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fmt/format.h>

#include "lib/pg/pool.hpp"
#include "queries/inserts.hpp"
#include "repositories/sql_repositories.hpp"
#include "tests/pg/private_cluster.hpp"
#include "tests/pg/scratch_database.hpp"
#include "tests/support/ports.hpp"

namespace asio = boost::asio;
using boost::asio::awaitable;
using namespace server;

namespace {

using pgtest::PrivateCluster;

// Runs a coroutine on the pool's threads and blocks the caller until it ends; an exception thrown
// inside comes out of get(). Wrapping the value in an optional spares T from needing a default
// constructor, which Asio wants of a coroutine's result type.
template <class T>
T wait(asio::thread_pool& threads, awaitable<T> task) {
  auto boxed = [](awaitable<T> t) -> awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*asio::co_spawn(threads, boxed(std::move(task)), asio::use_future).get());
}

// The fatal assertions return from this helper only, so a failed check here does not stop the
// calling test.
void expect_located(const LocatedErrorPtr& e, const char* what) {
  ASSERT_TRUE(e) << what;
  auto* db = e->as<DbRepositoryError>();
  ASSERT_NE(db, nullptr) << what;
  EXPECT_TRUE(e->display().starts_with(db->kind() == DbRepositoryError::Kind::DatabaseError ? "Database error: "
                                                                                            : "Database pool error: "))
      << e->display();
  // The path is compared as a literal, so moving the repository source means changing it here too.
  EXPECT_EQ(e->location().file, "server/src/repositories/sql_repositories.cpp") << what;
  EXPECT_NE(e->debug().find("location: Location { file: "), std::string::npos) << e->debug();
}

TEST(PgReliability, PoolSurvivesAServerCrash) {
  PrivateCluster cluster;
  pg::ConnectOptions admin = cluster.options("postgres");
  pgtest::exec_blocking(admin, "CREATE DATABASE rel");
  pgtest::apply_migrations(cluster.options("rel"));

  asio::thread_pool threads(3);
  auto pool = pg::Pool::create(threads.get_executor(), cluster.options("rel"),
                               pg::PoolOptions{4, std::chrono::seconds(5)});
  CountryRepository countries(pool);
  UserRepository users(pool);

  // in use: every connection opened, one held inside a transaction
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(wait(threads, countries.country_insert(fmt::format("c{}", i))));
  // Kept out of the pool through the crash, so that a connection with an open transaction is among
  // the broken ones.
  auto held = wait(threads, pool->get());
  ASSERT_TRUE(held);
  auto begun = wait(threads, pg::Transaction::begin(*held));
  ASSERT_TRUE(begun);
  // In an optional, so that the transaction can be ended at a chosen point, before the connection
  // it runs on.
  std::optional<pg::Transaction> tx(std::move(*begun));
  ASSERT_TRUE(wait(threads, queries::insert_country(*tx, "in-tx").execute()));
  EXPECT_GE(pool->status().size, 1u);

  cluster.stop();

  // operations fail with their located errors, both on broken connections and when no new one opens
  bool saw_database_error = false, saw_pool_error = false;
  // Twelve attempts outnumber what the pool can hold: of at most 4 connections one is held by the
  // transaction, so at most 3 broken ones can be taken, and the other 9 or more attempts must try
  // to open a new one and get the pool error.
  for (int i = 0; i < 12; ++i) {
    auto r = wait(threads, countries.country_find_by_code("c1"));
    ASSERT_FALSE(r) << "attempt " << i;
    expect_located(r.error(), "find while down");
    auto kind = r.error()->as<DbRepositoryError>()->kind();
    saw_database_error |= kind == DbRepositoryError::Kind::DatabaseError;
    saw_pool_error |= kind == DbRepositoryError::Kind::DatabasePoolError;
  }
  EXPECT_TRUE(saw_pool_error);
  (void)saw_database_error;  // idle connections may already be seen as closed when taken
  // The transaction keeps its own connection and asks the pool for nothing, so the failure is the
  // driver's connection error, not a repository error.
  auto in_tx = wait(threads, queries::insert_country(*tx, "in-tx-2").execute());
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().kind, pg::Error::Kind::connection) << in_tx.error().text();
  EXPECT_FALSE(wait(threads, tx->commit()));
  // The transaction goes first because it was begun on the held connection; only when both are
  // gone can the pool's size reach 0.
  tx.reset();
  held = {};
  EXPECT_EQ(pool->status().size, 0u) << "broken connections are dropped";

  cluster.start();

  // recovery: new connections, and the crashed transaction's row never became visible
  RepoResult<std::optional<std::string>> again = std::unexpected(nullptr);
  // The null error only gets the loop started, and the first attempt replaces it. Up to 50
  // attempts with 100 ms between them give the pool about 5 seconds to recover.
  for (int i = 0; i < 50 && !again; ++i) {
    again = wait(threads, countries.country_find_by_code("c1"));
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(again) << again.error()->debug();
  EXPECT_EQ(**again, "c1");
  // value() throws if the lookup itself fails, so an error cannot pass for a missing row.
  EXPECT_FALSE(wait(threads, countries.country_find_by_code("in-tx")).value());

  // no connection is ever handed out inside a transaction, while others end theirs by commit or by
  // being dropped
  std::atomic<int> handed_in_tx{0}, failures{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 60; ++i) {
    // The lambda is handed over uncalled, so co_spawn keeps its captures alive while the coroutine
    // is suspended. Sixty tasks compete for 4 connections, which forces each connection to be
    // reused after both kinds of ending.
    done.push_back(asio::co_spawn(
        threads,
        [&, i]() -> awaitable<void> {
          auto conn = co_await pool->get();
          if (!conn) {
            ++failures;
            co_return;
          }
          if ((*conn)->idle_in_transaction() || (*conn)->has_pending()) ++handed_in_tx;
          auto t = co_await pg::Transaction::begin(*conn);
          if (!t) {
            ++failures;
            co_return;
          }
          auto code = fmt::format("t{}", i);
          if (!co_await queries::insert_country(*t, code).execute()) ++failures;
          // Odd numbers leave without a commit. The transaction is declared after the connection,
          // so it is destroyed first, while the connection is still owned here.
          if (i % 2 == 0 && !co_await t->commit()) ++failures;
        },
        asio::use_future));
  }
  // The tasks refer to locals of this test, so all must have ended before the counters are read.
  for (auto& f : done) f.get();
  EXPECT_EQ(handed_in_tx.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  int committed = 0;
  for (int i = 0; i < 60; ++i)
    committed += wait(threads, countries.country_find_by_code(fmt::format("t{}", i))).value().has_value();
  // Of t0 to t59 the 30 even ones were committed; a higher count would mean that a dropped
  // transaction left its row behind.
  EXPECT_EQ(committed, 30);
  EXPECT_LE(pool->status().size, 4u);
  pool->close();
  threads.join();
}

TEST(PgReliability, IdleConnectionsAreNotHandedOutAfterAFastStop) {
  PrivateCluster cluster;
  asio::thread_pool threads(3);
  auto pool = pg::Pool::create(threads.get_executor(), cluster.options("postgres"),
                               pg::PoolOptions{3, std::chrono::seconds(5)});
  // Turns a failure to get a connection into a driver error, so that both failures come back as
  // one type.
  const auto select_one = [&]() -> awaitable<pg::Result<void>> {
    auto conn = co_await pool->get();
    if (!conn) co_return std::unexpected(pg::Error::connection(conn.error().text()));
    auto rows = co_await (*conn)->simple_query("SELECT 1");
    if (!rows) co_return std::unexpected(rows.error());
    co_return pg::Result<void>{};
  };
  // Three connections open at once, then idle in the pool.
  std::vector<std::future<std::optional<pg::PooledConnection>>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(asio::co_spawn(
        threads, [&]() -> awaitable<std::optional<pg::PooledConnection>> {
          auto c = co_await pool->get();
          if (!c) co_return std::nullopt;
          co_return std::move(*c);
        },
        asio::use_future));
  // Each future owns its connection until get() moves it out; the temporary ends with the
  // assertion and gives the connection back.
  for (auto& h : held) ASSERT_TRUE(h.get());
  held.clear();
  ASSERT_EQ(pool->status().idle, 3u);

  // What a package upgrade does: the server ends every session with a FATAL notice, then restarts.
  cluster.stop("fast");
  cluster.start();
  // Six calls are twice the number of idle connections from before the restart. Unlike in the
  // crash test no call may fail: the pool has to notice the dead ones itself.
  for (int i = 0; i < 6; ++i) {
    auto r = wait(threads, select_one());
    EXPECT_TRUE(r) << "call " << i << ": " << r.error().text();
  }
  pool->close();
  threads.join();
}

}  // namespace
