/*
 * Checks the Postgres client on a scratch database: how values are encoded and read, how prepared
 * statements are cached, how transactions and pipelines end, and when the pool hands out,
 * withholds or drops a connection. The fixture's tests share one table, t, so a test that leaves
 * rows in it deletes them at its end; later tests count on finding none. Coroutine bodies are
 * driven to their end by run() on the fixture's io_context, or by a thread pool in the threaded
 * test. They use EXPECT because an ASSERT contains a plain return, which a coroutine does not
 * allow.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/string_generator.hpp>
#include <future>
#include <thread>

#include "lib/pg/pool.hpp"
#include "tests/pg/scratch_database.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using pgtest::run;

namespace {

class PgClient : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture. The primary key on x is what the duplicate cases rely
  // on: a second insert of the same number fails with a unique violation.
  static void SetUpTestSuite() {
    db = new pgtest::ScratchDatabase("pgclient", false);
    db->exec("CREATE TABLE t (x int8 PRIMARY KEY)");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  // With the default of one connection, a test that gets twice meets the same session again, and a
  // connection that was not given back shows up as a failed get after ten seconds.
  std::shared_ptr<pg::Pool> make_pool(std::size_t size = 1, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return pg::Pool::create(io.get_executor(), db->options(), pg::PoolOptions{size, wait});
  }
  static inline pgtest::ScratchDatabase* db = nullptr;
  // Each test has a new fixture object and so a context of its own. As a member it outlives the
  // pools and connections that are locals of the test body.
  asio::io_context io;
};

// Throws where a test would assert, since ASSERT cannot be used in a function that returns a
// value; gtest reports the exception as the test's failure.
pg::PooledConnection must_get(pg::Pool& pool, asio::io_context& io) {
  auto c = run(io, pool.get());
  if (!c) throw std::runtime_error("pool get failed: " + c.error().text());
  return std::move(*c);
}

// Collects the rows of a statement as the server sends them.
awaitable<pg::Result<std::vector<std::vector<bool>>>> bool_rows(pg::Client& c, std::string_view text,
                                                                std::vector<pg::Param> params) {
  auto st = co_await c.prepare(text);
  if (!st) co_return std::unexpected(st.error());
  std::vector<std::vector<bool>> rows;
  // The function is called for each row. An error it returns ends the query and comes back as the
  // query's own result, so a bad column reaches the caller through r.
  auto r = co_await c.query_raw(**st, params, [&](const pg::RowView& row) -> pg::Result<void> {
    std::vector<bool> cols;
    for (int i = 0; i < row.columns(); ++i) {
      // Reading a plain bool refuses NULL. A comparison with a parameter that wrongly arrived as
      // NULL is itself NULL, so it ends in an error and does not pass unnoticed.
      auto v = row.get<bool>(i);
      if (!v) return std::unexpected(v.error());
      cols.push_back(*v);
    }
    rows.push_back(cols);
    return {};
  });
  if (!r) co_return std::unexpected(r.error());
  co_return rows;
}

TEST_F(PgClient, ParametersAreWrittenAsTheServerReadsThem) {
  auto pool = make_pool();
  auto conn = must_get(*pool, io);
  const auto id = boost::uuids::string_generator()("0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001");
  // The last number is 2^53 + 1, which a double cannot hold: a detour through floating point would
  // turn it into 9007199254740992.
  const std::vector<std::int64_t> cells{1, -2, 9007199254740993};
  // An empty list has to arrive as an empty array, not as NULL; $10 checks that.
  const std::vector<std::int64_t> none;
  const pg::Timestamp when{std::chrono::microseconds(1709296496789012)};  // 2024-03-01T12:34:56.789012Z
  const auto doc = boost::json::parse(R"({"a":[1,true,null],"b":"x"})");
  const std::optional<std::string> absent;
  // The server does the comparing, so a wrongly written parameter gives false or an error. The
  // json text must match to the character, with a before b and no blanks, while jsonb equality
  // ignores key order, which is why its literal has b first. The absent optional has to arrive as
  // NULL.
  auto rows = run(io, bool_rows(conn,
                                "SELECT $1::text = 'héllo', $2::uuid = '0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001', $3::bool, "
                                "$4::float8 = -1.5, $5::int8 = -9000000000, $6::int8[] = '{1,-2,9007199254740993}', "
                                "$7::timestamptz = '2024-03-01T12:34:56.789012Z', "
                                "$8::json::text = '{\"a\":[1,true,null],\"b\":\"x\"}', "
                                "$9::jsonb = '{\"b\":\"x\",\"a\":[1,true,null]}', $10::int8[] = '{}', $11::text IS NULL",
                                {"héllo", id, true, -1.5, std::int64_t{-9000000000}, cells, when, doc, doc, none, absent}));
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // One true for each of the eleven columns; $3 is returned as it was sent.
  EXPECT_EQ((*rows)[0], std::vector<bool>(11, true));
}

TEST_F(PgClient, ColumnsAreReadByPositionAndType) {
  auto pool = make_pool();
  auto conn = must_get(*pool, io);
  // Keeps the decoded values beyond the row callback, so the checks can be made outside the
  // coroutine, where ASSERT is allowed.
  struct Read {
    std::string text;
    std::optional<std::string> null_text;
    boost::uuids::uuid id;
    bool flag;
    double f;
    std::int64_t i;
    std::vector<std::int64_t> cells;
    pg::Timestamp when;
    boost::json::value json, jsonb;
    std::vector<pg::Error> errors;
  };
  // The lambda is kept in a variable because the coroutine reaches its captures through the lambda
  // object, which must live until the coroutine has ended.
  auto task = [&]() -> awaitable<pg::Result<Read>> {
    auto st = co_await conn.prepare(
        "SELECT 'héllo'::text, NULL::text, '0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001'::uuid, true, -1.5::float8, "
        "-9000000000::int8, '{1,-2,3}'::int8[], '2024-03-01T12:34:56.789012Z'::timestamptz, '{\"a\":1}'::json, "
        "'{\"b\":[2]}'::jsonb");
    if (!st) co_return std::unexpected(st.error());
    Read out;
    auto r = co_await conn.query_raw(**st, {}, [&](const pg::RowView& row) -> pg::Result<void> {
      // Positions count from 0 in the order of the select list, and the type asked for must suit
      // the column. A refused read makes value() throw, so none of these can fail silently.
      out.text = row.get<std::string>(0).value();
      // The optional is what lets a NULL through; the same column read as a plain string is
      // refused below.
      out.null_text = row.get<std::optional<std::string>>(1).value();
      out.id = row.get<boost::uuids::uuid>(2).value();
      out.flag = row.get<bool>(3).value();
      out.f = row.get<double>(4).value();
      out.i = row.get<std::int64_t>(5).value();
      out.cells = row.get<std::vector<std::int64_t>>(6).value();
      out.when = row.get<pg::Timestamp>(7).value();
      out.json = row.get<boost::json::value>(8).value();
      out.jsonb = row.get<boost::json::value>(9).value();
      // refused reads: NULL in a non-optional field, wrong type, missing column
      for (auto e : {row.get<std::string>(1).error(), row.get<std::int64_t>(0).error(),
                     row.get<std::optional<bool>>(1).error(), row.get<std::string>(10).error()})
        out.errors.push_back(e);
      return {};
    });
    if (!r) co_return std::unexpected(r.error());
    co_return out;
  };
  auto r = run(io, task());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "héllo");
  EXPECT_FALSE(r->null_text);
  EXPECT_EQ(r->id, boost::uuids::string_generator()("0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001"));
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->f, -1.5);
  EXPECT_EQ(r->i, -9000000000);
  EXPECT_EQ(r->cells, (std::vector<std::int64_t>{1, -2, 3}));
  // The count is in microseconds since 1970; the final 012 shows that nothing was rounded to
  // milliseconds.
  EXPECT_EQ(r->when.time_since_epoch().count(), 1709296496789012);
  EXPECT_EQ(r->json, boost::json::parse(R"({"a":1})"));
  EXPECT_EQ(r->jsonb, boost::json::parse(R"({"b":[2]})"));
  // Column 1 is NULL but read as a plain string, column 0 is text read as a number, column 1 is
  // text read as an optional bool, and column 10 is one past the ten selected. The third shows
  // that the type is checked even when the value is NULL.
  ASSERT_EQ(r->errors.size(), 4u);
  for (const auto& e : r->errors) EXPECT_EQ(e.kind, pg::Error::Kind::decode) << e.text();
  EXPECT_NE(r->errors[0].message.find("NULL"), std::string::npos);
}

// Needs no server: each result is built by hand with libpq. Binary jsonb is a version byte
// followed by the text, so the value starting with 1 is read, while the one starting with 2 and
// the one without any byte are refused.
TEST(PgRowView, JsonbWithAnUnknownVersionByteIsRefused) {
  for (auto [bytes, ok] : {std::pair{std::string("\x01{\"a\":1}"), true}, std::pair{std::string("\x02{\"a\":1}"), false},
                           std::pair{std::string(), false}}) {
    // libpq accepts a null connection here and makes a result that stands alone; it has to be
    // freed with PQclear.
    PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc att{};
    att.name = const_cast<char*>("context");
    att.typid = pg::oid::jsonb;
    // Format 1 marks the column as binary; in text format there would be no version byte to check.
    att.format = 1;
    att.typlen = -1;
    att.atttypmod = -1;
    ASSERT_TRUE(PQsetResultAttrs(r, 1, &att));
    // Writing to row 0 of a result without rows adds that row, which the RowView then reads.
    ASSERT_TRUE(PQsetvalue(r, 0, 0, bytes.data(), static_cast<int>(bytes.size())));
    auto v = pg::RowView(r, 0).get<boost::json::value>(0);
    EXPECT_EQ(v.has_value(), ok) << bytes.size();
    if (!ok) {
      EXPECT_EQ(v.error().kind, pg::Error::Kind::decode);
    }
    PQclear(r);
  }
}

TEST_F(PgClient, ParameterOfTheWrongTypeOrCountFailsBeforeTheStatementRuns) {
  auto pool = make_pool();
  auto conn = must_get(*pool, io);
  auto task = [&]() -> awaitable<void> {
    auto st = co_await conn.prepare("INSERT INTO t (x) VALUES ($1)");
    EXPECT_TRUE(st);
    // The text would parse as a number, but the parameter is judged by its type against the int8
    // column, not by its content.
    const std::vector<pg::Param> text_param{"7"};
    auto bad = co_await conn.execute(**st, text_param);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().kind, pg::Error::Kind::parameter) << bad.error().text();
    }
    // The statement has one placeholder, so an empty list is refused as well.
    const std::vector<pg::Param> no_params;
    auto count = co_await conn.execute(**st, no_params);
    EXPECT_FALSE(count);
    if (!count) {
      EXPECT_EQ(count.error().kind, pg::Error::Kind::parameter);
    }
    // the connection is still usable and nothing was inserted by the refused calls
    const std::vector<pg::Param> int_param{std::int64_t{1000}};
    // One row affected: the insert ran, on the connection that had refused the two calls before
    // it.
    auto good = co_await conn.execute(**st, int_param);
    EXPECT_TRUE(good && *good == 1);
  };
  run(io, task());
  db->exec("DELETE FROM t WHERE x = 1000");
}

// Follows two counters: prepare_count() grows when a statement is really prepared, cache_size()
// tells how many are kept. A repeated text must change neither.
TEST_F(PgClient, StatementCacheIsKeyedByTextAndSharedWithTransactions) {
  auto pool = make_pool(1);
  auto task = [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    EXPECT_TRUE(conn);
    // This reference is used after the connection has gone back to the pool, which works because
    // the pool keeps the connection open for the next holder.
    auto& c = conn->connection();
    // Later checks are relative to this count, so statements prepared while connecting would not
    // disturb them.
    const auto before = c.prepare_count();
    EXPECT_TRUE(co_await conn->prepare("SELECT 1"));
    EXPECT_TRUE(co_await conn->prepare("SELECT 1"));
    // Two calls with the same text add one: the second was answered from the cache.
    EXPECT_EQ(c.prepare_count(), before + 1);
    EXPECT_TRUE(co_await conn->prepare("SELECT  1"));  // one blank more: another statement
    EXPECT_EQ(c.prepare_count(), before + 2);
    // refused at prepare: error with its SQLSTATE, nothing cached
    auto missing = co_await conn->prepare("SELECT * FROM no_such_table");
    EXPECT_FALSE(missing);
    if (!missing) {
      // 42P01 is the server's code for an undefined table.
      EXPECT_TRUE(missing.error().is_sqlstate("42P01")) << missing.error().debug();
    }
    // The two spellings of the select are kept; the refused statement is not.
    EXPECT_EQ(c.cache_size(), 2u);
    // the plain-text execute does not touch the cache
    const std::vector<pg::Param> p77{std::int64_t{77}};
    EXPECT_TRUE(co_await conn->execute_text("INSERT INTO t (x) VALUES ($1)", p77));
    EXPECT_EQ(c.cache_size(), 2u);
    {
      // The inner block ends the transaction object before its connection is given back below.
      auto tx = co_await pg::Transaction::begin(*conn);
      EXPECT_TRUE(tx);
      EXPECT_TRUE(co_await tx->prepare("SELECT 1"));
      // The transaction found the statement in the connection's own cache, so the count stays at
      // two more than at the start.
      EXPECT_EQ(c.prepare_count(), before + 2);
      EXPECT_TRUE(co_await tx->commit());
    }
    // Assigning an empty object releases the connection. With room for only one, the get below
    // would otherwise wait until it timed out.
    conn = decltype(conn){};
    // the same pooled connection comes back with its cache
    auto again = co_await pool->get();
    EXPECT_TRUE(again);
    // The same address means the same session, on which the server still has the prepared
    // statements; a new session would have to prepare them again.
    EXPECT_EQ(&again->connection(), &c);
    EXPECT_TRUE(co_await again->prepare("SELECT 1"));
    EXPECT_EQ(c.prepare_count(), before + 2);
  };
  run(io, task());
  db->exec("DELETE FROM t WHERE x = 77");
}

// Takes the base Client, so it counts through a connection or inside a transaction. The start
// value of -1 keeps a query that gave no row apart from a real count of 0, and a failed query
// throws.
awaitable<std::int64_t> count_x(pg::Client& c, std::int64_t x) {
  auto st = co_await c.prepare("SELECT count(*) FROM t WHERE x = $1");
  std::int64_t n = -1;
  const std::vector<pg::Param> params{x};
  auto r = co_await c.query_raw(**st, params, [&](const pg::RowView& row) -> pg::Result<void> {
    n = row.get<std::int64_t>(0).value();
    return {};
  });
  if (!r) throw std::runtime_error(r.error().text());
  co_return n;
}

// Gives the number of rows inserted, or the error of whichever step failed. The tests use the
// error to recognise a duplicate.
awaitable<pg::Result<std::uint64_t>> insert_x(pg::Client& c, std::int64_t x) {
  auto st = co_await c.prepare("INSERT INTO t (x) VALUES ($1)");
  if (!st) co_return std::unexpected(st.error());
  const std::vector<pg::Param> params{x};
  co_return co_await c.execute(**st, params);
}

TEST_F(PgClient, TransactionsCommitOrRollBackWhenReleased) {
  auto pool = make_pool(1);
  auto task = [&]() -> awaitable<void> {
    {
      // Row 1 is committed here and stays, to serve as the duplicate further down.
      auto conn = co_await pool->get();
      auto tx = co_await pg::Transaction::begin(*conn);
      EXPECT_TRUE(co_await insert_x(*tx, 1));
      EXPECT_TRUE(co_await tx->commit());
    }
    {
      auto conn = co_await pool->get();
      auto tx = co_await pg::Transaction::begin(*conn);
      EXPECT_TRUE(co_await insert_x(*tx, 2));
      // released without commit, with its connection
    }
    {
      // The pool has a single connection, so this get follows the release above. If the rollback
      // had been left out, the session would still be in the transaction and would see row 2.
      auto conn = co_await pool->get();
      EXPECT_FALSE(conn->connection().idle_in_transaction());
      EXPECT_EQ(co_await count_x(*conn, 2), 0);
      {
        // Here only the transaction leaves its scope, so the rollback has to come from it and not
        // from the return of the connection.
        auto tx = co_await pg::Transaction::begin(*conn);
        EXPECT_TRUE(co_await insert_x(*tx, 3));
      }
      // the transaction is gone while the connection is still held
      EXPECT_EQ(co_await count_x(*conn, 3), 0);
      EXPECT_FALSE(conn->connection().idle_in_transaction());
      // a failed statement makes the commit fail instead of reporting success
      auto tx = co_await pg::Transaction::begin(*conn);
      auto dup = co_await insert_x(*tx, 1);
      EXPECT_FALSE(dup);
      if (!dup) {
      EXPECT_TRUE(dup.error().is_sqlstate(pg::unique_violation));
    }
      // Postgres answers COMMIT in a failed transaction with a rollback and no error, so the
      // client itself has to turn that into a failure.
      EXPECT_FALSE(co_await tx->commit());
      // One row: the committed 1 is untouched, and the connection works again after the failed
      // commit.
      EXPECT_EQ(co_await count_x(*conn, 1), 1);
    }
  };
  run(io, task());
  db->exec("DELETE FROM t");
}

TEST_F(PgClient, PipelinedStatementsReportTheirOutcomesInOrder) {
  auto pool = make_pool(1);
  auto task = [&]() -> awaitable<void> {
    {
      auto conn = co_await pool->get();
      auto& c = conn->connection();
      auto insert = (co_await conn->prepare("INSERT INTO t (x) VALUES ($1)")).value();
      // The second 20 breaks the primary key while its neighbours are valid, so a failure in the
      // middle can be told from one that spoils the rest. Sending succeeds for all three, since
      // the outcomes are read later.
      for (std::int64_t x : {20, 20, 21}) {
        const std::vector<pg::Param> params{x};
        EXPECT_TRUE(co_await c.send_pipelined(*insert, params));
      }
      EXPECT_EQ(c.pipelined(), 3u);
      // Nothing else runs while outcomes are on their way.
      EXPECT_FALSE(co_await insert_x(*conn, 22));
      // Outcomes are read in the order of sending, one for each call, so the duplicate's error
      // must be the second.
      auto first = co_await c.next_pipelined();
      auto second = co_await c.next_pipelined();
      auto third = co_await c.next_pipelined();
      // An insert reports one row; value_or(0) turns an error into a mismatch instead of an
      // exception.
      EXPECT_EQ(first.value_or(0), 1u);
      EXPECT_TRUE(!second && second.error().is_sqlstate(pg::unique_violation));
      // Each statement has a sync point of its own: the failure aborted nothing after it.
      EXPECT_EQ(third.value_or(0), 1u);
      EXPECT_EQ(c.pipelined(), 0u);
      EXPECT_FALSE(c.pipelined_ready());
      EXPECT_EQ(co_await count_x(*conn, 21), 1);
      // This also proves that the refused call above never ran: had it stored 22, this insert
      // would be a duplicate.
      EXPECT_TRUE(co_await insert_x(*conn, 22));
    }
    {
      // A connection given back with outcomes outstanding is not handed out again.
      auto conn = co_await pool->get();
      auto insert = (co_await conn->prepare("INSERT INTO t (x) VALUES ($1)")).value();
      const std::vector<pg::Param> params{std::int64_t{23}};
      EXPECT_TRUE(co_await conn->connection().send_pipelined(*insert, params));
      // Gives the connection back while the outcome of row 23 is still unread.
      conn = pg::PooledConnection{};
      // The pool closed the connection instead of keeping it; a later holder could have taken the
      // outcome of row 23 for its own.
      EXPECT_EQ(pool->status().size, 0u);
      auto next = co_await pool->get();
      EXPECT_EQ(next->connection().pipelined(), 0u);
      // Row 20 is there once, from the first block. Nothing is asked about row 23, whose outcome
      // was not read.
      EXPECT_EQ(co_await count_x(*next, 20), 1);
    }
  };
  run(io, task());
  db->exec("DELETE FROM t");
}

TEST_F(PgClient, PipelinedTransactionCommitsAllOrNothing) {
  using Stage = pg::PipelinedTransactionError::Stage;
  auto pool = make_pool(1);
  auto task = [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    const std::string_view insert = "INSERT INTO t (x) VALUES ($1)";
    // The last list holds a string for an int8 column, so it already fails when the client encodes
    // it.
    const std::vector<pg::Param> p30{std::int64_t{30}}, p31{std::int64_t{31}}, p32{std::int64_t{32}},
        wrong{std::string_view("not a number")};
    const pg::PipelinedStatement both[] = {{insert, p30}, {insert, p31}};
    EXPECT_TRUE(co_await pg::run_pipelined_transaction(*conn, both));
    // A key occurs at most once, so each count is 0 or 1 and a sum of 2 means that both rows are
    // stored. Row 30 stays as the duplicate for the first case.
    EXPECT_EQ(co_await count_x(*conn, 30) + co_await count_x(*conn, 31), 2);

    // The index is the position of the failing statement, counted from 0. The code is empty where
    // the client refuses the statement, since no server error exists then.
    struct Case {
      const char* name;
      std::vector<pg::PipelinedStatement> statements;
      std::size_t index;
      std::optional<std::string_view> sqlstate;
    };
    const std::vector<Case> cases = {
        // 32 goes in first, then the duplicate fails: the COMMIT after it rolls both back.
        {"duplicate", {{insert, p32}, {insert, p30}}, 1, pg::unique_violation},
        // A parameter that does not encode is never sent, nor is the COMMIT.
        {"unencodable", {{insert, p32}, {insert, wrong}}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
      auto r = co_await pg::run_pipelined_transaction(*conn, c.statements);
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().stage, Stage::statement) << c.name;
        // In both cases the first statement is valid and the second fails, so the index is 1.
        EXPECT_EQ(r.error().index, c.index) << c.name;
        if (c.sqlstate) {
          EXPECT_TRUE(r.error().error.is_sqlstate(*c.sqlstate)) << c.name;
        }
      }
      // The error alone is not enough: outstanding outcomes would make the connection refuse the
      // next statement, and an open transaction would swallow it. Both have to be cleared before
      // the next case runs on the same connection.
      EXPECT_EQ(conn->connection().pipelined(), 0u) << c.name;
      EXPECT_EQ(co_await count_x(*conn, 32), 0) << c.name;
      EXPECT_FALSE(conn->connection().idle_in_transaction()) << c.name;
    }
  };
  run(io, task());
  db->exec("DELETE FROM t");
}

// Streamed or read whole, the rows come in the server's order, and a sink error ends the call
// with the connection still usable.
TEST_F(PgClient, LargeResultsStreamedOrWhole) {
  auto pool = make_pool();
  auto conn = must_get(*pool, io);
  for (const pg::Rows mode : {pg::Rows::streamed, pg::Rows::whole}) {
    // The row at which the sink gives up is passed as stop_at. Rows are counted from 1 before the
    // comparison, so 0 means reading to the end.
    auto task = [&](pg::Rows rows_mode, std::int64_t stop_at) -> awaitable<pg::Result<std::pair<std::int64_t, bool>>> {
      // With 50000 rows of 200 characters each, the result is about 10 MB, so it arrives in many
      // pieces and not in one read.
      auto st = co_await conn.prepare("SELECT g, repeat('x', 200) FROM generate_series(1, $1::int8) g");
      if (!st) co_return std::unexpected(st.error());
      std::int64_t rows = 0;
      bool in_order = true;
      const std::vector<pg::Param> params{std::int64_t{50000}};
      const pg::RowSink sink = [&](const pg::RowView& row) -> pg::Result<void> {
        auto g = row.get<std::int64_t>(0);
        if (!g) return std::unexpected(g.error());
        // The numbers must run 1, 2, 3 and so on. After the first one out of place the count
        // stands still, because the increment is skipped once in_order is false.
        in_order = in_order && *g == ++rows;
        if (rows == stop_at) return std::unexpected(pg::Error::row_count("enough"));
        return {};
      };
      auto r = co_await conn.query_raw(**st, params, sink, rows_mode);
      if (!r) co_return std::unexpected(r.error());
      co_return std::pair{rows, in_order};
    };
    auto all = run(io, task(mode, 0));
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->first, 50000);
    EXPECT_TRUE(all->second);
    // The sink fails at row 10, with 49990 rows still to come.
    auto stopped = run(io, task(mode, 10));
    ASSERT_FALSE(stopped);
    // The sink's own error reaches the caller unchanged.
    EXPECT_EQ(stopped.error().message, "enough");
    // A full read on the same connection shows that the rows left over from the stopped query are
    // gone and do not mix with the new ones.
    auto again = run(io, task(mode, 0));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->first, 50000);
  }
}

TEST_F(PgClient, PoolWaitsForAReleaseAndTimesOut) {
  // A short limit, as the first wait below is meant to run out.
  auto pool = make_pool(1, std::chrono::milliseconds(300));
  auto task = [&]() -> awaitable<void> {
    auto held = co_await pool->get();
    EXPECT_TRUE(held);
    auto started = std::chrono::steady_clock::now();
    // This coroutine holds the only connection itself, so nobody can release it during the wait
    // and the timeout is the only way out.
    auto timed_out = co_await pool->get();
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_EQ(timed_out.error().kind, pg::PoolError::Kind::timeout);
    }
    // Asks for 250 of the 300 milliseconds, which leaves room for timer inaccuracy but still shows
    // that the call waited.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    // a waiter gets the connection released by its holder
    asio::steady_timer later(io, std::chrono::milliseconds(50));
    // Fires while the coroutine is suspended in the get below. At 50 milliseconds it is well
    // within the limit of 300, so the waiter is served and does not time out.
    later.async_wait([&](auto) { held = decltype(held){}; });
    auto handed = co_await pool->get();
    EXPECT_TRUE(handed);
    // Still one connection: the waiter was given the released one, and no second was opened.
    EXPECT_EQ(pool->status().size, 1u);
  };
  run(io, task());
}

TEST(PgPoolOptions, AnExhaustedPoolWaitsABoundedTimeByDefault) {
  const pg::PoolOptions defaults;
  // The limit is optional, and a pool without one has no bound to its waiting, so the default must
  // hold a value.
  ASSERT_TRUE(defaults.wait_timeout) << "an exhausted pool must end in a timeout error, not wait forever";
  EXPECT_EQ(*defaults.wait_timeout, pg::PoolOptions::default_wait_timeout);
  EXPECT_GT(pg::PoolOptions::default_wait_timeout.count(), 0);
}

// Each case spoils one setting of an otherwise working set of options, so the failure can be put
// down to that setting.
TEST_F(PgClient, ConnectFailuresArePoolErrors) {
  struct Case {
    const char* name;
    std::function<void(pg::ConnectOptions&)> change;
    const char* message_part;
  };
  const Case cases[] = {
      {"nothing listens", [](auto& o) { o.port = 1; }, ""},
      {"wrong password", [](auto& o) { o.password = "not-the-password"; }, "password authentication failed"},
      {"TLS required", [](auto& o) { o.tls = true; }, ""},
      {"unknown database", [](auto& o) { o.dbname = "no_such_database_here"; }, "does not exist"},
  };
  for (const auto& c : cases) {
    auto options = db->options();
    c.change(options);
    // Creating the pool reports no failure even with bad options; the error appears at the first
    // get.
    auto pool = pg::Pool::create(io.get_executor(), options, pg::PoolOptions{2, std::chrono::seconds(5)});
    auto r = run(io, pool->get());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, pg::PoolError::Kind::connect) << c.name;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.name << ": " << r.error().message;
    // A failed attempt must give its place back, or repeated failures would use up the pool's two
    // places without one open connection.
    EXPECT_EQ(pool->status().size, 0u) << c.name;
  }
}

// Sends 200 tasks over four threads and four connections, so most of them have to queue. The
// counters are atomic because tasks on different threads raise them.
TEST_F(PgClient, ManyTasksShareFewConnectionsAcrossThreads) {
  asio::thread_pool threads(4);
  // The wait is longer than in the other tests because a task may stand behind many others before
  // its turn comes.
  auto pool = pg::Pool::create(threads.get_executor(), db->options(), pg::PoolOptions{4, std::chrono::seconds(30)});
  std::atomic<int> ok{0}, failed{0};
  std::atomic<std::size_t> max_size{0};
  for (int i = 0; i < 200; ++i) {
    // The number is captured by copy, since the loop moves on before the task runs. The rest is
    // captured by reference, which holds because join() comes before those locals end.
    asio::co_spawn(
        threads,
        [&, i]() -> awaitable<void> {
          auto conn = co_await pool->get();
          if (!conn) {
            ++failed;
            co_return;
          }
          max_size = std::max(max_size.load(), pool->status().size);
          // None of the numbers 0 to 199 may be in the table, so this expects 0 and depends on the
          // other tests having removed their rows.
          auto n = co_await count_x(*conn, i);
          auto st = co_await conn->prepare("SELECT $1::int8 + 1");
          std::int64_t got = 0;
          const std::vector<pg::Param> params{std::int64_t{i}};
          auto r = co_await conn->query_raw(**st, params,
                                            [&](const pg::RowView& row) -> pg::Result<void> {
                                              got = row.get<std::int64_t>(0).value();
                                              return {};
                                            });
          // The answer depends on the task's own number, for example 8 for task 7, so a result
          // delivered to the wrong task is counted as failed.
          if (r && n == 0 && got == i + 1) ++ok;
          else ++failed;
        },
        asio::detached);
  }
  // Returns when all the tasks have finished, so the counters are final below.
  threads.join();
  // A task that ended by an exception would raise neither counter, so the successes are checked as
  // well as the failures.
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(max_size.load(), 4u);
}

TEST_F(PgClient, SimpleQueryForHealthChecks) {
  auto pool = make_pool();
  auto conn = must_get(*pool, io);
  auto r = run(io, conn.simple_query("SELECT 1"));
  EXPECT_TRUE(r);
  // The misspelt keyword gets as far as the server, which answers with 42601, its code for a
  // syntax error; the failure is returned as a result and not thrown.
  auto bad = run(io, conn.simple_query("SELEC 1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_sqlstate("42601"));
}

}  // namespace
