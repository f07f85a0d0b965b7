// Primary-key selects through the pool with 16 connections, next to pgbench -S -M prepared -c 16 on
// the same server in the same run. Needs the MEETWISP_PG_* variables of scripts/services.
//
//   pg_pool_bench [seconds per round = 10] [rounds = 2] [io threads = 1]
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/pg/pool.hpp"

namespace asio = boost::asio;

namespace {

// Pool size, number of worker coroutines and pgbench's -c all come from this value, so both sides
// use the same number of connections.
constexpr int clients = 16;
// pgbench creates 100,000 accounts per unit of scale, so 10 gives the aids 1 to 1,000,000 that
// run_pool draws from.
constexpr int scale = 10;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set (scripts/services env)");
  return v;
}

pg::ConnectOptions options(const std::string& db) {
  pg::ConnectOptions o;
  o.host = env("MEETWISP_PG_HOST");
  o.port = static_cast<std::uint16_t>(std::stoi(env("MEETWISP_PG_PORT")));
  o.user = env("MEETWISP_PG_USER");
  o.password = env("MEETWISP_PG_PASSWORD");
  o.dbname = db;
  o.tls = false;
  return o;
}

// Opens a connection for this one statement. Only a command without rows succeeds here: a SELECT
// ends in PGRES_TUPLES_OK and would throw.
void exec(const pg::ConnectOptions& o, const std::string& sql) {
  auto port = std::to_string(o.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {o.host.c_str(), port.c_str(), o.user.c_str(), o.password->c_str(), o.dbname.c_str(),
                          "disable", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  PGresult* r = PQexec(c, sql.c_str());
  auto ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied before PQfinish, which frees the text libpq returns.
  std::string message = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(sql + ": " + message);
}

// Assignments put before a shell command, from which pgbench's libpq takes its connection
// settings.
std::string pgbench_env(const pg::ConnectOptions& o) {
  return fmt::format("PGHOST={} PGPORT={} PGUSER={} PGPASSWORD='{}' PGSSLMODE=disable", o.host, o.port, o.user,
                     *o.password);
}

double run_pgbench(const pg::ConnectOptions& o, int seconds) {
  auto cmd = fmt::format("{} /usr/lib/postgresql/15/bin/pgbench -S -M prepared -c {} -n -T {} {} 2>/dev/null",
                         pgbench_env(o), clients, seconds, o.dbname);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run pgbench");
  char line[512];
  double tps = 0;
  while (std::fgets(line, sizeof line, p)) {
    double v;
    if (std::sscanf(line, "tps = %lf (without initial connection time)", &v) == 1) tps = v;
  }
  ::pclose(p);
  if (tps == 0) throw std::runtime_error("pgbench printed no tps");
  return tps;
}

double run_pool(const pg::ConnectOptions& o, int seconds, int threads) {
  asio::thread_pool io(static_cast<std::size_t>(threads));
  auto pool = pg::Pool::create(io.get_executor(), o, pg::PoolOptions{clients, std::chrono::seconds(30)});
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> errors{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::future<void>> workers;
  for (int w = 0; w < clients; ++w) {
    // The coroutines use this function's locals by reference, which holds because the futures are
    // waited for below; w is copied since the loop changes it.
    workers.push_back(asio::co_spawn(
        io,
        [&, w]() -> asio::awaitable<void> {
          // Fixed seeds, different per worker (1, 7920, 15839, ...), repeat the same key sequences
          // in every run.
          std::mt19937_64 rng(static_cast<std::uint64_t>(w) * 7919u + 1);
          std::uniform_int_distribution<std::int64_t> aid(1, 100000LL * scale);
          std::int64_t n = 0;
          while (std::chrono::steady_clock::now() < end) {
            // Taken anew for each select, so the figure includes the pool's hand-out as well as
            // the query.
            auto conn = co_await pool->get();
            if (!conn) {
              ++errors;
              continue;
            }
            auto st = co_await conn->prepare("SELECT abalance FROM pgbench_accounts WHERE aid = $1::int8");
            const pg::Param params[] = {aid(rng)};
            std::int64_t rows = 0;
            auto r = co_await conn->query_raw(**st, params, [&](const pg::RowView&) -> pg::Result<void> {
              ++rows;
              return {};
            });
            // Exactly one row is expected, since aid is the primary key and each drawn key exists.
            if (!r || rows != 1) ++errors;
            ++n;
          }
          // Added once at the end, so that workers don't contend for the shared counter during the
          // run.
          done += n;
        },
        asio::use_future));
  }
  for (auto& f : workers) f.get();
  // Measured rather than taken from seconds: a select begun just before the deadline finishes
  // after it.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pool->close();
  io.join();
  // One failure voids the whole run, as n counts failed selects too.
  if (errors) throw std::runtime_error(fmt::format("{} failed selects", errors.load()));
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

// The function try block lets drop's destructor run before the handler prints, so a failed run
// still tries to remove its database.
int main(int argc, char** argv) try {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::string db = fmt::format("mw_bench_{}", ::getpid());
  auto admin = options("postgres");
  exec(admin, "CREATE DATABASE " + db);
  auto target = options(db);
  // Built only after CREATE DATABASE succeeded, and connects to postgres because a database can't
  // be dropped from a session of its own. Errors are swallowed, since a throw during unwinding
  // would terminate the process.
  struct Drop {
    pg::ConnectOptions admin;
    std::string db;
    ~Drop() {
      try {
        exec(admin, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      } catch (...) {
      }
    }
  } drop{admin, db};
  auto init = fmt::format("{} /usr/lib/postgresql/15/bin/pgbench -i -q -s {} {} >/dev/null 2>&1", pgbench_env(target),
                          scale, db);
  if (std::system(init.c_str()) != 0) throw std::runtime_error("pgbench -i failed");

  run_pool(target, 2, threads);  // warm the server's caches
  double pool_sum = 0, pgbench_sum = 0;
  for (int r = 0; r < rounds; ++r) {
    double p = run_pool(target, seconds, threads);
    double b = run_pgbench(target, seconds);
    fmt::print("round {}: pool {:.0f} tps, pgbench {:.0f} tps, ratio {:.2f}\n", r + 1, p, b, p / b);
    pool_sum += p;
    pgbench_sum += b;
  }
  // Ratio of the sums, not the mean of the round ratios: pool 100 and 100 against pgbench 100 and
  // 200 gives 66.7 %, not 75 %.
  fmt::print("pool (16 connections, {} io thread{}): {:.0f} tps\npgbench -S -M prepared -c 16: {:.0f} tps\nratio: {:.1f} %\n",
             threads, threads == 1 ? "" : "s", pool_sum / rounds, pgbench_sum / rounds, 100.0 * pool_sum / pgbench_sum);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "pg_pool_bench: %s\n", e.what());
  return 1;
}
